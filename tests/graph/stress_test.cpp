// Many threads and many short runs: nothing is lost, nothing leaks, and
// every run ends within its deadline.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "graph/graph.hpp"
#include "graph/poller.hpp"
#include "graph_fixture.hpp"
#include "kernel/registry.hpp"
#include "runtime_kernels.hpp"

namespace vorlit::engine::graph {
namespace {

using namespace std::chrono_literals;

Graph build(std::string_view yaml) {
  testing::register_runtime_kernels();
  auto g = Graph::from_config(testing::load_config(yaml));
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().display());
  if (!g) std::abort();
  return std::move(*g);
}

std::atomic<std::int64_t> g_live{0};
void count_release(void*) { --g_live; }
int g_token = 0;

Packet tracked(std::int64_t ts) {
  ++g_live;
  Packet p = Packet::from_foreign(&g_token, 0, count_release);
  p.set_timestamp(Timestamp(ts));
  return p;
}

TEST(GraphStressTest, EightHostThreadsThroughSmallQueuesAndASmallWatermarkLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPackets = 400;
  std::string yaml = "max_queued_packets: 4\nexecutors: [{name: pool, num_threads: 4}]\ninput_ports: [";
  for (int i = 0; i < kThreads; ++i) yaml += fmt::format("{}in{}", i ? ", " : "", i);
  yaml += "]\noutput_ports: [";
  for (int i = 0; i < kThreads; ++i) yaml += fmt::format("{}out{}", i ? ", " : "", i);
  yaml += "]\nnodes:\n";
  for (int i = 0; i < kThreads; ++i)
    yaml += fmt::format("  - {{name: p{0}, kernel: Pass, executor: pool, input_queues: {{packets: 2}}, "
                        "input_ports: [in{0}], output_ports: [out{0}]}}\n",
                        i);
  Graph g = build(yaml);
  std::vector<std::vector<std::int64_t>> seen(kThreads);
  std::vector<std::mutex> locks(kThreads);
  for (int i = 0; i < kThreads; ++i)
    ASSERT_TRUE(g.add_observer(fmt::format("out{}", i), [&, i](const Packet& p) {
      std::lock_guard<std::mutex> held(locks[i]);
      seen[i].push_back(p.timestamp().value());
    }));
  ASSERT_TRUE(g.start());
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i)
    senders.emplace_back([&, i] {
      auto in = g.input(fmt::format("in{}", i));
      for (std::int64_t t = 0; t < kPackets; ++t)
        if (auto st = in->send(tracked(t)); !st) {
          ++failures;
          ADD_FAILURE() << st.error().display();
        }
      in->close();
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(g.wait_done_timeout(60s));
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(seen[i].size(), static_cast<std::size_t>(kPackets)) << i;
    for (std::int64_t t = 0; t < kPackets; ++t) EXPECT_EQ(seen[i][t], t);
  }
}

TEST(GraphStressTest, ShortRunsCancelledAtRandomPointsLoseAndLeakNothing) {
  std::mt19937 rng(1234);
  g_live = 0;
  {
    Graph g = build(R"(
input_ports: [in]
output_ports: [out]
executors: [{name: pool, num_threads: 3}]
nodes:
  - {name: a, kernel: Pass, executor: pool, max_in_flight: 2, input_queues: {packets: 2}, input_ports: [in],
     output_ports: [m1]}
  - {name: b, kernel: Burst, executor: pool, options: {n: 1}, input_queues: {packets: 1}, input_ports: [m1],
     output_ports: [m2]}
  - {name: c, kernel: Pass, executor: pool, input_ports: [m2], output_ports: [out]}
)");
    std::atomic<std::int64_t> outputs{0};
    ASSERT_TRUE(g.add_observer("out", [&](const Packet& p) {
      if (!p.empty()) ++outputs;
    }));
    // A poller of every policy; the Block and the unbounded one are drained
    // by a thread of their own. It only pops (a receive that drives the
    // graph would run it while the test resets it, which reset forbids).
    std::vector<Poller> pollers;
    for (PollerOverflow o : {PollerOverflow::DropOldest, PollerOverflow::DropNewest, PollerOverflow::Latest}) {
      auto p = g.add_poller_with_options("out", PollerOptions{o == PollerOverflow::Latest ? 1u : 4u, o, std::nullopt});
      ASSERT_TRUE(p);
      pollers.push_back(std::move(*p));
    }
    auto unbounded = g.add_poller_with_timestamp_bounds("out");
    ASSERT_TRUE(unbounded);
    auto blocking = g.add_poller_with_options("out", PollerOptions{2, PollerOverflow::Block, std::nullopt});
    ASSERT_TRUE(blocking);
    std::atomic<bool> stop{false};
    std::thread block_drainer([&] {
      while (!stop.load()) {
        while (blocking->try_next() || unbounded->try_next()) {
        }
        std::this_thread::yield();
      }
    });
    struct Join {
      std::atomic<bool>& stop;
      std::thread& t;
      ~Join() {
        stop = true;
        t.join();
      }
    } join{stop, block_drainer};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int run = 0; run < 40 && std::chrono::steady_clock::now() < deadline; ++run) {
      outputs = 0;
      const int packets = 50 + static_cast<int>(rng() % 100);
      const int cancel_at = static_cast<int>(rng() % 3) == 0 ? static_cast<int>(rng() % packets) : -1;
      ASSERT_TRUE(g.start()) << run;
      std::thread canceller;
      auto in = g.input("in");
      for (int t = 0; t < packets; ++t) {
        if (t == cancel_at) canceller = std::thread([&] { g.cancel(); });
        auto sent = in->send(tracked(t));
        if (!sent) {
          EXPECT_TRUE(t >= cancel_at && cancel_at >= 0) << "only a cancelled run refuses sends: " << sent.error().display();
          break;
        }
      }
      g.close_all_inputs();
      if (canceller.joinable()) canceller.join();
      auto done = g.wait_done_timeout(30s);
      if (cancel_at < 0) {
        ASSERT_TRUE(done) << run << ": " << done.error().display();
        EXPECT_EQ(outputs.load(), packets) << run;
      } else {
        ASSERT_FALSE(done) << run << " cancel_at " << cancel_at << " of " << packets;
        EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
      }
      for (Poller& p : pollers) (void)p.try_next();  // leave some queued across the reset
      ASSERT_TRUE(g.reset()) << run;
    }
  }
  EXPECT_EQ(g_live.load(), 0) << "every release callback ran exactly once";
}

