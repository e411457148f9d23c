/*
 * Checks how configuration text becomes a GraphPlan: what a good plan holds, and the exact message
 * when building one is refused. Good configurations go through load_ok, which uses
 * GraphConfig::from_yaml, and then through plan_ok, which hands the result to GraphPlan::build.
 * Refused ones go through plan_error, which parses, expands and builds in separate steps. Further
 * tests pin down edge numbering, back edges, the thread count of the implicit executor and the
 * behaviour on a very long chain. The tests share no mutable state, so their order does not
 * matter.
 */
#include "config/plan.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/subgraph.hpp"

namespace vorlit {
namespace {

using Strings = std::vector<std::string>;
using Ids = std::vector<std::size_t>;

// Reports a failed load with EXPECT and not ASSERT, because ASSERT cannot be used in a function
// that returns a value. After a failure the caller carries on with a default GraphConfig, so the
// first reported failure is the one to read.
GraphConfig load_ok(std::string_view text) {
  auto config = GraphConfig::from_yaml(text);
  EXPECT_TRUE(config.has_value()) << text << "\n-> " << (config ? "" : config.error().message());
  // The result is dereferenced only once it is known to hold a value. The default stands in
  // otherwise, so a test never touches an empty result.
  return config ? *config : GraphConfig{};
}

// Runs the whole accepted path, so a text that fails to load is reported by load_ok first and then
// planned as an empty configuration.
GraphPlan plan_ok(std::string_view text) {
  auto plan = GraphPlan::build(load_ok(text));
  EXPECT_TRUE(plan.has_value()) << text << "\n-> " << (plan ? "" : plan.error().message());
  return plan ? std::move(*plan) : GraphPlan{};
}

// Parsed and expanded but not validated, so the plan's own checks are reached
// even where validation would have spoken first.
std::string plan_error(std::string_view text) {
  // parse is used in place of from_yaml, and expansion is then done by hand. Going through load_ok
  // would let an earlier check answer with its own message, and the table would no longer pin the
  // wording of build.
  auto parsed = GraphConfig::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  // Expectations do not leave the function, so each step needs its own return before the next
  // dereference. The empty string handed back cannot equal an expected message, so the calling row
  // fails as well.
  if (!parsed) return {};
  auto expanded = expand_subgraphs(std::move(*parsed));
  EXPECT_TRUE(expanded.has_value()) << text;
  if (!expanded) return {};
  auto plan = GraphPlan::build(std::move(*expanded));
  EXPECT_FALSE(plan.has_value()) << text;
  if (plan) return {};
  // Checking the kind here covers each row of the table below, which then needs to hold only the
  // text.
  EXPECT_EQ(plan.error().kind(), ErrorKind::InvalidArgument);
  return plan.error().message();
}

// Empty text is a valid configuration, not an error, and it must not bring in nodes, edges or
// diagnostics of its own.
TEST(GraphPlanTest, EmptyConfigurationBuildsAnEmptyPlan) {
  GraphPlan plan = plan_ok("");
  EXPECT_TRUE(plan.nodes.empty());
  EXPECT_TRUE(plan.edges.empty());
  EXPECT_TRUE(plan.edge_by_name.empty());
  EXPECT_TRUE(plan.diagnostics().empty());
}

// Whole messages are compared, so each row fixes the wording, the index in the label and which
// check speaks first when several could. A change to a message in the planner has to be matched
// here.
TEST(GraphPlanTest, CheckFailures) {
  // A row pairs one configuration with the one message it must give. To see that a check is
  // reached, keep the rest of the row valid: the DelegatingExecutor row with `max_in_flight: 3`
  // has an input port, because without one the node would be a source, which has a refusal of its
  // own.
  struct Case {
    const char* yaml;
    const char* message;
  };
  // Some rows sit on a boundary. 4097 is the first thread count above the limit of 4096, and
  // 18446744073709551615 is the largest unsigned 64-bit value, which must be refused without
  // wrapping. An executor with no `num_threads` counts as one thread, so `max_in_flight: 2` is
  // refused on it. `gpu` is equally close to `gpu0` and `gpu1`, and the first declared is
  // suggested. In the cycle of A and B the walk goes from A to B and meets A again, hence `A` ->
  // ... -> `B`.
  const Case cases[] = {
      // Executors.
      {"executors: [{name: default}]", "executors[0].name: `default` is reserved for the implicit executor"},
      {"executors: [{num_threads: 2}]",
       "executors[0].name: executor entry must have a name; nodes select an executor by it"},
      {"executors: [{name: a}, {name: a}]", "executors[1].name: executor `a` defined more than once"},
      {"executors: [{name: a, type: ThreadPool}]", "executors[0].type: unknown executor type `ThreadPool`"},
      {"executors: [{name: a, num_threads: 18446744073709551615}]",
       "executors[0].num_threads: 18446744073709551615 threads exceed the limit of 4096 per executor"},
      {"executors: [{name: a, num_threads: 4097}]",
       "executors[0].num_threads: 4097 threads exceed the limit of 4096 per executor"},
      {"executors: [{name: d, type: DelegatingExecutor, num_threads: 1}]",
       "executors[0]: DelegatingExecutor owns no threads, so `num_threads`, `affinity`, and `priority` are "
       "meaningless; drop those fields or use type: \"ThreadPoolExecutor\""},
      {"executors: [{name: d, type: DelegatingExecutor, priority: 5}]",
       "executors[0]: DelegatingExecutor owns no threads, so `num_threads`, `affinity`, and `priority` are "
       "meaningless; drop those fields or use type: \"ThreadPoolExecutor\""},
      {"executors: [{name: d, type: DelegatingExecutor, affinity: [0]}]",
       "executors[0]: DelegatingExecutor owns no threads, so `num_threads`, `affinity`, and `priority` are "
       "meaningless; drop those fields or use type: \"ThreadPoolExecutor\""},

      // Executor references and parallelism.
      {"nodes: [{kernel: K, executor: default}]", "nodes[0].executor: undefined executor `default`"},
      {"executors: [{name: gpu0}, {name: gpu1}]\nnodes: [{kernel: K, executor: gpu}]",
       "nodes[0].executor: undefined executor `gpu`; did you mean `gpu0`?"},
      {"executors: [{name: one, num_threads: 1}]\nnodes: [{name: n, kernel: K, executor: one, max_in_flight: 2}]",
       "nodes[0].max_in_flight=2 needs an executor with more than one thread, but the selected executor provides 1 "
       "-- there would be no parallelism"},
      {"executors: [{name: pool}]\nnodes: [{name: n, kernel: K, executor: pool, max_in_flight: 2}]",
       "nodes[0].max_in_flight=2 needs an executor with more than one thread, but the selected executor provides 1 "
       "-- there would be no parallelism"},
      {"executors: [{name: d, type: DelegatingExecutor}]\n"
       "nodes: [{kernel: K, input_ports: [a], executor: d, max_in_flight: 3}]\ninput_ports: [a]",
       "nodes[0].max_in_flight=3 needs an executor with more than one thread, but the selected executor provides 1 "
       "-- there would be no parallelism"},
      {"executors: [{name: d, type: DelegatingExecutor}]\nnodes: [{kernel: K, executor: d}]",
       "nodes[0].executor: source nodes cannot run on DelegatingExecutor"},

      // sync_set groups.
      {"nodes: [{kernel: K, input_ports: [a, b, c], input_policy: {type: sync_set, sets: [[a], [b, a]]}}]",
       "nodes[0].input_policy.sets[1]: input port `a` appears in multiple groups"},
      {"nodes: [{kernel: K, input_ports: [a, b, c], input_policy: {type: sync_set, sets: [[c], [a]]}}]",
       "nodes[0].input_policy.sets: input port `b` is not assigned to a group"},
      {"nodes: [{kernel: K, input_ports: [a], input_policy: {type: sync_set, sets: [[a], []]}}]",
       "nodes[0].input_policy.sets[1]: group must not be empty"},
      {"nodes: [{kernel: K, input_ports: [a], input_policy: {type: sync_set, sets: [[a, z]]}}]",
       "nodes[0].input_policy.sets[0]: unknown input port `z`"},
      {"nodes: [{kernel: K, input_ports: [b, a], input_policy: {type: sync_set}}]",
       "nodes[0].input_policy.sets: input port `a` is not assigned to a group"},

      // Graph inputs.
      {"input_ports: [a, \"T:a\"]", "input_ports[1]: graph input port `a` is declared more than once"},
      {"input_ports: [\"a:b:c:d\"]",
       "input_ports[0]: port declaration `a:b:c:d` has an invalid number of segments (expected name / TAG:name / "
       "TAG:index:name)"},

      // Port tables (their own label, once) and producers.
      {"nodes: [{kernel: K, input_ports: [a, a]}]",
       "nodes[0].input_ports: port name `a` is duplicated within the same kernel"},
      {"nodes: [{kernel: K, output_ports: [\"T:0:a\", \"T:2:b\"]}]",
       "nodes[0].output_ports: tag `T` index must be contiguous from 0, got [0, 2]"},
      {"input_ports: [s]\nnodes: [{kernel: K, output_ports: [s]}]",
       "nodes[0].output_ports: port `s` is also a graph input"},
      {"nodes: [{kernel: A, output_ports: [s]}, {kernel: B, input_ports: [s]}, {kernel: C, output_ports: [s]}]",
       "nodes[2].output_ports: port `s` has multiple producers (nodes[0] and nodes[2])"},
      {"subgraphs: {s: {nodes: [{name: x, kernel: K, output_ports: [out]}], output_ports: [out]}}\n"
       "nodes: [{kernel: A, output_ports: [dup]}, {name: i, type: s, output_ports: [dup]}]",
       "subgraphs.s.nodes[0] (expanded node `i/x`).output_ports: port `dup` has multiple producers (nodes[0] and "
       "subgraphs.s.nodes[0] (expanded node `i/x`))"},

      // Consumed streams and graph outputs need a producer.
      {"input_ports: [camera]\nnodes: [{kernel: K, output_ports: [frames]}, {kernel: K, input_ports: [x, frame]}]",
       "nodes[1].input_ports[0]: port `x` has no producer"},
      {"input_ports: [camera]\nnodes: [{kernel: K, output_ports: [frames]}, {kernel: K, input_ports: [frame]}]",
       "nodes[1].input_ports[0]: port `frame` has no producer; did you mean `frames`?"},
      {"input_ports: [camera]\noutput_ports: [camra]", "output_ports[0]: graph output `camra` has no producer; did you "
                                                       "mean `camera`?"},
      {"output_ports: [\"T:\"]", "output_ports[0]: port declaration `T:` has an empty name"},

      // Cycles: the node reached again first, the node that reached it second.
      {"nodes: [{name: A, kernel: K, input_ports: [b], output_ports: [a]},\n"
       "        {name: B, kernel: K, input_ports: [a], output_ports: [b]}]",
       "topology cycle: node `A` -> ... -> `B`; mark a feedback input with `back_edges`"},
      {"nodes: [{kernel: K, input_ports: [a, x], output_ports: [a]}, {kernel: S, output_ports: [x]}]",
       "topology cycle: node `K#0` -> ... -> `K#0`; mark a feedback input with `back_edges`"},
      {"input_ports: [in]\nnodes:\n"
       "  - {name: s0, kernel: K, input_ports: [in, back], output_ports: [a]}\n"
       "  - {name: s1, kernel: K, input_ports: [a], output_ports: [b]}\n"
       "  - {name: s2, kernel: K, input_ports: [b], output_ports: [c]}\n"
       "  - {name: s3, kernel: K, input_ports: [c], output_ports: [d]}\n"
       "  - {name: s4, kernel: K, input_ports: [d], output_ports: [e]}\n"
       "  - {type: route, input_ports: [e], output_ports: [back], routes: [{to: back, default: true}]}",
       "topology cycle: node `s0` -> ... -> `#5`; mark a feedback input with `back_edges`"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed text tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(plan_error(c.yaml), c.message) << c.yaml;
}

// The counterpart of the failure table: configurations that lie just on the permitted side of the
// same checks.
TEST(GraphPlanTest, AcceptedExecutorsAndParallelism) {
  // Zero threads, an empty affinity list and zero priority count as not set, so a
  // DelegatingExecutor may carry them. `max_in_flight` may exceed the thread count, as 8 does on a
  // pool of 2; what matters is having more than one thread. With a single thread, 1 and 0 are both
  // accepted because neither asks for parallel calls.
  const char* accepted[] = {
      "executors: [{name: d, type: DelegatingExecutor, num_threads: 0, affinity: [], priority: 0}]",
      "executors: [{name: d, type: DelegatingExecutor}]\ninput_ports: [a]\nnodes: [{kernel: K, input_ports: [a], "
      "executor: d}]",
      "executors: [{name: p, num_threads: 2}]\nnodes: [{kernel: K, executor: p, max_in_flight: 2}, {kernel: K, "
      "executor: p, max_in_flight: 8}]",
      "executors: [{name: one, num_threads: 1}]\nnodes: [{kernel: K, executor: one, max_in_flight: 1}, {kernel: K, "
      "executor: one, max_in_flight: 0}]",
      "input_ports: [s]\noutput_ports: [s, s]",
  };
  // The returned plan is dropped on purpose, since the expectations inside load_ok and plan_ok are
  // the check.
  for (const char* text : accepted) plan_ok(text);
}

// The implicit executor counts the processors this thread may run on, not
// those the machine has.
TEST(GraphPlanTest, ImplicitExecutorCountsTheAffinityMask) {
  // The mask is read first to learn which processors are allowed. Processor 0 may be outside it,
  // for instance in a restricted container, and pinning to a forbidden one would fail.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  // The search needs no upper bound because a successful sched_getaffinity reports at least one
  // processor.
  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;

  std::string message;
  // On Linux a pid of 0 means the calling thread, so pinning a helper thread leaves the mask of
  // the test thread, and of the tests run after this one, as it was.
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // If pinning fails, `message` stays empty and the comparison after the join reports it.
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    // The node names no executor and so gets the implicit one. With one processor in the mask that
    // executor has one thread, which makes `max_in_flight: 2` an error even on a machine with many
    // processors.
    message = plan_error("nodes: [{name: n, kernel: K, max_in_flight: 2}]");
  });
  // The join has to come before `message` is read: it orders the helper's write before the read,
  // and `message`, `first` and the captured references must outlive the helper.
  pinned.join();
  EXPECT_EQ(message,
            "nodes[0].max_in_flight=2 needs an executor with more than one thread, but the selected executor "
            "provides 1 -- there would be no parallelism");
}

// Six nodes cover a named and an unnamed kernel, three different executors, a fork at the first
// node, a join at the fifth and a route at the end.
TEST(GraphPlanTest, NodesResolveNamesExecutorsPortsAndRoutes) {
  GraphPlan plan = plan_ok(R"(
executors: [{name: io, num_threads: 2}, {name: host, type: DelegatingExecutor}]
input_ports: [in]
output_ports: [out]
nodes:
  - {name: first, kernel: A, input_ports: ["IMG:0:in"], output_ports: [x, y], executor: io}
  - {kernel: B, input_ports: [x], output_ports: [z], executor: host}
  - {kernel: C, input_ports: [y], output_ports: [w]}
  - {kernel: ScaleKernel, input_ports: [z], output_ports: [v]}
  - {kernel: D, input_ports: [w, v], output_ports: [r]}
  - {type: route, input_ports: [r], output_ports: [out], routes: [{to: out, default: true}]}
)");
  // An assertion, not an expectation, because the fixed indices up to n[5] below would otherwise
  // run past the end.
  ASSERT_EQ(plan.nodes.size(), 6u);
  const auto& n = plan.nodes;
  EXPECT_EQ(n[0].name, "first");
  EXPECT_EQ(n[0].executor, "io");
  // Index 0 belongs to the implicit `default` executor, so configured entries are shifted by one:
  // `io` is entry 0 and gets 1, `host` is entry 1 and gets 2.
  EXPECT_EQ(n[0].executor_index, 1u);
  // The plan keeps only the port name; the tag and index of `IMG:0:in` are gone.
  EXPECT_EQ(n[0].input_ports, Strings{"in"});
  EXPECT_EQ(n[0].output_ports, (Strings{"x", "y"}));
  // A node without a name is called after its kernel and its position, so the second node becomes
  // `B#1`. A route has no kernel and takes the word `route` instead, as n[5] shows.
  EXPECT_EQ(n[1].name, "B#1");
  EXPECT_EQ(n[1].executor_index, 2u);
  EXPECT_EQ(n[2].executor, "default");
  EXPECT_EQ(n[2].executor_index, 0u);
  EXPECT_EQ(n[3].name, "ScaleKernel#3");
  EXPECT_EQ(n[5].name, "route#5");
  EXPECT_EQ(n[5].kernel, "");
  ASSERT_TRUE(n[5].route.has_value());
  EXPECT_EQ(n[5].route->routes.size(), 1u);
  EXPECT_FALSE(n[0].route.has_value());
  // Holds for every node: its stored index is its position, both port tables list the names in
  // port order, and `input_edges` runs parallel to `input_ports`, so slot k of one belongs to slot
  // k of the other.
  for (std::size_t j = 0; j < n.size(); ++j) {
    EXPECT_EQ(n[j].index, j);
    ASSERT_TRUE(n[j].input_table && n[j].output_table);
    EXPECT_EQ(n[j].input_table->names(), n[j].input_ports);
    EXPECT_EQ(n[j].output_table->names(), n[j].output_ports);
    for (std::size_t k = 0; k < n[j].input_edges.size(); ++k) {
      EXPECT_EQ(plan.edges[n[j].input_edges[k]].name, n[j].input_ports[k]);
    }
  }
  using Consumers = std::vector<std::pair<std::size_t, std::size_t>>;
  // A consumer is a pair of node index and input slot. Node 4 declares its inputs as [w, v], so
  // the edge `v` is consumed at {4, 1}.
  EXPECT_EQ(plan.edges[plan.edge_by_name.at("x")].consumers, (Consumers{{1, 0}}));
  EXPECT_EQ(plan.edges[plan.edge_by_name.at("v")].consumers, (Consumers{{4, 1}}));
  EXPECT_EQ(plan.graph_input_by_name.at("in"), plan.graph_input_edges[0]);
  EXPECT_EQ(plan.graph_output_by_name.at("out"), plan.graph_output_edges[0]);
  // The route counts as an ordinary producer of `out`. An edge fed from outside the graph has no
  // producer, which is why the field is optional.
  EXPECT_EQ(plan.edges[plan.graph_output_edges[0]].producer, 5u);
  EXPECT_FALSE(plan.edges[plan.graph_input_edges[0]].producer.has_value());
}

// Graph inputs first, then per node its outputs before its inputs.
TEST(GraphPlanTest, EdgesAreNumberedByFirstMention) {
  struct Case {
    const char* nodes;
    Strings order;
  };
  // Both cases hold the same two nodes in opposite order. In the second, s1 gets 0 as a graph
  // input, then B is visited: its output s3 gets 1 and its input s2 gets 2. A then adds nothing
  // new, so the order is s1, s3, s2.
  const Case cases[] = {
      {"[{name: A, kernel: K, input_ports: [s1], output_ports: [s2]},"
       " {name: B, kernel: K, input_ports: [s2], output_ports: [s3]}]",
       {"s1", "s2", "s3"}},
      {"[{name: B, kernel: K, input_ports: [s2], output_ports: [s3]},"
       " {name: A, kernel: K, input_ports: [s1], output_ports: [s2]}]",
       {"s1", "s3", "s2"}},
  };
  for (const auto& c : cases) {
    GraphPlan plan = plan_ok(fmt::format("input_ports: [s1]\noutput_ports: [s3]\nnodes: {}", c.nodes));
    ASSERT_EQ(plan.edges.size(), 3u);
    Strings order;
    for (std::size_t id = 0; id < plan.edges.size(); ++id) {
      order.push_back(plan.edges[id].name);
      // An edge id is its position in `edges`, and the name map must lead back to that same
      // position.
      EXPECT_EQ(plan.edge_by_name.at(plan.edges[id].name), id);
    }
    EXPECT_EQ(order, c.order) << c.nodes;
    EXPECT_EQ(plan.graph_input_edges, Ids{0});
    EXPECT_TRUE(plan.edges[0].graph_input);
    EXPECT_TRUE(plan.edges[plan.edge_by_name.at("s3")].graph_output);
  }
}

// Without the `back_edges` entry this is the same loop between A and B that the failure table
// expects to be refused.
TEST(GraphPlanTest, BackEdgesBreakCyclesAndAreFlagged) {
  GraphPlan plan = plan_ok(R"(
input_ports: [in]
nodes:
  - {name: A, kernel: K, input_ports: [in, b], output_ports: [a], back_edges: [b]}
  - {name: B, kernel: K, input_ports: [a], output_ports: [b]}
)");
  // There is one row per node and one flag per input port, in port order. A reads [in, b] and
  // marks only `b`, giving {false, true}; B has one ordinary input.
  EXPECT_EQ(plan.back_edge_flags, (std::vector<std::vector<bool>>{{false, true}, {false}}));
}

TEST(GraphPlanTest, GraphInputCanBeAGraphOutput) {
  // Listing `s` twice as an output is allowed, whereas a repeated graph input is refused. The
  // single edge carries both flags, and each output entry refers to it, giving {0, 0}.
  GraphPlan plan = plan_ok("input_ports: [s]\noutput_ports: [s, s]");
  ASSERT_EQ(plan.edges.size(), 1u);
  EXPECT_TRUE(plan.edges[0].graph_input);
  EXPECT_TRUE(plan.edges[0].graph_output);
  EXPECT_EQ(plan.graph_output_edges, (Ids{0, 0}));
  EXPECT_TRUE(plan.diagnostics().empty());
}

TEST(GraphPlanTest, ConfigurationIsKeptUnchanged) {
  GraphConfig config = load_ok("input_ports: [a]\nnodes: [{name: n, kernel: K, input_ports: [a], rate: 0}]");
  // Passed as an lvalue, not moved, so that the original is still there to compare with the copy
  // inside the plan.
  auto plan = GraphPlan::build(config);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->config, config);
}

// A long chain must neither recurse per node nor take quadratic time.
TEST(GraphPlanTest, HundredThousandNodeChainLoadsValidatesAndPlans) {
  constexpr std::size_t kNodes = 100'000;
  // Node i reads s{i} and writes s{i+1}, so the last of 100000 nodes writes s100000. That number
  // is spelled out here and again below, and must follow `kNodes` if the size changes.
  std::string text = "input_ports: [s0]\noutput_ports: [s100000]\nnodes:\n";
  text.reserve(kNodes * 50);
  for (std::size_t i = 0; i < kNodes; ++i) {
    text += fmt::format("- {{name: n{}, kernel: K, input_ports: [s{}], output_ports: [s{}]}}\n", i, i, i + 1);
  }
  auto config = GraphConfig::from_yaml(text);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  auto plan = GraphPlan::build(std::move(*config));
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->nodes.size(), kNodes);
  // One edge comes from the graph input s0 and one from the output of each node, giving 100001.
  EXPECT_EQ(plan->edges.size(), kNodes + 1);
  EXPECT_EQ(plan->nodes.back().name, "n99999");
  EXPECT_TRUE(plan->diagnostics().empty());

  // The same chain closed into a loop is found without recursing either.
  auto parsed = GraphConfig::from_yaml(text);
  ASSERT_TRUE(parsed.has_value());
  // The loop is made in the loaded configuration, after from_yaml has accepted the open chain, so
  // that build is what meets the cycle. The first node now reads what the last one writes, and the
  // graph ports are cleared because the loop no longer uses s0 or needs an outlet.
  parsed->nodes.front().input_ports = {"s100000"};
  parsed->input_ports.clear();
  parsed->output_ports.clear();
  auto loop = GraphPlan::build(std::move(*parsed));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message(),
            "topology cycle: node `n0` -> ... -> `n99999`; mark a feedback input with `back_edges`");
}

}  // namespace
}  // namespace vorlit
