/*
 * Checks how configuration text is read into plain records, and how words and settings in those
 * records are interpreted. read_ok and read_error call config::read_graph_config directly, so
 * these tests see the reader's own values and messages before GraphConfig::parse adds its prefix.
 * Large tables pin accepted scalar forms and the exact text and position of faults. The last tests
 * need less or no reading: they cover node defaults, the mapping of words to kinds, the labels
 * that locate a node in a message and the statistics level that results from several settings
 * together.
 */
#include "config/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace vorlit {
namespace {

// A failed read is reported here, with the text and the message, and the caller goes on with a
// default GraphConfig. For a test that expects defaults anyway, this expectation is therefore what
// tells success from failure.
GraphConfig read_ok(std::string_view text) {
  auto config = config::read_graph_config(text);
  EXPECT_TRUE(config.has_value()) << text << "\n-> " << (config ? "" : config.error().message());
  return config ? *config : GraphConfig{};
}

// The mirror of read_ok: success is the failure. It then returns an empty string, which matches no
// expected message, and it checks the error kind once on behalf of the tables.
std::string read_error(std::string_view text) {
  auto config = config::read_graph_config(text);
  EXPECT_FALSE(config.has_value()) << text;
  if (config) return {};
  EXPECT_EQ(config.error().kind(), ErrorKind::InvalidArgument);
  return config.error().message();
}

// Text with no content reads as a record with nothing set. A document that is an explicit null is
// different: `~` is refused in the fault table below.
TEST(GraphConfigReadTest, EmptyDocumentsGiveEveryDefault) {
  for (const char* text : {"", "{}", "# nothing\n", "---\n"}) {
    GraphConfig c = read_ok(text);
    // The whole-record comparison would pass even if a default changed, since both sides would
    // change together. The literal values after it are what fix each default.
    EXPECT_EQ(c, GraphConfig{}) << text;
    EXPECT_EQ(c.max_queue_size, 100u);
    EXPECT_EQ(c.max_queued_packets, 0u);
    EXPECT_EQ(c.watchdog_ms, 0u);
    EXPECT_EQ(c.buffer_pool_max_bytes, 0u);
    EXPECT_EQ(c.trace_capacity, 0u);
    EXPECT_FALSE(c.stats.has_value());
    EXPECT_FALSE(c.stats_timing.has_value());
    EXPECT_TRUE(c.executors.empty());
    EXPECT_TRUE(c.nodes.empty());
  }
  // An explicit 0 has to survive reading. If zero were treated as not given, it would turn into
  // the default of 100.
  EXPECT_EQ(read_ok("max_queue_size: 0").max_queue_size, 0u);
}

// One document sets a wide range of keys, and the values are mostly unlike the defaults, so a key
// that is read but not stored shows up.
TEST(GraphConfigReadTest, ReadsEveryKey) {
  // The document mixes block and flow style on purpose. It also holds near pairs that must stay
  // apart, such as `packets: ~` beside `packets: 0`, and a node name that looks like a number.
  GraphConfig c = read_ok(R"(
executors:
  - {name: pool, type: ThreadPoolExecutor, num_threads: 4, affinity: [0, 2], priority: -5}
  - name: host
    type: DelegatingExecutor
nodes:
  - name: src
    kernel: Source
    output_ports: [frames]
    executor: pool
    max_in_flight: 2
    rate: 30
    options: {size: [640, 480], mode: fast}
  - name: 42
    kernel: Sink
    input_ports: ["IN:0:frames", loop]
    input_policy: {type: sync_set, capacity: 3, sets: [[frames], [loop]]}
    input_queues: {packets: 8, ports: {loop: {packets: ~}, frames: {packets: 0}}}
    back_edges: [loop]
    on_error: skip
  - type: cam
include: [a.yaml]
subgraphs:
  cam:
    nodes: [{kernel: Scale}]
    input_ports: [in]
    output_ports: [out]
input_ports: [raw]
output_ports: [clean]
max_queue_size: 7
max_queued_packets: 1000
watchdog_ms: 250
buffer_pool_max_bytes: 1048576
stats: basic
trace_capacity: 64
)");
  // The sizes are asserted before elements are indexed, because a short vector would make the
  // following lines undefined.
  ASSERT_EQ(c.executors.size(), 2u);
  // Aggregate initialisation goes by position: name, type, thread count, affinity, priority.
  // Reordering the fields of ExecutorConfig would change what this line means.
  EXPECT_EQ(c.executors[0], (ExecutorConfig{"pool", "ThreadPoolExecutor", 4, {0, 2}, -5}));
  EXPECT_EQ(c.executors[1], (ExecutorConfig{"host", "DelegatingExecutor", 0, {}, 0}));
  ASSERT_EQ(c.nodes.size(), 3u);
  const NodeConfig& src = c.nodes[0];
  EXPECT_EQ(src.name, "src");
  EXPECT_EQ(src.kernel, "Source");
  EXPECT_EQ(src.output_ports, std::vector<std::string>{"frames"});
  EXPECT_EQ(src.executor, "pool");
  EXPECT_EQ(src.max_in_flight, 2u);
  EXPECT_EQ(src.rate, 30.0);
  // Options are not tied to a fixed set of keys but kept as a YAML tree, so they are compared with
  // a tree parsed separately from the same text.
  EXPECT_EQ(src.options, *yaml::parse("{size: [640, 480], mode: fast}"));
  EXPECT_EQ(src.input_policy, InputPolicyConfig{});
  // A node that was read has a route section even when the text gives no route keys; it equals a
  // default RouteConfig and is not an empty optional.
  EXPECT_EQ(src.route, RouteConfig{});
  // The reader leaves the location empty, and node_location then falls back on the index of the
  // node.
  EXPECT_TRUE(src.location.empty());
  const NodeConfig& sink = c.nodes[1];
  // The document has an unquoted 42. The field is text, so the characters are kept and no number
  // is made of them.
  EXPECT_EQ(sink.name, "42");
  EXPECT_EQ(sink.input_ports, (std::vector<std::string>{"IN:0:frames", "loop"}));
  EXPECT_EQ(sink.input_policy.type, "sync_set");
  EXPECT_EQ(sink.input_policy.capacity, 3u);
  EXPECT_EQ(sink.input_policy.sets, (std::vector<std::vector<std::string>>{{"frames"}, {"loop"}}));
  EXPECT_EQ(sink.input_queues.packets, 8u);
  ASSERT_EQ(sink.input_queues.ports.size(), 2u);
  // Null and zero differ here. `~` leaves the limit unset, yet the entry for `loop` still exists
  // and counts towards the size of 2, while `frames` holds an explicit limit of 0.
  EXPECT_FALSE(sink.input_queues.ports.at("loop").packets.has_value());
  EXPECT_EQ(sink.input_queues.ports.at("frames").packets, 0u);
  EXPECT_EQ(sink.back_edges, std::vector<std::string>{"loop"});
  EXPECT_EQ(sink.on_error, "skip");
  EXPECT_TRUE(sink.options.is_null());
  EXPECT_EQ(c.nodes[2].type, "cam");
  EXPECT_EQ(c.include, std::vector<std::string>{"a.yaml"});
  // The count is asserted first, so a missing subgraph fails the test cleanly and does not make
  // `at` throw.
  ASSERT_EQ(c.subgraphs.count("cam"), 1u);
  EXPECT_EQ(c.subgraphs.at("cam").nodes.at(0).kernel, "Scale");
  EXPECT_EQ(c.subgraphs.at("cam").input_ports, std::vector<std::string>{"in"});
  EXPECT_EQ(c.input_ports, std::vector<std::string>{"raw"});
  EXPECT_EQ(c.output_ports, std::vector<std::string>{"clean"});
  EXPECT_EQ(c.max_queue_size, 7u);
  EXPECT_EQ(c.max_queued_packets, 1000u);
  EXPECT_EQ(c.watchdog_ms, 250u);
  EXPECT_EQ(c.buffer_pool_max_bytes, 1048576u);
  EXPECT_EQ(c.stats, StatsLevel::Basic);
  EXPECT_EQ(c.trace_capacity, 64u);

  // Copies are plain values that keep the options tree alive on their own.
  GraphConfig copy = c;
  c = GraphConfig{};
  EXPECT_EQ(copy.nodes[0].options.node().find("mode").text(), "fast");
}

// Each row changes one value and looks at one field, which keeps the conversion rules apart from
// one another.
TEST(GraphConfigReadTest, ScalarForms) {
  // The expected result is a predicate and not a value because the rows look at fields of
  // different types. `what` names the rule that a failing row breaks.
  struct Case {
    const char* yaml;
    std::function<bool(const GraphConfig&)> check;
    const char* what;
  };
  // The return type is written out so that a reference comes back; plain `auto` would copy the
  // node. `at` throws if the list is empty, as it would be after a failed read.
  auto node = [](const GraphConfig& c) -> const NodeConfig& { return c.nodes.at(0); };
  // The type of the field decides what a word means. `~` and `null` are ordinary text for a string
  // such as `on_error`, but leave an optional such as `stats` unset. `0x1F` stays as written in a
  // name, while 0x10 becomes 16 in an integer, and 007 is 7 and not octal. `off` selects a
  // statistics level and is not taken for a boolean. A key with no value gives an empty list,
  // record or string.
  const Case cases[] = {
      {"nodes: [{on_error: ~}]", [&](auto& c) { return node(c).on_error == "~"; }, "null word is text"},
      {"nodes: [{on_error: }]", [&](auto& c) { return node(c).on_error.empty(); }, "empty value is empty text"},
      {"nodes: [{on_error: null}]", [&](auto& c) { return node(c).on_error == "null"; }, "null is text"},
      {"nodes: [{name: 42}]", [&](auto& c) { return node(c).name == "42"; }, "number is text"},
      {"nodes: [{name: 0x1F}]", [&](auto& c) { return node(c).name == "0x1F"; }, "text as written"},
      {"nodes: [{rate: 2.5}]", [&](auto& c) { return node(c).rate == 2.5; }, "float rate"},
      {"nodes: [{rate: -.inf}]", [&](auto& c) { return node(c).rate < 0 && std::isinf(node(c).rate); }, "inf"},
      {"nodes: [{input_policy: {capacity: 4}}]",
       [&](auto& c) { return node(c).input_policy.type == "sync" && node(c).input_policy.capacity == 4; },
       "policy type defaults to sync"},
      {"nodes: [{input_policy: }]", [&](auto& c) { return node(c).input_policy == InputPolicyConfig{}; },
       "empty record"},
      {"nodes: [{back_edges: }]", [&](auto& c) { return node(c).back_edges.empty(); }, "empty list"},
      {"nodes: [{}, ]", [&](auto& c) { return node(c).route == RouteConfig{}; }, "empty node"},
      {"nodes:", [](auto& c) { return c.nodes.empty(); }, "empty nodes"},
      {"stats_timing: True", [](auto& c) { return c.stats_timing == true; }, "True"},
      {"stats_timing: FALSE", [](auto& c) { return c.stats_timing == false; }, "FALSE"},
      {"stats_timing: ~", [](auto& c) { return !c.stats_timing; }, "null optional"},
      {"stats: full", [](auto& c) { return c.stats == StatsLevel::Full; }, "full"},
      {"stats: off", [](auto& c) { return c.stats == StatsLevel::Off; }, "off is not a boolean"},
      {"stats:", [](auto& c) { return !c.stats; }, "empty optional"},
      {"stats: NULL", [](auto& c) { return !c.stats; }, "NULL optional"},
      {"executors: [{priority: 0x10}]", [](auto& c) { return c.executors.at(0).priority == 16; }, "hex"},
      {"executors: [{priority: -2147483648}]",
       [](auto& c) { return c.executors.at(0).priority == std::numeric_limits<std::int32_t>::min(); }, "i32 min"},
      {"executors: [{}]", [](auto& c) { return c.executors.at(0).priority == 0; }, "omitted priority"},
      {"max_queue_size: 007", [](auto& c) { return c.max_queue_size == 7; }, "no octal by leading zero"},
      {"max_queue_size: 18446744073709551615",
       [](auto& c) { return c.max_queue_size == std::numeric_limits<std::uint64_t>::max(); }, "u64 max"},
  };
  // The record returned by read_ok is a temporary that lives until the full expression ends, so
  // the references the predicates take into it stay valid during the call.
  for (const auto& c : cases) EXPECT_TRUE(c.check(read_ok(c.yaml))) << c.what << ": " << c.yaml;
}

// The position belongs to the contract as much as the wording does. Lines and columns count from
// 1, and the position is that of the offending key for an unknown or repeated name, or of the
// value for a wrong type.
TEST(GraphConfigReadTest, FaultsAreLocatedWithExactTexts) {
  // To work out a column for a new row, count the characters before the fault. In `max_queue_size:
  // -1` the key takes 14, the colon and the space 2 more, so the value starts at column 17.
  struct Case {
    const char* yaml;
    const char* message;
  };
  // `invalid type` means the wrong sort of value, `invalid value` an integer that does not fit:
  // 2147483648 is one above the signed 32-bit maximum, and 18446744073709551616 is one above the
  // unsigned 64-bit one. Option keys are compared by meaning and not by spelling, so 0x10 and 16
  // collide, as do `factor` and `'factor'`. A repeated key is refused even if its first value was
  // null. Long unknown keys are cut to 40 characters plus dots, and a block string is shown up to
  // its first line break.
  const Case cases[] = {
      {"Nodes: []",
       "unknown field `Nodes`, expected one of `executors`, `nodes`, `include`, `subgraphs`, `input_ports`, "
       "`output_ports`, `max_queue_size`, `max_queued_packets`, `watchdog_ms`, `buffer_pool_max_bytes`, `stats`, "
       "`stats_timing`, `trace_capacity` at line 1 column 1"},
      {"executors:\n  - threads: 4\n",
       "unknown field `threads`, expected one of `name`, `type`, `num_threads`, `affinity`, `priority` at line 2 "
       "column 5"},
      {"executors: [{num-threads: 4}]",
       "unknown field `num-threads`, expected one of `name`, `type`, `num_threads`, `affinity`, `priority` at line 1 "
       "column 14"},
      {"nodes:\n  - input_queues:\n      ports:\n        a: {packet: 1}\n",
       "unknown field `packet`, expected `packets` at line 4 column 13"},
      {"nodes:\n  - input_queues: {port: {}}\n",
       "unknown field `port`, expected `packets` or `ports` at line 2 column 20"},
      {"nodes: [{input_policy: {kind: batch}}]",
       "unknown field `kind`, expected one of `type`, `capacity`, `sets` at line 1 column 25"},
      {"subgraphs: {s: {include: []}}",
       "unknown field `include`, expected one of `nodes`, `input_ports`, `output_ports` at line 1 column 17"},
      {"max_queue_size: 1\nmax_queue_size: 2\n", "duplicate field `max_queue_size` at line 2 column 1"},
      {"stats: ~\nstats: full\n", "duplicate field `stats` at line 2 column 1"},
      // A name given twice in a map, or a key given twice anywhere in a node's
      // options (quoted or not, directly or through an alias), is refused.
      {"subgraphs: {a: {input_ports: [x]}, a: {input_ports: [y]}}", "duplicate key `a` at line 1 column 36"},
      {"nodes: [{input_queues: {ports: {p: {packets: 1}, p: {packets: 2}}}}]",
       "duplicate key `p` at line 1 column 50"},
      {"nodes: [{options: {factor: 2, factor: 3}}]", "duplicate key `factor` at line 1 column 31"},
      {"nodes: [{options: {factor: 2, 'factor': 3}}]", "duplicate key `factor` at line 1 column 31"},
      {"nodes: [{options: {a: {b: [{x: 1, \"x\": 1}]}}}]", "duplicate key `x` at line 1 column 35"},
      {"nodes: [{options: {0x10: a, 16: b}}]", "duplicate key `16` at line 1 column 29"},
      {"subgraphs: {s: {nodes: [{options: &o {k: 1, k: 2}}]}}\nnodes: [{options: *o}]\n",
       "duplicate key `k` at line 1 column 45"},
      {"nodes: ~", "invalid type: null `~`, expected a sequence at line 1 column 8"},
      {"nodes: 5", "invalid type: integer `5`, expected a sequence at line 1 column 8"},
      {"nodes:\n  - 5\n", "invalid type: integer `5`, expected struct NodeConfig at line 2 column 5"},
      {"nodes: [[]]", "invalid type: sequence, expected struct NodeConfig at line 1 column 9"},
      {"executors: [x]", "invalid type: string `x`, expected struct ExecutorConfig at line 1 column 13"},
      {"nodes: [{input_policy: sync}]",
       "invalid type: string `sync`, expected struct InputPolicyConfig at line 1 column 24"},
      {"nodes: [{input_queues: 4}]",
       "invalid type: integer `4`, expected struct InputQueuesConfig at line 1 column 24"},
      {"nodes: [{input_queues: {ports: {a: 4}}}]",
       "invalid type: integer `4`, expected struct InputQueueLimitConfig at line 1 column 36"},
      {"subgraphs: {s: ~}", "invalid type: null `~`, expected struct SubgraphConfig at line 1 column 16"},
      {"5", "invalid type: integer `5`, expected struct GraphConfig at line 1 column 1"},
      {"~", "invalid type: null `~`, expected struct GraphConfig at line 1 column 1"},
      {"[1]", "invalid type: sequence, expected struct GraphConfig at line 1 column 1"},
      {"? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 1 column 3"},
      {"nodes:\n  - ? {a: 1}\n    : 1\n", "invalid type: mapping, expected field identifier at line 2 column 7"},
      {"executors: [{priority: ~}]", "invalid type: null `~`, expected a signed 32-bit integer at line 1 column 24"},
      {"executors: [{priority: }]", "invalid type: null, expected a signed 32-bit integer at line 1 column 24"},
      {"executors: [{priority: 2147483648}]",
       "invalid value: integer `2147483648`, expected a signed 32-bit integer at line 1 column 24"},
      {"executors: [{priority: '1'}]",
       "invalid type: string `1`, expected a signed 32-bit integer at line 1 column 24"},
      {"executors: [{affinity: [1, -2]}]",
       "invalid value: integer `-2`, expected an unsigned 64-bit integer at line 1 column 28"},
      {"max_queue_size: \"5\"", "invalid type: string `5`, expected an unsigned 64-bit integer at line 1 column 17"},
      {"max_queue_size: -1", "invalid value: integer `-1`, expected an unsigned 64-bit integer at line 1 column 17"},
      {"max_queue_size: 1.5",
       "invalid type: floating point `1.5`, expected an unsigned 64-bit integer at line 1 column 17"},
      {"max_queue_size: 18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected an unsigned 64-bit integer at line 1 column 17"},
      {"max_queue_size: ~", "invalid type: null `~`, expected an unsigned 64-bit integer at line 1 column 17"},
      {"max_queue_size: !big 5",
       "invalid type: tagged value `!big`, expected an unsigned 64-bit integer at line 1 column 17"},
      {"max_queue_size: |\n  first line of a block\n  second line\n",
       "invalid type: string `first line of a block...`, expected an unsigned 64-bit integer at line 1 column 17"},
      {"stats_timing: yes", "invalid type: string `yes`, expected a boolean (true or false) at line 1 column 15"},
      {"stats_timing: 'true'",
       "invalid type: string `true`, expected a boolean (true or false) at line 1 column 15"},
      {"stats: Full", "unknown variant `Full`, expected one of `off`, `basic`, `full` at line 1 column 8"},
      {"stats: FULL", "unknown variant `FULL`, expected one of `off`, `basic`, `full` at line 1 column 8"},
      {"stats: [full]", "invalid type: sequence, expected enum StatsLevel at line 1 column 8"},
      {"nodes: [{rate: fast}]", "invalid type: string `fast`, expected a number at line 1 column 16"},
      {"nodes: [{name: [a]}]", "invalid type: sequence, expected a string at line 1 column 16"},
      {"nodes: [{input_policy: {sets: [a]}}]",
       "invalid type: string `a`, expected a sequence at line 1 column 32"},
      {"include: ~", "invalid type: null `~`, expected a sequence at line 1 column 10"},
      {"input_ports: ''", "invalid type: string ``, expected a sequence at line 1 column 14"},
      {"subgraphs: [a]", "invalid type: sequence, expected a mapping at line 1 column 12"},
      {"subgraphs: {[a]: {}}", "invalid type: sequence, expected a string at line 1 column 13"},
      // Unknown keys are cut as repeated ones are; enumeration words are named
      // in full, however long.
      {"executors: [{number_of_worker_threads_for_this_executor_pool: 4}]",
       "unknown field `number_of_worker_threads_for_this_execut...`, expected one of `name`, `type`, "
       "`num_threads`, `affinity`, `priority` at line 1 column 14"},
      // A key holding NUL shows it escaped, so the message survives C strings.
      {"\"no\\0des\": []",
       "unknown field `no\\x00des`, expected one of `executors`, `nodes`, `include`, `subgraphs`, `input_ports`, "
       "`output_ports`, `max_queue_size`, `max_queued_packets`, `watchdog_ms`, `buffer_pool_max_bytes`, `stats`, "
       "`stats_timing`, `trace_capacity` at line 1 column 1"},
      {"stats: full_with_every_timing_counter_and_the_trace_ring",
       "unknown variant `full_with_every_timing_counter_and_the_trace_ring`, expected one of `off`, `basic`, `full` "
       "at line 1 column 8"},
  };
  // A row that is wrongly accepted fails twice, once inside read_error and once here against the
  // empty string.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.yaml), c.message) << c.yaml;
}

// Unknown keys in a node are held back until the rest of that node has been read, so a fault in a
// known key wins even if it stands further down.
TEST(GraphConfigReadTest, NodeKeysOutsideTheTableAreReportedLast) {
// A macro and not a constant, because the compiler joins adjacent string literals and could not
// join a `const char*` with them. It has to list the keys in the order in which the reader reports
// them.
#define NODE_KEYS                                                                                         \
  "one of `name`, `kernel`, `input_ports`, `output_ports`, `executor`, `max_in_flight`, `options`, "      \
  "`input_policy`, `input_queues`, `type`, `back_edges`, `on_error`, `rate`, `mode`, `unmatched`, `routes`"
  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"nodes:\n  - foo: 1\n", "unknown field `foo`, expected " NODE_KEYS " at line 2 column 5"},
      // A fault in a later own key comes first.
      {"nodes:\n  - foo: 1\n    name: [x]\n", "invalid type: sequence, expected a string at line 3 column 11"},
      {"nodes:\n  - foo: 1\n    bar: 2\n", "unknown field `foo`, expected " NODE_KEYS " at line 2 column 5"},
      {"nodes:\n  - name: a\n    name: b\n", "duplicate field `name` at line 3 column 5"},
      {"nodes:\n  - name: a\n    route: x\n", "unknown field `route`, expected " NODE_KEYS " at line 3 column 5"},
      {"nodes:\n  - unmatch: drop\n", "unknown field `unmatch`, expected " NODE_KEYS " at line 2 column 5"},
      {"nodes:\n  - 1: x\n", "unexpected map key at line 2 column 5"},
      {"nodes:\n  - ~: x\n", "unexpected map key at line 2 column 5"},
      {"nodes:\n  - foo: 1\n  - name: [x]\n", "unknown field `foo`, expected " NODE_KEYS " at line 2 column 5"},
      {"nodes:\n  - unmatched_packets_are_sent_to_this_output_stream: x\n",
       "unknown field `unmatched_packets_are_sent_to_this_outpu...`, expected " NODE_KEYS " at line 2 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.yaml), c.message) << c.yaml;
#undef NODE_KEYS
}

TEST(GraphConfigReadTest, YamlFaultsPassThroughAndParseAddsItsPrefix) {
  // The field `a` is not a known one either, yet the unknown alias is what gets reported, and the
  // message of the YAML layer arrives without any addition.
  EXPECT_EQ(read_error("a: *x"), "unknown alias `*x` at line 1 column 4");
  auto parsed = GraphConfig::parse("Nodes: []");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidArgument);
  // Only the beginning is compared, since the complete list of fields is already fixed by the
  // fault table.
  EXPECT_TRUE(parsed.error().message().starts_with("YAML parse failed: unknown field `Nodes`, expected one of "))
      << parsed.error().message();
  EXPECT_EQ(GraphConfig::parse("nodes: [{}]")->nodes.size(), 1u);
}