// Emits one packet per input set: its timestamp, and as payload the mask of
// the ports that brought a packet stamped with it.
std::int32_t present_mask(void*, VorlitContext* h) {
  Context& c = testing::ctx_of(h);
  std::int64_t mask = 0;
  for (std::size_t p = 0; p < c.num_inputs(); ++p) {
    const Packet* in = c.input(p);
    if (in == nullptr) continue;
    if (in->timestamp() != c.input_timestamp()) return 1;
    mask |= std::int64_t{1} << p;
  }
  if (mask != 0) (void)c.emit(0, Packet::from_i64(mask));
  return 0;
}

// Registers present_mask as StressPresentMask, once per process.
bool register_present_mask() {
  static const bool registered = [] {
    vorlit_kernel_vtable v{nullptr, nullptr, nullptr, present_mask, nullptr, nullptr};
    return kernel::register_kernel("StressPresentMask", v, nullptr).has_value();
  }();
  return registered;
}

// The join of four branches the two tests below stress: four Pass nodes on
// a pool of 4 with queues of two, joined by StressPresentMask (queues of
// six) under `policy` (empty: the default), after the YAML `head`.
constexpr int kJoinBranches = 4;

std::string join_of_branches_yaml(std::string_view head, std::string_view policy) {
  std::string yaml = fmt::format("{}executors: [{{name: pool, num_threads: 4}}]\n"
                                 "input_ports: [in0, in1, in2, in3]\noutput_ports: [sets]\nnodes:\n",
                                 head);
  for (int i = 0; i < kJoinBranches; ++i)
    yaml += fmt::format("  - {{name: b{0}, kernel: Pass, executor: pool, input_queues: {{packets: 2}}, "
                        "input_ports: [in{0}], output_ports: [x{0}]}}\n",
                        i);
  yaml += fmt::format("  - {{name: join, kernel: StressPresentMask, executor: pool, {}"
                      "input_queues: {{packets: 6}}, input_ports: [x0, x1, x2, x3], output_ports: [sets]}}\n",
                      policy.empty() ? std::string() : fmt::format("input_policy: {}, ", policy));
  return yaml;
}

