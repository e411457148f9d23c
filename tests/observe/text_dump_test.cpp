#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph.hpp"
#include "graph/poller.hpp"
#include "observe_fixture.hpp"
#include "trace_shape.hpp"

namespace vorlit {
namespace {

using graph::Graph;
using graph::GraphInner;
using graph::NodeSchedState;

constexpr std::string_view kHeader = "node              state        queued  processed  errors  avg_us  max_us\n";

std::vector<std::string> lines_of(const std::string& text) {
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "every line ends with a line feed";
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TextDumpTest, AGraphWithoutNodesIsTheGraphLineAndTheHeader) {
  Graph g = observe_test::build("nodes: []\n");
  EXPECT_EQ(g.dump(), "graph state=Initialized nodes=0 edges=0 queued=0 (0 bytes)\n" + std::string(kHeader));
  EXPECT_EQ(g.inner().dump_pub(), g.dump());
}

// Two nodes on a chain from a graph input to a graph output, with counters
// set by hand so every column and field carries a distinct value.
TEST(TextDumpTest, EveryKindOfLineWithItsColumns) {
  Graph g = observe_test::build(R"(
input_ports: [in]
output_ports: [out]
max_queued_packets: 64
nodes:
  - {name: twenty_chars_name_xx, kernel: ObsRelay, input_ports: [in], output_ports: [mid],
     input_queues: {packets: 4}}
  - {name: "d\u00e9j\u00e0", kernel: ObsRelay, input_ports: [mid], output_ports: [out]}
)");
  GraphInner& in = g.inner();
  auto& a = in.node(0);
  a.stats.processed = 4;
  a.stats.total_us = 10;
  a.stats.max_us = 7;
  a.stats.errors = 1;
  a.port(0).reserved = 1;
  a.port(0).queued_bytes = 0;
  a.port(0).meter.peak_packets = 3;
  a.port(0).meter.peak_bytes = 24;
  a.port(0).meter.block_events = 2;
  a.port(0).meter.blocked_total_us = 100;
  auto& b = in.node(1);
  b.stats.errors = 12345678;
  // The packet total is counted live under a watermark; the bytes are read
  // from the queues.
  b.port(0).queued_bytes = 20;
  in.shared().on_enqueue(10);
  in.shared().on_enqueue(10);
  auto& input = in.edge(in.edge_by_name().at("in"));
  input.watermark.waiters = 2;
  input.watermark.events = 3;
  input.watermark.total_us = 7;
  in.edge(in.edge_by_name().at("mid")).dropped = 5;
  in.edge(in.edge_by_name().at("out")).closed = true;

  const std::vector<std::string> lines = lines_of(g.dump());
  std::vector<std::string> expected{
      "graph state=Initialized nodes=2 edges=3 queued=2 (20 bytes)",
      std::string(kHeader.substr(0, kHeader.size() - 1)),
      // 20 characters push the row right by 3.
      "twenty_chars_name_xx new               0          4       1       2       7",
      "  input `in` capacity=4 packets queued=0/0B reserved=1 peak=3/24B blocked=false events=2 total=100us",
      // Four characters in six bytes are padded to 17 characters.
      "d\u00e9j\u00e0              new               0          0  12345678       0       0",
      "  input `mid` capacity=unbounded packets queued=0/20B reserved=0 peak=0/0B blocked=false events=0 total=0us",
  };
  // Streams in edge order: each edge line, then a graph input's watermark.
  for (std::size_t e = 0; e < in.num_edges(); ++e) {
    const std::string& name = in.edge(e).name;
    if (name == "in") {
      expected.push_back("edge `in` closed=false dropped=0");
      expected.push_back("  watermark limit=64 queued=2 blocked=true waiters=2 events=3 total=7us");
    } else if (name == "mid") {
      expected.push_back("edge `mid` closed=false dropped=5");
    } else {
      expected.push_back("edge `out` closed=true dropped=0");
    }
  }
  EXPECT_EQ(lines, expected);
}

// Validation refuses control characters in names, but a host may build a
// graph from a configuration it assembled itself: the dump still writes one
// line per row, with no line feed, carriage return, NUL or escape inside one.
TEST(TextDumpTest, ControlCharactersInNamesAreWrittenAsHexEscapes) {
  observe_test::register_kernels();
  using namespace std::string_literals;
  GraphConfig config;
  config.input_ports = {"in\x1B[31m"};
  NodeConfig node;
  node.name = "line\nfeed\r";
  node.kernel = "ObsRelay";
  node.input_ports = config.input_ports;
  node.output_ports = {"out\0x"s};
  config.nodes.push_back(node);
  auto built = Graph::from_config(std::move(config));
  ASSERT_TRUE(built.has_value()) << built.error().display();
  const std::vector<std::string> lines = lines_of(built->dump());
  const std::vector<std::string> expected{
      "graph state=Initialized nodes=1 edges=2 queued=0 (0 bytes)",
      std::string(kHeader.substr(0, kHeader.size() - 1)),
      // The escapes count as the characters they are written with.
      "line\\x0Afeed\\x0D  new               0          0       0       0       0",
      "  input `in\\x1B[31m` capacity=unbounded packets queued=0/0B reserved=0 peak=0/0B blocked=false events=0 "
      "total=0us",
      "edge `in\\x1B[31m` closed=false dropped=0",
      "  watermark limit=0 queued=0 blocked=false waiters=0 events=0 total=0us",
      "edge `out\\x00x` closed=false dropped=0",
  };
  EXPECT_EQ(lines, expected);
}

TEST(TextDumpTest, WatermarkLineWithoutALimitAndABlockStillOpen) {
  Graph g = observe_test::build(R"(
input_ports: [in]
nodes:
  - {name: n, kernel: ObsRelay, input_ports: [in]}
)");
  GraphInner& in = g.inner();
  auto& port = in.node(0).port(0);
  port.meter.block_events = 1;
  port.meter.blocked_total_us = 50;
  port.meter.blocked_since_us = 1;  // blocked since the graph was created
  auto& input = in.edge(0);
  input.watermark.events = 1;
  input.watermark.total_us = 9;
  input.watermark.since = 1;

  const std::uint64_t before = in.now_us();
  const std::vector<std::string> lines = lines_of(g.dump());
  const std::uint64_t after = in.now_us();
  ASSERT_EQ(lines.size(), 6u);
  // The shown total is the finished time plus the block still open.
  auto total_of = [](const std::string& line) {
    const auto at = line.rfind("total=") + 6;
    std::uint64_t v = 0;
    std::from_chars(line.data() + at, line.data() + line.size(), v);
    return v;
  };
  EXPECT_EQ(lines[3].substr(0, lines[3].rfind("total=")),
            "  input `in` capacity=unbounded packets queued=0/0B reserved=0 peak=0/0B blocked=true events=1 ");
  EXPECT_GE(total_of(lines[3]), 50 + before);
  EXPECT_LE(total_of(lines[3]), 50 + after);
  EXPECT_EQ(lines[4], "edge `in` closed=false dropped=0");
  // No sender waits now, so it is not blocked, but the open interval counts.
  EXPECT_EQ(lines[5].substr(0, lines[5].rfind("total=")),
            "  watermark limit=0 queued=0 blocked=false waiters=0 events=1 ");
  EXPECT_GE(total_of(lines[5]), 9 + before);
  EXPECT_LE(total_of(lines[5]), 9 + after);
}

// The state column of a node's row (rows start at the first column; input
// lines below a row are indented).
std::string state_column(const std::string& dump, std::size_t node) {
  std::size_t row = 0;
  for (const std::string& line : lines_of(dump)) {
    if (line.rfind("node ", 0) == 0 || line.rfind("graph ", 0) == 0 || line.rfind("edge ", 0) == 0 ||
        line.rfind("  ", 0) == 0)
      continue;
    if (row++ == node) return line.substr(18, 12);
  }
  ADD_FAILURE() << "no row " << node;
  return {};
}

TEST(TextDumpTest, StateColumnFollowsTheSchedulerFlags) {
  Graph g = observe_test::build(R"(
nodes:
  - {name: n, kernel: ObsRelay, output_ports: [o]}
)");
  GraphInner& in = g.inner();
  const struct {
    bool opened, closed;
    const char* text;
  } cases[] = {
      {false, false, "new         "},
      {true, false, "idle        "},
      {true, true, "closed      "},
      {false, true, "closed      "},
  };
  for (const auto& c : cases) {
    in.node(0).with_sched([&](NodeSchedState& s) {
      s.opened = c.opened;
      s.closed = c.closed;
    });
    EXPECT_EQ(state_column(g.dump(), 0), c.text);
  }
}

// A node whose Process call is in flight reads RUNNING, with its running time
// only at the full statistics level; the call is held inside the kernel on a
// pool worker while the dump is taken.
TEST(TextDumpTest, ARunningNodeShowsItsRunningTimeOnlyAtFullStatistics) {
  for (const char* level : {"basic", "full"}) {
    SCOPED_TRACE(level);
    Graph g = observe_test::build(std::string("stats: ") + level + R"(
input_ports: [in]
executors: [{name: pool, num_threads: 1}]
nodes:
  - {name: held, kernel: ObsHold, executor: pool, input_ports: [in], output_ports: [o]}
  - {name: other, kernel: ObsRelay, executor: pool, input_ports: [o]}
)");
    GraphInner& in = g.inner();
    observe_test::Gate::instance().reset();
    ASSERT_TRUE(g.start());
    EXPECT_EQ(state_column(g.dump(), 0), "idle        ");
    ASSERT_TRUE(g.input("in")->send(observe_test::stamped(1)));
    ASSERT_TRUE(observe_test::Gate::instance().wait_entered(1));
    const bool full = std::string_view(level) == "full";
    if (full) {
      // Let the call look 2,500 µs old, so whole milliseconds are cut off.
      while (in.now_us() < 2500) std::this_thread::yield();
      in.node(0).stats.busy_since_us = in.now_us() - 2500;
    }

    const std::uint64_t before = in.now_us();
    const std::string dump = g.dump();
    const std::uint64_t after = in.now_us();
    const std::uint64_t since = in.node(0).stats.busy_since_us.load();
    observe_test::Gate::instance().release();
    ASSERT_TRUE(g.close_input("in"));
    ASSERT_TRUE(g.wait_done());

    const std::string state = state_column(dump, 0);
    EXPECT_EQ(state_column(dump, 1), "idle        ");
    EXPECT_EQ(state_column(g.dump(), 0), "closed      ");
    if (!full) {
      EXPECT_EQ(state, "RUNNING 0ms ");
      continue;
    }
    ASSERT_EQ(state.rfind("RUNNING ", 0), 0u) << state;
    std::uint64_t ms = 0;
    std::from_chars(state.data() + 8, state.data() + state.size(), ms);
    EXPECT_GE(ms, 2u);
    EXPECT_GE(ms, (before - since) / 1000);
    EXPECT_LE(ms, (after - since) / 1000);
  }
}

// After a run on a delegating executor pumped by this thread: the node row's
// counters, and one line per poller in subscription order with its policy,
// capacity, queue and drops.
TEST(TextDumpTest, PollerLinesFollowTheirStreamInSubscriptionOrder) {
  Graph g = observe_test::build(R"(
input_ports: [in]
output_ports: [out]
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: f, kernel: ObsForward, executor: host, input_ports: [in], output_ports: [out]}
)");
  auto latest = g.add_poller_with_options("out", {1, graph::PollerOverflow::Latest, std::nullopt});
  auto all = g.add_poller("out");
  auto newest = g.add_poller_with_options("out", {2, graph::PollerOverflow::DropNewest, std::nullopt});
  ASSERT_TRUE(latest && all && newest);
  ASSERT_TRUE(g.start());
  auto input = g.input("in");
  for (std::int64_t ts = 1; ts <= 3; ++ts) ASSERT_TRUE(input->send(observe_test::stamped(ts)));
  ASSERT_TRUE(g.wait_until_idle());

