/*
 * Checks expand_subgraphs, which replaces each instance of a subgraph by the subgraph's own nodes
 * until only kernel and route nodes remain. The helpers parse a YAML description first and then
 * expand it, so the errors they return come from expansion rather than from reading. One group of
 * tests follows names: inner nodes and streams get the instance's prefix, while streams bound to
 * ports take the outer name. Another fixes the exact error texts. The rest builds huge or very
 * deep descriptions to show that node counts, name bytes and estimated cost are bounded, and that
 * the error names the node or instance that crosses the bound.
 */
#include "config/subgraph.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vorlit {
namespace {

using Strings = std::vector<std::string>;

GraphConfig parse_ok(std::string_view text) {
  auto config = GraphConfig::parse(text);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message());
  return config ? *config : GraphConfig{};
}

GraphConfig expand_ok(std::string_view text) {
  auto config = expand_subgraphs(parse_ok(text));
  EXPECT_TRUE(config.has_value()) << text << "\n-> " << (config ? "" : config.error().message());
  return config ? *config : GraphConfig{};
}

// Checks the kind here so that each expected message is also known to be an InvalidArgument. When
// expansion unexpectedly succeeds the result is an empty string, which then differs from the
// expected text as well.
std::string expand_error(std::string_view text) {
  auto config = expand_subgraphs(parse_ok(text));
  EXPECT_FALSE(config.has_value()) << text;
  if (config) return {};
  EXPECT_EQ(config.error().kind(), ErrorKind::InvalidArgument);
  return config.error().message();
}

// Holds no top-level `nodes`, so the test appends its own. It goes into the format call as an
// argument, which is why its braces are single while those in the surrounding template are
// doubled.
constexpr std::string_view kCamera = R"(
subgraphs:
  camera:
    input_ports: [frame]
    output_ports: [out]
    nodes:
      - {name: scale, kernel: ScaleKernel, input_ports: [frame], output_ports: [tmp]}
      - {kernel: ClampKernel, input_ports: [tmp], output_ports: [out]}
)";

// Traces one instance, `cam`: `frame` is bound to `raw` and `out` to `clean`, so those streams
// take the outer names, while `tmp` is bound to nothing and becomes `cam/tmp`. The second inner
// node has no name and is called after its kernel.
TEST(SubgraphExpansionTest, CameraInstanceIsNamedLocatedAndBound) {
  GraphConfig c = expand_ok(fmt::format(R"({}
input_ports: [raw]
output_ports: [clean]
nodes:
  - {{name: cam, type: camera, input_ports: [raw], output_ports: [clean]}}
)",
                                        kCamera));
  ASSERT_EQ(c.nodes.size(), 2u);
  EXPECT_TRUE(c.subgraphs.empty());
  EXPECT_EQ(c.nodes[0].name, "cam/scale");
  EXPECT_EQ(c.nodes[0].kernel, "ScaleKernel");
  EXPECT_EQ(c.nodes[0].location, "subgraphs.camera.nodes[0]");
  EXPECT_EQ(c.nodes[0].input_ports, Strings{"raw"});
  EXPECT_EQ(c.nodes[0].output_ports, Strings{"cam/tmp"});
  EXPECT_EQ(c.nodes[1].name, "cam/ClampKernel");
  EXPECT_EQ(c.nodes[1].location, "subgraphs.camera.nodes[1]");
  EXPECT_EQ(c.nodes[1].input_ports, Strings{"cam/tmp"});
  EXPECT_EQ(c.nodes[1].output_ports, Strings{"clean"});
  EXPECT_EQ(node_location(c.nodes[0], 0), "subgraphs.camera.nodes[0] (expanded node `cam/scale`)");
}

// Top-level nodes get no prefix, stay unnamed if they were, and keep an empty location, which sets
// them apart from nodes that came out of a subgraph. Their port declarations are still rewritten
// in canonical form: `IN:+0:x` becomes `IN:0:x`.
TEST(SubgraphExpansionTest, PlainNodesKeepOrderAndNamesWithCanonicalPorts) {
  GraphConfig c = expand_ok(R"(
include: []
nodes:
  - {name: a, kernel: K, input_ports: ["IN:+0:x", "T:y"], output_ports: [z]}
  - {kernel: K, input_ports: [z]}
  - {type: route, input_ports: [z], output_ports: [p], routes: [{to: p, default: true}], unmatched: error}
)");
  ASSERT_EQ(c.nodes.size(), 3u);
  EXPECT_EQ(c.nodes[0].name, "a");
  EXPECT_EQ(c.nodes[0].input_ports, (Strings{"IN:0:x", "T:y"}));
  EXPECT_EQ(c.nodes[1].name, "");
  EXPECT_EQ(c.nodes[2].name, "");
  for (const auto& node : c.nodes) EXPECT_EQ(node.location, "");
  EXPECT_EQ(c.nodes[2].route->unmatched, "error");
}

