// Thread-pool scheduling costs with a sink that does nothing: the round trip
// from a host submission to the end of the task, and a chain in which each
// task submits the next from inside the pool (the path a pipeline of nodes
// takes). Run on 1 and 8 workers, with timing statistics off and on.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "executor/thread_pool.hpp"

namespace vorlit {
namespace {

class NoOpSink : public TaskSink {
 public:
  // Only the last link of a chain (or a lone task) reports, so the waiting
  // host does not pull the line a worker writes on every task.
  void run_node(std::size_t node, TaskTiming*) override {
    if (chain_to != nullptr && node + 1 < chain_length) {
      chain_to->submit(node + 1);
    } else {
      done.fetch_add(1, std::memory_order_release);
    }
  }
  void wake_source(std::size_t, std::uint64_t, TaskTiming*) override {}
  void task_completed() override {}

  ThreadPool* chain_to = nullptr;
  std::size_t chain_length = 0;
  // Away from the reference count next to the object (make_shared).
  alignas(64) std::atomic<std::uint64_t> done{0};
};

StatsLevel level_of(std::int64_t arg) { return arg != 0 ? StatsLevel::Full : StatsLevel::Off; }

void wait_done(const NoOpSink& sink, std::uint64_t target) {
  while (sink.done.load(std::memory_order_acquire) < target) __builtin_ia32_pause();
}

void BM_SubmitRoundTrip(benchmark::State& state) {
  auto sink = std::make_shared<NoOpSink>();
  ThreadPool pool("bench", static_cast<std::size_t>(state.range(0)), {}, 0, level_of(state.range(1)));
  pool.start(sink);
  std::uint64_t target = 0;
  for (auto _ : state) {
    pool.submit(0);
    wait_done(*sink, ++target);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubmitRoundTrip)->ArgNames({"workers", "timing"})->ArgsProduct({{1, 8}, {0, 1}})->UseRealTime();

void BM_ChainedResubmission(benchmark::State& state) {
  constexpr std::size_t kLinks = 1000;
  auto sink = std::make_shared<NoOpSink>();
  ThreadPool pool("bench", static_cast<std::size_t>(state.range(0)), {}, 0, level_of(state.range(1)));
  sink->chain_to = &pool;
  sink->chain_length = kLinks;
  pool.start(sink);
  std::uint64_t target = 0;
  for (auto _ : state) {
    pool.submit(0);
    wait_done(*sink, ++target);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLinks));
}
BENCHMARK(BM_ChainedResubmission)->ArgNames({"workers", "timing"})->ArgsProduct({{1, 8}, {0, 1}})->UseRealTime();

// Eight independent chains at once on eight workers: the pool's shared queue
// and counters under contention.
void BM_ParallelChains(benchmark::State& state) {
  constexpr std::size_t kLinks = 1000;
  constexpr std::size_t kChains = 8;
  auto sink = std::make_shared<NoOpSink>();
  ThreadPool pool("bench", 8, {}, 0, level_of(state.range(0)));
  sink->chain_to = &pool;
  sink->chain_length = kLinks;
  pool.start(sink);
  std::uint64_t target = 0;
  for (auto _ : state) {
    for (std::size_t c = 0; c < kChains; ++c) pool.submit(0);
    target += kChains;
    wait_done(*sink, target);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLinks * kChains));
}
BENCHMARK(BM_ParallelChains)->ArgNames({"timing"})->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace vorlit
