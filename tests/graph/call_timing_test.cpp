#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include "core/packet.hpp"
#include "graph/graph.hpp"
#include "graph_fixture.hpp"

namespace vorlit::engine::graph {
namespace {

using testing::load_config;
using testing::stamped;
using namespace std::chrono_literals;

constexpr auto kSlowCall = 300us;

// Keeps the processor busy for kSlowCall, then forwards its input.
std::int32_t slow_forward(void*, VorlitContext* h) {
  const auto until = std::chrono::steady_clock::now() + kSlowCall;
  while (std::chrono::steady_clock::now() < until) {
  }
  Context& c = *Context::from_handle(h);
  if (c.input(0) != nullptr && !c.forward(0, 0)) return 1;
  return 0;
}

std::int32_t quick_forward(void*, VorlitContext* h) {
  Context& c = *Context::from_handle(h);
  if (c.input(0) != nullptr && !c.forward(0, 0)) return 1;
  return 0;
}

// Takes its input and emits nothing: its output only advances its bound.
std::int32_t quick_drop(void*, VorlitContext*) { return 0; }

// A call held inside the kernel until the test lets it go (or a deadline
// passes, so a failing test does not hang).
std::atomic<bool> g_held_entered{false};
std::atomic<bool> g_held_release{false};
std::int32_t held_drop(void*, VorlitContext*) {
  g_held_entered = true;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!g_held_release.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  return 0;
}

void register_timing_kernels() {
  static const bool done = [] {
    vorlit_kernel_vtable slow{nullptr, nullptr, nullptr, slow_forward, nullptr, nullptr};
    vorlit_kernel_vtable quick{nullptr, nullptr, nullptr, quick_forward, nullptr, nullptr};
    vorlit_kernel_vtable drop{nullptr, nullptr, nullptr, quick_drop, nullptr, nullptr};
    vorlit_kernel_vtable held{nullptr, nullptr, nullptr, held_drop, nullptr, nullptr};
    EXPECT_TRUE(kernel::register_kernel("HeldDrop", held, nullptr));
    EXPECT_TRUE(kernel::register_kernel("SlowForward", slow, nullptr));
    EXPECT_TRUE(kernel::register_kernel("QuickForward", quick, nullptr));
    EXPECT_TRUE(kernel::register_kernel("QuickDrop", drop, nullptr));
    return true;
  }();
  (void)done;
}

// At the full level each Process call is timed on its own, whether a pool
// worker or a pumping host runs it, and each task's run time covers its
// call: a quick node running right after a slow one must not be charged the
// slow one's time (its call would start from a stale or shared reading), and
// the slow node's calls must not look longer than they are.
TEST(CallTimingTest, EachCallIsTimedOnItsOwnOnPoolsAndPumpedExecutors) {
  register_timing_kernels();
  for (const char* executor : {"{name: ex, num_threads: 1}", "{name: ex, type: DelegatingExecutor}"}) {
    SCOPED_TRACE(executor);
    auto built = Graph::from_config(load_config(std::string("stats: full\nexecutors: [") + executor + R"(]
input_ports: [in]
output_ports: [out]
nodes:
  - {name: slow, kernel: SlowForward, executor: ex, input_ports: [in], output_ports: [mid]}
  - {name: quick, kernel: QuickForward, executor: ex, input_ports: [mid], output_ports: [out]}
)"));
    ASSERT_TRUE(built.has_value()) << built.error().display();
    Graph g = std::move(*built);
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    ASSERT_TRUE(in.has_value());
    constexpr std::uint64_t kPackets = 30;
    for (std::uint64_t t = 0; t < kPackets; ++t) {
      ASSERT_TRUE(in->send(stamped(static_cast<std::int64_t>(t), static_cast<std::int64_t>(t))));
    }
    g.close_all_inputs();
    ASSERT_TRUE(g.wait_done_timeout(30s));

    const NodeStats& slow = g.inner().node(0).stats;
    const NodeStats& quick = g.inner().node(1).stats;
    const auto calls = [](const NodeStats& s) {
      return std::accumulate(s.buckets.begin(), s.buckets.end(), std::uint64_t{0},
                             [](std::uint64_t a, const auto& b) { return a + b.load(); });
    };
    ASSERT_EQ(calls(slow), kPackets);
    ASSERT_EQ(calls(quick), kPackets);
    const std::uint64_t slow_us = static_cast<std::uint64_t>(kSlowCall.count());
    // Every slow call took at least kSlowCall (bucket 9 holds 257-512 us).
    for (std::size_t b = 0; b < latency_bucket(slow_us); ++b) EXPECT_EQ(slow.buckets[b].load(), 0u) << "bucket " << b;
    EXPECT_GE(slow.total_us.load(), kPackets * slow_us);
    EXPECT_GE(slow.max_us.load(), slow_us);
    EXPECT_LT(slow.max_us.load(), 10'000'000u) << "a call timed from a stale reading";
    // Most quick calls are quick; charged with the slow node's time, none
    // would be (a few may be stretched by the machine's load).
    std::uint64_t quick_calls = 0;
    for (std::size_t b = 0; b <= latency_bucket(64); ++b) quick_calls += quick.buckets[b].load();
    EXPECT_GE(quick_calls, kPackets / 2);

    const auto ex = g.inner().executor_stats("ex");
    ASSERT_TRUE(ex.has_value());
    EXPECT_EQ(ex->completed, 2 * kPackets);
    EXPECT_GE(ex->total_busy_us, slow.total_us.load()) << "the tasks' run times cover their calls";
    EXPECT_LT(ex->total_busy_us, 10'000'000u);
  }
}

std::uint64_t process_calls(const NodeStats& s) {
  return std::accumulate(s.buckets.begin(), s.buckets.end(), std::uint64_t{0},
                         [](std::uint64_t a, const auto& b) { return a + b.load(); });
}

// Calls in buckets from `first` on.
std::uint64_t calls_from_bucket(const NodeStats& s, std::size_t first) {
  std::uint64_t n = 0;
  for (std::size_t b = first; b < kLatencyBuckets; ++b) n += s.buckets[b].load();
  return n;
}

void busy_for(std::chrono::microseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// What a quick call hands its outputs to may take long: an observer of its
// packets or of its output's bound, or a full Block poller the host drains
// late. That time belongs to the task, never to the call, although a quick
// call's end is read lazily (at its task's end).
TEST(CallTimingTest, AQuickCallIsNotChargedTheObserverOrThePollerWaitAfterIt) {
  register_timing_kernels();
  constexpr auto kHeld = 150ms;
  // Calls of 65 ms or more: a quick call lands there only when it is
  // charged what followed it. (A worker preempted mid-call on a loaded
  // machine is charged that wait too, but tens of milliseconds at most.)
  const std::size_t held_bucket = latency_bucket(65'600);
  static_assert(kHeld > 65'600us, "a charged call lands in the checked buckets");
  struct Case {
    const char* executor;
    const char* kernel;  // QuickDrop emits nothing: its observer sees bounds only
  };
  for (const Case& c : {Case{"{name: ex, num_threads: 1}", "QuickForward"},
                        Case{"{name: ex, type: DelegatingExecutor}", "QuickForward"},
                        Case{"{name: ex, num_threads: 1}", "QuickDrop"},
                        Case{"{name: ex, type: DelegatingExecutor}", "QuickDrop"}}) {
    SCOPED_TRACE(std::string(c.executor) + " " + c.kernel);
    auto built = Graph::from_config(load_config(std::string("stats: full\nexecutors: [") + c.executor + R"(]
input_ports: [in]
output_ports: [out]
nodes:
  - {name: quick, kernel: )" + c.kernel + R"(, executor: ex, input_ports: [in], output_ports: [out]}
)"));
    ASSERT_TRUE(built.has_value()) << built.error().display();
    Graph g = std::move(*built);
    std::atomic<std::uint64_t> held{0};
    ASSERT_TRUE(g.add_observer(
        "out",
        [&](const Packet& p) {
          // The stream's end (its last bound) comes after the last call.
          if (p.timestamp() == Timestamp::Done()) return;
          held.fetch_add(1);
          busy_for(kHeld);
        },
        /*observe_bounds=*/true));
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    ASSERT_TRUE(in.has_value());
    constexpr std::uint64_t kPackets = 4;
    for (std::uint64_t t = 0; t < kPackets; ++t) {
      ASSERT_TRUE(in->send(stamped(static_cast<std::int64_t>(t), static_cast<std::int64_t>(t))));
    }
    g.close_all_inputs();
    ASSERT_TRUE(g.wait_done_timeout(30s));
    EXPECT_GE(held.load(), kPackets);
    const NodeStats& quick = g.inner().node(0).stats;
    EXPECT_EQ(process_calls(quick), kPackets);
    EXPECT_EQ(calls_from_bucket(quick, held_bucket), 0u) << "max " << quick.max_us.load() << " us";
  }

  // A bound-subscribed Block poller of capacity 1: after a warm-up drained
  // as it goes (the node's calls are then known to be quick), the second of
  // two bounds waits until the host, holding back kHeld, drains it.
  auto built = Graph::from_config(load_config(R"(stats: full
executors: [{name: ex, num_threads: 1}]
input_ports: [in]
output_ports: [out]
nodes:
  - {name: quick, kernel: QuickDrop, executor: ex, input_ports: [in], output_ports: [out]}
)"));
  ASSERT_TRUE(built.has_value()) << built.error().display();
  Graph g = std::move(*built);
  PollerOptions options;
  options.capacity = 1;
  options.overflow = PollerOverflow::Block;
  auto poller = g.attach_poller("out", options, /*observe_bounds=*/true);
  ASSERT_TRUE(poller.has_value()) << poller.error().display();
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  ASSERT_TRUE(in.has_value());
  // Warm-up until the node's calls are read lazily again (a call that was
  // slow, say interrupted, makes its next calls read their ends; where no
  // task is that quick, as under a sanitizer, the waiting call is read at
  // its end and the check below holds all the more); the last warm-up
  // bound is left in the poller, which the next bound then waits behind.
  const NodeStats& quick = g.inner().node(0).stats;
  std::int64_t t = 0;
  const auto send = [&] {
    const bool sent = in->send(stamped(t, t)).has_value();
    ++t;
    return sent;
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    ASSERT_TRUE(send());
    // Polled (a parked host to wake would make the producer's tasks slow)
    // until the call's time is settled and its bound queued.
    while ((process_calls(quick) != static_cast<std::uint64_t>(t) || poller->is_empty()) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    if (t >= 100 && (quick.read_ends.load() == 0 || t >= 3000)) break;
    ASSERT_TRUE(poller->try_next().has_value());
  }
  ASSERT_TRUE(send());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!poller->backpressure_stats().blocked && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(poller->backpressure_stats().blocked) << "the second bound never waited";
  busy_for(kHeld);
  g.close_all_inputs();
  while (auto p = poller->next_timeout(30s)) {
    if (!p->has_value()) break;
  }
  ASSERT_TRUE(g.wait_done_timeout(30s));
  EXPECT_EQ(process_calls(quick), static_cast<std::uint64_t>(t));
  EXPECT_EQ(calls_from_bucket(quick, held_bucket), 0u) << "max " << quick.max_us.load() << " us";
}

// Every Process call is counted once in its node's latency buckets, however
// its time is settled (at its end, at its task's end, before a callback) and
// whichever threads run the node's calls one after another or at once.
TEST(CallTimingTest, EveryProcessCallIsCountedOnceInItsNodesBuckets) {
  register_timing_kernels();
  // (Node b runs three calls at once where the executor has the threads.)
  for (const auto& [executor, b_slots] : {std::pair{"{name: ex, num_threads: 1}", 1},
                                          std::pair{"{name: ex, num_threads: 4}", 3},
                                          std::pair{"{name: ex, type: DelegatingExecutor}", 1}}) {
    SCOPED_TRACE(executor);
    auto built = Graph::from_config(load_config(std::string("stats: full\nexecutors: [") + executor + R"(]
input_ports: [in]
output_ports: [out]
nodes:
  - {name: a, kernel: QuickForward, executor: ex, input_ports: [in], output_ports: [ab]}
  - {name: b, kernel: QuickForward, executor: ex, max_in_flight: )" + std::to_string(b_slots) + R"(, input_ports: [ab], output_ports: [bc]}
  - {name: c, kernel: SlowForward, executor: ex, input_ports: [bc], output_ports: [cd]}
  - {name: d, kernel: QuickForward, executor: ex, input_ports: [cd], output_ports: [out]}
)"));
    ASSERT_TRUE(built.has_value()) << built.error().display();
    Graph g = std::move(*built);
    std::atomic<std::uint64_t> seen{0};
    ASSERT_TRUE(g.add_observer("out", [&](const Packet& p) {
      if (!p.empty()) seen.fetch_add(1);
    }));
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    ASSERT_TRUE(in.has_value());
    constexpr std::uint64_t kPackets = 400;
    for (std::uint64_t t = 0; t < kPackets; ++t) {
      ASSERT_TRUE(in->send(stamped(static_cast<std::int64_t>(t), static_cast<std::int64_t>(t))));
    }
    g.close_all_inputs();
    ASSERT_TRUE(g.wait_done_timeout(60s));
    EXPECT_EQ(seen.load(), kPackets);
    for (std::size_t i = 0; i < 4; ++i) {
      const NodeStats& s = g.inner().node(i).stats;
      SCOPED_TRACE(g.inner().node(i).name);
      EXPECT_EQ(s.processed.load(), kPackets);
      EXPECT_EQ(process_calls(s), kPackets);
      EXPECT_GE(s.total_us.load(), s.max_us.load());
    }
    const NodeStats& slow = g.inner().node(2).stats;
    EXPECT_GE(slow.total_us.load(), kPackets * static_cast<std::uint64_t>(kSlowCall.count()));
  }
}

// A node's busy time, while its call is held, runs from the call's start:
// at least the time since the call was seen running, at most the time since
// its packet was sent, as a snapshot taken milliseconds later reads it.
TEST(CallTimingTest, ARunningNodesBusyTimeRunsFromItsCallsStart) {
  register_timing_kernels();
  g_held_entered = false;
  g_held_release = false;
  auto built = Graph::from_config(load_config(R"(stats: full
executors: [{name: ex, num_threads: 1}]
input_ports: [in]
nodes:
  - {name: held, kernel: HeldDrop, executor: ex, input_ports: [in], output_ports: [o]}
)"));
  ASSERT_TRUE(built.has_value()) << built.error().display();
  Graph g = std::move(*built);
  GraphInner& inner = g.inner();
  // Past the clock's first rate measurement, so that the call's start is a
  // raw counter reading where there is a counter.
  for (const auto until = std::chrono::steady_clock::now() + 1s;
       !TickClock::ticking() && std::chrono::steady_clock::now() < until; std::this_thread::yield())
    (void)TickClock::now();
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  ASSERT_TRUE(in.has_value());
  struct Release {
    ~Release() { g_held_release = true; }
  } release;
  const std::uint64_t sent = inner.now_us();
  ASSERT_TRUE(in->send(stamped(1, 1)));
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!g_held_entered.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_TRUE(g_held_entered.load());
  const std::uint64_t entered = inner.now_us();
  while (inner.now_us() < entered + 3000) std::this_thread::yield();
  const std::uint64_t before = inner.now_us();
  const auto snap = inner.node_stats(0);
  const std::uint64_t after = inner.now_us();
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE(snap->running);
  EXPECT_GE(snap->busy_us, before - entered);
  EXPECT_LE(snap->busy_us, after - sent + 1);
  g_held_release = true;
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done_timeout(30s));
  const auto done = inner.node_stats(0);
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->running);
  EXPECT_EQ(done->busy_us, 0u);
  EXPECT_GE(done->max_us, before - entered) << "the call was timed over its whole hold";
}

}  // namespace
}  // namespace vorlit::engine::graph