// Unnamed instances take the subgraph's name as prefix; streams used only
// inside get one name per instance, streams bound to ports are shared; route
// targets, back edges, sync_set groups and queue overrides follow the ports.
TEST(SubgraphExpansionTest, PrefixesAndEveryNamedStreamField) {
  GraphConfig c = expand_ok(R"(
subgraphs:
  pair:
    input_ports: ["IN:0:a"]
    output_ports: [b]
    nodes:
      - {kernel: K, input_ports: [a], output_ports: [x]}
      - name: mix
        kernel: M
        input_ports: ["X:0:x", fb]
        output_ports: [b, fb]
        back_edges: [fb]
        input_policy: {type: sync_set, sets: [[x], [fb]]}
        input_queues: {packets: 3, ports: {x: {packets: 5}}}
  switch:
    input_ports: [in]
    output_ports: [keep, other]
    nodes:
      - {type: route, input_ports: [in], output_ports: [keep, spare, other],
         routes: [{to: keep, when: {metadata: k, op: exists}}, {to: spare, default: true}], unmatched: other}
      - {name: r2, type: route, input_ports: [in], output_ports: [keep], routes: [{to: keep, default: true}],
         unmatched: error}
nodes:
  - {name: left, type: pair, input_ports: ["S:0:s"], output_ports: [l]}
  - {name: right, type: pair, input_ports: [s], output_ports: [r]}
  - {type: pair, input_ports: [s], output_ports: [u]}
  - {name: sw, type: switch, input_ports: [l], output_ports: [k, o]}
)");
  // Three `pair` instances of two nodes each and one `switch` of two make 8, in the order of the
  // description: `left`, `right`, the unnamed `pair`, then `sw`.
  ASSERT_EQ(c.nodes.size(), 8u);
  EXPECT_EQ(c.nodes[0].name, "left/K");
  // The instance declares `S:0:s`, but only the stream name `s` replaces `a`; the outer tag and
  // index are not carried in.
  EXPECT_EQ(c.nodes[0].input_ports, Strings{"s"});
  EXPECT_EQ(c.nodes[0].output_ports, Strings{"left/x"});
  const NodeConfig& mix = c.nodes[1];
  EXPECT_EQ(mix.name, "left/mix");
  EXPECT_EQ(mix.location, "subgraphs.pair.nodes[1]");
  // The tag and index of the inner declaration are kept; only the stream name after them changes.
  EXPECT_EQ(mix.input_ports, (Strings{"X:0:left/x", "left/fb"}));
  EXPECT_EQ(mix.output_ports, (Strings{"l", "left/fb"}));
  EXPECT_EQ(mix.back_edges, Strings{"left/fb"});
  EXPECT_EQ(mix.input_policy.sets, (std::vector<Strings>{{"left/x"}, {"left/fb"}}));
  ASSERT_EQ(mix.input_queues.ports.size(), 1u);
  // The override is keyed by stream name, so its key has to be renamed together with the input;
  // under the old key `x` it would match no input of this node.
  EXPECT_EQ(mix.input_queues.ports.begin()->first, "left/x");
  EXPECT_EQ(mix.input_queues.ports.begin()->second.packets, 5u);
  EXPECT_EQ(mix.input_queues.packets, 3u);

  EXPECT_EQ(c.nodes[2].output_ports, Strings{"right/x"});
  EXPECT_EQ(c.nodes[3].output_ports, (Strings{"r", "right/fb"}));
  EXPECT_EQ(c.nodes[4].name, "pair/K");
  EXPECT_EQ(c.nodes[5].name, "pair/mix");

  const NodeConfig& route = c.nodes[6];
  // An unnamed route node has no kernel to be called after, so it takes its type as its name.
  EXPECT_EQ(route.name, "sw/route");
  EXPECT_EQ(route.input_ports, Strings{"l"});
  EXPECT_EQ(route.output_ports, (Strings{"k", "sw/spare", "o"}));
  ASSERT_TRUE(route.route.has_value());
  EXPECT_EQ(route.route->routes[0].to, "k");
  EXPECT_EQ(route.route->routes[1].to, "sw/spare");
  // `unmatched` can name an output stream, and then it is renamed like the route targets: `other`
  // is bound to `o`. The word `error` in the next node is left alone and does not become
  // `sw/error`.
  EXPECT_EQ(route.route->unmatched, "o");
  EXPECT_EQ(c.nodes[7].name, "sw/r2");
  EXPECT_EQ(c.nodes[7].route->unmatched, "error");
}