  std::vector<std::string> lines = lines_of(g.dump());
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0].rfind("graph state=Running nodes=1 edges=2 queued=6 (", 0), 0u) << lines[0];
  EXPECT_EQ(lines[2], "f                 idle              0          3       0       0       0");
  const std::vector<std::string> streams(lines.begin() + 4, lines.end());
  std::vector<std::string> out_lines{
      "edge `out` closed=false dropped=0",
      "  poller policy=Latest capacity=1 queued=1 dropped=2 blocked=false waiters=0 events=0 total=0us",
      "  poller policy=Block capacity=unbounded queued=3 dropped=0 blocked=false waiters=0 events=0 total=0us",
      "  poller policy=DropNewest capacity=2 queued=2 dropped=1 blocked=false waiters=0 events=0 total=0us",
  };
  std::vector<std::string> in_lines{
      "edge `in` closed=false dropped=0",
      "  watermark limit=0 queued=6 blocked=false waiters=0 events=0 total=0us",
  };
  const bool in_first = g.inner().edge(0).name == "in";
  std::vector<std::string> expected = in_first ? in_lines : out_lines;
  for (const auto& l : in_first ? out_lines : in_lines) expected.push_back(l);
  EXPECT_EQ(streams, expected);

  // A dropped poller leaves the list; the end of the run closes the stream.
  { graph::Poller gone = std::move(*all); }
  ASSERT_TRUE(g.close_input("in"));
  ASSERT_TRUE(g.wait_done());
  lines = lines_of(g.dump());
  EXPECT_EQ(lines[0].rfind("graph state=Terminated nodes=1 edges=2 queued=3 (", 0), 0u) << lines[0];
  EXPECT_EQ(lines[2].substr(0, 30), "f                 closed      ");
  std::size_t poller_lines = 0;
  for (const auto& l : lines) poller_lines += l.rfind("  poller ", 0) == 0;
  EXPECT_EQ(poller_lines, 2u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "edge `out` closed=true dropped=0"), lines.end());
}