// Two ways of obtaining an empty node differ in exactly one field, which matters to code that
// compares nodes or builds them by hand.
TEST(NodeConfigTest, DefaultNodeHasNoRouteSectionUnlikeAReadOne) {
  NodeConfig fresh;
  EXPECT_FALSE(fresh.route.has_value());
  EXPECT_TRUE(fresh.options.is_null());
  // The default is checked against the function and the function against the literal, so the
  // record and default_policy_type cannot drift apart unnoticed.
  EXPECT_EQ(fresh.input_policy.type, config::default_policy_type());
  EXPECT_EQ(config::default_policy_type(), "sync");
  EXPECT_EQ(fresh.rate, 0.0);
  NodeConfig read = read_ok("nodes: [{}]").nodes.at(0);
  EXPECT_EQ(read.route, RouteConfig{});
  // Clearing the route section removes the one difference. The equality that follows then shows
  // that all other compared fields match.
  read.route.reset();
  EXPECT_EQ(read, fresh);
}

// Kind words are matched exactly: case and surrounding spaces count.
TEST(KindWordsTest, EachWordReadsAsItsKindAndNothingElseDoes) {
  // The empty word stands for an executor entry that gives no `type`, and it selects the thread
  // pool.
  EXPECT_EQ(executor_kind(""), ExecutorKind::ThreadPool);
  EXPECT_EQ(executor_kind("ThreadPoolExecutor"), ExecutorKind::ThreadPool);
  EXPECT_EQ(executor_kind("DelegatingExecutor"), ExecutorKind::Delegating);
  // A near miss gives an empty optional and is not mapped to the default kind, which leaves the
  // caller to refuse it, as the plan does for `ThreadPool`.
  for (std::string_view word : {"threadpoolexecutor", "ThreadPool", " DelegatingExecutor"}) {
    EXPECT_FALSE(executor_kind(word).has_value()) << word;
  }
  EXPECT_EQ(executor_kind_name(ExecutorKind::ThreadPool), "ThreadPoolExecutor");
  EXPECT_EQ(executor_kind_name(ExecutorKind::Delegating), "DelegatingExecutor");

  const std::pair<std::string_view, InputPolicyKind> policies[] = {{"sync", InputPolicyKind::Sync},
                                                                   {"immediate", InputPolicyKind::Immediate},
                                                                   {"fixed_size", InputPolicyKind::FixedSize},
                                                                   {"sync_set", InputPolicyKind::SyncSet},
                                                                   {"batch", InputPolicyKind::Batch}};
  for (const auto& [word, kind] : policies) EXPECT_EQ(input_policy_kind(word), kind) << word;
  // Unlike the executor type, an empty policy word has no meaning. A configuration that leaves the
  // policy type out does not run into this, because its record already holds `sync`.
  for (std::string_view word : {"", "Sync", "fixed-size", "batch "}) {
    EXPECT_FALSE(input_policy_kind(word).has_value()) << word;
  }

  EXPECT_EQ(node_kind(""), NodeKind::Kernel);
  EXPECT_EQ(node_kind("route"), NodeKind::Route);
  // Any word other than the empty one and `route` is taken as the name of a subgraph. `Route` is
  // therefore not an error at this stage but a reference to a subgraph of that name.
  EXPECT_EQ(node_kind("Route"), NodeKind::Subgraph);
  EXPECT_EQ(node_kind("camera"), NodeKind::Subgraph);

  EXPECT_EQ(unmatched_action("drop"), UnmatchedAction::Drop);
  EXPECT_EQ(unmatched_action("error"), UnmatchedAction::Error);
  // The same openness applies here: a word that is not exactly `drop` or `error` names a port, so
  // `Drop` sends unmatched packets to a port called `Drop`.
  EXPECT_EQ(unmatched_action("Drop"), UnmatchedAction::Port);
  EXPECT_EQ(unmatched_action("other"), UnmatchedAction::Port);
}