// Follows names through two levels: `mid` is private to `outer`, so it becomes `cam/mid`, and that
// full name is what `inner` then gets for its `i` or `o`. Locations do not stack; they point at
// the definition that holds the node, here `inner`.
TEST(SubgraphExpansionTest, NestedInstancesStackTheirPrefixes) {
  GraphConfig c = expand_ok(R"(
subgraphs:
  inner:
    input_ports: [i]
    output_ports: [o]
    nodes: [{name: n, kernel: K, input_ports: [i], output_ports: [o]}]
  outer:
    input_ports: [a]
    output_ports: [b]
    nodes:
      - {name: head, type: inner, input_ports: [a], output_ports: [mid]}
      - {type: inner, input_ports: [mid], output_ports: [b]}
nodes:
  - {name: cam, type: outer, input_ports: [x], output_ports: [y]}
  - {name: last, kernel: K, input_ports: [y]}
)");
  ASSERT_EQ(c.nodes.size(), 3u);
  EXPECT_EQ(c.nodes[0].name, "cam/head/n");
  EXPECT_EQ(c.nodes[0].location, "subgraphs.inner.nodes[0]");
  EXPECT_EQ(c.nodes[0].input_ports, Strings{"x"});
  EXPECT_EQ(c.nodes[0].output_ports, Strings{"cam/mid"});
  EXPECT_EQ(c.nodes[1].name, "cam/inner/n");
  EXPECT_EQ(c.nodes[1].input_ports, Strings{"cam/mid"});
  EXPECT_EQ(c.nodes[1].output_ports, Strings{"y"});
  EXPECT_EQ(c.nodes[2].name, "last");
  EXPECT_EQ(c.nodes[2].location, "");
}

