// Delivery onto a stream hands the batch's own references to the last
// consumer queue, so a consumer that takes a packet holds it alone and can
// write it in place without a copy.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "graph_fixture.hpp"
#include "runtime_kernels.hpp"

namespace vorlit::testing {
namespace {

// A started graph whose nodes run on a delegating executor that the test
// does not pump: what is delivered to the graph input `in` stays queued.
graph::Graph started_unpumped(std::string_view yaml) {
  register_runtime_kernels();
  auto built = graph::Graph::from_config(load_config(yaml));
  EXPECT_TRUE(built);
  if (!built) std::abort();
  graph::Graph g = std::move(*built);
  EXPECT_TRUE(g.start());
  return g;
}

TEST(DeliveryTest, TheLastConsumerQueueTakesTheBatchsReferences) {
  graph::Graph g = started_unpumped(R"(
input_ports: [in]
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: a, kernel: Pass, executor: host, input_ports: [in], output_ports: [oa]}
  - {name: b, kernel: Pass, executor: host, input_ports: [in], output_ports: [ob]}
)");
  graph::GraphInner& inner = g.inner();
  const auto edge = inner.edge_id_by_name("in");
  ASSERT_TRUE(edge);

  std::vector<Packet> batch{stamped(1, 10), stamped(2, 20)};
  inner.deliver_to_edge(*edge, batch);
  for (const Packet& p : batch) EXPECT_TRUE(p.empty()) << "the batch kept a reference";

  // The first consumer shares each packet with the last; the last one's
  // reference is the batch's own, so once the first lets go it is alone.
  std::vector<std::uint64_t> shared;
  inner.node(0).with_queue(0, [&](PacketQueue& q) {
    for (const Packet& p : q) shared.push_back(p.ref_count());
    q.clear();
  });
  EXPECT_EQ(shared, (std::vector<std::uint64_t>{2, 2}));
  std::vector<std::int64_t> alone;
  inner.node(1).with_queue(0, [&](PacketQueue& q) {
    for (const Packet& p : q) {
      EXPECT_EQ(p.ref_count(), 1u);
      alone.push_back(p.timestamp().value());
    }
  });
  EXPECT_EQ(alone, (std::vector<std::int64_t>{1, 2}));
  g.cancel();
}

// Past the soft limit a delivery warns while the queue's length over the
// limit (an integer quotient) is a power of two, and only then; the queue
// itself is never cut.
TEST(DeliveryTest, ABacklogPastTheSoftLimitWarnsWhileItsQuotientIsAPowerOfTwo) {
  graph::Graph g = started_unpumped(R"(
max_queue_size: 2
input_ports: [in]
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: a, kernel: Pass, executor: host, input_ports: [in], output_ports: [oa]}
)");
  graph::GraphInner& inner = g.inner();
  const auto edge = inner.edge_id_by_name("in");
  ASSERT_TRUE(edge);
  LogCapture log;
  for (std::int64_t t = 1; t <= 6; ++t) {
    std::vector<Packet> batch{stamped(t)};
    inner.deliver_to_edge(*edge, batch);
  }
  std::vector<std::string> warned;
  for (const auto& [level, text] : log.lines())
    if (level == 1) warned.push_back(text);
  std::vector<std::string> expected;
  for (int len : {3, 4, 5})
    expected.push_back(fmt::format(
        "edge `in` has {} packets backlogged (soft limit 2); consumer may not be keeping up", len));
  EXPECT_EQ(warned, expected);
  EXPECT_EQ(inner.node(0).input_queue_len(0), 6u);
  g.cancel();
}