// The label depends on whether `location` is set. Without it the index is used and the name plays
// no part. With it the index is ignored, and the name is added in brackets unless it is empty.
TEST(NodeConfigTest, LocationLabels) {
  NodeConfig top;
  top.name = "ignored";
  EXPECT_EQ(node_location(top, 2), "nodes[2]");
  NodeConfig copied;
  copied.location = "subgraphs.camera.nodes[1]";
  copied.name = "front/scale";
  EXPECT_EQ(node_location(copied, 5), "subgraphs.camera.nodes[1] (expanded node `front/scale`)");
  copied.name.clear();
  EXPECT_EQ(node_location(copied, 5), "subgraphs.camera.nodes[1]");
}

// Several settings decide the level together, so the rows are mainly about which one wins.
TEST(GraphConfigTest, EffectiveStatsLevel) {
  struct Case {
    const char* yaml;
    StatsLevel level;
  };
  // With nothing set the level is basic. A watchdog or a trace ring raises it to full, even over
  // an explicit `off` or `basic`. `stats_timing: true` raises it only where `stats` is not given:
  // together with `stats: off` the result stays off. `stats_timing: false` leaves the basic
  // default as it is.
  const Case cases[] = {
      {"", StatsLevel::Basic},
      {"stats: off", StatsLevel::Off},
      {"stats: off\nwatchdog_ms: 5", StatsLevel::Full},
      {"stats: basic\ntrace_capacity: 1", StatsLevel::Full},
      {"stats_timing: true", StatsLevel::Full},
      {"stats_timing: false", StatsLevel::Basic},
      {"stats: off\nstats_timing: true", StatsLevel::Off},
  };
  // The rows go through the reader and not through records built by hand, so the difference
  // between an absent key and a key set to its default is kept.
  for (const auto& c : cases) EXPECT_EQ(read_ok(c.yaml).effective_stats_level(), c.level) << c.yaml;
  EXPECT_EQ(stats_level_name(StatsLevel::Full), "full");
}

}  // namespace
}  // namespace vorlit
