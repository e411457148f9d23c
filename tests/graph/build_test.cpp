/*
 * Builds graphs from YAML and checks what comes out of the build: nodes, edges, executors,
 * policies, options, errors and log lines. No graph here is started, so the state examined is the
 * one left by Graph::from_config. Each build goes through build_ok or build_error, which register
 * the test kernels first so that the kernel names in the YAML can be found. Tests that count
 * kernel calls read a tally shared across the program, so they must clear it before they build.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "core/type_registry.hpp"
#include "graph/graph.hpp"
#include "graph_fixture.hpp"

namespace vorlit::engine::graph {
namespace {

using testing::counts;
using testing::load_config;
using testing::LogCapture;

// Takes the config by value because from_config consumes it. Tests that edit a loaded config
// before building call this overload directly; the YAML overload ends up here too.
Graph build_ok(GraphConfig config) {
  testing::register_test_kernels();
  auto g = Graph::from_config(std::move(config));
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().display());
  // EXPECT_TRUE records a failure but carries on, and ASSERT_TRUE cannot be used in a function
  // that returns a value. Aborting ends the whole test program before an absent graph is
  // dereferenced.
  if (!g) std::abort();
  return std::move(*g);
}

Graph build_ok(std::string_view yaml) { return build_ok(load_config(yaml)); }

// The counterpart of build_ok for configs that must be refused. If the graph is built after all,
// the test is already marked as failed, and the InternalPanic error returned keeps the caller from
// reading an error that does not exist.
Error build_error(std::string_view yaml) {
  testing::register_test_kernels();
  auto g = Graph::from_config(load_config(yaml));
  EXPECT_FALSE(g.has_value());
  return g ? Error(ErrorKind::InternalPanic, "built") : g.error();
}

TEST(GraphBuildTest, NamesUnnamedNodesAfterTheirKernelAndIndex) {
  Graph g = build_ok(R"(
input_ports: [in]
output_ports: [o2, r_out]
nodes:
  - {name: a, kernel: Counting, input_ports: [in], output_ports: [x]}
  - {kernel: Counting, input_ports: [x], output_ports: [y]}
  - {kernel: ScaleKernel, input_ports: [y], output_ports: [o2]}
  - {name: d, kernel: Counting, input_ports: [in], output_ports: [z]}
  - {name: e, kernel: Counting, input_ports: [z], output_ports: [r_in]}
  - {type: route, input_ports: [r_in], output_ports: [r_out], routes: [{to: r_out, default: true}]}
)");
  GraphInner& in = g.inner();
  ASSERT_EQ(in.num_nodes(), 6u);
  EXPECT_EQ(in.node(0).name, "a");
  // The number is the node's position in the whole list, not a count per kernel: the ScaleKernel
  // node is #2 although it is the first of its kind.
  EXPECT_EQ(in.node(1).name, "Counting#1");
  EXPECT_EQ(in.node(2).name, "ScaleKernel#2");
  // The route node is written with neither a name nor a kernel, so nothing precedes the index,
  // even though an internal kernel name is filled in for it.
  EXPECT_EQ(in.node(5).name, "#5");
  EXPECT_EQ(in.node(5).kernel_name, "__vorlit.route");
  EXPECT_TRUE(in.node(5).kernel().is_route());
  EXPECT_EQ(in.state(), GraphState::Initialized);
  // Topology copied from the plan.
  EXPECT_EQ(in.graph_input_edges().size(), 1u);
  const Edge& input = in.edge(in.graph_input_edges()[0]);
  EXPECT_EQ(input.name, "in");
  EXPECT_FALSE(input.producer);
  // Nodes a and d both read `in`; they share one edge with two consumers instead of getting an
  // edge each.
  EXPECT_EQ(input.consumers.size(), 2u);
  EXPECT_EQ(input.published_bound, Timestamp::Unstarted());
  EXPECT_EQ(input.last_sent, Timestamp::Unset());
  EXPECT_EQ(in.edge_by_name().at("x"), in.node(0).output_edges[0]);
}

TEST(GraphBuildTest, DerivesQueueCapacitiesPolicyRateAndSlotsPerNode) {
  // Loaded apart from the build so that the struct can be changed in between. Nodes are looked up
  // below by their place in the YAML: q is 0, fs 1, bt 2, src 3, wide 4 and grouped 5.
  GraphConfig config = load_config(R"(
input_ports: [a, b, c]
executors: [{name: pool, num_threads: 4}]
nodes:
  - name: q
    kernel: Counting
    input_ports: [a, b, c]
    output_ports: [q_out]
    input_queues: {packets: 8, ports: {a: {packets: 0}, b: {}}}
  - {name: fs, kernel: Counting, input_ports: [q_out], output_ports: [fs_out],
     input_policy: {type: fixed_size, capacity: 1}}
  - {name: bt, kernel: Counting, input_ports: [fs_out], output_ports: [bt_out], input_policy: {type: batch, capacity: 1}}
  - {name: src, kernel: Counting, output_ports: [s_out], rate: 4}
  - {name: wide, kernel: Counting, executor: pool, max_in_flight: 4, input_ports: [s_out], output_ports: [w_out],
     on_error: skip, input_policy: {type: immediate}}
  - {name: grouped, kernel: Counting, input_ports: [w_out, bt_out], output_ports: [g_out],
     input_policy: {type: sync_set, sets: [[bt_out], [w_out]]}}
)");
  // Validation refuses a capacity of 0; a caller that builds without it
  // still gets a working policy.
  config.nodes[1].input_policy.capacity = 0;
  config.nodes[2].input_policy.capacity = 0;
  Graph g = build_ok(std::move(config));
  GraphInner& in = g.inner();
  ASSERT_EQ(in.executors().size(), 2u) << "the implicit pool, then each configured executor";
  EXPECT_EQ(in.executors()[0].name(), "default");
  EXPECT_EQ(in.executors()[1].name(), "pool");
  EXPECT_FALSE(in.executors()[1].is_busy());
  Node& q = in.node(0);
  // The three ports cover the three ways to set a capacity: a overrides the default of 8 with 0, b
  // has an entry that says nothing about packets, and c has no entry.
  EXPECT_FALSE(q.port(0).capacity) << "an explicit per-port 0 is unbounded";
  EXPECT_EQ(q.port(1).capacity, 8u) << "a port entry without packets takes the default";
  EXPECT_EQ(q.port(2).capacity, 8u);
  EXPECT_EQ(q.policy.kind, InputPolicy::Kind::Sync);
  EXPECT_EQ(q.max_in_flight, 1u);
  EXPECT_EQ(q.num_contexts(), 1u);
  EXPECT_FALSE(q.on_error_skip);
  EXPECT_FALSE(q.rate_period);

  EXPECT_EQ(in.node(1).policy.kind, InputPolicy::Kind::FixedSize);
  EXPECT_EQ(in.node(1).policy.n, 1u) << "fixed_size 0 becomes 1";
  EXPECT_EQ(in.node(2).policy.kind, InputPolicy::Kind::Batch);
  EXPECT_EQ(in.node(2).policy.n, 1u);

  // The rate is in activations per second, so 4 gives 1000 ms / 4 = 250 ms between them.
  EXPECT_EQ(in.node(3).rate_period, std::chrono::milliseconds(250));
  EXPECT_TRUE(in.node(3).is_source());

  Node& wide = in.node(4);
  EXPECT_EQ(wide.max_in_flight, 4u);
  // One context exists for each call that may be in flight. Comparing addresses on the next line
  // shows that the first and last of them refer to the same Options object, not to equal copies.
  EXPECT_EQ(wide.num_contexts(), 4u);
  EXPECT_EQ(&wide.context(0).options(), &wide.context(3).options()) << "one Options per node";
  EXPECT_TRUE(wide.on_error_skip);
  // A node holds its executor as an index into executors(): 0 is the implicit default pool, so
  // `pool` is 1.
  EXPECT_EQ(wide.executor, 1u);
  EXPECT_EQ(wide.policy.kind, InputPolicy::Kind::Immediate);
  // Nothing has run yet, so all four slots are still free.
  EXPECT_EQ(wide.with_sched([](NodeSchedState& s) { return s.free_slots.size(); }), 4u);

  const InputPolicy& grouped = in.node(5).policy;
  EXPECT_EQ(grouped.kind, InputPolicy::Kind::SyncSet);
  // Sets are kept as input port indices in the order written. With input_ports [w_out, bt_out],
  // bt_out is 1 and w_out is 0, so [[bt_out], [w_out]] becomes {{1}, {0}}.
  EXPECT_EQ(grouped.groups, (std::vector<std::vector<std::size_t>>{{1}, {0}}));
}

// A pool lets a quick node's follow-up run on only for nodes that can hand
// no packet straight to a consumer: none of their streams feeds a node on
// the same pool that takes single packets from one port.
TEST(GraphBuildTest, NamesTheNodesOfEachPoolThatHandNoPacketOn) {
  Graph g = build_ok(R"(
input_ports: [in]
executors: [{name: other, num_threads: 2}]
nodes:
  - {name: fan, kernel: Counting, input_ports: [in], output_ports: [f]}
  - {name: b0, kernel: Counting, input_ports: [f], output_ports: [x0]}
  - {name: b1, kernel: Counting, input_ports: [f], output_ports: [x1]}
  - {name: join, kernel: Counting, input_ports: [x0, x1], output_ports: [j]}
  - {name: win, kernel: Counting, input_ports: [j], output_ports: [w, v],
     input_policy: {type: fixed_size, capacity: 2}}
  - {name: far, kernel: Counting, executor: other, input_ports: [w], output_ports: [far_out]}
  - {name: tail, kernel: Counting, input_ports: [v], output_ports: [tail_out]}
)");
  GraphInner& in = g.inner();
  // Turns node indices into names so that the expectations, and any failure output, read like the
  // YAML above.
  auto names = [&](std::size_t executor) {
    std::vector<std::string> found;
    for (const std::size_t n : in.nodes_without_hand_over(executor)) found.push_back(in.node(n).name);
    return found;
  };
  // fan hands to the branches; b0 and b1 feed a join, join a fixed_size
  // window; win feeds `far` on another pool but `tail` on its own; tail and
  // far feed nothing.
  EXPECT_EQ(names(0), (std::vector<std::string>{"b0", "b1", "join", "tail"}));
  EXPECT_EQ(names(1), (std::vector<std::string>{"far"}));
}

// The copies of one described node (one per subgraph instance)
// share one Options; nodes with options of their own, even equal ones, do not.
TEST(GraphBuildTest, CopiesOfOneDescribedNodeShareItsOptions) {
  Graph g = build_ok(R"(
input_ports: [a]
subgraphs:
  stage:
    input_ports: [in]
    output_ports: [out]
    nodes: [{name: k, kernel: Counting, input_ports: [in], output_ports: [out], options: {gain: 2}}]
nodes:
  - {name: s1, type: stage, input_ports: [a], output_ports: [b]}
  - {name: s2, type: stage, input_ports: [b], output_ports: [c]}
  - {name: own, kernel: Counting, input_ports: [c], output_ports: [d], options: {gain: 2}}
  - {name: plain, kernel: Counting, input_ports: [d], output_ports: [e]}
  - {name: bare, kernel: Counting, input_ports: [e], output_ports: [f]}
)");
  GraphInner& in = g.inner();
  // Each use of the subgraph is expanded into a node of its own: 0 and 1 come from s1 and s2,
  // followed by own, plain and bare as 2, 3 and 4.
  ASSERT_EQ(in.num_nodes(), 5u);
  // Returns the raw pointer, so the comparisons below test identity and not equal content. It
  // stays valid only while g lives.
  const auto options = [&](std::size_t i) { return in.node(i).context(0).options_ref().get(); };
  EXPECT_EQ(options(0), options(1)) << "the two instances of stage's node";
  EXPECT_NE(options(0), options(2)) << "an equal value written again is its own";
  EXPECT_EQ(options(2)->json(), R"({"gain":2})");
  EXPECT_EQ(options(3), options(4)) << "nodes without options share the null value";
  EXPECT_EQ(options(3)->json(), "{}");
}

TEST(GraphBuildTest, ARateTooSmallForTheDurationTypeSaturates) {
  Graph g = build_ok(R"(
nodes:
  - {name: slow, kernel: Counting, output_ports: [o], rate: 1.0e-300}
)");
  // A rate of 1e-300 means a period of 1e300 seconds, while 64-bit nanoseconds end near 9.2e9
  // seconds. Converting such a double to an integer directly would be undefined behaviour, so the
  // period has to be clamped to the maximum.
  EXPECT_EQ(g.inner().node(0).rate_period, std::chrono::nanoseconds::max());
}

TEST(GraphBuildTest, AnInFlightCountThatCannotBeAllocatedFailsAtOnce) {
  // The count is 2^50: it fits a 64-bit integer, so it is the allocation of the slots that fails.
  // That must come back as a located error, not as an exception leaving from_config.
  Error e = build_error(R"(
input_ports: [in]
executors: [{name: pool, num_threads: 2}]
nodes:
  - {name: huge, kernel: Counting, executor: pool, max_in_flight: 1125899906842624, input_ports: [in], output_ports: [o]}
)");
  EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(e.message(), "nodes[0].max_in_flight: 1125899906842624 in-flight slots cannot be allocated");
}

TEST(GraphBuildTest, RefusesMismatchedDeclaredTypesAlongAnEdge) {
  Error e = build_error(R"(
nodes:
  - {name: src, kernel: StrSource, output_ports: [s]}
  - {name: sink, kernel: I64Sink, input_ports: [s], output_ports: [o]}
)");
  EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
  // The error is located at the consumer's port and names the producer as well. The type names
  // come from type_name, so the test does not depend on how the registry spells them.
  EXPECT_EQ(e.message(), "nodes[1].input_ports[0]: type mismatch on edge `s`: nodes[0] `src` output port `s` declares " +
                             packet::type_name(VORLIT_TYPE_STR) + ", but node `sink` input port `s` declares " +
                             packet::type_name(VORLIT_TYPE_I64));
}

TEST(GraphBuildTest, RefusesBadContractsWithLocatedMessages) {
  struct Case {
    const char* kernel;
    std::string message;
  };
  const Case cases[] = {
      {"FailingContract", "nodes[0].kernel (node `k`): GetContract failed: no camera"},
      {"DupSideKernel", "nodes[0].kernel (node `k`): GetContract declares required side packet `calib` more than once"},
      {"BadTypeKernel", "nodes[0].kernel (node `k`): output port 0 declares an invalid type: "},
  };
  for (const Case& c : cases) {
    // Doubled braces are fmt's escape for literal ones; only the single pair is replaced by the
    // kernel name.
    Error e = build_error(fmt::format("nodes:\n  - {{name: k, kernel: {}, output_ports: [o]}}\n", c.kernel));
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << c.kernel;
    // Only the beginning is compared, because the invalid type message goes on after its colon.
    // The full text is printed on a mismatch.
    EXPECT_EQ(e.message().substr(0, c.message.size()), c.message) << e.message();
  }
}

TEST(GraphBuildTest, AMissingKernelDestroysTheInstancesAlreadyMadeAndOpensNothing) {
  testing::register_test_kernels();
  // Earlier tests in the same process also create and destroy kernels, so the tally must start
  // from zero here.
  counts().clear();
  Error e = build_error(R"(
nodes:
  - {name: a, kernel: Counting, output_ports: [x]}
  - {name: b, kernel: Counting, input_ports: [x], output_ports: [y]}
  - {name: c, kernel: NoSuchKernel, input_ports: [y], output_ports: [z]}
)");
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_EQ(e.message().rfind("nodes[2].kernel: ", 0), 0u) << e.message();
  // Instances of a and b exist by the time c's kernel turns out to be unknown, and the failed
  // build has to destroy both.
  EXPECT_EQ(counts().create, 2);
  EXPECT_EQ(counts().destroy, 2);
  EXPECT_EQ(counts().open + counts().close + counts().process, 0);
}

TEST(GraphBuildTest, DroppingABuiltGraphDestroysEachInstanceOnceAndCallsNothingElse) {
  testing::register_test_kernels();
  counts().clear();
  {
    Graph g = build_ok(R"(
executors: [{name: pool, num_threads: 2}]
nodes:
  - {name: a, kernel: Counting, output_ports: [x]}
  - {name: b, kernel: Counting, executor: pool, max_in_flight: 2, input_ports: [x], output_ports: [y]}
)");
    // Two instances for two nodes: b's max_in_flight of 2 adds a slot, not a second kernel
    // instance.
    EXPECT_EQ(counts().create, 2);
  }
  // Read after the inner scope has ended, since the graph's destructor is what destroys the
  // instances.
  EXPECT_EQ(counts().destroy, 2);
  EXPECT_EQ(counts().open + counts().close + counts().process, 0);
}

TEST(GraphBuildTest, LogsPlanWarningsAndTheStatisticsNotice) {
  struct Case {
    const char* settings;
    StatsLevel level;
    const char* notice;  // null: no notice
  };
  // The first three rows are raised to full by settings that need timing, and the notice names
  // each such setting. The next two stay below full, basic being the default. In the last two full
  // is already asked for, so nothing is overridden and no notice is due.
  const Case cases[] = {
      {"stats: basic\nwatchdog_ms: 100\n", StatsLevel::Full,
       "stats is overridden to full because watchdog_ms > 0 (per-call timing is required)"},
      {"trace_capacity: 16\n", StatsLevel::Full,
       "stats is overridden to full because trace_capacity > 0 (per-call timing is required)"},
      {"stats: off\nwatchdog_ms: 5\ntrace_capacity: 16\n", StatsLevel::Full,
       "stats is overridden to full because watchdog_ms > 0 and trace_capacity > 0 (per-call timing is required)"},
      {"stats: off\n", StatsLevel::Off,
       "stats is not full: per-call timing, latency percentiles, CoW copies, and executor timing are disabled"},
      {"", StatsLevel::Basic,
       "stats is not full: per-call timing, latency percentiles, CoW copies, and executor timing are disabled"},
      {"stats_timing: true\n", StatsLevel::Full, nullptr},
      {"stats: full\nwatchdog_ms: 100\n", StatsLevel::Full, nullptr},
  };
  for (const Case& c : cases) {
    // Must exist before the build, which is when the lines are logged. A new capture for each case
    // keeps the notice count from carrying over.
    LogCapture log;
    // Each settings string is empty or ends in a newline, so `nodes:` always starts a line.
    // Nothing consumes the stream `unused`, which provokes the plan warning in every case.
    Graph g = build_ok(std::string(c.settings) + "nodes:\n  - {name: a, kernel: Counting, output_ports: [unused]}\n");
    EXPECT_EQ(g.inner().stats_level(), c.level) << c.settings;
    int notices = 0;
    for (const auto& [level, text] : log.lines())
      if (text.rfind("stats is ", 0) == 0) {
        ++notices;
        EXPECT_EQ(level, 2u);
        // A notice in a row that expects none is caught by the count below; comparing the text
        // with a null pointer here must be avoided.
        if (c.notice) {
          EXPECT_EQ(text, c.notice);
        }
      }
    EXPECT_EQ(notices, c.notice ? 1 : 0) << c.settings;
    bool warned = false;
    for (const auto& [level, text] : log.lines()) warned = warned || (level == 1 && text.find("unused") != std::string::npos);
    EXPECT_TRUE(warned) << "the plan's unconsumed-stream warning is logged at level 1";
  }
}

TEST(GraphBuildTest, ListsRequiredSidePacketsByNode) {
  Graph g = build_ok(R"(
input_ports: [in]
nodes:
  - {name: s1, kernel: I64Sink, input_ports: [in], output_ports: [o]}
  - {name: s2, kernel: SideKernel, input_ports: [in], output_ports: [p]}
)");
  // Pairs of side packet name and requiring node. s1 requires none and so does not appear, while
  // s2 is listed once for each packet its kernel declares.
  EXPECT_EQ(g.inner().required_side_packets(),
            (std::vector<std::pair<std::string, std::string>>{{"calib", "s2"}, {"lut", "s2"}}));
  EXPECT_EQ(g.inner().node(0).input_types.to_vector(), std::vector<std::uint64_t>{VORLIT_TYPE_I64});
}

}  // namespace
}  // namespace vorlit::engine::graph