// Behind a watermark the graph's totals are counted live: a delivery counts
// its batch once for all the consumers still to come, and gives back what it
// counted for one that took its packet straight into an idle activation; an
// activation gives back what it took once, and a drop what it dropped.
// Whichever way each packet went (handed over, queued, in batches of three,
// dropped from a queue of one), every packet arrives or is counted dropped,
// and the totals are back at 0 at the end of every run.
TEST(DeliveryTest, LiveQueuedTotalsReturnToZeroWhetherPacketsAreHandedOverOrQueued) {
  register_runtime_kernels();
  auto built = graph::Graph::from_config(load_config(R"(
max_queued_packets: 8
input_ports: [in]
output_ports: [o0, o1, o2, o3]
executors: [{name: pool, num_threads: 3}]
nodes:
  - {name: p, kernel: Pass, executor: pool, input_ports: [in], output_ports: [x]}
  - {name: c0, kernel: Pass, executor: pool, input_queues: {packets: 2}, input_ports: [x], output_ports: [o0]}
  - {name: c1, kernel: Pass, executor: pool, input_queues: {packets: 2}, input_ports: [x], output_ports: [o1]}
  - {name: c2, kernel: Burst, executor: pool, options: {n: 3}, input_queues: {packets: 3}, input_ports: [x],
     output_ports: [y]}
  - {name: d, kernel: Pass, executor: pool, input_queues: {packets: 3}, input_ports: [y], output_ports: [o2]}
  - {name: f, kernel: Pass, executor: pool, input_policy: {type: fixed_size, capacity: 1}, input_ports: [x],
     output_ports: [o3]}
)"));
  ASSERT_TRUE(built) << built.error().display();
  graph::Graph g = std::move(*built);
  std::array<std::atomic<int>, 4> seen{};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(g.add_observer(fmt::format("o{}", i), [&seen, i](const Packet&) { ++seen[i]; }));
  constexpr int kPackets = 300;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (auto& n : seen) n = 0;
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    ASSERT_TRUE(in);
    for (std::int64_t t = 0; t < kPackets; ++t) ASSERT_TRUE(in->send(stamped(t, t))) << t;
    g.close_all_inputs();
    ASSERT_TRUE(g.wait_done_timeout(std::chrono::seconds(60)));
    EXPECT_EQ(seen[0].load(), kPackets);
    EXPECT_EQ(seen[1].load(), kPackets);
    EXPECT_EQ(seen[2].load(), 3 * kPackets);
    const auto dropped = g.dropped_count("x");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(static_cast<std::uint64_t>(seen[3].load()) + *dropped, static_cast<std::uint64_t>(kPackets));
    EXPECT_EQ(g.inner().shared().total_queued(), 0u);
    EXPECT_EQ(g.inner().shared().total_queued_bytes(), 0u);
    ASSERT_TRUE(g.reset());
  }
}

// The host objects an activation drops (an output nobody takes, an input the
// kernel leaves) are released once the node's next activation has taken its
// packet, so a slow release callback holds up no node. Each release reads
// how many packets still wait in the node's queue.
struct ReleaseProbe {
  graph::GraphInner* inner = nullptr;
  std::vector<std::size_t> queued_at_release;
};
ReleaseProbe g_release_probe;
int g_release_token = 0;
void probe_release(void*) {
  std::size_t queued = 0;
  g_release_probe.inner->node(0).with_queue(0, [&](PacketQueue& q) { queued = q.size(); });
  g_release_probe.queued_at_release.push_back(queued);
}

