/*
 * Checks what a kernel sees while it is being called and what the call leaves behind afterwards. A
 * probe kernel copies its node's running count and the pool check into one global record and
 * reports a copy of 40 bytes; the tests compare that record with the node's statistics. One test
 * sends a packet and pumps the graph, the others enter through call_kernel directly. The record
 * has to point at the graph under test before a call, since the kernel follows its node pointer
 * unchecked.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "base/fault.hpp"
#include "core/buffer_pool.hpp"
#include "core/packet.hpp"
#include "graph/graph.hpp"
#include "graph_fixture.hpp"

namespace vorlit::engine::graph {
namespace {

using testing::load_config;
using testing::stamped;

// What the probe kernel saw inside its last call.
struct Probe {
  std::atomic<std::uint64_t> running_inside{0};
  std::atomic<bool> pool_was_current{false};
  std::atomic<int> status{0};
  // Neither pointer owns anything: both refer into the graph of the running test and are set again
  // for each new graph.
  const BufferPool* expected_pool = nullptr;
  Node* node = nullptr;
};
// Global because the kernel is registered with a null user pointer and ignores its arguments, so
// this is its only link to the test. Values survive from one call to the next.
Probe probe;

std::int32_t probe_entry(void*, VorlitContext*) {
  probe.running_inside = probe.node->stats.running.load();
  probe.pool_was_current = buffer_pool::is_current(probe.expected_pool);
  packet::record_cow_copy(40);  // as a copy-on-write copy during the call would
  return probe.status.load();
}

void register_probe() {
  // A function-local static runs its initializer once, so the name is registered a single time
  // however many tests ask for it.
  static const bool done = [] {
    vorlit_kernel_vtable v{nullptr, nullptr, probe_entry, probe_entry, probe_entry, nullptr};
    EXPECT_TRUE(kernel::register_kernel("Probe", v, nullptr));
    return true;
  }();
  (void)done;
}

Graph probe_graph(const std::string& settings) {
  register_probe();
  // The rate makes the node paced, which is what brings its last-fire stamp and that stamp's lock
  // into a Process call.
  auto g = Graph::from_config(load_config(settings + R"(
buffer_pool_max_bytes: 4096
nodes:
  - {name: p, kernel: Probe, output_ports: [o], rate: 1000}
)"));
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().display());
  // The expectation above only records the failure; without a graph there is nothing to return,
  // and a fatal assertion cannot be used in a function that returns a value.
  if (!g) std::abort();
  // Taken before the graph is moved out and used after, so GraphInner and its nodes must keep
  // their addresses across a move.
  probe.node = &g->inner().node(0);
  probe.expected_pool = g->inner().shared().buffer_pool().get();
  return std::move(*g);
}

TEST(CallKernelTest, InstallsThePoolCountsTheCallAndRestoresEverything) {
  for (const char* settings : {"stats: off\n", "stats: basic\n", "stats: full\ntrace_capacity: 8\n"}) {
    Graph g = probe_graph(settings);
    GraphInner& in = g.inner();
    const bool full = in.full_stats();
    // Nonzero, so that a status replaced by a default 0 would show.
    probe.status = 7;
    // A pool distinct from the graph's, so the checks during and after the call can tell the two
    // apart.
    auto mine = std::make_shared<BufferPool>(64);
    auto saved = buffer_pool::set_current(mine);
    EXPECT_EQ(in.call_kernel(0, 0, KernelCallKind::Process), 7) << "the status comes back unchanged";
    EXPECT_EQ(probe.running_inside.load(), 1u);
    EXPECT_TRUE(probe.pool_was_current.load());
    EXPECT_TRUE(buffer_pool::is_current(mine.get())) << "the caller's pool is current again";
    EXPECT_EQ(in.node(0).stats.running.load(), 0u);
    EXPECT_TRUE(in.node(0).with_last_fire([](auto& last) { return last.has_value(); }))
        << "a paced node's last fire is stamped at every level";
    EXPECT_EQ(in.node(0).stats.cow_copies.load(), full ? 1u : 0u) << settings;
    EXPECT_EQ(in.node(0).stats.cow_bytes.load(), full ? 40u : 0u);
    std::uint64_t bucketed = 0;
    for (auto& b : in.node(0).stats.buckets) bucketed += b.load();
    EXPECT_EQ(bucketed, full ? 1u : 0u);
    const auto trace = in.shared().trace_snapshot();
    ASSERT_EQ(trace.size(), full ? 1u : 0u);
    if (full) {
      EXPECT_EQ(trace[0].phase, 1u);
      EXPECT_EQ(trace[0].node, 0u);
    }
    buffer_pool::restore_current(std::move(saved));
  }
}

// An activation goes into its kernel the short way unless another pool is
// current: it must still count itself running and see the graph's pool
// current (lent to a thread without one, installed over the host's own),
// and leave both as it found them; at the full level its copy and its time
// are counted once, however its end was read.
TEST(CallKernelTest, AnActivationSeesThePoolCountsItselfRunningAndAtFullIsTimed) {
  register_probe();
  for (const char* stats : {"off", "basic", "full"}) {
    for (const bool own_pool : {false, true}) {
      SCOPED_TRACE(fmt::format("stats {}, host pool {}", stats, own_pool));
      auto built = Graph::from_config(load_config(fmt::format(R"(stats: {}
buffer_pool_max_bytes: 4096
executors: [{{name: host, type: DelegatingExecutor}}]
input_ports: [in]
nodes:
  - {{name: p, kernel: Probe, executor: host, input_ports: [in], output_ports: [o]}}
)",
                                                              stats)));
      ASSERT_TRUE(built.has_value()) << built.error().display();
      Graph g = std::move(*built);
      probe.node = &g.inner().node(0);
      probe.expected_pool = g.inner().shared().buffer_pool().get();
      probe.status = 0;
      // Cleared on each round; otherwise a kernel that was never called would pass on the values
      // of the round before.
      probe.running_inside = 0;
      probe.pool_was_current = false;
      const auto mine = std::make_shared<BufferPool>(64);
      BufferPoolRef saved;
      if (own_pool) saved = buffer_pool::set_current(mine);
      ASSERT_TRUE(g.start());
      auto in = g.input("in");
      ASSERT_TRUE(in.has_value());
      ASSERT_TRUE(in->send(stamped(1)));
      // The delegating executor's tasks run on this thread, so the pool installed above is the one
      // the activation finds, and the checks below need no waiting.
      g.pump_steps(SIZE_MAX);
      EXPECT_EQ(probe.running_inside.load(), 1u);
      EXPECT_TRUE(probe.pool_was_current.load());
      EXPECT_EQ(g.inner().node(0).stats.running.load(), 0u);
      EXPECT_TRUE(buffer_pool::is_current(own_pool ? mine.get() : nullptr)) << "the host's pool is current again";
      const bool full = std::string_view(stats) == "full";
      const NodeStats& ns = g.inner().node(0).stats;
      EXPECT_EQ(ns.cow_copies.load(), full ? 1u : 0u);
      EXPECT_EQ(ns.cow_bytes.load(), full ? 40u : 0u);
      std::uint64_t bucketed = 0;
      for (auto& b : ns.buckets) bucketed += b.load();
      EXPECT_EQ(bucketed, full ? 1u : 0u);
      EXPECT_EQ(packet::t_cow_top, nullptr) << "no copy frame is left behind";
      g.close_all_inputs();
      ASSERT_TRUE(g.wait_done());
      if (own_pool) buffer_pool::restore_current(std::move(saved));
    }
  }
}

TEST(CallKernelTest, OpenAndCloseFeedNoLatencyStatistics) {
  Graph g = probe_graph("stats: full\n");
  GraphInner& in = g.inner();
  probe.status = 0;
  EXPECT_EQ(in.call_kernel(0, 0, KernelCallKind::Open), 0);
  EXPECT_EQ(in.call_kernel(0, 0, KernelCallKind::Close), 0);
  std::uint64_t bucketed = 0;
  for (auto& b : in.node(0).stats.buckets) bucketed += b.load();
  EXPECT_EQ(bucketed, 0u);
  // The probe reports its 40 bytes whichever entry runs it, so a zero here means such copies are
  // kept out of the node's counters.
  EXPECT_EQ(in.node(0).stats.cow_copies.load(), 0u);
  EXPECT_FALSE(in.node(0).with_last_fire([](auto& last) { return last.has_value(); }))
      << "only Process calls stamp the last fire";
}

TEST(CallKernelTest, AFaultInsideTheCallLeavesRunningPoolAndCopyStackBalanced) {
  Graph g = probe_graph("stats: full\n");
  GraphInner& in = g.inner();
  auto mine = std::make_shared<BufferPool>(64);
  auto saved = buffer_pool::set_current(mine);
  // The test's own record lies under the one the call pushes, and is taken off again by the first
  // pop below.
  packet::push_cow_counters();
  packet::record_cow_copy(7);  // a marker on the caller's own record

  // Makes the call throw partway through, so its cleanup has to happen during unwinding instead of
  // on the normal return.
  in.node(0).last_fire_lock().set_poisoned(true);
  try {
    in.call_kernel(0, 0, KernelCallKind::Process);
    ADD_FAILURE() << "a poisoned last_fire lock is an internal fault";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "last_fire lock poisoned");
  }
  EXPECT_EQ(in.node(0).stats.running.load(), 0u);
  EXPECT_TRUE(buffer_pool::is_current(mine.get()));
  // Had the call left its record behind, this pop would return that one instead of the marker of
  // one copy and 7 bytes.
  const CowCopyCounters top = packet::pop_cow_counters();
  EXPECT_EQ(top, (CowCopyCounters{1, 7})) << "the call's own record was popped, the caller's is on top";
  EXPECT_EQ(packet::pop_cow_counters(), CowCopyCounters{}) << "and nothing else is left";
  buffer_pool::restore_current(std::move(saved));
}

TEST(CallKernelTest, BusySinceMarksTheStartOfTheFirstOverlappingCall) {
  Graph g = probe_graph("stats: full\n");
  GraphInner& in = g.inner();
  Node& n = in.node(0);
  // Simulates the overlap without a second thread: the call raises the count from 1 to 2, which
  // the probe sees, and lowers it to 1 again.
  n.stats.running = 1;  // another call of this node is in progress
  n.stats.busy_since_us = 12345;
  in.call_kernel(0, 0, KernelCallKind::Process);
  EXPECT_EQ(probe.running_inside.load(), 2u);
  EXPECT_EQ(n.stats.busy_since_us.load(), 12345u) << "only the call that found the node idle stamps it";
  // Takes back the simulated call, which nothing else would end.
  n.stats.running = 0;
  auto snap = in.node_stats(0);
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->running);
  // busy_since_us still holds 12345 here, so the zero has to come from the running count and not
  // from a cleared start time.
  EXPECT_EQ(snap->busy_us, 0u) << "a node that is not running reports no busy time";
  EXPECT_EQ(snap->name, "p");
  EXPECT_EQ(snap->kernel, "Probe");
  EXPECT_FALSE(in.node_stats(1)) << "index equal to the node count";
}

}  // namespace
}  // namespace vorlit::engine::graph
