// The C packet functions: reference traffic, payload reads, new buffers and
// buffer copies, as a host or a kernel sees them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/buffer_pool.hpp"
#include "vorlit/vorlit.h"

namespace {

// One clone and one drop of a shared packet: two atomic operations on one
// body, contended when several threads share it.
void BM_CloneDrop(benchmark::State& state) {
  static VorlitPacket shared;
  if (state.thread_index() == 0) shared = vorlit_packet_from_i64(42, 0);
  for (auto _ : state) {
    VorlitPacket c = vorlit_packet_clone(&shared);
    benchmark::DoNotOptimize(c.owner);
    vorlit_packet_drop(&c);
  }
  if (state.thread_index() == 0) vorlit_packet_drop(&shared);
}
BENCHMARK(BM_CloneDrop)->Threads(1)->Threads(8)->UseRealTime();

void BM_AsI64(benchmark::State& state) {
  VorlitPacket p = vorlit_packet_from_i64(42, 0);
  std::int64_t sum = 0;
  for (auto _ : state) {
    std::int64_t v = 0;
    benchmark::DoNotOptimize(vorlit_packet_as_i64(&p, &v));
    sum += v;
  }
  benchmark::DoNotOptimize(sum);
  vorlit_packet_drop(&p);
}
BENCHMARK(BM_AsI64);

constexpr std::int64_t kMiB = 1 << 20;

// A zero-filled 1 MiB buffer made and dropped: from the heap on a host
// thread, from the thread's pool as inside a kernel call.
void BM_NewBuffer1MiB(benchmark::State& state) {
  const bool pooled = state.range(0) != 0;
  std::optional<vorlit::BufferPoolGuard> guard;
  if (pooled) guard.emplace(vorlit::BufferPoolGuard::install(std::make_shared<vorlit::BufferPool>(4 * kMiB)));
  const std::int64_t shape[1] = {kMiB};
  for (auto _ : state) {
    VorlitBuffer view;
    VorlitPacket p = vorlit_packet_new_buffer(1, shape, VORLIT_DTYPE_U8, 0, &view);
    benchmark::DoNotOptimize(view.data);
    vorlit_packet_drop(&p);
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
  state.SetLabel(pooled ? "pool" : "heap");
}
BENCHMARK(BM_NewBuffer1MiB)->Arg(0)->Arg(1);

// A dense copy of a 1024x1024 f32 view: one block for a dense source,
// element by element for its transpose.
void BM_FromBuffer1024Squared(benchmark::State& state) {
  const bool transposed = state.range(0) != 0;
  constexpr std::int64_t n = 1024;
  std::vector<float> source(n * n, 1.0f);
  VorlitBuffer src{};
  src.data = source.data();
  src.ndim = 2;
  src.shape[0] = n;
  src.shape[1] = n;
  src.strides[0] = transposed ? 4 : 4 * n;
  src.strides[1] = transposed ? 4 * n : 4;
  src.dtype = VORLIT_DTYPE_F32;
  for (auto _ : state) {
    VorlitPacket p = vorlit_packet_from_buffer(&src, 0);
    benchmark::DoNotOptimize(p.data);
    vorlit_packet_drop(&p);
  }
  state.SetBytesProcessed(state.iterations() * n * n * 4);
  state.SetLabel(transposed ? "transposed" : "dense");
}
BENCHMARK(BM_FromBuffer1024Squared)->Arg(0)->Arg(1);

}  // namespace
