// One process call of a pass-through kernel, driven through the C runner
// functions and through the engine's KernelRunner directly: the difference
// is what the C layer costs per call.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "kernel/runner.hpp"
#include "vorlit/vorlit.h"

namespace {

std::int32_t pass_process(void*, VorlitContext* ctx) {
  vorlit_ctx_forward(ctx, 0, 0);
  return 0;
}

// Registers the kernel on the first call from either benchmark and hands out its name only if that
// succeeded, so the order in which the benchmarks run does not matter.
const char* kernel_name() {
  static const bool registered = [] {
    vorlit_kernel_vtable table{};
    table.process = pass_process;
    return vorlit_register_kernel("bench.pass", &table, nullptr) == VORLIT_OK;
  }();
  return registered ? "bench.pass" : nullptr;
}

// The input packet is built once and cloned per iteration, so the loop times reference handling
// and the call, not the making of a payload.
void BM_CRunnerProcess(benchmark::State& state) {
  VorlitKernelRunner* r = vorlit_kernel_runner_new(kernel_name(), 1, 1);
  VorlitPacket input = vorlit_packet_from_i64(1, 0);
  for (auto _ : state) {
    vorlit_kernel_runner_add_input(r, 0, vorlit_packet_clone(&input));
    vorlit_kernel_runner_process(r, 1);
    VorlitPacket out;
    vorlit_kernel_runner_try_next(r, 0, &out);
    benchmark::DoNotOptimize(out.owner);
    vorlit_packet_drop(&out);
  }
  // The loop gave away clones only, so the original still has to be dropped here.
  vorlit_packet_drop(&input);
  vorlit_kernel_runner_free(r);
}
BENCHMARK(BM_CRunnerProcess);

void BM_EngineRunnerProcess(benchmark::State& state) {
  auto runner = vorlit::KernelRunner::create(kernel_name(), 1, 1);
  if (!runner) {
    state.SkipWithError("runner");
    return;
  }
  // The first dereference opens the result, the second the pointer inside it; `runner` must
  // outlive this reference.
  vorlit::KernelRunner& r = **runner;
  vorlit::Packet input = vorlit::Packet::from_i64(1);
  for (auto _ : state) {
    (void)r.add_input(0, input);
    // `outputs` and `out` live to the end of the iteration, so their destruction is timed too, as
    // the explicit drop is in the C form.
    auto outputs = r.process_pending(vorlit::Timestamp(1));
    benchmark::DoNotOptimize(outputs);
    auto out = r.try_output(0);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EngineRunnerProcess);

}  // namespace