TEST(DeliveryTest, WhatAnActivationDropsIsReleasedAfterTheNodesNextActivationTookItsPacket) {
  register_runtime_kernels();
  struct Case {
    const char* what;
    const char* outputs;
  };
  for (const Case& c : {Case{"an output nobody takes", "[out]"}, Case{"an input the kernel leaves", "[]"}}) {
    SCOPED_TRACE(c.what);
    auto built = graph::Graph::from_config(load_config(std::string(R"(
input_ports: [in]
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: a, kernel: Pass, executor: host, input_ports: [in], output_ports: )") + c.outputs + "}\n"));
    ASSERT_TRUE(built);
    graph::Graph g = std::move(*built);
    ASSERT_TRUE(g.start());
    g_release_probe = ReleaseProbe{&g.inner(), {}};
    auto in = g.input("in");
    ASSERT_TRUE(in);
    // Nothing runs before the pump: the first packet's activation is
    // claimed, the other two wait in the queue.
    for (std::int64_t t = 0; t < 3; ++t) {
      Packet p = Packet::from_foreign(&g_release_token, 0, probe_release);
      p.set_timestamp(Timestamp(t));
      ASSERT_TRUE(in->send(std::move(p)));
    }
    g.close_all_inputs();
    ASSERT_TRUE(g.wait_done());
    EXPECT_EQ(g_release_probe.queued_at_release, (std::vector<std::size_t>{1, 0, 0}))
        << "a release ran before the node took its next packet";
  }
}

// A slow release callback on a pool: packets go in pairs (2k, 2k+1), sent
// while the graph is paused, so the quick activation of 2k ends with 2k+1
// queued: its worker hands 2k+1's activation to itself, then releases 2k.
// The release of 2k waits for the activation of 2k+1 to start: held up
// behind the callback, it would not start before the wait's deadline.
struct SlowRelease {
  static constexpr std::int64_t kPairs = 10;
  std::array<std::atomic<bool>, 2 * kPairs> started{};
  std::atomic<std::int64_t> released{0};
  std::atomic<std::int64_t> late{0};
  std::array<std::int64_t, 2 * kPairs> tokens{};
};
SlowRelease* g_slow = nullptr;

template <class Pred>
bool wait_for(Pred done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::int32_t note_started(void*, VorlitContext* h) {
  Context& c = *Context::from_handle(h);
  if (const Packet* p = c.input(0)) g_slow->started[static_cast<std::size_t>(p->timestamp().value())].store(true);
  return 0;
}

void slow_release(void* token) {
  const std::int64_t t = *static_cast<std::int64_t*>(token);
  if (t % 2 == 0 &&
      !wait_for([&] { return g_slow->started[static_cast<std::size_t>(t + 1)].load(); }, std::chrono::seconds(1)))
    g_slow->late.fetch_add(1);
  g_slow->released.fetch_add(1);
}

TEST(DeliveryTest, ASlowReleaseCallbackDoesNotHoldUpTheNodesNextActivation) {
  static const bool registered = [] {
    vorlit_kernel_vtable v{nullptr, nullptr, nullptr, note_started, nullptr, nullptr};
    return kernel::register_kernel("NoteStarted", v, nullptr).has_value();
  }();
  ASSERT_TRUE(registered);
  for (const int threads : {2, 4, 8}) {
    SCOPED_TRACE(threads);
    SlowRelease slow;
    g_slow = &slow;
    auto built = graph::Graph::from_config(load_config(fmt::format(R"(
input_ports: [in]
executors: [{{name: pool, num_threads: {}}}]
nodes:
  - {{name: a, kernel: NoteStarted, executor: pool, input_ports: [in], output_ports: []}}
)",
                                                                   threads)));
    ASSERT_TRUE(built);
    graph::Graph g = std::move(*built);
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    ASSERT_TRUE(in);
    for (std::int64_t t = 0; t < 2 * SlowRelease::kPairs; t += 2) {
      g.pause();
      for (std::int64_t i = t; i < t + 2; ++i) {
        slow.tokens[static_cast<std::size_t>(i)] = i;
        Packet p = Packet::from_foreign(&slow.tokens[static_cast<std::size_t>(i)], 0, slow_release);
        p.set_timestamp(Timestamp(i));
        ASSERT_TRUE(in->send(std::move(p)));
      }
      g.resume();
      // A pair at a time: the next pair goes in once this one is released.
      ASSERT_TRUE(wait_for([&] { return slow.released.load() == t + 2; }, std::chrono::seconds(10)));
    }
    g.close_all_inputs();
    ASSERT_TRUE(g.wait_done());
    EXPECT_EQ(slow.released.load(), 2 * SlowRelease::kPairs);
    EXPECT_EQ(slow.late.load(), 0) << "a node's next activation waited for a release callback";
    g_slow = nullptr;
  }
}

}  // namespace
}  // namespace vorlit::testing
