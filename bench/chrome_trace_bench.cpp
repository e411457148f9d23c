// The chrome-trace export: writing 100,000 events over 1,000 nodes, and the
// time the ring's lock is held to copy them out.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/trace_ring.hpp"
#include "observe/chrome_trace.hpp"

namespace vorlit {
namespace {

constexpr std::size_t kEvents = 100'000;
constexpr std::uint32_t kNodes = 1'000;

std::vector<trace::NodeNames> node_names() {
  std::vector<trace::NodeNames> names;
  for (std::uint32_t i = 0; i < kNodes; ++i)
    names.push_back({"stage_" + std::to_string(i) + "/worker", i % 2 ? "ScaleKernel" : "PassThroughKernel"});
  return names;
}

std::vector<TraceEvent> trace_events() {
  std::vector<TraceEvent> events;
  events.reserve(kEvents);
  for (std::size_t i = 0; i < kEvents; ++i) {
    const auto n = static_cast<std::uint32_t>(i % kNodes);
    const auto phase = static_cast<std::uint8_t>(i < kNodes ? 0 : i >= kEvents - kNodes ? 2 : 1);
    const Timestamp ts = phase == 0 ? Timestamp::Unstarted() : phase == 2 ? Timestamp::Done()
                                                                          : Timestamp(static_cast<std::int64_t>(i));
    events.push_back(TraceEvent{static_cast<std::int64_t>(1'000'000 + 17 * i), static_cast<std::int64_t>(i % 250),
                                ts, n, static_cast<std::uint32_t>(i % 8), phase});
  }
  return events;
}

void BM_ChromeTraceJson(benchmark::State& state) {
  const auto names = node_names();
  const auto events = trace_events();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json = trace::to_chrome_trace_json(events, names);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ChromeTraceJson)->Unit(benchmark::kMillisecond);

// TraceRing::snapshot holds the ring's lock for the copy and nothing else, so
// its time is how long recording threads can be held up by an export.
void BM_TraceRingSnapshot(benchmark::State& state) {
  TraceRing ring(kEvents);
  for (std::size_t i = 0; i < kEvents + kEvents / 3; ++i)  // wrapped, so the copy is in two pieces
    ring.record(static_cast<std::uint32_t>(i % kNodes), 1, static_cast<std::int64_t>(i), 3,
                Timestamp(static_cast<std::int64_t>(i)));
  for (auto _ : state) {
    auto events = ring.snapshot();
    benchmark::DoNotOptimize(events.data());
  }
}
BENCHMARK(BM_TraceRingSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorlit
