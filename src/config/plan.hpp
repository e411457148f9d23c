// The graph plan: an expanded, validated configuration examined as a whole
// graph (executor references, one producer per stream, inputs and graph
// outputs produced, no cycle outside back edges, sync_set groups) and indexed
// for building: streams numbered as edges, ports resolved to edges, nodes to
// executors, port tables built once and shared.
//
// A plan is a plain value: building it touches no registry, no kernel and no
// running graph, and a built plan may move to another thread. Its port
// tables are immutable and shared read-only.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/records.hpp"
#include "core/ports.hpp"
#include "config/route_config.hpp"
#include "base/status.hpp"

namespace vorlit::inline engine {

struct GraphPlanNode {
  // The configured name, else "{kernel}#{index}" ("route#{index}" for an
  // unnamed route node).
  std::string name;
  std::string kernel;
  std::string executor;  // "default" when the node names none
  std::vector<std::string> input_ports;   // stream names, port-table order
  std::vector<std::string> output_ports;  // stream names, port-table order
  std::vector<std::size_t> input_edges;   // parallel to input_ports
  std::vector<std::size_t> output_edges;  // parallel to output_ports
  std::optional<RouteConfig> route;       // route nodes only
  PortTableRef input_table;
  PortTableRef output_table;
  std::size_t index = 0;
  std::size_t executor_index = 0;  // 0 = "default", entry i of `executors` = i + 1
};

// One stream. Exactly one of `producer` and `graph_input` gives its source.
struct GraphPlanEdge {
  std::optional<std::size_t> producer;
  std::string name;
  std::vector<std::size_t> consumer_nodes;  // one entry per consuming port
  std::vector<std::pair<std::size_t, std::size_t>> consumers;  // (node, input port)
  bool graph_input = false;
  bool graph_output = false;
};

// A warning about a plan that builds and runs but holds something that takes
// no effect or may not be meant.
struct GraphPlanDiagnostic {
  std::string code;
  std::string message;
  friend bool operator==(const GraphPlanDiagnostic&, const GraphPlanDiagnostic&) = default;
};

class GraphPlan {
 public:
  using NameMap = std::map<std::string, std::size_t, std::less<>>;

  GraphConfig config;
  std::vector<GraphPlanNode> nodes;  // same order as config.nodes
  std::vector<GraphPlanEdge> edges;  // numbered by first mention
  std::vector<std::size_t> graph_input_edges;
  std::vector<std::size_t> graph_output_edges;
  std::vector<std::vector<bool>> back_edge_flags;  // per node, per input port
  NameMap graph_input_by_name;
  NameMap graph_output_by_name;
  NameMap edge_by_name;

  // Runs the whole-graph checks in a fixed order (the first failure is
  // returned, InvalidArgument) and then indexes the configuration.
  static Result<GraphPlan> build(GraphConfig config);

  // Edge warnings in edge order, then executor warnings, then route warnings
  // in node order.
  std::vector<GraphPlanDiagnostic> diagnostics() const;

  // The plan as Graphviz DOT text.
  std::string to_dot() const;
};

}  // namespace vorlit::inline engine
