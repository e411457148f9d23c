/*
 * Pins down which graph configurations `GraphConfig` accepts and the exact text of the error for
 * those it refuses. YAML inputs go through `from_yaml`; for the refused ones `load_error` hands
 * back the message, which is compared whole with the expected wording. One test fills a
 * `GraphConfig` by hand instead and passes it straight to `GraphConfig::validate`. Because whole
 * messages are compared, a change of wording, of check order or of a path such as `nodes[0].rate`
 * makes a test fail. The tests share no state, so they can run in any order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "config/records.hpp"

namespace vorlit {
namespace {

// Loads a text that must be refused and returns its error message for the caller to compare. The
// error kind is checked here, so the callers state the message alone.
std::string load_error(std::string_view text) {
  auto config = GraphConfig::from_yaml(text);
  EXPECT_FALSE(config.has_value()) << text;
  // EXPECT_FALSE does not leave the function, so a text that was accepted after all gets this far.
  // Returning an empty string avoids asking a successful result for its error, and the caller's
  // comparison then fails too, since no expected message is empty.
  if (config) return {};
  EXPECT_EQ(config.error().kind(), ErrorKind::InvalidArgument);
  return config.error().message();
}

// One refused text and its complete message. Both are plain C strings, which end at the first NUL
// byte, so the table writes control characters as escapes for the YAML parser to decode: `a\\0b`
// in the source is the four characters a, backslash, 0, b.
struct Case {
  const char* yaml;
  const char* message;
};

// Loading reports a single error, so a row with two faults shows which check runs first. The first
// row also has an incomplete route node, yet the message is about `stats`; a bad executor written
// above a bad node still yields the node's error. Moving a check in the validator can therefore
// break rows whose own rule did not change.
TEST(ConfigValidateTest, FailuresInCheckOrder) {
  // List positions in the paths count from 0. The label in parentheses is the node's name, or its
  // kernel when it has no name: `{kernel: K, rate: -1}` gives (node `K`), and a route node with
  // neither gives an empty label. Line and column count from 1: in the first timestamp row 53
  // characters precede the number on the second line, hence column 54. That number is 2^64; the
  // other row uses 2^63, one more than the largest signed 64-bit integer.
  const Case cases[] = {
      // Statistics first, before a broken node.
      {"stats: full\nstats_timing: true\nnodes: [{type: route}]",
       "`stats` and legacy `stats_timing` cannot be used together"},

      // Control characters in names.
      {"nodes: [{name: \"a\\0b\", kernel: K}]",
       "nodes[0].name: name `a\\x00b` must not contain control characters (U+0000)"},
      {"nodes: [{name: n, kernel: K, input_ports: [ok, \"line\\nfeed\"]}]",
       "nodes[0].input_ports[1]: name `line\\x0Afeed` must not contain control characters (U+000A)"},
      {"nodes: [{name: n, kernel: K, output_ports: [\"esc\\e[0m\"]}]",
       "nodes[0].output_ports[0]: name `esc\\x1B[0m` must not contain control characters (U+001B)"},
      {"nodes: [{name: n, kernel: \"Sca\\0leKernel\"}]",
       "nodes[0].kernel: name `Sca\\x00leKernel` must not contain control characters (U+0000)"},
      {"input_ports: [\"del\\x7f\"]", "input_ports[0]: name `del\\x7F` must not contain control characters (U+007F)"},
      {"output_ports: [\"cr\\r\"]", "output_ports[0]: name `cr\\x0D` must not contain control characters (U+000D)"},
      {"executors: [{name: \"tab\\tbed\"}]",
       "executors[0].name: name `tab\\x09bed` must not contain control characters (U+0009)"},

      // Route nodes.
      {"nodes: [{name: r, type: route, input_ports: [a], output_ports: [x], mode: all}]",
       "nodes[0].routes (node `r`): at least one route rule is required"},
      {"nodes: [{name: r, type: route, routes: [{to: a, bogus: 1}]}]",
       "nodes[0]: route node `r` requires route fields (`routes` or `unmatched`)"},
      {"nodes: [{type: route, input_ports: [a, b], output_ports: [x], unmatched: error}]",
       "nodes[0].input_ports (node ``): route nodes require exactly one input port"},
      {"nodes: [{name: r, type: route, input_ports: [a], unmatched: error}]",
       "nodes[0].output_ports (node `r`): route nodes require at least one output port"},
      // A `when` that reads as no predicate is named, with the rule, instead
      // of the section being reported as missing.
      {"nodes: [{name: r, type: route, input_ports: [a], output_ports: [x, y],\n"
       "  routes: [{to: y, default: true}, {to: x, when: [{metadata: region, op: eq, value: eu}]}]}]",
       "nodes[0].routes[1].when (node `r`): not a predicate: expected a mapping with `all`, `any`, `not` or "
       "`timestamp`, or a condition {metadata, op, value}; a list of conditions goes under `all` or `any`"},
      // A timestamp bound that looks right but does not fit 64 bits says so,
      // with its position, in either form of the comparison.
      {"nodes: [{name: r, type: route, input_ports: [a], output_ports: [x],\n"
       "  routes: [{to: x, when: {timestamp: {op: gt, value: 18446744073709551616}}}]}]",
       "nodes[0].routes[0].when (node `r`): timestamp value `18446744073709551616` is out of range: expected a signed "
       "64-bit integer at line 2 column 54"},
      {"nodes: [{name: r, type: route, input_ports: [a], output_ports: [x],\n"
       "  routes: [{to: x, when: {not: {timestamp: [lt, 9223372036854775808]}}}]}]",
       "nodes[0].routes[0].when (node `r`): timestamp value `9223372036854775808` is out of range: expected a signed "
       "64-bit integer at line 2 column 49"},
      {"nodes: [{name: r, type: route, input_ports: [a], output_ports: [x], routes: [{to: y, default: true}]}]",
       "nodes[0].routes[0].to (node `r`): unknown output port `y`"},
      {"nodes: [{name: r, type: route, input_ports: [a], output_ports: [x], routes: [{to: x}]}]",
       "nodes[0].routes[0] (node `r`): non-default route requires `when`"},
      {"nodes: [{name: r, type: route, input_ports: [a], output_ports: [x],\n"
       "  routes: [{to: x, default: true, when: {metadata: k, op: exists}}]}]",
       "nodes[0].routes[0] (node `r`): default route must not declare `when`"},
      {"nodes: [{name: r, type: route, input_ports: [a], output_ports: [x],\n"
       "  routes: [{to: x, when: {all: []}}]}]",
       "nodes[0].routes[0].when: metadata `all` condition must not be empty"},
      // Two defaults are counted only after every rule passed its own checks.
      {"nodes: [{name: r, type: route, input_ports: [a], output_ports: [x],\n"
       "  routes: [{to: x, default: true}, {to: x, default: true}, {to: z, default: true}]}]",
       "nodes[0].routes[2].to (node `r`): unknown output port `z`"},
      {"nodes: [{name: r, type: route, input_ports: [a], output_ports: [x],\n"
       "  routes: [{to: x, default: true}, {to: x, default: true}]}]",
       "nodes[0].routes (node `r`): at most one default route is allowed"},
      {"nodes: [{name: r, type: route, input_ports: [a], output_ports: [x], unmatched: elsewhere}]",
       "nodes[0].unmatched (node `r`): expected `drop`, `error`, or an output port, got `elsewhere`"},
      {"nodes: [{name: r, type: route, input_ports: [a], output_ports: [x], unmatched: drop}]",
       "nodes[0].routes (node `r`): at least one route rule is required"},
      {"nodes: [{name: k, kernel: K, mode: all}]",
       "nodes[0] (node `k`): route fields are only valid when `type: route`"},

      // Rates, written in their shortest form.
      {"nodes: [{kernel: K, input_ports: [a], rate: 30}]",
       "nodes[0].rate (node `K`): rate only applies to source nodes (no input ports); a non-source is driven by "
       "upstream data"},
      {"nodes: [{kernel: K, rate: -1}]",
       "nodes[0].rate (node `K`): rate must be a positive, finite number (Hz), got -1"},
      {"nodes: [{kernel: K, rate: .nan}]",
       "nodes[0].rate (node `K`): rate must be a positive, finite number (Hz), got NaN"},
      {"nodes: [{kernel: K, rate: .inf}]",
       "nodes[0].rate (node `K`): rate must be a positive, finite number (Hz), got inf"},
      {"nodes: [{kernel: K, rate: -2.5}]",
       "nodes[0].rate (node `K`): rate must be a positive, finite number (Hz), got -2.5"},

      // Input policies.
      {"nodes: [{kernel: K, input_policy: {type: batch}}]",
       "nodes[0].input_policy.capacity (node `K`): batch policy capacity (the batch size) must be >= 1"},
      {"nodes: [{kernel: K, input_policy: {type: sync_set}}]",
       "nodes[0].input_policy.sets (node `K`): sync_set policy must provide sets (input port groups)"},
      {"nodes: [{kernel: K, input_policy: {type: fixed_size}}]",
       "nodes[0].input_policy.capacity (node `K`): fixed_size policy capacity must be >= 1"},
      {"nodes: [{kernel: K, input_policy: {type: synk}}]",
       "nodes[0].input_policy.type (node `K`): unknown input_policy `synk`; did you mean `sync`? (valid: sync / "
       "immediate / fixed_size / sync_set / batch)"},
      {"nodes: [{kernel: K, input_policy: {type: ''}}]",
       "nodes[0].input_policy.type (node `K`): unknown input_policy `` (valid: sync / immediate / fixed_size / "
       "sync_set / batch)"},

      // Input declarations, queue overrides.
      {"nodes: [{name: n, kernel: K, input_ports: [image], input_queues: {ports: {imgae: {packets: 3}}}}]",
       "nodes[0].input_queues.ports.imgae (node `n`): input queue capacity override references unknown input port "
       "`imgae`; did you mean `image`?"},
      {"nodes: [{name: n, kernel: K, input_ports: [a, fb], back_edges: [fb],\n"
       "  input_queues: {ports: {fb: {packets: 8}}}}]",
       "nodes[0].input_queues.ports.fb (node `n`): input queue capacity override for back-edge input `fb` is not "
       "supported; back-edges always use their capacity-1 latest-value register"},
      {"nodes: [{name: n, kernel: K, input_ports: [a], input_policy: {type: fixed_size, capacity: 2},\n"
       "  input_queues: {packets: 16}}]",
       "nodes[0].input_queues (node `n`): lossless input queue capacities cannot be combined with "
       "input_policy=fixed_size (lossy drop-oldest)"},
      {"nodes: [{name: n, kernel: K, input_ports: [a], input_policy: {type: fixed_size, capacity: 2},\n"
       "  input_queues: {ports: {a: {packets: 1}}}}]",
       "nodes[0].input_queues (node `n`): lossless input queue capacities cannot be combined with "
       "input_policy=fixed_size (lossy drop-oldest)"},

      // on_error, back edges.
      {"nodes: [{kernel: K, on_error: skp}]",
       "nodes[0].on_error (node `K`): unknown on_error `skp`; did you mean `skip`? (expected \"abort\" or \"skip\")"},
      {"nodes: [{kernel: K, on_error: null}]",
       "nodes[0].on_error (node `K`): unknown on_error `null` (expected \"abort\" or \"skip\")"},
      // A quoted value shows its control characters escaped and is cut when long.
      {"nodes: [{kernel: K, on_error: \"sk\\0ip\\n\"}]",
       "nodes[0].on_error (node `K`): unknown on_error `sk\\x00ip\\x0A`; did you mean `skip`? (expected \"abort\" or "
       "\"skip\")"},
      {"nodes: [{kernel: K, back_edges: [fb]}]",
       "nodes[0].back_edges (node `K`): back_edge `fb` is not one of this node's input ports"},
      {"nodes: [{kernel: K, input_ports: [feed], back_edges: [fed]}]",
       "nodes[0].back_edges (node `K`): back_edge `fed` is not one of this node's input ports; did you mean `feed`?"},
      {"nodes: [{kernel: K, input_ports: [fb], back_edges: [fb]}]",
       "nodes[0].back_edges (node `K`): every input port is a back_edge -- a node needs at least one forward input "
       "to ever fire"},
      {"nodes: [{kernel: K, input_ports: [a, fb], back_edges: [fb], input_policy: {type: sync_set, sets: [[a, "
       "fb]]}}]",
       "nodes[0].input_policy.sets (node `K`): back_edge `fb` must not appear in a sync_set group"},

      // Executors come after every node.
      {"executors: [{name: e, type: ThreadPool}]\nnodes: [{kernel: K, on_error: x}]",
       "nodes[0].on_error (node `K`): unknown on_error `x` (expected \"abort\" or \"skip\")"},
      {"executors: [{name: e, type: ThreadPool}]",
       "executors[0].type: unknown executor type `ThreadPool` (supported: ThreadPoolExecutor, DelegatingExecutor)"},
      {"executors: [{name: e, type: DelegatingExecuter}]",
       "executors[0].type: unknown executor type `DelegatingExecuter`; did you mean `DelegatingExecutor`? "
       "(supported: ThreadPoolExecutor, DelegatingExecutor)"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports all the rows that differ, and the
  // YAML printed with each tells them apart.
  for (const auto& c : cases) EXPECT_EQ(load_error(c.yaml), c.message) << c.yaml;

  // A quoted value is cut after 200 characters and marked with `...`: of these 300 letters the
  // message keeps 200. The row stands outside the table because its strings are built at run time,
  // while `Case` holds pointers to literals.
  const std::string long_word(300, 'w');
  EXPECT_EQ(load_error("nodes: [{kernel: K, on_error: " + long_word + "}]"),
            "nodes[0].on_error (node `K`): unknown on_error `" + std::string(200, 'w') +
                "...` (expected \"abort\" or \"skip\")");
}

// Overrides and back edges are looked up by set: 100,000 inputs, half of
// them back edges and half with a queue override, validate at once; a
// search of the port list for each would take minutes.
TEST(ConfigValidateTest, ManyPortsValidateInLinearTime) {
  // Even ports become back edges and odd ones get a queue override, 50,000 each. The halves must
  // stay apart: a nonzero override on a back edge is refused, and so is a node whose inputs are
  // all back edges. The odd ports are the forward inputs that keep this node valid.
  constexpr int kPorts = 100'000;
  std::string inputs;
  std::string back_edges;
  std::string overrides;
  for (int i = 0; i < kPorts; ++i) {
    // Builds `p0, p1, p2` and so on; `i` is 0 for the first port only, which therefore gets no
    // comma before it.
    inputs += fmt::format("{}p{}", i ? ", " : "", i);
    if (i % 2 == 0) {
      back_edges += fmt::format("{}p{}", back_edges.empty() ? "" : ", ", i);
    } else {
      // The separator depends on whether the string is empty, not on `i`, because the first
      // override belongs to port 1. Testing `i` would start the list with a comma. Doubled braces
      // print as single ones, so port 1 gives `p1: {packets: 1}`.
      overrides += fmt::format("{}p{}: {{packets: 1}}", overrides.empty() ? "" : ", ", i);
    }
  }
  // In the run of seven closing braces the first ends the placeholder for the overrides. The other
  // six print as three, which close `ports`, `input_queues` and the node.
  auto config = GraphConfig::from_yaml(fmt::format(
      "nodes: [{{name: n, kernel: K, input_ports: [{}], back_edges: [{}], input_queues: {{ports: {{{}}}}}}}]", inputs,
      back_edges, overrides));
  // The message is streamed only when the assertion fails, which is when there is an error to
  // read. Acceptance is all that is asserted; a slow lookup shows in how long the test runs.
  ASSERT_TRUE(config.has_value()) << config.error().message();
}

// Counterparts of the refused rows, often one value away from them, so that a check made too
// strict is noticed as well.
TEST(ConfigValidateTest, AcceptedSettings) {
  // Several entries mark where a rule stops. A route node without rules passes with `unmatched:
  // error` but not with `drop`. `unmatched: drop` is tolerated on a kernel node, where `mode: all`
  // is refused. A rate of 0 passes, and so does -0.0 on a node with inputs, where 30 is refused.
  // An override of 0 packets passes on a back edge and beside `fixed_size`, where 8 and 1
  // respectively are refused.
  const char* accepted[] = {
      "nodes: [{name: r, type: route, input_ports: [a], output_ports: [x], unmatched: error}]",
      "nodes: [{name: r, type: route, input_ports: [a], output_ports: [x, y], unmatched: y,\n"
      "  routes: [{to: x, when: {metadata: k, op: eq, value: 1}}, {to: y, default: true}]}]",
      "nodes: [{kernel: K, unmatched: drop}]",
      "nodes: [{kernel: K, rate: 30}, {kernel: K, rate: 0}, {kernel: K, input_ports: [a], rate: -0.0}]",
      "nodes: [{kernel: K, input_policy: {type: batch, capacity: 4}}]",
      "nodes: [{kernel: K, input_ports: [a, fb], back_edges: [fb], input_queues: {ports: {fb: {packets: 0}}}}]",
      "nodes: [{kernel: K, input_ports: [a], input_policy: {type: fixed_size, capacity: 2},\n"
      "  input_queues: {ports: {a: {packets: 0}}}}]",
      "nodes: [{kernel: K, on_error: skip}, {kernel: K, on_error: abort}]",
      "executors: [{name: a}, {name: b, type: ThreadPoolExecutor}, {name: c, type: DelegatingExecutor}]",
  };
  for (const char* text : accepted) {
    auto config = GraphConfig::from_yaml(text);
    // The error is read only if there is one; the text is printed with it because the loop goes on
    // to the remaining entries.
    EXPECT_TRUE(config.has_value()) << text << "\n-> " << (config ? "" : config.error().message());
  }
}

// Expansion rewrites every declaration first, so only a configuration that
// skipped it reaches these parse checks.
TEST(ConfigValidateTest, UnparsedDeclarationsOfUnexpandedNodes) {
  // The name, kernel and first port are valid, so the bad declaration is the first thing to fail,
  // and its position 1 shows that ports are counted from 0. `T::x` splits at the colons into `T`,
  // an empty index and `x`, which is why the message quotes an empty index.
  GraphConfig config;
  NodeConfig node;
  node.name = "n";
  node.kernel = "K";
  node.input_ports = {"a", "T::x"};
  config.nodes.push_back(node);
  auto status = GraphConfig::validate(config);
  // ASSERT rather than EXPECT: the next check reads the error, which a successful status does not
  // have.
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "nodes[0].input_ports[1]: port declaration `T::x`: index `` is not a non-negative integer");

  // A route node that is valid apart from its output port: one input, one output, and `unmatched`
  // set to `error`, which makes a route without rules acceptable. Anything less would fail an
  // earlier route check and hide the declaration error.
  NodeConfig route;
  route.type = "route";
  // The route settings have to be assigned before the next line reaches into them through `->`.
  route.route = RouteConfig{};
  route.route->unmatched = "error";
  route.input_ports = {"a"};
  route.output_ports = {"x:y:z"};
  // Replaces the list instead of appending to it. The kernel node from above would otherwise still
  // be at position 0 and its bad input port would be reported again.
  config.nodes = {route};
  status = GraphConfig::validate(config);
  ASSERT_FALSE(status.has_value());
  // Here the middle part `y` is taken as the index. Unlike the input port error above, this
  // message carries no `nodes[0]` path in front.
  EXPECT_EQ(status.error().message(), "port declaration `x:y:z`: index `y` is not a non-negative integer");
}

// Positions are those of the expanded list, labels the prefixed names.
TEST(ConfigValidateTest, ExpandedNodesAreCountedInTheExpandedList) {
  // The subgraph node `p` is replaced by its two inner nodes, so the expanded list is `a` at 0,
  // the `A` node at 1, `p/two` at 2 and `b` at 3. Both `p/two` and `b` have a bad `on_error`; the
  // one that comes first in the expanded list is reported.
  EXPECT_EQ(load_error(R"(
subgraphs:
  pair:
    nodes: [{kernel: A}, {name: two, kernel: B, on_error: sometimes}]
nodes:
  - {name: a, kernel: K}
  - {name: p, type: pair}
  - {name: b, kernel: K, on_error: never}
)"),
            "nodes[2].on_error (node `p/two`): unknown on_error `sometimes` (expected \"abort\" or \"skip\")");
  // With the inner node corrected, the error of `b` comes through. It is written third, at
  // position 2, but is reported as `nodes[3]` because `p` now takes up two places.
  EXPECT_EQ(load_error(R"(
subgraphs:
  pair:
    nodes: [{kernel: A}, {name: two, kernel: B}]
nodes:
  - {name: a, kernel: K}
  - {name: p, type: pair}
  - {name: b, kernel: K, on_error: never}
)"),
            "nodes[3].on_error (node `b`): unknown on_error `never` (expected \"abort\" or \"skip\")");
}

}  // namespace
}  // namespace vorlit
