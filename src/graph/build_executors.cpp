/*
 * Builds the executor list in configuration order, stopping at the first failure, so configured
 * entry i lands at index i + 1.
 */
#include "graph/build_executors.hpp"

#include <fmt/format.h>

namespace vorlit::inline engine::graph {

Result<std::vector<Executor>> build_executors(const GraphConfig& config, StatsLevel level) {
  std::vector<Executor> out;
  // One extra slot holds the default, so no push_back reallocates.
  out.reserve(config.executors.size() + 1);
  out.push_back(Executor::make_default(level));
  for (std::size_t i = 0; i < config.executors.size(); ++i) {
    const ExecutorConfig& e = config.executors[i];
    auto built = build_executor(e.name, e, level);
    if (!built) return unexpected(std::move(built).error().context(fmt::format("executors[{}]", i)));
    out.push_back(std::move(*built));
  }
  return out;
}

}  // namespace vorlit::inline engine::graph
