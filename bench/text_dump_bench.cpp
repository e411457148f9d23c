// The text dump of a built chain of 1,000 and 10,000 nodes, one input port
// each, fed by a graph input, with two pollers on the graph output.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "graph/graph.hpp"
#include "graph/poller.hpp"
#include "kernel/registry.hpp"

namespace vorlit {
namespace {

// Measures how long Graph::dump() takes as a linear graph grows. build_chain registers a kernel
// made of stub callbacks, writes a YAML config and turns it into a graph; BM_TextDump then
// attaches two pollers to the last stream and dumps repeatedly. Setup stays outside the timed
// loop, and a failed config, graph or poller aborts the process.
void* create(void*) {
  // The address serves as a non-null instance pointer shared by all nodes; it is static storage,
  // so destroy has nothing to free.
  static int token = 0;
  return &token;
}
std::int32_t ok(void*, VorlitContext*) { return 0; }
void destroy(void*) {}

graph::Graph build_chain(std::size_t n) {
  // A function-local static registers the kernel once, however often the benchmark calls
  // build_chain.
  static const bool registered = [] {
    vorlit_kernel_vtable relay{create, nullptr, ok, ok, ok, destroy};
    return bool(kernel::register_kernel("BenchRelay", relay, nullptr));
  }();
  (void)registered;
  std::string yaml = "input_ports: [s0]\noutput_ports: [s" + std::to_string(n) + "]\nnodes:\n";
  // Stage i links s<i> to s<i+1>: n = 2 gives s0 -> s1 -> s2, with s2 the graph output.
  for (std::size_t i = 0; i < n; ++i)
    yaml += "  - {name: stage_" + std::to_string(i) + ", kernel: BenchRelay, input_ports: [s" + std::to_string(i) +
            "], output_ports: [s" + std::to_string(i + 1) + "]}\n";
  auto config = GraphConfig::from_yaml(yaml);
  if (!config) std::abort();
  auto g = graph::Graph::from_config(std::move(*config));
  if (!g) std::abort();
  return std::move(*g);
}

void BM_TextDump(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  graph::Graph g = build_chain(n);
  const std::string out = "s" + std::to_string(n);
  auto latest = g.add_poller_with_options(out, {1, graph::PollerOverflow::Latest, std::nullopt});
  auto all = g.add_poller(out);
  if (!latest || !all) std::abort();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = g.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TextDump)->Arg(1'000)->Arg(3'000)->Arg(10'000)->Arg(30'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorlit
