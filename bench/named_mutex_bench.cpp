// The cost of taking a named lock on a per-packet path, against a plain
// std::mutex: the guard form asks for the exceptions in flight at lock and
// unlock; `run_locked` adds only the poison-flag load.
#include <benchmark/benchmark.h>

#include <mutex>

#include "base/named_mutex.hpp"

namespace vorlit {
namespace {

void BM_PlainMutex(benchmark::State& state) {
  std::mutex m;
  int counter = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(m);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_PlainMutex);

void BM_NamedMutexGuard(benchmark::State& state) {
  NamedMutex m("queue lock");
  int counter = 0;
  for (auto _ : state) {
    auto guard = m.lock();
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_NamedMutexGuard);

void BM_NamedMutexRunLocked(benchmark::State& state) {
  NamedMutex m("queue lock");
  int counter = 0;
  for (auto _ : state) {
    m.run_locked([&] { benchmark::DoNotOptimize(++counter); });
  }
}
BENCHMARK(BM_NamedMutexRunLocked);

}  // namespace
}  // namespace vorlit