TEST(SubgraphExpansionTest, Errors) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // An unnamed node is labelled by its kernel or type, as with `K` and `camra`. A near miss of a
  // subgraph name gets a suggestion, while `lidar` gets none. A cycle is located at the node that
  // closes it, so a -> b -> a is reported in `b`, at its second node. Faults in port declarations
  // are located at the list that holds them, in the node or in the subgraph.
  const Case cases[] = {
      {"nodes: [{name: a, kernel: K}, {name: b}]",
       "nodes[1]: node `b` has neither `kernel` nor `type` -- one is required"},
      {"nodes: [{kernel: K, type: route}]", "nodes[0]: route node `K` must not declare `kernel`"},
      {"subgraphs: {cam: {}}\nnodes: [{kernel: K, type: cam}]",
       "nodes[0]: node `K` has both `kernel` and `type` -- only one is allowed"},
      {"subgraphs: {camera: {}}\nnodes: [{type: camra}]",
       "nodes[0].type (node `camra`): unknown subgraph `camra`; did you mean `camera`?"},
      {"subgraphs: {camera: {}}\nnodes: [{name: x, type: lidar}]",
       "nodes[0].type (node `x`): unknown subgraph `lidar`"},
      {"subgraphs: {a: {nodes: [{type: a}]}}\nnodes: [{type: a}]",
       "subgraphs.a.nodes[0].type: subgraph `a` is recursive (expansion cycle: a -> a)"},
      {"subgraphs: {a: {nodes: [{type: b}]}, b: {nodes: [{name: k, kernel: K}, {type: a}]}}\nnodes: [{type: a}]",
       "subgraphs.b.nodes[1].type: subgraph `a` is recursive (expansion cycle: a -> b -> a)"},
      {"subgraphs: {s: {input_ports: [a]}}\nnodes: [{name: i, type: s, input_ports: [x, y]}]",
       "nodes[0].input_ports: subgraph `s` instance provides 2 input port(s) but the subgraph declares 1"},
      {"subgraphs: {s: {output_ports: [a, b]}}\nnodes: [{name: i, type: s, output_ports: [x]}]",
       "nodes[0].output_ports: subgraph `s` instance provides 1 output port(s) but the subgraph declares 2"},
      {"nodes: [{kernel: K, input_ports: [\"a:b:c\"]}]",
       "nodes[0].input_ports: port declaration `a:b:c`: index `b` is not a non-negative integer"},
      {"nodes: [{kernel: K, output_ports: [\"T:\"]}]",
       "nodes[0].output_ports: port declaration `T:` has an empty name"},
      {"subgraphs: {s: {output_ports: [\"a:b:c:d\"]}}\nnodes: [{type: s, output_ports: [x]}]",
       "subgraphs.s.output_ports: port declaration `a:b:c:d` has an invalid number of segments (expected name / "
       "TAG:name / TAG:index:name)"},
      // Located in the definition, labelled with the prefixed name.
      {"subgraphs: {s: {nodes: [{name: k, kernel: K}, {name: bad}]}}\nnodes: [{name: i1, type: s}]",
       "subgraphs.s.nodes[1]: node `i1/bad` has neither `kernel` nor `type` -- one is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_error(c.yaml), c.message) << c.yaml;
}

// A cycle through many subgraphs is reported with its ends only, so the
// message stays short however long the cycle.
TEST(SubgraphExpansionTest, LongExpansionCyclesAreCutInTheMessage) {
  // The message keeps the first eight names, s0 to s7, and the last eight, s99992 to s99999, and
  // counts the rest: 100,000 - 16 = 99,984 more. The s0 that closes the cycle comes after them.
  constexpr std::size_t kLength = 100'000;
  std::string yaml = "subgraphs:\n";
  for (std::size_t i = 0; i < kLength; ++i) {
    yaml += fmt::format("  s{}: {{nodes: [{{type: s{}}}]}}\n", i, (i + 1) % kLength);
  }
  yaml += "nodes: [{type: s0}]\n";
  const std::string message = expand_error(yaml);
  EXPECT_EQ(message, fmt::format("subgraphs.s{}.nodes[0].type: subgraph `s0` is recursive (expansion cycle: s0 -> s1 "
                                 "-> s2 -> s3 -> s4 -> s5 -> s6 -> s7 -> ... ({} more) -> s{} -> s{} -> s{} -> s{} -> "
                                 "s{} -> s{} -> s{} -> s{} -> s0)",
                                 kLength - 1, kLength - 16, kLength - 8, kLength - 7, kLength - 6, kLength - 5,
                                 kLength - 4, kLength - 3, kLength - 2, kLength - 1));
  EXPECT_LT(message.size(), 1000u);
}

TEST(SubgraphExpansionTest, UninstantiatedSubgraphsAreNeverWalked) {
  // The empty node would be refused for having neither `kernel` nor `type` if `broken` were
  // instantiated.
  GraphConfig c = expand_ok("subgraphs: {broken: {nodes: [{}]}}\nnodes: [{kernel: K}]");
  EXPECT_EQ(c.nodes.size(), 1u);
}

// Nesting depth is bounded by memory, not by the thread's stack.
TEST(SubgraphExpansionTest, DeepNestingExpandsWithoutRecursion) {
  constexpr std::size_t kDepth = 50'000;
  GraphConfig config;
  for (std::size_t d = 0; d < kDepth; ++d) {
    NodeConfig inner;
    inner.name = "n";
    if (d + 1 < kDepth) {
      inner.type = fmt::format("s{}", d + 1);
    } else {
      inner.kernel = "K";
    }
    config.subgraphs[fmt::format("s{}", d)].nodes.push_back(std::move(inner));
  }
  NodeConfig top;
  top.type = "s0";
  config.nodes.push_back(top);
  auto expanded = expand_subgraphs(std::move(config));
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
  ASSERT_EQ(expanded->nodes.size(), 1u);
  // The unnamed top instance gives `s0/`, 3 characters. Each of the 49,999 nested instances adds
  // `n/`, and the kernel node adds `n`: 3 + 99,998 + 1 = 100,002.
  EXPECT_EQ(expanded->nodes[0].name.size(), std::string("s0/").size() + (kDepth - 1) * 2 + 1);
  EXPECT_EQ(expanded->nodes[0].location, fmt::format("subgraphs.s{}.nodes[0]", kDepth - 1));
}

// Every level holds a kernel node whose name and streams carry the whole
// prefix so far: 1,200 levels of 100-character labels would make over
// 200 MB of names from 200 KB. Refused, naming the instance that crosses
// the bound.
TEST(SubgraphExpansionTest, DeepLongLabelsAreBoundedByTheBytesOfTheirNames) {
  constexpr int kDepth = 1'200;
  const std::string label(100, 'L');
  std::string text = "input_ports: [in]\nsubgraphs:\n";
  for (int d = 0; d < kDepth; ++d) {
    text += fmt::format("  s{}: {{input_ports: [p], nodes: [{{name: k, kernel: K, input_ports: [p], output_ports: [o]}}",
                        d);
    // Passing `o` as the next level's input binds `p` to a name that already has the prefix, so
    // the kernel node's name, input and output each grow by 101 bytes a level. Summed over 1,200
    // levels that is about 72 MB for each of the three.
    if (d + 1 < kDepth) text += fmt::format(", {{name: {}, type: s{}, input_ports: [o]}}", label, d + 1);
    text += "]}\n";
  }
  text += "nodes: [{name: top, type: s0, input_ports: [in]}]\n";
  const std::string message = expand_error(text);
  // Only the start of the location is checked, so the test does not fix the level at which the
  // bound is crossed. The label is cut to 80 characters, `top/` and 76 of the Ls, before the dots,
  // so a long prefix does not swell the message.
  EXPECT_TRUE(message.starts_with("subgraphs.s")) << message.substr(0, 200);
  EXPECT_NE(message.find(".nodes[0]: subgraph instance `top/" + std::string(76, 'L') + "...` expands the graph's "
                         "names past 67108864 bytes"),
            std::string::npos)
      << message.substr(0, 300);
}

// `levels` subgraphs l1..l{levels}: l1 holds ten kernel nodes, every other
// level ten instances of the one below, so one instance of the top level
// asks for 10^levels nodes.
std::string nested_tens(int levels, std::string_view top_nodes) {
  std::string text = "subgraphs:\n  l1: {nodes: [";
  for (int i = 0; i < 10; ++i) text += fmt::format("{}{{kernel: K}}", i ? ", " : "");
  text += "]}\n";
  for (int level = 2; level <= levels; ++level) {
    text += fmt::format("  l{}: {{nodes: [", level);
    for (int i = 0; i < 10; ++i) text += fmt::format("{}{{type: l{}}}", i ? ", " : "", level - 1);
    text += "]}\n";
  }
  return text + fmt::format("nodes: {}\n", top_nodes);
}

// About 1.2 KB asking for a billion nodes: refused at once, naming the
// instance, before any of its nodes is made.
TEST(SubgraphExpansionTest, DescriptionThatWouldExpandPastTheBoundFailsFast) {
  const std::string text = nested_tens(9, "[{name: top, type: l9}]");
  ASSERT_LT(text.size(), 1400u);
  // Calls from_yaml instead of parsing and expanding separately, so this also shows that loading a
  // description expands it. One `l9` stands for 10^9 nodes.
  auto loaded = GraphConfig::from_yaml(text);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(loaded.error().message(),
            fmt::format("nodes[0].type: subgraph instance `top` expands the graph past {} nodes", kMaxExpandedNodes));
}

TEST(SubgraphExpansionTest, BoundCountsEveryEmittedNodeAndNamesTheInstanceThatCrossesIt) {
  struct Case {
    std::string top_nodes;
    std::size_t bound;
    std::string error;  // empty: expands
  };
  const Case cases[] = {
      // Exactly at the bound is allowed; one more node is not.
      {"[{name: a, type: l2}]", 100, ""},
      {"[{kernel: K}, {name: a, type: l2}]", 100,
       "nodes[1].type: subgraph instance `a` expands the graph past 100 nodes"},
      // Nodes already emitted count, whoever emitted them.
      {"[{name: a, type: l1}, {name: b, type: l2}]", 105,
       "nodes[1].type: subgraph instance `b` expands the graph past 105 nodes"},
      {"[{name: a, type: l1}, {name: b, type: l2}]", 110, ""},
      // An instance of an instance: the outermost one that would cross is named.
      {"[{name: a, type: l3}]", 999, "nodes[0].type: subgraph instance `a` expands the graph past 999 nodes"},
      // The description's own nodes are never refused.
      {"[{kernel: K}, {kernel: K}, {kernel: K}]", 2, ""},
  };
  for (const Case& c : cases) {
    // With three levels, `l1` is 10 nodes, `l2` 100 and `l3` 1,000. The second case needs 1 + 100
    // = 101 and is refused at 100; the third needs 10 + 100 = 110, which is refused at 105 and, in
    // the fourth case, accepted at 110.
    auto expanded = expand_subgraphs(parse_ok(nested_tens(3, c.top_nodes)), c.bound);
    if (c.error.empty()) {
      EXPECT_TRUE(expanded.has_value()) << c.top_nodes << " -> " << expanded.error().message();
    } else {
      ASSERT_FALSE(expanded.has_value()) << c.top_nodes;
      EXPECT_EQ(expanded.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(expanded.error().message(), c.error);
    }
  }
  // A subgraph's size includes everything nested in it, so the outermost
  // instance is refused, not the nested one that would emit the crossing node.
  const std::string text =
      "subgraphs:\n  l1: {nodes: [{kernel: K}, {kernel: K}]}\n"
      "  w: {nodes: [{kernel: K}, {name: x, type: l1}, {name: y, type: l1}]}\n"
      "nodes: [{kernel: K}, {name: outer, type: w}]\n";
  // `w` counts 1 + 2 + 2 = 5 nodes, and the plain node before it makes 6. With a bound of 5 the
  // error names `outer`, although the nodes up to the end of `x` would still fit at 4.
  auto expanded = expand_subgraphs(parse_ok(text), 5);
  ASSERT_FALSE(expanded.has_value());
  EXPECT_EQ(expanded.error().message(), "nodes[1].type: subgraph instance `outer` expands the graph past 5 nodes");
  expanded = expand_subgraphs(parse_ok(text), 6);
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
  EXPECT_EQ(expanded->nodes.size(), 6u);
}

// Peak resident memory of this process so far, in bytes.
std::size_t peak_rss() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in kilobytes, hence the factor.
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// `levels` subgraphs each placing eight instances of the one below: a few
// kilobytes standing for 8^levels nodes.
std::string fan_out(int levels) {
  std::string text = "input_ports: [in]\nsubgraphs:\n  f0: {input_ports: [i], output_ports: [o], nodes: "
                     "[{kernel: PassThroughKernel, input_ports: [i], output_ports: [o]}]}\n";
  for (int level = 1; level <= levels; ++level) {
    text += fmt::format("  f{}: {{input_ports: [i], output_ports: [o0], nodes: [", level);
    for (int k = 0; k < 8; ++k) {
      // Only `c0` writes `o0`, the stream bound to the subgraph's output; the other seven outputs
      // are private and get prefixed names. All eight instances read the same input.
      text += fmt::format("{}{{name: c{}, type: f{}, input_ports: [i], output_ports: [o{}]}}", k ? ", " : "", k,
                          level - 1, k);
    }
    text += "]}\n";
  }
  return text + fmt::format("nodes: [{{name: top, type: f{}, input_ports: [in], output_ports: [out]}}]\n", levels);
}

// The expanded graph is bounded by what it would cost the engine, not only
// by its node count: hostile descriptions are refused quickly and while
// still small, naming the node or instance that crosses the bound.
// A bound against expansion running away, not a speed measure: the refused
// chain expands about 170,000 nodes first, which a sanitizer build on a
// loaded machine takes over ten seconds to do.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kExpansionTimeBound = std::chrono::seconds(60);
#else
constexpr auto kExpansionTimeBound = std::chrono::seconds(10);
#endif

TEST(SubgraphExpansionTest, ExpansionIsBoundedByWhatTheGraphWouldCost) {
  // No subgraph is involved here, so there is no instance size to check in advance, and the bound
  // is met only as nodes are added one by one.
  std::string chain = "input_ports: [s0]\nnodes:\n";
  for (int i = 0; i < 200'000; ++i) {
    chain += fmt::format("  - {{name: n{}, kernel: K, input_ports: [s{}], output_ports: [s{}]}}\n", i, i, i + 1);
  }
  struct Case {
    const char* what;
    std::string yaml;
    std::string error_part;  // empty: loads
  };
  // Six levels give 8^6 = 262,144 nodes, refused with the cost worked out from the node count;
  // five give 8^5 = 32,768 and expand. The chain's expected text begins after the node's name, so
  // the test does not fix which node crosses the bound.
  const Case cases[] = {
      {"8-way fan-out over 6 levels (262,144 nodes)", fan_out(6),
       fmt::format("nodes[0].type: subgraph instance `top` expands the graph past {} bytes (262144 nodes at {} bytes "
                   "each)",
                   kMaxExpandedPlanBytes, kPlanBytesPerNode)},
      {"8-way fan-out over 5 levels (32,768 nodes)", fan_out(5), ""},
      {"a plain chain of 200,000 nodes", chain,
       fmt::format("` takes the expanded graph past {} bytes", kMaxExpandedPlanBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = GraphConfig::parse(c.yaml);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    // Both starting values are taken after parsing, so the limits below apply to expansion alone.
    const std::size_t before = peak_rss();
    const auto start = std::chrono::steady_clock::now();
    auto expanded = expand_subgraphs(std::move(*parsed));
    const auto took = std::chrono::steady_clock::now() - start;
    // The peak never falls, so the subtraction cannot wrap; the result is the growth beyond the
    // highest use reached earlier in the process.
    const std::size_t grew = peak_rss() - before;
    if (c.error_part.empty()) {
      EXPECT_TRUE(expanded.has_value()) << expanded.error().message();
    } else {
      ASSERT_FALSE(expanded.has_value());
      EXPECT_NE(expanded.error().message().find(c.error_part), std::string::npos) << expanded.error().message();
    }
    EXPECT_LT(took, kExpansionTimeBound);
    EXPECT_LT(grew, std::size_t{400} << 20);
  }

  // Exactly at the bound expands; one byte less refuses the node that
  // crosses it, top-level nodes included.
  const std::string two = "nodes: [{name: a, kernel: K}, {name: b, kernel: K}]\n";
  // Two nodes at the fixed price, plus 4 bytes for what the message calls their names. One byte
  // less still admits `a`, so the error names `b`, at index 1.
  const std::size_t exact = 2 * kPlanBytesPerNode + 4;
  EXPECT_TRUE(expand_subgraphs(parse_ok(two), kMaxExpandedNodes, exact).has_value());
  auto refused = expand_subgraphs(parse_ok(two), kMaxExpandedNodes, exact - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            fmt::format("nodes[1]: node `b` takes the expanded graph past {} bytes (2 nodes at {} bytes each, plus "
                        "their names)",
                        exact - 1, kPlanBytesPerNode));
}

TEST(SubgraphExpansionTest, HelpersRenameAndMap) {
  expand::RenameMap renames{{"frame", "raw"}};
  // A name in the map takes the outer stream's name as it is; a name outside it gets the prefix.
  EXPECT_EQ(expand::map_port_name("frame", "cam/", renames), "raw");
  EXPECT_EQ(expand::map_port_name("tmp", "cam/", renames), "cam/tmp");
  config::PortSpec spec{"IMG", 2, "x"};
  EXPECT_EQ(expand::rename_port_spec(spec, "y"), "IMG:2:y");
  // Dropping the index and then the tag shows that an absent part takes its colon with it.
  spec.index.reset();
  EXPECT_EQ(expand::rename_port_spec(spec, "y"), "IMG:y");
  spec.tag.clear();
  EXPECT_EQ(expand::rename_port_spec(spec, "y"), "y");

  SubgraphConfig sub;
  sub.input_ports = {"T:0:a", "b"};
  sub.output_ports = {"a"};
  const Strings ins{"x", "y"}, outs{"z"};
  // Ports are paired by position and keyed by the bare stream name: `a` with `x` and `b` with `y`
  // from the inputs, then `a` with `z` from the outputs.
  auto map = expand::port_rename_map("s", sub, ins, outs);
  ASSERT_TRUE(map.has_value());
  // The output pairing for `a` replaces the input one.
  EXPECT_EQ(*map, (expand::RenameMap{{"a", "z"}, {"b", "y"}}));

  NodeConfig node;
  node.input_queues.ports["p"].packets = 1;
  node.input_queues.ports["q"].packets = 2;
  // Both overrides map to the same outer stream and collapse into one entry. The test does not fix
  // which packet count survives.
  expand::remap_input_named_fields(node, "i/", expand::RenameMap{{"p", "shared"}, {"q", "shared"}});
  ASSERT_EQ(node.input_queues.ports.size(), 1u);
  EXPECT_EQ(node.input_queues.ports.begin()->first, "shared");
}

}  // namespace
}  // namespace vorlit
