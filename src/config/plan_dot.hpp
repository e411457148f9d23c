// The drawing of a graph plan as Graphviz DOT text.
#pragma once

#include <string>

namespace vorlit::inline engine {
class GraphPlan;
}

namespace vorlit::inline engine::dot {

// The plan drawn before anything runs: graph ports, one cluster per executor
// with its nodes, a cluster of warnings, and every stream as a point between
// its producer and its consumers.
std::string plan_to_dot(const GraphPlan& plan);

}  // namespace vorlit::inline engine::dot
