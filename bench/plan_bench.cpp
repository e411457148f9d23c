// Loading, validating and planning a long chain of nodes: the time and the
// peak heap a description of 10,000 and 100,000 nodes needs, from YAML text
// to a built plan.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <fmt/format.h>

#include "config/records.hpp"
#include "config/plan.hpp"

namespace {

// Heap accounting for the whole program: bytes live now and the high-water
// mark since the last reset.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// Allocates, adds the block to the live count and raises the peak. An `align` of 0 takes the
// malloc branch, where a zero size becomes 1. The other branch rounds the size up to a multiple of
// the alignment: 100 bytes at 64 become 128.
void* counted_alloc(std::size_t size, std::size_t align) {
  void* p = align <= alignof(std::max_align_t) ? std::malloc(size ? size : 1)
                                                : std::aligned_alloc(align, (size + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  // Counts the block's usable size instead of the requested one, because `counted_free` gets just
  // the pointer and must subtract the same number. `fetch_add` returns the old total, hence the
  // second addition.
  const std::size_t live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the loop ends once this thread has stored its value or
  // another has stored one at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read while the block is still allocated, so this comes before the free.
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

// Node i reads s(i) and writes s(i+1), so two nodes give s0, s1, s2 and the graph's output is
// s(nodes). Doubled braces print as single ones.
std::string chain_yaml(std::size_t nodes) {
  std::string text = fmt::format("input_ports: [s0]\noutput_ports: [s{}]\nnodes:\n", nodes);
  for (std::size_t i = 0; i < nodes; ++i) {
    text += fmt::format("- {{kernel: K, input_ports: [s{}], output_ports: [s{}]}}\n", i, i + 1);
  }
  return text;
}

void BM_LoadValidatePlanChain(benchmark::State& state) {
  const std::string text = chain_yaml(static_cast<std::size_t>(state.range(0)));
  std::size_t peak_bytes = 0;
  for (auto _ : state) {
    // Restarting the peak at the current live count leaves the YAML text and earlier allocations
    // out of the figure. Config and plan die at the end of each iteration, so they do not add to
    // the next base.
    const std::size_t base = g_live.load(std::memory_order_relaxed);
    g_peak.store(base, std::memory_order_relaxed);
    auto config = vorlit::GraphConfig::from_yaml(text);
    if (!config) {
      state.SkipWithError(config.error().message().c_str());
      return;
    }
    auto plan = vorlit::GraphPlan::build(std::move(*config));
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(plan->edges.data());
    // Keeps the worst iteration. The peak starts at `base` and can only rise, so the unsigned
    // subtraction cannot wrap.
    peak_bytes = std::max(peak_bytes, g_peak.load(std::memory_order_relaxed) - base);
  }
  state.counters["nodes"] = static_cast<double>(state.range(0));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_bytes) / (1024.0 * 1024.0);
  state.counters["yaml_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_LoadValidatePlanChain)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

// Replaces the global operators, so allocations through `new` anywhere in the program, library
// containers included, reach the counters. Direct malloc calls do not.
void* operator new(std::size_t size) { return counted_alloc(size, 0); }
void* operator new[](std::size_t size) { return counted_alloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t align) {
  return counted_alloc(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return counted_alloc(size, static_cast<std::size_t>(align));
}
// Size and alignment arguments can be ignored, since `free` accepts blocks from both malloc and
// aligned_alloc.
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
