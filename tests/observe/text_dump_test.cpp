#include <gtest/gtest.h>

#include <charconv>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph.hpp"
#include "observe_fixture.hpp"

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
      "  input `mid` capacity=unbounded packets queued=0/0B reserved=0 peak=0/0B blocked=false events=0 total=0us",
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

std::string state_column(const std::string& dump, std::size_t node) {
  const std::string row = lines_of(dump).at(2 + node);
  return row.substr(18, 12);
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
// only at the full statistics level.
TEST(TextDumpTest, ARunningNodeShowsItsRunningTimeOnlyAtFullStatistics) {
  for (const char* level : {"basic", "full"}) {
    SCOPED_TRACE(level);
    Graph g = observe_test::build(std::string("stats: ") + level + R"(
nodes:
  - {name: held, kernel: ObsHold, output_ports: [o]}
  - {name: other, kernel: ObsRelay, output_ports: [p]}
)");
    GraphInner& in = g.inner();
    in.node(0).with_sched([](NodeSchedState& s) { s.closed = true; });  // running wins over closed
    observe_test::Gate::instance().reset();
    std::thread caller([&] { in.call_kernel(0, 0, graph::KernelCallKind::Process); });
    ASSERT_TRUE(observe_test::Gate::instance().wait_entered(1));
    if (std::string_view(level) == "full") {
      // Let the call look 2,500 µs old, so whole milliseconds are cut off.
      while (in.now_us() < 2500) std::this_thread::yield();
      in.node(0).stats.busy_since_us = in.now_us() - 2500;
    }

    const std::uint64_t before = in.now_us();
    const std::string dump = g.dump();
    const std::uint64_t after = in.now_us();
    observe_test::Gate::instance().release();
    caller.join();

    const std::string state = state_column(dump, 0);
    EXPECT_EQ(state_column(dump, 1), "new         ");
    if (std::string_view(level) == "basic") {
      EXPECT_EQ(state, "RUNNING 0ms ");
      continue;
    }
    ASSERT_EQ(state.rfind("RUNNING ", 0), 0u) << state;
    std::uint64_t ms = 0;
    std::from_chars(state.data() + 8, state.data() + state.size(), ms);
    const std::uint64_t since = in.node(0).stats.busy_since_us.load();
    EXPECT_GE(ms, 2u);
    EXPECT_GE(ms, (before - since) / 1000);
    EXPECT_LE(ms, (after - since) / 1000);
    EXPECT_EQ(state_column(g.dump(), 0), "closed      ") << "no call in flight any more";
  }
}

}  // namespace
}  // namespace vorlit
