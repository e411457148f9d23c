/*
 * Checks the warnings that a plan carries when its configuration builds but wastes or repeats
 * something. YAML text goes through GraphConfig::from_yaml and then GraphPlan::build, and the
 * resulting diagnostics are compared by code, wording and order. One crowded graph mixes reported
 * cases with near misses that must stay silent, and a small one expects no diagnostics at all.
 */
#include "config/plan.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace vorlit {
namespace {

GraphPlan plan_ok(std::string_view text) {
  auto config = GraphConfig::from_yaml(text);
  EXPECT_TRUE(config.has_value()) << text << "\n-> " << (config ? "" : config.error().message());
  // EXPECT_TRUE does not stop the function, so this return keeps an absent config from being
  // dereferenced. The calling test goes on with an empty plan.
  if (!config) return GraphPlan{};
  auto plan = GraphPlan::build(std::move(*config));
  EXPECT_TRUE(plan.has_value()) << text << "\n-> " << (plan ? "" : plan.error().message());
  return plan ? std::move(*plan) : GraphPlan{};
}

TEST(GraphPlanDiagnosticsTest, EdgesThenExecutorsThenRoutes) {
  GraphPlan plan = plan_ok(R"(
executors:
  - {name: idle, num_threads: 0}
  - {name: busy, num_threads: 2}
  - {name: spare, type: ThreadPoolExecutor, num_threads: 4}
  - {name: host, type: DelegatingExecutor}
input_ports: [unused_in, in, both]
output_ports: [both, out]
nodes:
  - {name: src, kernel: K, input_ports: [in], output_ports: [out, dangling], executor: busy}
  - {name: r, type: route, input_ports: [in], output_ports: [x], unmatched: error,
     routes: [{to: x, when: {metadata: k, op: exists}}, {to: x, default: true},
              {to: x, when: {metadata: k, op: exists}}, {to: x, when: {metadata: k, op: exists}}]}
  - {type: route, mode: all, input_ports: [in], output_ports: [x2, y2],
     routes: [{to: x2, when: {metadata: k, op: eq, value: 1}}, {to: y2, when: {metadata: k, op: eq, value: 1}},
              {to: x2, when: {metadata: k, op: eq, value: 1}}, {to: x2, when: {metadata: k, op: eq, value: 1.0}}]}
  - {kernel: Sink, input_ports: [x, x2, y2]}
)");
  // Entries missing here matter too: `both` is itself a graph output, `host` is a
  // DelegatingExecutor, and in `route#2` rule 2 repeats the condition for another target while
  // rule 4 compares with 1.0, not 1. `idle` asks for 0 threads but is reported with 1. Rule 4 of
  // `r` cites rule 1, not the nearer duplicate, rule 3.
  const std::vector<GraphPlanDiagnostic> expected = {
      {"unconsumed_graph_input",
       "graph input port `unused_in` is consumed by no node; packets sent in will be dropped"},
      {"unconsumed_node_output",
       "node `src` output port `dangling` has no downstream consumer and is not a graph output; output will be "
       "dropped"},
      {"unused_executor", "executor `idle` is defined but not used by any node (1 threads will idle)"},
      {"unused_executor", "executor `spare` is defined but not used by any node (4 threads will idle)"},
      {"route_unreachable_unmatched", "route node `r` has a default rule, so unmatched policy `error` is unreachable"},
      {"route_shadowed_rule", "route node `r` rule 3 duplicates earlier rule 1; first mode makes it unreachable"},
      {"route_shadowed_rule", "route node `r` rule 4 duplicates earlier rule 1; first mode makes it unreachable"},
      {"route_duplicate_emit",
       "route node `route#2` rule 3 duplicates an earlier rule and may emit the same packet twice to `x2`"},
  };
  EXPECT_EQ(plan.diagnostics(), expected);
}

TEST(GraphPlanDiagnosticsTest, DefaultRuleWithDropIsQuiet) {
  // Unlike `r` above, this route sets no `unmatched`, so its default rule raises no warning.
  GraphPlan plan = plan_ok(R"(
input_ports: [in]
output_ports: [x]
nodes:
  - {name: r, type: route, input_ports: [in], output_ports: [x], routes: [{to: x, default: true}]}
)");
  EXPECT_TRUE(plan.diagnostics().empty());
}

}  // namespace
}  // namespace vorlit