// Dumps and trace exports taken over and over on another thread while a chain
// runs on a pool, with bounded queues that hold producers back and a poller
// that drops: every text stays well formed (and the run is clean under the
// thread sanitizer).
TEST(TextDumpTest, DumpsAndExportsWhileAChainRunsOnAPool) {
  std::string yaml = R"(
stats: full
trace_capacity: 256
input_ports: [s0]
output_ports: [s4]
executors: [{name: pool, num_threads: 3}]
nodes:
)";
  for (int i = 0; i < 4; ++i)
    yaml += "  - {name: n" + std::to_string(i) + ", kernel: ObsForward, executor: pool, input_ports: [s" +
            std::to_string(i) + "], output_ports: [s" + std::to_string(i + 1) + "], input_queues: {packets: 2}}\n";
  Graph g = observe_test::build(yaml);
  auto poller = g.add_poller_with_options("s4", {8, graph::PollerOverflow::DropOldest, std::nullopt});
  ASSERT_TRUE(poller);
  ASSERT_TRUE(g.start());

  std::atomic<bool> done{false};
  int passes = 0;
  std::thread reader([&] {
    while (!done.load() || passes < 3) {
      const std::string dump = g.dump();
      EXPECT_EQ(dump.rfind("graph state=", 0), 0u);
      EXPECT_EQ(lines_of(dump).size(), 2u + 4u + 4u + 5u + 1u + 1u);  // rows, inputs, edges, watermark, poller
      const std::string trace = g.to_chrome_trace();
      if (passes % 8 == 0) test::expect_chrome_trace_shape(trace);
      ++passes;
    }
  });
  auto input = g.input("s0");
  for (std::int64_t ts = 1; ts <= 300; ++ts) ASSERT_TRUE(input->send(observe_test::stamped(ts)));
  ASSERT_TRUE(g.close_input("s0"));
  ASSERT_TRUE(g.wait_done());
  done = true;
  reader.join();
  EXPECT_GE(passes, 3);
  const std::vector<std::string> lines = lines_of(g.dump());
  EXPECT_EQ(lines[0].rfind("graph state=Terminated nodes=4 edges=5 queued=8 (", 0), 0u) << lines[0];
  EXPECT_EQ(lines[2].substr(0, 48), "n0                closed            0        300");
}

}  // namespace
}  // namespace vorlit
