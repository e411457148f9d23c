/*
 * Checks the bookkeeping of a graph that is built but never started: its state, its progress
 * counter and the statistics of its input queues. Each test builds its own graph with chain() and
 * then sets states, queues and meters by hand through the inner graph, so the expected numbers do
 * not depend on scheduling. Only the registered kernels and their counts are shared between tests.
 */
#include "graph/graph.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "graph_fixture.hpp"

namespace vorlit::engine::graph {
namespace {

using namespace std::chrono_literals;
using testing::load_config;

// Nodes are indexed in config order: a is 0, b is 1, src is 2. This gives a capped queue fed by a
// graph input, an uncapped one fed by a node, and a source without inputs.
Graph chain() {
  testing::register_test_kernels();
  auto g = Graph::from_config(load_config(R"(
input_ports: [in]
output_ports: [out]
nodes:
  - {name: a, kernel: Counting, input_ports: [in], output_ports: [mid], input_queues: {packets: 3}}
  - {name: b, kernel: Counting, input_ports: [mid], output_ports: [out]}
  - {name: src, kernel: Counting, output_ports: [unused]}
)"));
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().display());
  // EXPECT_TRUE does not stop the function, and moving out of a failed result below would be
  // invalid.
  if (!g) std::abort();
  return std::move(*g);
}

TEST(GraphStateTest, TextFormsAreTheVariantNames) {
  const std::pair<GraphState, const char*> cases[] = {
      {GraphState::Created, "Created"},   {GraphState::Initialized, "Initialized"},
      {GraphState::Running, "Running"},   {GraphState::Draining, "Draining"},
      {GraphState::Terminated, "Terminated"},
  };
  for (auto [s, name] : cases) EXPECT_EQ(state_name(s), name);
  Graph g = chain();
  EXPECT_EQ(g.inner().state(), GraphState::Initialized);
  g.inner().set_state(GraphState::Running);
  EXPECT_EQ(g.inner().state(), GraphState::Running);
  // Comes last because state() throws from here on.
  g.inner().state_lock().set_poisoned(true);
  EXPECT_THROW(g.inner().state(), InternalFault);
}

TEST(ProgressTest, AWaitReturnsAtOnceForASeenChangeAndTimesOutWithout) {
  Graph g = chain();
  GraphInner& in = g.inner();
  const std::uint64_t g0 = in.progress_generation();
  in.notify_progress();
  in.wait_progress(g0, 1h);  // already differs: no wait
  EXPECT_EQ(in.progress_generation(), g0 + 1);
  in.wait_progress(g0 + 1, 1ms);  // nothing happens: the timeout ends it
  EXPECT_EQ(in.progress_waiters(), 0u);
}

TEST(ProgressTest, ANotifyWakesASleepingWaiter) {
  Graph g = chain();
  GraphInner& in = g.inner();
  // Read before the thread starts, so the notify below is certain to count as a change for the
  // waiter.
  const std::uint64_t seen = in.progress_generation();
  std::thread waiter([&] { in.wait_progress(seen, 30s); });
  // Waiting for the registration makes the notify meet a waiter instead of coming before it; the
  // deadline keeps a failure from hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (in.progress_waiters() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const auto t0 = std::chrono::steady_clock::now();
  in.notify_progress();
  waiter.join();
  // The waiter's own timeout is 30s, so ending within 10s shows that the notify woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "woken, not timed out";
  EXPECT_EQ(in.progress_waiters(), 0u);
}

TEST(InputQueueStatsTest, ReportsQueueMeterAndProducerOfOnePort) {
  Graph g = chain();
  GraphInner& in = g.inner();
  Node& b = in.node(1);
  // Pushing straight into the queue skips the send path, so the byte count is set by hand below.
  b.with_queue(0, [](PacketQueue& q) {
    q.push_back(testing::stamped(1));
    q.push_back(testing::stamped(2));
  });
  b.port(0).queued_bytes = 16;
  b.port(0).meter.blocked_total_us = 100;
  b.port(0).meter.blocked_since_us = 1001;  // blocked since 1000

  // At time 1500 the current block has lasted 1500 - 1000 = 500, and the total adds the earlier
  // 100 to give 600.
  auto s = in.input_queue_stats(1, 0, 1500);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->node, "b");
  EXPECT_EQ(s->port, "mid");
  EXPECT_EQ(s->producer, "a");
  EXPECT_FALSE(s->capacity);
  EXPECT_EQ(s->queued, 2u);
  EXPECT_EQ(s->queued_bytes, 16u);
  EXPECT_TRUE(s->blocked_now);
  EXPECT_EQ(s->blocked_current_us, 500u);
  EXPECT_EQ(s->blocked_total_us, 600u);

  auto a = in.input_queue_stats(0, 0, 1500);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->producer) << "fed by a graph input";
  EXPECT_EQ(a->capacity, 3u);
  EXPECT_FALSE(a->blocked_now);
  EXPECT_EQ(a->blocked_current_us, 0u);

  EXPECT_FALSE(in.input_queue_stats(1, 1, 0)) << "port index equal to the port count";
  EXPECT_FALSE(in.input_queue_stats(2, 0, 0)) << "a source has no input queue";
  // Index 3 is one past the last of the three nodes.
  EXPECT_FALSE(in.input_queue_stats(3, 0, 0));

  auto ns = in.node_stats(1);
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->queued, 2u);
}

}  // namespace
}  // namespace vorlit::engine::graph
