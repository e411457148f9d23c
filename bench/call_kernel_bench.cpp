// The cost of the kernel-call wrapper around a no-op process entry, at each
// statistics level. Below `full` a call must cost two atomic operations and
// no clock read, no lock and no reference-count traffic for the buffer pool
// a worker already has current; `full` adds one clock read at each end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "config/records.hpp"
#include "core/buffer_pool.hpp"
#include "graph/graph.hpp"
#include "kernel/registry.hpp"

namespace vorlit {
namespace {

std::int32_t noop(void*, VorlitContext*) { return 0; }

graph::Graph make_graph(const char* stats) {
  static const bool registered = [] {
    vorlit_kernel_vtable v{nullptr, nullptr, nullptr, noop, nullptr, nullptr};
    return kernel::register_kernel("BenchNoop", v, nullptr).has_value();
  }();
  (void)registered;
  auto config = GraphConfig::from_yaml(std::string("stats: ") + stats + R"(
nodes:
  - {name: n, kernel: BenchNoop, output_ports: [o]}
)");
  if (!config) std::abort();
  auto g = graph::Graph::from_config(std::move(*config));
  if (!g) std::abort();
  return std::move(*g);
}

void BM_CallKernel(benchmark::State& state, const char* stats) {
  graph::Graph g = make_graph(stats);
  graph::GraphInner& in = g.inner();
  for (auto _ : state) benchmark::DoNotOptimize(in.call_kernel(0, 0, graph::KernelCallKind::Process));
}
// A worker running back-to-back tasks of one graph already has its pool
// current: the wrapper then skips the install.
void BM_CallKernelPoolCurrent(benchmark::State& state, const char* stats) {
  graph::Graph g = make_graph(stats);
  graph::GraphInner& in = g.inner();
  BufferPoolGuard guard = BufferPoolGuard::install(in.shared().buffer_pool());
  for (auto _ : state) benchmark::DoNotOptimize(in.call_kernel(0, 0, graph::KernelCallKind::Process));
}
BENCHMARK_CAPTURE(BM_CallKernelPoolCurrent, off, "off");
BENCHMARK_CAPTURE(BM_CallKernelPoolCurrent, full, "full");

BENCHMARK_CAPTURE(BM_CallKernel, off, "off");
BENCHMARK_CAPTURE(BM_CallKernel, basic, "basic");
BENCHMARK_CAPTURE(BM_CallKernel, full, "full");

}  // namespace
}  // namespace vorlit