// Whether a branch carries a timestamp: each skips its own.
bool join_branch_carries(int branch, std::int64_t t) { return (t + branch) % 5 != 0 && (t * 7 + branch) % 11 != 0; }

// The ports that carry a timestamp, as a mask.
std::int64_t join_carried_mask(std::int64_t t) {
  std::int64_t mask = 0;
  for (int i = 0; i < kJoinBranches; ++i)
    if (join_branch_carries(i, t)) mask |= std::int64_t{1} << i;
  return mask;
}

// The (timestamp, port mask) of every set the join emits, in arrival order.
struct JoinSets {
  std::mutex lock;
  std::vector<std::pair<std::int64_t, std::int64_t>> sets;
  Status observe(Graph& g) {
    return g.add_observer("sets", [this](const Packet& p) {
      const std::int64_t* mask = p.payload() && p.payload()->builtin() ? p.payload()->builtin()->as_i64() : nullptr;
      std::lock_guard<std::mutex> held(lock);
      sets.emplace_back(p.timestamp().value(), mask != nullptr ? *mask : -1);
    });
  }
};

// Four senders, each skipping its own timestamps, feed four branches on a
// pool (queues of two) whose outputs an aligned join collects through
// queues of six, so deliveries into the join's ports race its selection,
// several packets wait behind each front, and producers park and resume all
// the time. Each set must hold exactly the branches
// that carried its timestamp, in timestamp order, none twice.
TEST(GraphStressTest, AnAlignedJoinFedByRacingBranchesFormsEverySetWholeAndInOrder) {
  ASSERT_TRUE(register_present_mask());
  constexpr int kBranches = kJoinBranches;
  constexpr std::int64_t kTimestamps = 2000;
  auto carries = join_branch_carries;
  Graph g = build(join_of_branches_yaml("", ""));
  JoinSets log;
  auto& sets = log.sets;
  ASSERT_TRUE(log.observe(g));
  for (int round = 0; round < 3; ++round) {
    sets.clear();
    ASSERT_TRUE(g.start()) << round;
    std::vector<std::thread> senders;
    for (int i = 0; i < kBranches; ++i)
      senders.emplace_back([&, i] {
        auto in = g.input(fmt::format("in{}", i));
        for (std::int64_t t = 0; t < kTimestamps; ++t)
          if (carries(i, t)) {
            EXPECT_TRUE(in->send(testing::stamped(t)));
          }
        in->close();
      });
    for (auto& t : senders) t.join();
    auto done = g.wait_done_timeout(60s);
    ASSERT_TRUE(done) << round << ": " << done.error().display();
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
    for (std::int64_t t = 0; t < kTimestamps; ++t)
      if (const std::int64_t mask = join_carried_mask(t); mask != 0) expected.emplace_back(t, mask);
    ASSERT_EQ(sets.size(), expected.size()) << round;
    for (std::size_t k = 0; k < sets.size(); ++k)
      ASSERT_EQ(sets[k], expected[k]) << round << ": set " << k << " (timestamp, mask)";
    ASSERT_TRUE(g.reset()) << round;
  }
}

// The join of the test above under each policy that reads only the fronts
// of its ports (sync, immediate, sync_set), behind a watermark and fed by a
// sender on its own thread, so packets queued behind a front start no
// selection of their own while deliveries race the join's selection, and
// the graph's totals are counted a delivery and a taken set at a time. Every packet
// must be taken exactly once; a sync set holds every branch that carried
// its timestamp, and a sync_set group all of that group's, in timestamp
// order per group; the totals are 0 once the run is over.
TEST(GraphStressTest, JoinsThatReadOnlyFrontsTakeEveryPacketOnceBehindAWatermark) {
  ASSERT_TRUE(register_present_mask());
  constexpr int kBranches = kJoinBranches;
  constexpr std::int64_t kTimestamps = 1500;
  auto carries = join_branch_carries;
  struct Case {
    const char* policy;
    std::vector<std::int64_t> groups;  // port masks of the groups formed whole; empty: none
  };
  const Case cases[] = {
      {"{type: sync}", {0b1111}},
      {"{type: immediate}", {}},
      {"{type: sync_set, sets: [[x0, x1], [x2, x3]]}", {0b0011, 0b1100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    Graph g = build(join_of_branches_yaml("max_queued_packets: 16\n", c.policy));
    JoinSets log;
    auto& sets = log.sets;
    ASSERT_TRUE(log.observe(g));
    ASSERT_TRUE(g.start());
    // One sender, a timestamp at a time across the inputs: a branch that
    // skips a timestamp moves its port's bound past it with its next
    // packet, which the watermark never holds back for long (senders racing
    // each other on separate inputs could fill it with packets the join
    // cannot take yet).
    std::vector<Input> inputs;
    for (int i = 0; i < kBranches; ++i) inputs.push_back(*g.input(fmt::format("in{}", i)));
    std::thread sender([&] {
      // A refused send (the join stalled) ends the run at once: each would
      // wait out the watermark's grace period first.
      bool refused = false;
      for (std::int64_t t = 0; t < kTimestamps && !refused; ++t)
        for (int i = 0; i < kBranches && !refused; ++i) {
          if (!carries(i, t)) continue;
          if (auto st = inputs[i].send(testing::stamped(t)); !st) {
            ADD_FAILURE() << "timestamp " << t << ": " << st.error().display();
            refused = true;
          }
        }
      for (Input& in : inputs) in.close();
    });
    sender.join();
    auto done = g.wait_done_timeout(60s);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(g.inner().shared().total_queued(), 0u);
    EXPECT_EQ(g.inner().shared().total_queued_bytes(), 0u);
    std::vector<std::int64_t> taken(kTimestamps, 0);
    std::vector<std::int64_t> last_of_group(c.groups.size(), -1);
    for (const auto& [t, mask] : sets) {
      ASSERT_TRUE(t >= 0 && t < kTimestamps && mask > 0) << t << " " << mask;
      EXPECT_EQ(taken[t] & mask, 0) << "timestamp " << t << " taken twice";
      taken[t] |= mask;
      const std::int64_t expected = join_carried_mask(t);
      for (std::size_t k = 0; k < c.groups.size(); ++k) {
        if ((mask & c.groups[k]) == 0) continue;
        EXPECT_EQ(mask & c.groups[k], expected & c.groups[k]) << "timestamp " << t << ": a set not whole";
        EXPECT_LT(last_of_group[k], t) << "group " << k << " out of order";
        last_of_group[k] = t;
      }
    }
    for (std::int64_t t = 0; t < kTimestamps; ++t) ASSERT_EQ(taken[t], join_carried_mask(t)) << "timestamp " << t;
  }
}

// What one node of a watched chain saw, checked with relaxed atomics only
// (a check that synchronised would hide the races it is looking for).
struct WatchedNode {
  std::atomic<int> busy{0};
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> last{-1};
  std::atomic<int> faults{0};
};
std::array<WatchedNode, 8> g_watched;

// Forwards input 0 after a short random pause (option "sleep_max_us"),
// counting a fault when a call of its node (option "i") overlaps another
// call or the close, comes after the close, or repeats or skips back a
// timestamp.
std::int32_t watched_pass(void*, VorlitContext* h) {
  Context& c = testing::ctx_of(h);
  WatchedNode& w = g_watched[static_cast<std::size_t>(c.options().i64("i").value_or(0))];
  if (w.busy.exchange(1, std::memory_order_relaxed) != 0 || w.closed.load(std::memory_order_relaxed)) ++w.faults;
  const Packet* in = c.input(0);
  if (in != nullptr) {
    const std::int64_t t = in->timestamp().value();
    if (t <= w.last.load(std::memory_order_relaxed)) ++w.faults;
    w.last.store(t, std::memory_order_relaxed);
    if (auto us = c.options().i64("sleep_max_us"); us && t % 7 == 0) {
      thread_local std::minstd_rand rng(7);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<std::uint64_t>(*us + 1)));
    }
    (void)c.forward(0, 0);
  }
  w.busy.store(0, std::memory_order_relaxed);
  return 0;
}
std::int32_t watched_close(void*, VorlitContext* h) {
  Context& c = testing::ctx_of(h);
  WatchedNode& w = g_watched[static_cast<std::size_t>(c.options().i64("i").value_or(0))];
  if (w.busy.exchange(1, std::memory_order_relaxed) != 0 || w.closed.exchange(true, std::memory_order_relaxed)) ++w.faults;
  w.busy.store(0, std::memory_order_relaxed);
  return 0;
}

// One-slot nodes on a pool, fed through queues of one and two places and
// unbounded ones, so packets go straight from a producer to an idle
// consumer, through queues when it is busy, and wait parked, all at once
// across workers; runs end right after their last send, so closes follow
// the last hand-overs closely. No node may run two calls at once, a call
// after its close, or a packet twice or out of order, and every packet
// arrives in order.
TEST(GraphStressTest, OneSlotChainsHandedPacketsAcrossWorkersRunEachCallAloneAndCloseAfterTheLast) {
  static const bool registered = [] {
    vorlit_kernel_vtable v{nullptr, nullptr, nullptr, watched_pass, watched_close, nullptr};
    return kernel::register_kernel("StressWatchedPass", v, nullptr).has_value();
  }();
  ASSERT_TRUE(registered);
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
executors: [{name: pool, num_threads: 4}]
nodes:
  - {name: n0, kernel: StressWatchedPass, executor: pool, options: {i: 0}, input_ports: [in], output_ports: [m0]}
  - {name: n1, kernel: StressWatchedPass, executor: pool, options: {i: 1, sleep_max_us: 30}, input_queues: {packets: 1},
     input_ports: [m0], output_ports: [m1]}
  - {name: n2, kernel: StressWatchedPass, executor: pool, options: {i: 2}, input_queues: {packets: 2},
     input_ports: [m1], output_ports: [m2]}
  - {name: n3, kernel: Pass, executor: pool, max_in_flight: 3, options: {sleep_max_us: 20}, input_ports: [m2],
     output_ports: [m3]}
  - {name: n4, kernel: StressWatchedPass, executor: pool, options: {i: 4, sleep_max_us: 10}, input_ports: [m3],
     output_ports: [out]}
)");
  std::mutex lock;
  std::vector<std::int64_t> seen;
  ASSERT_TRUE(g.add_observer("out", [&](const Packet& p) {
    std::lock_guard<std::mutex> held(lock);
    seen.push_back(p.timestamp().value());
  }));
  std::mt19937 rng(99);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int run = 0; run < 60 && std::chrono::steady_clock::now() < deadline; ++run) {
    for (WatchedNode& w : g_watched) {
      w.closed = false;
      w.last = -1;
    }
    seen.clear();
    const std::int64_t packets = 1 + static_cast<std::int64_t>(rng() % 300);
    ASSERT_TRUE(g.start()) << run;
    auto in = g.input("in");
    for (std::int64_t t = 0; t < packets; ++t) ASSERT_TRUE(in->send(testing::stamped(t))) << run;
    in->close();
    auto done = g.wait_done_timeout(30s);
    ASSERT_TRUE(done) << run << ": " << done.error().display();
    {
      std::lock_guard<std::mutex> held(lock);
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(packets)) << run;
      for (std::int64_t t = 0; t < packets; ++t) ASSERT_EQ(seen[static_cast<std::size_t>(t)], t) << run;
    }
    for (std::size_t i = 0; i < g_watched.size(); ++i) {
      EXPECT_EQ(g_watched[i].faults.load(), 0) << "node " << i << ", run " << run;
      if (i < 3 || i == 4) {
        EXPECT_TRUE(g_watched[i].closed.load()) << "node " << i << ", run " << run;
      }
    }
    ASSERT_TRUE(g.reset()) << run;
  }
}

}  // namespace
}  // namespace vorlit::engine::graph
