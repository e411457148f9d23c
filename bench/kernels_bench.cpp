// Built-in buffer kernels over large buffers, one process call per
// iteration through the kernel runner: Affine f32 -> f32 and u8 -> f32 over
// 4 MiB, Cast i32 -> f16, and Invert of a 1920x1080 u8 image in place.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>

#include "vorlit/vorlit.h"

namespace {

constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kFourMiB = 4 << 20;

struct Runner {
  VorlitKernelRunner* handle;
  Runner(const char* kernel, const char* options) : handle(vorlit_kernel_runner_new(kernel, 1, 1)) {
    if (handle != nullptr) vorlit_kernel_runner_set_options_json(handle, options);
  }
  ~Runner() { vorlit_kernel_runner_free(handle); }
};

// Runs `kernel` on a dense buffer of `dtype` holding `bytes` bytes; the input
// is shared with the runner (a clone per call), the output dropped.
void run_elementwise(benchmark::State& state, const char* kernel, const char* options, std::uint32_t dtype,
                     std::int64_t element_size) {
  Runner runner(kernel, options);
  if (runner.handle == nullptr) {
    state.SkipWithError(vorlit_last_error());
    return;
  }
  const std::int64_t shape[1] = {kFourMiB / element_size};
  VorlitBuffer view{};
  VorlitPacket input = vorlit_packet_new_buffer(1, shape, dtype, 0, &view);
  auto* bytes = static_cast<unsigned char*>(view.data);
  for (std::int64_t i = 0; i < kFourMiB; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  if (dtype == VORLIT_DTYPE_F32) {
    auto* f = static_cast<float*>(view.data);
    for (std::int64_t i = 0; i < shape[0]; ++i) f[i] = static_cast<float>(i % 1000) * 0.25f;
  }
  std::int64_t ts = 0;
  for (auto _ : state) {
    vorlit_kernel_runner_add_input(runner.handle, 0, vorlit_packet_clone(&input));
    if (vorlit_kernel_runner_process(runner.handle, ts++) != VORLIT_OK) {
      state.SkipWithError(vorlit_last_error());
      break;
    }
    VorlitPacket out{};
    vorlit_kernel_runner_try_next(runner.handle, 0, &out);
    vorlit_packet_drop(&out);
  }
  vorlit_packet_drop(&input);
  state.SetBytesProcessed(state.iterations() * kFourMiB);
}

void BM_AffineF32(benchmark::State& state) {
  run_elementwise(state, "AffineKernel", R"({"scale": 1.5, "shift": 0.25})", VORLIT_DTYPE_F32, 4);
}
BENCHMARK(BM_AffineF32);

void BM_AffineU8ToF32(benchmark::State& state) {
  run_elementwise(state, "AffineKernel", R"({"scale": 0.00392156862745098, "dtype": "f32"})", VORLIT_DTYPE_U8, 1);
}
BENCHMARK(BM_AffineU8ToF32);

void BM_CastI32ToF16(benchmark::State& state) {
  run_elementwise(state, "CastKernel", R"({"dtype": "f16"})", VORLIT_DTYPE_I32, 4);
}
BENCHMARK(BM_CastI32ToF16);

// The image goes round: each call's output is the next call's only
// reference, so every call inverts in place.
void BM_InvertFullHdInPlace(benchmark::State& state) {
  Runner runner("InvertKernel", "{}");
  if (runner.handle == nullptr) {
    state.SkipWithError(vorlit_last_error());
    return;
  }
  const std::int64_t shape[2] = {1080, 1920};
  VorlitBuffer view{};
  VorlitPacket image = vorlit_packet_new_buffer(2, shape, VORLIT_DTYPE_U8, kUnset, &view);
  const void* data = view.data;
  std::int64_t ts = 0;
  for (auto _ : state) {
    vorlit_kernel_runner_add_input(runner.handle, 0, image);
    if (vorlit_kernel_runner_process(runner.handle, ts++) != VORLIT_OK) {
      state.SkipWithError(vorlit_last_error());
      image = VorlitPacket{nullptr, 0, kUnset, nullptr, nullptr};
      break;
    }
    vorlit_kernel_runner_try_next(runner.handle, 0, &image);
  }
  VorlitBuffer result{};
  if (vorlit_packet_as_buffer(&image, &result) && result.data != data) state.SkipWithError("the image was copied");
  vorlit_packet_drop(&image);
  state.SetBytesProcessed(state.iterations() * 1920 * 1080);
}
BENCHMARK(BM_InvertFullHdInPlace);

}  // namespace
