/*
 * Pins the Graphviz text generated for a configuration plan, down to exact bytes where whole
 * documents are compared. The lower-level tests call dot::escape and dot::write_header directly.
 * The others send YAML through plan_dot, which parses it, builds the plan, calls to_dot and hands
 * the text to the Graphviz check before returning it. Expected documents are kHeader followed by
 * clusters, nodes, diagnostics and edges in that order, so a change to shared styling touches
 * several expectations.
 */
#include "config/plan_dot.hpp"

#include "base/dot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/plan.hpp"
#include "graphviz_oracle.hpp"

namespace vorlit {
namespace {

std::string plan_dot(std::string_view yaml) {
  auto config = GraphConfig::from_yaml(yaml);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message());
  if (!config) return {};
  auto plan = GraphPlan::build(std::move(*config));
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().message());
  if (!plan) return {};
  std::string text = plan->to_dot();
  // Runs for every plan that builds, so a test that ignores the returned text still checks that it
  // renders.
  testing::expect_graphviz_renders(text);
  return text;
}

// Covers everything up to the first cluster, including the two graph boundary nodes, which are
// written even for an empty plan. The closing brace belongs to each test's own expected text.
constexpr std::string_view kHeader = R"(digraph vorlit_plan {
  rankdir=LR;
  newrank=true;
  graph [fontname="sans", nodesep=0.35, ranksep=0.65, labelloc=t, label="vorlit configuration plan"];
  node [fontname="sans", shape=box, style="rounded,filled", fillcolor=white, ordering=out];
  edge [fontname="sans", fontsize=10];
  graph_input [shape=cds, style=filled, fillcolor="#e8e8e8", color="#777777", label="graph input"];
  graph_output [shape=cds, style=filled, fillcolor="#e8e8e8", color="#777777", label="graph output"];
)";

