// Packet sharing and copy-on-write costs: cloning must be one atomic
// increment, make_mutable on an exclusive packet must copy nothing, and a
// shared one pays one copy of its payload.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/packet.hpp"
#include "ffi/packet.hpp"

namespace vorlit {
namespace {

void BM_CloneDrop(benchmark::State& state) {
  Packet p = Packet::from_i64(1);
  for (auto _ : state) {
    Packet copy = p;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CloneDrop);

// All threads clone and drop references to one body: the count's cache line
// is contended.
Packet g_shared;

void BM_CloneDropSharedBody(benchmark::State& state) {
  if (state.thread_index() == 0) g_shared = Packet::from_i64(1);
  for (auto _ : state) {
    Packet copy = g_shared;
    benchmark::DoNotOptimize(copy);
  }
  if (state.thread_index() == 0) g_shared = Packet();
}
BENCHMARK(BM_CloneDropSharedBody)->Threads(1)->Threads(8)->UseRealTime();

const std::vector<std::int64_t> kSizes = {4 << 10, 64 << 10, 1 << 20, 16 << 20};

void size_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t s : kSizes) b->Arg(s);
}

void BM_MakeMutableBuiltinExclusive(benchmark::State& state) {
  Packet p = Packet::from_bytes(std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto w = p.make_mutable_builtin();
    benchmark::DoNotOptimize(*w);
  }
}
BENCHMARK(BM_MakeMutableBuiltinExclusive)->Apply(size_args);

void BM_MakeMutableBuiltinShared(benchmark::State& state) {
  const Packet base = Packet::from_bytes(std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    Packet p = base;
    auto w = p.make_mutable_builtin();
    benchmark::DoNotOptimize((*w)->as_bytes()->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MakeMutableBuiltinShared)->Apply(size_args);

Packet f32_buffer(std::int64_t bytes) {
  const std::vector<std::int64_t> shape = {bytes / 4};
  return Packet::from_builtin(BuiltinPayload::Buffer(*BufferData::create(shape, VORLIT_DTYPE_F32)));
}

void BM_MakeMutableBufferExclusive(benchmark::State& state) {
  Packet p = f32_buffer(state.range(0));
  for (auto _ : state) {
    auto v = p.make_mutable_buffer();
    benchmark::DoNotOptimize(v->data);
  }
}
BENCHMARK(BM_MakeMutableBufferExclusive)->Apply(size_args);

void BM_MakeMutableBufferShared(benchmark::State& state) {
  const Packet base = f32_buffer(state.range(0));
  for (auto _ : state) {
    Packet p = base;
    auto v = p.make_mutable_buffer();
    benchmark::DoNotOptimize(v->data);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MakeMutableBufferShared)->Apply(size_args);

// A read-only external buffer with a transposed (column-major) layout: the
// strided gather that copy-on-write falls back to.
void no_release(void*) {}

void BM_MakeMutableBufferExternalStrided(benchmark::State& state) {
  const std::int64_t n = 1024;  // 1024 x 1024 f32 = 4 MiB
  std::vector<float> mem(static_cast<std::size_t>(n * n));
  ExternalBuffer e(&no_release, nullptr);
  e.data = mem.data();
  e.ndim = 2;
  e.dtype = VORLIT_DTYPE_F32;
  e.shape = {n, n};
  e.strides = {4, 4 * n};
  e.element_count = static_cast<std::uint64_t>(n * n);
  e.byte_length = e.element_count * 4;
  e.readonly = true;
  const Packet base = Packet::from_external_buffer(std::move(e));
  for (auto _ : state) {
    Packet p = base;
    auto v = p.make_mutable_buffer();
    benchmark::DoNotOptimize(v->data);
  }
  state.SetBytesProcessed(state.iterations() * n * n * 4);
}
BENCHMARK(BM_MakeMutableBufferExternalStrided);

void BM_SetMetadataOnSharedPacket(benchmark::State& state) {
  Packet base = Packet::from_i64(1);
  for (std::int64_t i = 0; i < state.range(0); ++i) base.set_metadata("key" + std::to_string(i), MetadataValue::I64(i));
  for (auto _ : state) {
    Packet p = base;
    p.set_metadata("route", MetadataValue::Str("eu"));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_SetMetadataOnSharedPacket)->Arg(0)->Arg(4)->Arg(16);

}  // namespace
}  // namespace vorlit

namespace vorlit {
namespace {

// A caller-built packet of a registered custom type crossing the C interface
// into the engine: the conversion every foreign payload pays. Several threads
// converting at once show whether the path serialises on a process-wide lock.
struct Pixel {
  float r, g, b, a;
};
constexpr std::string_view kPixelName = "bench.Pixel";

void BM_TakeForeignPacket(benchmark::State& state) {
  const std::uint64_t id = packet::stable_id(kPixelName);
  if (!packet::register_type_descriptor(id, kPixelName, sizeof(Pixel), alignof(Pixel))) {
    state.SkipWithError("type registration failed");
    return;
  }
  Pixel pixel{};
  for (auto _ : state) {
    Packet p = ffi::packet::take_packet(VorlitPacket{&pixel, id, 7, nullptr, nullptr});
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TakeForeignPacket)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace vorlit
