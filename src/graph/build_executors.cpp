#include "graph/build_executors.hpp"

namespace vorlit::inline engine::graph {

Result<std::vector<ExecutorRef>> build_executors(const GraphConfig&, StatsLevel) {
  return std::vector<ExecutorRef>{};  // PENDING-EXECUTOR
}

}  // namespace vorlit::inline engine::graph
