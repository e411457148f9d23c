// What drawing a running graph costs: views 0, 1 and 2 of a built chain of
// 1,000 and 10,000 nodes, and view 2 while a chain moves packets on a pool.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "graph/graph.hpp"
#include "kernel/context.hpp"
#include "kernel/registry.hpp"

namespace vorlit {
namespace {

// Forwards the packet on input 0 to output 0 and does nothing when that input is empty. The result
// of the forward is discarded and 0 returned either way, so a failed forward does not show in the
// return value.
std::int32_t pass(void*, VorlitContext* h) {
  Context& c = *Context::from_handle(h);
  if (c.input(0) != nullptr) (void)c.forward(0, 0);
  return 0;
}

// The static's initializer runs once per process, so the many calls through `build` register the
// kernel name a single time.
void register_pass() {
  static const bool done = [] {
    vorlit_kernel_vtable v{nullptr, nullptr, nullptr, pass, nullptr, nullptr};
    return kernel::register_kernel("DotBenchPass", v, nullptr).has_value();
  }();
  (void)done;
}

// Links node i to its neighbours by stream name: it reads s(i-1) and writes s(i), except at the
// ends, which use the graph's ports. Three nodes give in, stage0, s0, stage1, s1, stage2, out; a
// single node joins in to out directly.
std::string chain_yaml(std::int64_t nodes, const char* stats) {
  std::string y = std::string("stats: ") + stats +
                  "\nexecutors: [{name: pool, num_threads: 2}]\ninput_ports: [in]\noutput_ports: [out]\nnodes:\n";
  for (std::int64_t i = 0; i < nodes; ++i) {
    y += "  - {name: stage" + std::to_string(i) + ", kernel: DotBenchPass, executor: pool, input_ports: [" +
         (i == 0 ? std::string("in") : "s" + std::to_string(i - 1)) + "], output_ports: [" +
         (i + 1 == nodes ? std::string("out") : "s" + std::to_string(i)) + "], input_queues: {packets: 64}}\n";
  }
  return y;
}

graph::Graph build(std::int64_t nodes, const char* stats = "full") {
  register_pass();
  auto g = graph::Graph::from_yaml(chain_yaml(nodes, stats));
  if (!g) std::abort();
  return std::move(*g);
}

void BM_ViewOfBuiltChain(benchmark::State& state) {
  graph::Graph g = build(state.range(1));
  // Argument 0 is the view and argument 1 the node count, in the order of the `ArgsProduct` lists
  // below.
  const auto view = static_cast<std::uint8_t>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = g.to_dot_with_view(view);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ViewOfBuiltChain)
    ->ArgsProduct({{0, 1, 2}, {1'000, 10'000}})
    ->Unit(benchmark::kMillisecond);

void BM_DiagnosticsViewWhileAChainRuns(benchmark::State& state) {
  graph::Graph g = build(state.range(0));
  if (!g.start()) std::abort();
  auto in = g.input("in");
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // Timestamps start at 1 and rise by one per packet. The flag is looked at between sends, and a
    // refused send also ends the loop.
    for (std::int64_t t = 1; !stop.load(std::memory_order_relaxed); ++t) {
      Packet p = Packet::from_i64(t);
      p.set_timestamp(Timestamp(t));
      if (!in->send(std::move(p))) break;
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(g.to_dot_with_stats());
  // The sender is joined before the inputs close, so no send races with the close, and before
  // `stop` and `in`, which the thread holds by reference, go out of scope.
  stop = true;
  sender.join();
  g.close_all_inputs();
  (void)g.wait_done();
}
BENCHMARK(BM_DiagnosticsViewWhileAChainRuns)->Arg(100)->Arg(1'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlit
