/*
 * Turns trace events into Chrome trace JSON and checks the result at two levels. The
 * ChromeTraceTest cases hand event vectors and a name table straight to
 * trace::to_chrome_trace_json, while the GraphTraceTest cases build graphs from YAML, run their
 * kernels and read the graph's own export. An event refers to its node by index into the name
 * table, so the order of names decides what is printed. Apart from the exact-text comparisons, the
 * output goes through test::expect_chrome_trace_shape, and the document it returns is filtered by
 * "ph": "M" for metadata, "X" for a kernel call.
 */
#include "observe/chrome_trace.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <thread>
#include <tuple>
#include <vector>

#include "graph/graph.hpp"
#include "observe_fixture.hpp"
#include "trace_shape.hpp"

namespace vorlit {
namespace {

using nlohmann::json;
using trace::NodeNames;

// Builds an event from the fields a test cares about. The phase numbers come out as text: 0 is
// "open", 1 "process" and 2 "close".
TraceEvent event(std::uint32_t node, std::uint32_t tid, std::uint8_t phase = 1, std::int64_t start = 10,
                 std::int64_t duration = 5, Timestamp ts = Timestamp(7)) {
  // TraceEvent is filled by position, and its order differs from this helper's parameters: times
  // first, then node, thread and phase. Several of these are integers, so a swapped pair could
  // still compile.
  return TraceEvent{start, duration, ts, node, tid, phase};
}

// The escaper appends to its output and writes the surrounding quotes too, so the result is a
// complete JSON string that json::parse accepts by itself.
std::string escaped(std::string_view text) {
  std::string out;
  trace::json_escape(out, text);
  return out;
}

// With no events the metadata entries are left out as well, even when a name table is given, so
// the text is constant.
TEST(ChromeTraceTest, NoEventsGiveTheFixedEmptyText) {
  const std::vector<NodeNames> names{{"a", "K"}};
  EXPECT_EQ(trace::to_chrome_trace_json({}, {}), R"({"traceEvents":[],"displayTimeUnit":"ms"})");
  EXPECT_EQ(trace::to_chrome_trace_json({}, names), R"({"traceEvents":[],"displayTimeUnit":"ms"})");
  test::expect_chrome_trace_shape(trace::to_chrome_trace_json({}, {}));
}

// Compares raw text because a parsed document would hide key order and spacing. The metadata comes
// first, and the start time 12 ("ts") stays apart from the stream timestamp -5 ("input_ts").
TEST(ChromeTraceTest, OneEventIsWrittenExactly) {
  const std::vector<NodeNames> names{{"src", "RangeSourceKernel"}};
  const std::vector<TraceEvent> events{event(0, 0, 1, 12, 34, Timestamp(-5))};
  EXPECT_EQ(trace::to_chrome_trace_json(events, names),
            R"({"traceEvents":[{"name":"process_name","ph":"M","pid":1,"args":{"name":"vorlit graph"}},)"
            R"({"name":"thread_name","ph":"M","pid":1,"tid":0,"args":{"name":"worker 0"}},)"
            R"({"name":"src","cat":"process","ph":"X","pid":1,"tid":0,"ts":12,"dur":34,)"
            R"("args":{"kernel":"RangeSourceKernel","phase":"process","input_ts":-5}}],"displayTimeUnit":"ms"})");
}

// Thread metadata is sorted and free of duplicates, while the call entries keep the order and
// repeats of the input.
TEST(ChromeTraceTest, ThreadsAreNamedOnceInAscendingOrderAndEventsKeepRingOrder) {
  const std::vector<NodeNames> names{{"a", "K"}};
  const std::vector<TraceEvent> events{event(0, 3), event(0, 0), event(0, 3), event(0, 1)};
  json doc = test::expect_chrome_trace_shape(trace::to_chrome_trace_json(events, names));
  std::vector<std::uint32_t> named, complete;
  for (const json& e : doc["traceEvents"]) {
    if (e["ph"] == "M" && e["name"] == "thread_name") {
      named.push_back(e["tid"]);
      EXPECT_EQ(e["args"]["name"], "worker " + std::to_string(e["tid"].get<std::uint32_t>()));
    }
    if (e["ph"] == "X") complete.push_back(e["tid"]);
  }
  // Threads 3, 0, 3, 1 are named as 0, 1, 3, but their calls still read 3, 0, 3, 1.
  EXPECT_EQ(named, (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(complete, (std::vector<std::uint32_t>{3, 0, 3, 1}));

  // Many distinct thread numbers, interleaved, are still named once each.
  std::vector<TraceEvent> many;
  // Each round counts down from 4999 to 0, so naming threads in first-seen order would give the
  // reverse of what is expected below. Three rounds make 15,000 events for 5,000 names.
  for (std::uint32_t round = 0; round < 3; ++round)
    for (std::uint32_t t = 5000; t-- > 0;) many.push_back(event(0, t));
  doc = test::expect_chrome_trace_shape(trace::to_chrome_trace_json(many, names));
  std::vector<std::uint32_t> threads;
  for (const json& e : doc["traceEvents"])
    if (e["ph"] == "M" && e["name"] == "thread_name") threads.push_back(e["tid"]);
  ASSERT_EQ(threads.size(), 5000u);
  for (std::uint32_t t = 0; t < 5000; ++t) EXPECT_EQ(threads[t], t);
}

// Each row is exported alone against a table of two names. Node 2 is the first index past the end
// and gives "<unknown>" with an empty kernel, as does 99. A duration of -3 is written as 0, but a
// negative start is kept. Special timestamps become strings, while ordinary ones, even kMin + 3
// and kMax - 3, stay numbers.
TEST(ChromeTraceTest, FieldsOfEachEvent) {
  const std::vector<NodeNames> names{{"a", "KA"}, {"b", "KB"}};
  const struct {
    TraceEvent e;
    const char* name;
    const char* kernel;
    const char* phase;
    std::int64_t dur;
    json input_ts;
  } cases[] = {
      {event(0, 0, 0, 1, 2, Timestamp::Unstarted()), "a", "KA", "open", 2, "Unstarted"},
      {event(1, 0, 1, 3, 0, Timestamp(0)), "b", "KB", "process", 0, 0},
      {event(1, 0, 2, 4, -3, Timestamp::Done()), "b", "KB", "close", 0, "Done"},
      {event(2, 0, 1, 5, 1, Timestamp(-5)), "<unknown>", "", "process", 1, -5},
      {event(99, 0, 1, -7, 1, Timestamp::Unset()), "<unknown>", "", "process", 1, "Unset"},
      {event(0, 0, 1, 0, 1, Timestamp::PreStream()), "a", "KA", "process", 1, "PreStream"},
      {event(0, 0, 1, 0, 1, Timestamp::PostStream()), "a", "KA", "process", 1, "PostStream"},
      {event(0, 0, 1, 0, 1, Timestamp::OneOverPostStream()), "a", "KA", "process", 1, "OneOverPostStream"},
      {event(0, 0, 1, 0, 1, Timestamp(Timestamp::kMin + 3)), "a", "KA", "process", 1, Timestamp::kMin + 3},
      {event(0, 0, 1, 0, 1, Timestamp(Timestamp::kMax - 3)), "a", "KA", "process", 1, Timestamp::kMax - 3},
      {event(0, 0, 1, Timestamp::kMin, Timestamp::kMax, Timestamp(1)), "a", "KA", "process", Timestamp::kMax, 1},
  };
  for (const auto& c : cases) {
    const std::vector<TraceEvent> one{c.e};
    json doc = test::expect_chrome_trace_shape(trace::to_chrome_trace_json(one, names));
    // Metadata precedes the calls, so the last entry is the single event of this row.
    const json& x = doc["traceEvents"].back();
    SCOPED_TRACE(x.dump());
    EXPECT_EQ(x["name"], c.name);
    EXPECT_EQ(x["args"]["kernel"], c.kernel);
    EXPECT_EQ(x["cat"], c.phase);
    EXPECT_EQ(x["args"]["phase"], c.phase);
    // The start is compared with the event itself because it passes through unchanged; the
    // duration has its own column because negative ones are clamped.
    EXPECT_EQ(x["ts"], c.e.start_us);
    EXPECT_EQ(x["dur"], c.dur);
    EXPECT_EQ(x["args"]["input_ts"], c.input_ts);
  }
}

TEST(ChromeTraceTest, EscapingKeepsEveryNameIntact) {
  const struct {
    std::string name;
    std::string literal;  // exact text where the format fixes it
  } cases[] = {
      {"a\"b\\c\t", R"("a\"b\\c\t")"},
      {std::string("x\x01y", 3), R"("x\u0001y")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\b\f\n\r", R"("\u0008\u000c\n\r")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"", R"("")"},
      {"plain", R"("plain")"},
  };
  std::vector<NodeNames> names;
  std::vector<TraceEvent> events;
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.name), c.literal);
    // Parsing back checks the meaning independently of the literal spelled out in the table.
    EXPECT_EQ(json::parse(escaped(c.name)).get<std::string>(), c.name);
    // The index is read before the name is pushed, so event i points at names[i]; swapping these
    // two statements would shift each event by one.
    events.push_back(event(static_cast<std::uint32_t>(names.size()), 0));
    names.push_back({c.name, "kernel " + c.name});
  }
  json doc = test::expect_chrome_trace_shape(trace::to_chrome_trace_json(events, names));
  std::size_t i = 0;
  for (const json& e : doc["traceEvents"]) {
    if (e["ph"] != "X") continue;
    EXPECT_EQ(e["name"], names[i].first);
    EXPECT_EQ(e["args"]["kernel"], names[i].second);
    ++i;
  }
  // Without this count the loop would also pass on a document that held no call entries.
  EXPECT_EQ(i, names.size());
}

// The stray 0xFF and the cut-off 0xC3 each become one U+FFFD (EF BF BD). The kernel name holds an
// encoded surrogate; its replacement text is not compared, it just has to leave a document that
// parses.
TEST(ChromeTraceTest, BytesThatAreNotUtf8StillGiveValidJson) {
  const std::vector<NodeNames> names{{"bad\xFF" "x\xC3", "k\xED\xA0\x80"}};
  const std::vector<TraceEvent> events{event(0, 0)};
  json doc = test::expect_chrome_trace_shape(trace::to_chrome_trace_json(events, names));
  EXPECT_EQ(doc["traceEvents"].back()["name"], "bad\xEF\xBF\xBDx\xEF\xBF\xBD");
}

// Seven records into a ring of three leave the calls with inputs 5, 6 and 7, and the snapshot
// lists them from oldest to newest.
TEST(ChromeTraceTest, AfterAnOverflowOnlyTheNewestCallsAppearOldestFirst) {
  TraceRing ring(3);
  for (std::int64_t i = 1; i <= 7; ++i) ring.record(0, 1, i * 100, 1, Timestamp(i));
  const std::vector<NodeNames> names{{"n", "K"}};
  json doc = test::expect_chrome_trace_shape(trace::to_chrome_trace_json(ring.snapshot(), names));
  std::vector<std::int64_t> inputs;
  for (const json& e : doc["traceEvents"])
    if (e["ph"] == "X") inputs.push_back(e["args"]["input_ts"]);
  EXPECT_EQ(inputs, (std::vector<std::int64_t>{5, 6, 7}));
}


// Full stats alone do not switch tracing on: without trace_capacity the kernel call below leaves
// nothing to export.
TEST(GraphTraceTest, WithoutARingTheExportIsTheEmptyTrace) {
  graph::Graph g = observe_test::build(R"(
stats: full
nodes:
  - {name: n, kernel: ObsRelay, output_ports: [o]}
)");
  g.inner().call_kernel(0, 0, graph::KernelCallKind::Process);
  EXPECT_EQ(g.to_chrome_trace(), R"({"traceEvents":[],"displayTimeUnit":"ms"})");
}

TEST(GraphTraceTest, ExportsTheRingWithTheNodeTable) {
  graph::Graph g = observe_test::build(R"(
trace_capacity: 8
nodes:
  - {name: "first \"one\"", kernel: ObsRelay, output_ports: [o]}
  - {name: second, kernel: ObsRelay, input_ports: [o]}
)");
  graph::GraphInner& in = g.inner();
  EXPECT_EQ(g.to_chrome_trace(), R"({"traceEvents":[],"displayTimeUnit":"ms"})") << "nothing ran yet";
  // Calls are made out of node order on purpose: the export must follow the order of the calls,
  // not the node table. No input timestamp has been set on this node yet, so its row reads
  // "Unset".
  in.call_kernel(1, 0, graph::KernelCallKind::Open);
  // The timestamp held by the node's context when the call is made is what ends up in input_ts, so
  // it has to be set before call_kernel.
  in.node(0).context(0).set_input_timestamp(Timestamp(42));
  in.call_kernel(0, 0, graph::KernelCallKind::Process);
  in.node(1).context(0).set_input_timestamp(Timestamp::Done());
  in.call_kernel(1, 0, graph::KernelCallKind::Close);

  json doc = test::expect_chrome_trace_shape(g.to_chrome_trace());
  std::vector<std::tuple<std::string, std::string, std::string, json>> seen;
  for (const json& e : doc["traceEvents"])
    if (e["ph"] == "X") seen.emplace_back(e["name"], e["args"]["kernel"], e["cat"], e["args"]["input_ts"]);
  using Row = std::tuple<std::string, std::string, std::string, json>;
  EXPECT_EQ(seen, (std::vector<Row>{{"second", "ObsRelay", "open", "Unset"},
                                    {"first \"one\"", "ObsRelay", "process", 42},
                                    {"second", "ObsRelay", "close", "Done"}}));
  // Exporting does not drain the ring, so a second export, here through the inner graph, gives the
  // same text.
  EXPECT_EQ(g.to_chrome_trace(), in.to_chrome_trace()) << "the export changes nothing";
}

// A real run on a delegating executor: start opens every node on the calling
// thread (number 0), a second thread sends and pumps (number 1); after reset
// a third thread runs the next run, and its calls are numbered 0 again.
TEST(GraphTraceTest, ARealRunRecordsOpenProcessAndCloseOfEveryNode) {
  graph::Graph g = observe_test::build(R"(
trace_capacity: 1000
input_ports: [in]
output_ports: [out]
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: a, kernel: ObsForward, executor: host, input_ports: [in], output_ports: [mid]}
  - {name: b, kernel: ObsForward, executor: host, input_ports: [mid], output_ports: [out]}
)");
  using Row = std::tuple<std::string, std::string, json, std::int64_t>;  // node, phase, input_ts, tid
  // ASSERT macros return from the enclosing function, which here is the lambda: a failure ends the
  // drive but not the test, and the lambda must return void.
  auto drive = [&] {
    auto input = g.input("in");
    ASSERT_TRUE(input);
    for (std::int64_t ts = 1; ts <= 2; ++ts) ASSERT_TRUE(input->send(observe_test::stamped(ts)));
    ASSERT_TRUE(g.close_input("in"));
    ASSERT_TRUE(g.wait_done());
  };
  // Sorting by node name alone, and stably, keeps each node's calls in recorded order while
  // removing the interleaving between a and b from the comparison.
  auto events = [&] {
    json doc = test::expect_chrome_trace_shape(g.to_chrome_trace());
    std::vector<Row> rows;
    for (const json& e : doc["traceEvents"])
      if (e["ph"] == "X") rows.emplace_back(e["name"], e["cat"], e["args"]["input_ts"], e["tid"]);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& x, const Row& y) { return std::get<0>(x) < std::get<0>(y); });
    return rows;
  };

  ASSERT_TRUE(g.start());
  std::thread first(drive);
  // Joining before the export makes sure the calls of that thread are finished and visible here.
  first.join();
  EXPECT_EQ(events(), (std::vector<Row>{{"a", "open", "Unstarted", 0},
                                        {"a", "process", 1, 1},
                                        {"a", "process", 2, 1},
                                        {"a", "close", "Done", 1},
                                        {"b", "open", "Unstarted", 0},
                                        {"b", "process", 1, 1},
                                        {"b", "process", 2, 1},
                                        {"b", "close", "Done", 1}}));

  ASSERT_TRUE(g.reset());
  // Reset empties the ring, so rows of the first run cannot leak into the second comparison.
  EXPECT_EQ(g.to_chrome_trace(), R"({"traceEvents":[],"displayTimeUnit":"ms"})");
  std::thread second([&] {
    // Start and drive share one thread this time, so a single thread number is expected in the
    // rows below.
    ASSERT_TRUE(g.start());
    drive();
  });
  second.join();
  // The kernels stay open across a reset, so the second run has no Open
  // calls; its Process and Close calls all ran on the second thread.
  EXPECT_EQ(events(), (std::vector<Row>{{"a", "process", 1, 0},
                                        {"a", "process", 2, 0},
                                        {"a", "close", "Done", 0},
                                        {"b", "process", 1, 0},
                                        {"b", "process", 2, 0},
                                        {"b", "close", "Done", 0}}))
      << "thread numbering restarts after reset";
}

}  // namespace
}  // namespace vorlit