TEST(DotTest, EscapeAndHeader) {
  EXPECT_EQ(dot::escape(R"(a"b\c)"), R"(a\"b\\c)");
  // A backslash and a quote become three backslashes and a quote. Escaping quotes first and
  // backslashes in a second pass would double the added backslash too, giving four.
  EXPECT_EQ(dot::escape("\\\""), "\\\\\\\"");
  EXPECT_EQ(dot::escape("line\nbreak"), "line\nbreak");
  // Graphviz reads entities in quoted strings: `&` stands for itself.
  EXPECT_EQ(dot::escape("AT&amp;T x&#x1F600;"), "AT&amp;amp;T x&amp;#x1F600;");
  // Graphviz refuses quoted strings over 16,384 bytes: cut at a character.
  const std::string cut = dot::escape(std::string(3999, 'a') + "\xc3\xa9" + std::string(20'000, 'b'));
  // The ellipsis takes three bytes in UTF-8, so 3997 kept bytes plus 3 make 4000.
  EXPECT_EQ(cut, std::string(3997, 'a') + "\u2026");
  // The first two-byte character ends exactly at byte 3997 and stays whole. The second would end
  // at 3999, so the ellipsis replaces it, although the input itself is shorter than 4000 bytes.
  EXPECT_EQ(dot::escape(std::string(3995, 'a') + "\xc3\xa9\xc3\xa9"), std::string(3995, 'a') + "\xc3\xa9\u2026");

  std::string out = "x";
  // The header is appended after the existing `x`, and without a title both `labelloc` and `label`
  // are left out.
  dot::write_header(out, "live", std::nullopt);
  EXPECT_EQ(out, R"(xdigraph live {
  rankdir=LR;
  newrank=true;
  graph [fontname="sans", nodesep=0.35, ranksep=0.65];
  node [fontname="sans", shape=box, style="rounded,filled", fillcolor=white, ordering=out];
  edge [fontname="sans", fontsize=10];
)");
  out.clear();
  dot::write_header(out, "g", "say \"hi\"");
  EXPECT_NE(out.find(R"(, labelloc=t, label="say \"hi\""];)"), std::string::npos) << out;
}

// Names Graphviz would misread or refuse: entities and very long names, in
// node labels, tooltips and cluster labels.
TEST(DotTest, EntityAndVeryLongNamesRender) {
  // Longer than the 16,384 bytes Graphviz accepts, so these names render only if they are
  // shortened. The executor name is spelled out in full twice because the node must refer to the
  // declared one.
  const std::string long_name(16'500, 'n');
  plan_dot("executors: [{name: \"" + std::string(16'500, 'e') + "\"}]\ninput_ports: [in]\nnodes:\n"
           "  - {name: \"AT&amp;T x&#x1F600;\", kernel: K, input_ports: [in], output_ports: [\"s&#x1F600;\"]}\n"
           "  - {name: \"" + long_name + "\", kernel: \"" + long_name + "\", executor: \"" +
           std::string(16'500, 'e') + "\", input_ports: [\"s&#x1F600;\"], output_ports: [\"" + long_name + "\"]}\n");
}

TEST(DotTest, EmptyConfiguration) {
  // The default executor gets a cluster even with no nodes in it, and it is not reported as
  // unused.
  EXPECT_EQ(plan_dot(""), std::string(kHeader) + R"(  subgraph cluster_executor_0 {
    label="default · ThreadPoolExecutor";
    color="#888888";
  }
}
)");
}

TEST(DotTest, ExecutorsNodesRoutesDiagnosticsAndStreams) {
  const std::string dot = plan_dot(R"(
executors:
  - {name: io, type: ThreadPoolExecutor, num_threads: 4, affinity: [2, 3], priority: 10}
  - {name: spare}
input_ports: [in]
output_ports: [out]
nodes:
  - {name: mix, kernel: Mix, input_ports: [in, fb], output_ports: [m], back_edges: [fb], executor: io,
     max_in_flight: 2, input_queues: {packets: 50}}
  - {type: route, input_ports: [m], output_ports: [out, fb],
     routes: [{to: out, when: {metadata: k, op: exists}}, {to: fb, default: true}]}
  - {kernel: Src, output_ports: [unused], rate: 2.5, input_policy: {type: immediate}}
)");
  // The DOT delimiter is needed because the diagnostic text contains `)"`, which would end a plain
  // raw string. Cluster 0 is the default executor and declared ones follow in order, while node
  // numbers keep configuration order, so node_0 sits in cluster 1. Each stream passes through its
  // own point; `unused` has one with no arrow leaving it. `spare` shows no thread count in its
  // label, though its diagnostic counts 1.
  EXPECT_EQ(dot, std::string(kHeader) + R"DOT(  subgraph cluster_executor_0 {
    label="default · ThreadPoolExecutor";
    color="#888888";
    node_1 [label="route#1\nroute · first\n1: k exists → out\n2: default → fb\nexecutor: default\npolicy: sync\nmax_in_flight: 1\nrate: 0 Hz\ninputs: m\noutputs: out, fb"];
    node_2 [label="Src#2\nSrc\nexecutor: default\npolicy: immediate\nmax_in_flight: 1\nrate: 2.5 Hz\ninputs: \noutputs: unused"];
  }
  subgraph cluster_executor_1 {
    label="io · ThreadPoolExecutor · 4t · cores[2,3] · priority 10";
    color="#888888";
    node_0 [label="mix\nMix\nexecutor: io\npolicy: sync\nmax_in_flight: 2\nrate: 0 Hz\ninputs: in, fb\noutputs: m"];
  }
  subgraph cluster_executor_2 {
    label="spare · ThreadPoolExecutor";
    color="#888888";
  }
  subgraph cluster_diagnostics { label="diagnostics"; style=dashed; color="#d98c00";
    diagnostic_0 [shape=note, style=filled, fillcolor="#fff0c2", color="#d98c00", label="unconsumed_node_output\nnode `Src#2` output port `unused` has no downstream consumer and is not a graph output; output will be dropped"];
    diagnostic_1 [shape=note, style=filled, fillcolor="#fff0c2", color="#d98c00", label="unused_executor\nexecutor `spare` is defined but not used by any node (1 threads will idle)"];
  }
  edge_0 [shape=point, width=0.08, label=""];
  graph_input -> edge_0 [label="in"];
  edge_0 -> node_0 [label="in", xlabel="queue 50 packets"];
  edge_1 [shape=point, width=0.08, label=""];
  node_0 -> edge_1;
  edge_1 -> node_1 [label="m"];
  edge_2 [shape=point, width=0.08, label=""];
  node_1 -> edge_2;
  edge_2 -> node_0 [label="fb", xlabel="queue 50 packets", style=dashed, color="#7b61a8", fontcolor="#7b61a8", constraint=false, tooltip="back-edge latest-value register"];
  edge_3 [shape=point, width=0.08, label=""];
  node_1 -> edge_3;
  edge_3 -> graph_output [label="out"];
  edge_4 [shape=point, width=0.08, label=""];
  node_2 -> edge_4;
}
)DOT");
}

TEST(DotTest, QueueCapacityPerStreamOverrides) {
  // Port settings override the node's 50 packets: `b` gets 7, the empty entry for `c` falls back
  // to 50, and 0 for `a` removes the queue label.
  const std::string ok = plan_dot(R"(
input_ports: [a, b, c]
nodes:
  - {name: n, kernel: K, input_ports: [a, b, c],
     input_queues: {packets: 50, ports: {a: {packets: 0}, b: {packets: 7}, c: {}}}}
  - {name: free, kernel: K, input_ports: [a]}
)");
  // The bracket right after the label proves that no `xlabel` follows. Both consumers of `a` leave
  // from the same edge_0.
  EXPECT_NE(ok.find("  edge_0 -> node_0 [label=\"a\"];\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("  edge_0 -> node_1 [label=\"a\"];\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("  edge_1 -> node_0 [label=\"b\", xlabel=\"queue 7 packets\"];\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("  edge_2 -> node_0 [label=\"c\", xlabel=\"queue 50 packets\"];\n"), std::string::npos) << ok;
}

TEST(DotTest, StreamNamesAreEscapedEverywhere) {
  // Single-quoted YAML takes the quote and backslash literally, so the port name really ends in a
  // backslash.
  const std::string dot = plan_dot(R"(
input_ports: ['a"b\']
output_ports: [o]
nodes:
  - {name: 'n"1', kernel: K, input_ports: ['a"b\'], output_ports: [o]}
)");
  EXPECT_NE(dot.find(R"(  graph_input -> edge_0 [label="a\"b\\"];)"), std::string::npos) << dot;
  EXPECT_NE(dot.find(R"(  edge_0 -> node_0 [label="a\"b\\"];)"), std::string::npos) << dot;
  // Of the three backslashes after `b`, two are the escaped name and the third starts the `\n`
  // line break. Left single, the name's backslash would pair with that one and the break would
  // turn into a plain letter n.
  EXPECT_NE(dot.find(R"(node_0 [label="n\"1\nK\nexecutor: default\npolicy: sync\nmax_in_flight: 1\nrate: 0 Hz\n)"
                     R"(inputs: a\"b\\\noutputs: o"];)"),
            std::string::npos)
      << dot;
}

}  // namespace
}  // namespace vorlit
