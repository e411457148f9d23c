// The plan's diagnostics: findings that do not stop a graph from being built
// but usually mean the description is not what its author meant (dropped
// streams, idle executors, unreachable or duplicated route rules).
#include <algorithm>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "config/check.hpp"
#include "config/plan.hpp"

namespace vorlit::inline engine {

namespace {

// Two rules that both lack a condition count as the same, and a rule with one never equals a rule
// without. The first test also guarantees that both conditions exist before they are dereferenced.
bool same_condition(const RouteRule& a, const RouteRule& b) {
  if (!a.when || !b.when) return !a.when && !b.when;
  return a.when->eq(*b.when);
}

}  // namespace

std::vector<GraphPlanDiagnostic> GraphPlan::diagnostics() const {
  std::vector<GraphPlanDiagnostic> out;

  // The graph input test comes before the producer test, so a stream gives at most one finding
  // here. A stream with neither origin gives none.
  for (const GraphPlanEdge& edge : edges) {
    if (!edge.consumer_nodes.empty() || edge.graph_output) continue;
    if (edge.graph_input) {
      out.push_back({"unconsumed_graph_input",
                     fmt::format("graph input port `{}` is consumed by no node; packets sent in will be dropped",
                                 config::shown(edge.name))});
    } else if (edge.producer) {
      out.push_back({"unconsumed_node_output",
                     fmt::format("node `{}` output port `{}` has no downstream consumer and is not a graph output; "
                                 "output will be dropped",
                                 config::shown(nodes[*edge.producer].name), config::shown(edge.name))});
    }
  }

  // The set holds views into the node records, which outlive it, so no name is copied.
  std::set<std::string_view, std::less<>> used;
  for (const GraphPlanNode& node : nodes) used.insert(node.executor);
  for (const ExecutorConfig& executor : config.executors) {
    // A delegating executor is passed over even when no node names it, since the finding is about
    // idle threads.
    if (executor_kind(executor.type) == ExecutorKind::Delegating || used.contains(executor.name)) continue;
    // A thread count of 0 is reported as 1.
    out.push_back({"unused_executor",
                   fmt::format("executor `{}` is defined but not used by any node ({} threads will idle)",
                               config::shown(executor.name), executor.num_threads == 0 ? 1 : executor.num_threads)});
  }

  for (const GraphPlanNode& node : nodes) {
    if (!node.route) continue;
    const RouteConfig& route = *node.route;
    const auto& rules = route.routes;
    const bool has_default = std::any_of(rules.begin(), rules.end(), [](const RouteRule& r) { return r.is_default; });
    if (has_default && unmatched_action(route.unmatched) != UnmatchedAction::Drop) {
      out.push_back({"route_unreachable_unmatched",
                     fmt::format("route node `{}` has a default rule, so unmatched policy `{}` is unreachable",
                                 config::shown(node.name), config::shown(route.unmatched))});
    }
    // Each rule is compared with the earlier ones only, so a pair is looked at once, and the
    // breaks keep it to one finding per rule. With equal conditions leading to a, b, a, first mode
    // reports rules 2 and 3 as copies of rule 1. Any other mode reports only rule 3, because rule
    // 2 sends to a different target and the search goes on past it.
    for (std::size_t i = 1; i < rules.size(); ++i) {
      if (rules[i].is_default) continue;
      for (std::size_t j = 0; j < i; ++j) {
        if (rules[j].is_default || !same_condition(rules[i], rules[j])) continue;
        if (route.mode == RouteMode::First) {
          out.push_back({"route_shadowed_rule",
                         fmt::format("route node `{}` rule {} duplicates earlier rule {}; first mode makes it "
                                     "unreachable",
                                     config::shown(node.name), i + 1, j + 1)});
          break;
        }
        if (rules[j].to == rules[i].to) {
          out.push_back({"route_duplicate_emit",
                         fmt::format("route node `{}` rule {} duplicates an earlier rule and may emit the same packet "
                                     "twice to `{}`",
                                     config::shown(node.name), i + 1, config::shown(rules[i].to))});
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace vorlit::inline engine
