// Did-you-mean over a list of known names: the cost an unknown-name error
// pays. Most candidates are far from the query, so what matters is how fast
// a hopeless candidate is given up.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/suggest.hpp"

namespace vorlit {
namespace {

// Names of the shape kernels and streams usually have, of varied lengths.
std::vector<std::string> candidate_names(std::size_t count) {
  static const char* const kStems[] = {"scale", "camera_source", "detector", "tracker", "encoder_h264",
                                       "sink",  "resize_bilinear", "nms",    "fuse",    "metadata_filter"};
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) names.push_back(fmt::format("{}_{}", kStems[i % 10], i));
  return names;
}

void BM_DidYouMeanNoMatch(benchmark::State& state) {
  const std::vector<std::string> names = candidate_names(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(diagnostic::did_you_mean("object_detector", names));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DidYouMeanNoMatch)->Arg(20)->Arg(1000);

void BM_DidYouMeanNearMatch(benchmark::State& state) {
  std::vector<std::string> names = candidate_names(static_cast<std::size_t>(state.range(0)));
  names.push_back("object_detector");
  for (auto _ : state) benchmark::DoNotOptimize(diagnostic::did_you_mean("object_detectr", names));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DidYouMeanNearMatch)->Arg(20)->Arg(1000);

}  // namespace
}  // namespace vorlit
