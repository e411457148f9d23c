// What moving packets through a running graph costs.
//
// Chain: the host sends packets into a chain of pass-through nodes (C entry
// tables) with bounded queues; an observer on the output checks the order.
// Reported per packet per hop (items = packets x nodes), on pools of 1 and 8
// workers, at statistics off, basic and full.
// Fan-out: one packet delivered to eight consumers copies no payload.
// Pumped: the same chain on a delegating executor pumped by the host thread,
// per delegated task.
// Reference: when oneTBB is found at configure time, the same chain shape as a
// oneTBB flow graph (serial pass-through function nodes fed by the host's
// try_put, the same packet count and thread counts), so one run gives the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#if VORLIT_BENCH_WITH_TBB
#include <memory>

#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/task_arena.h>
#endif

#include "config/records.hpp"
#include "graph/graph.hpp"
#include "kernel/context.hpp"
#include "kernel/registry.hpp"

namespace vorlit {
namespace {

std::int32_t pass(void*, VorlitContext* h) {
  Context& c = *Context::from_handle(h);
  if (c.input(0) != nullptr) (void)c.forward(0, 0);
  return 0;
}

void register_pass() {
  static const bool done = [] {
    vorlit_kernel_vtable v{nullptr, nullptr, nullptr, pass, nullptr, nullptr};
    return kernel::register_kernel("BenchPass", v, nullptr).has_value();
  }();
  if (!done) std::abort();
}

graph::Graph chain(int nodes, const std::string& executor, const char* stats) {
  register_pass();
  std::string yaml = fmt::format("stats: {}\ninput_ports: [s0]\noutput_ports: [s{}]\nexecutors: [{}]\nnodes:\n",
                                 stats, nodes, executor);
  for (int i = 0; i < nodes; ++i)
    yaml += fmt::format("  - {{name: n{0}, kernel: BenchPass, executor: ex, input_queues: {{packets: 64}}, "
                        "input_ports: [s{0}], output_ports: [s{1}]}}\n",
                        i, i + 1);
  auto config = GraphConfig::from_yaml(yaml);
  if (!config) std::abort();
  auto g = graph::Graph::from_config(std::move(*config));
  if (!g) std::abort();
  return std::move(*g);
}

constexpr std::int64_t kPackets = 20000;

// One run: start, send every packet, close, wait, reset.
void run_once(graph::Graph& g, std::atomic<std::int64_t>& next, benchmark::State& state) {
  next = 0;
  if (!g.start()) std::abort();
  auto in = g.input("s0");
  for (std::int64_t t = 0; t < kPackets; ++t) {
    Packet p = Packet::from_i64(t);
    p.set_timestamp(Timestamp(t));
    if (!in->send(std::move(p))) std::abort();
  }
  g.close_all_inputs();
  if (!g.wait_done()) std::abort();
  if (next.load() != kPackets) state.SkipWithError("packets lost or out of order");
  if (!g.reset()) std::abort();
}

void BM_Chain(benchmark::State& state, const char* stats) {
  const int nodes = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  graph::Graph g = chain(nodes, fmt::format("{{name: ex, num_threads: {}}}", threads), stats);
  std::atomic<std::int64_t> next{0};
  auto added = g.add_observer(fmt::format("s{}", nodes), [&](const Packet& p) {
    if (!p.empty() && p.timestamp().value() == next.load(std::memory_order_relaxed))
      next.fetch_add(1, std::memory_order_relaxed);
  });
  if (!added) std::abort();
  for (auto _ : state) run_once(g, next, state);
  state.SetItemsProcessed(state.iterations() * kPackets * nodes);
}

#define CHAIN_ARGS ArgsProduct({{1, 4, 10, 16}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK_CAPTURE(BM_Chain, off, "off")->CHAIN_ARGS;
BENCHMARK_CAPTURE(BM_Chain, basic, "basic")->CHAIN_ARGS;
BENCHMARK_CAPTURE(BM_Chain, full, "full")->CHAIN_ARGS;

#if VORLIT_BENCH_WITH_TBB
// The chain of BM_Chain as a oneTBB flow graph: serial pass-through nodes of
// the same packet type, fed by the host.
void BM_TbbChainReference(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  tbb::task_arena arena(threads);
  std::atomic<std::int64_t> next{0};
  arena.execute([&] {
    tbb::flow::graph g;
    std::vector<std::unique_ptr<tbb::flow::function_node<Packet, Packet>>> chain;
    for (int i = 0; i < nodes; ++i)
      chain.push_back(std::make_unique<tbb::flow::function_node<Packet, Packet>>(
          g, tbb::flow::serial, [](const Packet& p) { return p; }));
    // oneTBB promises no order across a chain, so the reference only counts
    // arrivals; the engine's chain is checked for order as well.
    tbb::flow::function_node<Packet, tbb::flow::continue_msg> sink(g, tbb::flow::serial, [&](const Packet& p) {
      if (!p.empty()) next.fetch_add(1, std::memory_order_relaxed);
      return tbb::flow::continue_msg();
    });
    for (int i = 0; i + 1 < nodes; ++i) tbb::flow::make_edge(*chain[i], *chain[i + 1]);
    tbb::flow::make_edge(*chain.back(), sink);
    for (auto _ : state) {
      next = 0;
      for (std::int64_t t = 0; t < kPackets; ++t) {
        Packet p = Packet::from_i64(t);
        p.set_timestamp(Timestamp(t));
        chain.front()->try_put(p);
      }
      g.wait_for_all();
      if (next.load() != kPackets) state.SkipWithError("packets lost");
    }
  });
  state.SetItemsProcessed(state.iterations() * kPackets * nodes);
}
BENCHMARK(BM_TbbChainReference)->CHAIN_ARGS;
#endif

void BM_ChainPumped(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  graph::Graph g = chain(nodes, "{name: ex, type: DelegatingExecutor}", "basic");
  std::atomic<std::int64_t> next{0};
  if (!g.add_observer(fmt::format("s{}", nodes), [&](const Packet& p) {
        if (!p.empty() && p.timestamp().value() == next.load(std::memory_order_relaxed)) ++next;
      }))
    std::abort();
  for (auto _ : state) run_once(g, next, state);
  state.SetItemsProcessed(state.iterations() * kPackets * nodes);
}
BENCHMARK(BM_ChainPumped)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FanOut8(benchmark::State& state) {
  register_pass();
  std::string yaml = "stats: full\ninput_ports: [in]\nexecutors: [{name: ex, num_threads: 8}]\nnodes:\n";
  for (int i = 0; i < 8; ++i)
    yaml += fmt::format("  - {{name: c{0}, kernel: BenchPass, executor: ex, input_ports: [in], output_ports: "
                        "[o{0}]}}\n",
                        i);
  auto config = GraphConfig::from_yaml(yaml);
  if (!config) std::abort();
  auto built = graph::Graph::from_config(std::move(*config));
  if (!built) std::abort();
  graph::Graph g = std::move(*built);
  for (auto _ : state) {
    if (!g.start()) std::abort();
    auto in = g.input("in");
    for (std::int64_t t = 0; t < kPackets / 8; ++t) {
      Packet p = Packet::from_bytes(std::vector<std::uint8_t>(256, 1));
      p.set_timestamp(Timestamp(t));
      if (!in->send(std::move(p))) std::abort();
    }
    g.close_all_inputs();
    if (!g.wait_done()) std::abort();
    std::uint64_t copies = 0;
    for (std::size_t i = 0; i < 8; ++i) copies += g.inner().node(i).stats.cow_copies.load();
    if (copies != 0) state.SkipWithError("a fan-out copied a payload");
    if (!g.reset()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * (kPackets / 8) * 8);
}
BENCHMARK(BM_FanOut8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Send-to-poller latency: one packet at a time through a one-node graph,
// received by the host through a poller. Reports p50 and p99 in
// microseconds; a p99 near 50 ms would mean a receive slept out a slice.
void BM_SendToPollerLatency(benchmark::State& state, const char* executor) {
  register_pass();
  auto config = GraphConfig::from_yaml(fmt::format(R"(
input_ports: [in]
output_ports: [out]
executors: [{}]
nodes:
  - {{name: p, kernel: BenchPass, executor: ex, input_ports: [in], output_ports: [out]}}
)",
                                                   executor));
  if (!config) std::abort();
  auto built = graph::Graph::from_config(std::move(*config));
  if (!built) std::abort();
  graph::Graph g = std::move(*built);
  auto poller = g.add_poller("out");
  if (!poller || !g.start()) std::abort();
  auto in = g.input("in");
  std::vector<double> us;
  std::int64_t t = 0;
  for (auto _ : state) {
    Packet p = Packet::from_i64(t);
    p.set_timestamp(Timestamp(t++));
    const auto t0 = std::chrono::steady_clock::now();
    if (!in->send(std::move(p))) std::abort();
    auto got = poller->next();
    if (!got) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  g.close_all_inputs();
  (void)g.wait_done();
}
BENCHMARK_CAPTURE(BM_SendToPollerLatency, pool, "{name: ex, num_threads: 2}")->UseRealTime();
BENCHMARK_CAPTURE(BM_SendToPollerLatency, pumped, "{name: ex, type: DelegatingExecutor}")->UseRealTime();

// The chain's output received through a poller by a second host thread,
// beside the observer form of BM_Chain: what a host waiting on progress
// costs the workers.
void BM_ChainPolled(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  graph::Graph g = chain(nodes, fmt::format("{{name: ex, num_threads: {}}}", state.range(1)), "basic");
  auto poller = g.add_poller(fmt::format("s{}", nodes));
  if (!poller) std::abort();
  for (auto _ : state) {
    if (!g.start()) std::abort();
    std::int64_t received = 0;
    std::thread receiver([&] {
      while (auto p = poller->next()) ++received;
    });
    auto in = g.input("s0");
    for (std::int64_t t = 0; t < kPackets; ++t) {
      Packet p = Packet::from_i64(t);
      p.set_timestamp(Timestamp(t));
      if (!in->send(std::move(p))) std::abort();
    }
    g.close_all_inputs();
    receiver.join();
    if (!g.wait_done()) std::abort();
    if (received != kPackets) state.SkipWithError("packets lost");
    if (!g.reset()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kPackets * nodes);
}
BENCHMARK(BM_ChainPolled)->ArgsProduct({{4}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorlit
