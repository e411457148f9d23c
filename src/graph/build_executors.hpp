// The executors of a graph being built: the implicit pool "default" first,
// then one per configured entry, none of them started.
#pragma once

#include <vector>

#include "base/status.hpp"
#include "config/records.hpp"
#include "graph/graph.hpp"

namespace vorlit::inline engine::graph {

// An entry that build_executor refuses fails the whole list, its message
// prefixed with "executors[{i}]".
Result<std::vector<Executor>> build_executors(const GraphConfig& config, StatsLevel level);

}  // namespace vorlit::inline engine::graph
