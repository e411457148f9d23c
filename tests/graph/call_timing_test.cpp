#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "core/packet.hpp"
#include "graph/graph.hpp"
#include "graph_fixture.hpp"

namespace vorlit::engine::graph {
namespace {

using testing::load_config;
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

void register_timing_kernels() {
  static const bool done = [] {
    vorlit_kernel_vtable slow{nullptr, nullptr, nullptr, slow_forward, nullptr, nullptr};
    vorlit_kernel_vtable quick{nullptr, nullptr, nullptr, quick_forward, nullptr, nullptr};
    EXPECT_TRUE(kernel::register_kernel("SlowForward", slow, nullptr));
    EXPECT_TRUE(kernel::register_kernel("QuickForward", quick, nullptr));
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
      Packet p = Packet::from_i64(static_cast<std::int64_t>(t));
      p.set_timestamp(Timestamp(static_cast<std::int64_t>(t)));
      ASSERT_TRUE(in->send(std::move(p)));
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

}  // namespace
}  // namespace vorlit::engine::graph
