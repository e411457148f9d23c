/*
 * Turns a built graph plan into DOT text by appending to one string from top to bottom. The graph
 * ports come first, then one cluster per executor with its nodes, then the plan's diagnostics, and
 * last the streams with their arrows. The parts are tied together only by generated identifiers: a
 * node is named by its index in the configuration and a stream by its position in the plan's edge
 * list, so user-chosen names appear in labels alone. The label helpers differ in who escapes: node
 * labels come back ready to insert, while executor labels are escaped by the caller.
 */
#include "config/plan_dot.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/plan.hpp"
#include "base/dot.hpp"
#include "base/join.hpp"
#include "base/number_text.hpp"

namespace vorlit::inline engine::dot {

namespace {

constexpr std::string_view kPortFill = "#e8e8e8";
constexpr std::string_view kPortOutline = "#777777";
constexpr std::string_view kExecutorOutline = "#888888";
constexpr std::string_view kBackEdge = "#7b61a8";
constexpr std::string_view kNoteOutline = "#d98c00";
constexpr std::string_view kNoteFill = "#fff0c2";

void append_joined(std::string& out, const std::vector<std::string>& items) {
  base::append_joined(out, items, ", ", [](std::string& o, const std::string& item) { o += escape(item); });
}

// Parts that hold their default are left out: 0 threads, no affinity, priority 0. Name `io` with 4
// threads, cores 0 and 1 and priority -5 ends in `· 4t · cores[0,1] · priority -5`. The result is
// not escaped yet.
std::string executor_label(std::string_view name, std::string_view type, std::uint64_t threads,
                           const std::vector<std::uint64_t>& affinity, std::int32_t priority) {
  std::string label =
      threads == 0 ? fmt::format("{} · {}", name, type) : fmt::format("{} · {} · {}t", name, type, threads);
  if (!affinity.empty()) label += fmt::format(" · cores[{}]", fmt::join(affinity, ","));
  if (priority != 0) label += fmt::format(" · priority {}", priority);
  return label;
}

// Names are escaped piece by piece, while the line separators are added raw for Graphviz to read
// as line breaks. Escaping the finished label again would treat those separators as text.
std::string node_label(const GraphPlanNode& pn, const NodeConfig& node) {
  std::string out = escape(pn.name);
  out += "\\n";
  if (pn.route) {
    std::string kind = fmt::format("Route · {}", route_mode_display(pn.route->mode));
    // Only ASCII letters change; the separator is left as it is.
    std::transform(kind.begin(), kind.end(), kind.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    out += escape(kind);
    const auto& rules = pn.route->routes;
    for (std::size_t k = 0; k < rules.size(); ++k) {
      const RouteRule& rule = rules[k];
      // Rules are numbered from 1, which matches the rule numbers in the diagnostics messages of
      // the same drawing.
      out += fmt::format("\\n{}: ", k + 1);
      if (rule.is_default) {
        out += "default";
      } else {
        // A rule that is neither default nor has a condition is shown with a placeholder word.
        out += escape(rule.when ? rule.when->summary() : std::string("condition"));
      }
      out += " \u2192 ";
      out += escape(rule.to);
    }
  } else {
    out += escape(pn.kernel);
  }
  out += "\\nexecutor: ";
  out += escape(pn.executor);
  out += "\\npolicy: ";
  out += escape(node.input_policy.type);
  out += "\\nmax_in_flight: ";
  // A limit of 0 is drawn as 1.
  text::append_uint(out, node.max_in_flight == 0 ? 1 : node.max_in_flight);
  out += "\\nrate: ";
  // -0 is "not set" as much as 0 is.
  if (node.rate == 0.0) {
    out += "0";
  } else {
    text::append_float(out, node.rate);
  }
  out += " Hz\\ninputs: ";
  append_joined(out, pn.input_ports);
  out += "\\noutputs: ";
  append_joined(out, pn.output_ports);
  return out;
}

// The capacity of the queue of `node`'s input reading `stream`; 0 = unbounded.
std::uint64_t queue_capacity(const NodeConfig& node, std::string_view stream) {
  const auto& ports = node.input_queues.ports;
  // A port's own limit wins only when it is set, and a set 0 counts: it lifts the node-wide limit
  // for that port. With 8 for the node, 0 for port a and an empty entry for port b, a gets 0 while
  // b and any unlisted port get 8.
  if (auto it = ports.find(stream); it != ports.end() && it->second.packets) return *it->second.packets;
  return node.input_queues.packets;
}

}  // namespace

// Relies on each plan node's index, and each consumer index of an edge, being a valid position in
// the configuration's node list.
std::string plan_to_dot(const GraphPlan& plan) {
  const auto& config_nodes = plan.config.nodes;
  std::string out;
  write_header(out, "vorlit_plan", "vorlit configuration plan");
  out += fmt::format(
      "  graph_input [shape=cds, style=filled, fillcolor=\"{}\", color=\"{}\", label=\"graph input\"];\n", kPortFill,
      kPortOutline);
  out += fmt::format(
      "  graph_output [shape=cds, style=filled, fillcolor=\"{}\", color=\"{}\", label=\"graph output\"];\n", kPortFill,
      kPortOutline);

  // Every call scans all plan nodes and keeps those whose executor name matches. Declaring a node
  // inside the subgraph is what places it in that cluster, so this has to come before the arrows
  // mention it.
  auto cluster = [&](std::size_t i, std::string_view name, const std::string& label) {
    out += fmt::format("  subgraph cluster_executor_{} {{\n    label=\"{}\";\n    color=\"{}\";\n", i, escape(label),
                       kExecutorOutline);
    for (const GraphPlanNode& pn : plan.nodes) {
      if (pn.executor != name) continue;
      out += fmt::format("    node_{} [label=\"{}\"];\n", pn.index, node_label(pn, config_nodes[pn.index]));
    }
    out += "  }\n";
  };
  cluster(0, "default", executor_label("default", executor_kind_name(ExecutorKind::ThreadPool), 0, {}, 0));
  // Number 0 belongs to the built-in default cluster, so configured executors start at 1.
  for (std::size_t i = 0; i < plan.config.executors.size(); ++i) {
    const ExecutorConfig& e = plan.config.executors[i];
    // The plan has refused unknown types: every executor here has a kind.
    const std::string_view type = executor_kind_name(executor_kind(e.type).value_or(ExecutorKind::ThreadPool));
    cluster(i + 1, e.name, executor_label(e.name, type, e.num_threads, e.affinity, e.priority));
  }

  const std::vector<GraphPlanDiagnostic> diagnostics = plan.diagnostics();
  if (!diagnostics.empty()) {
    out += fmt::format("  subgraph cluster_diagnostics {{ label=\"diagnostics\"; style=dashed; color=\"{}\";\n",
                       kNoteOutline);
    for (std::size_t j = 0; j < diagnostics.size(); ++j) {
      out += fmt::format(
          "    diagnostic_{} [shape=note, style=filled, fillcolor=\"{}\", color=\"{}\", label=\"{}\\n{}\"];\n", j,
          kNoteFill, kNoteOutline, escape(diagnostics[j].code), escape(diagnostics[j].message));
    }
    out += "  }\n";
  }

  for (std::size_t id = 0; id < plan.edges.size(); ++id) {
    const GraphPlanEdge& edge = plan.edges[id];
    const std::string name = escape(edge.name);
    // The point lets one stream fan out to several consumers from a single spot, and gives a
    // stream without consumers something to end in.
    out += fmt::format("  edge_{} [shape=point, width=0.08, label=\"\"];\n", id);
    if (edge.graph_input) out += fmt::format("  graph_input -> edge_{} [label=\"{}\"];\n", id, name);
    if (edge.producer) out += fmt::format("  node_{} -> edge_{};\n", *edge.producer, id);
    for (std::size_t consumer : edge.consumer_nodes) {
      const NodeConfig& node = config_nodes[consumer];
      std::string attrs = fmt::format("label=\"{}\"", name);
      if (const std::uint64_t capacity = queue_capacity(node, edge.name); capacity != 0) {
        attrs += fmt::format(", xlabel=\"queue {} packets\"", capacity);
      }
      // With constraint=false Graphviz ignores the arrow when it ranks nodes, so a loop does not
      // disturb the forward layout.
      if (std::find(node.back_edges.begin(), node.back_edges.end(), edge.name) != node.back_edges.end()) {
        attrs += fmt::format(
            ", style=dashed, color=\"{}\", fontcolor=\"{}\", constraint=false, tooltip=\"back-edge latest-value "
            "register\"",
            kBackEdge, kBackEdge);
      }
      out += fmt::format("  edge_{} -> node_{} [{}];\n", id, consumer, attrs);
    }
    if (edge.graph_output) out += fmt::format("  edge_{} -> graph_output [label=\"{}\"];\n", id, name);
  }
  out += "}\n";
  return out;
}

}  // namespace vorlit::inline engine::dot

namespace vorlit::inline engine {

std::string GraphPlan::to_dot() const { return dot::plan_to_dot(*this); }

}  // namespace vorlit::inline engine
