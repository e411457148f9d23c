// The built-in kernels inside running graphs: what only shows once the
// engine drives them (activation stamps, resets that keep kernels opened,
// close reasons, graph-wide counters, back edges, tagged ports, bounds,
// several calls of one instance in flight).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "graph/graph.hpp"
#include "graph_fixture.hpp"

namespace vorlit::engine::graph {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::stamped;

constexpr auto kWait = 20s;

Graph build(std::string_view yaml) {
  auto g = Graph::from_config(testing::load_config(yaml));
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().display());
  if (!g) std::abort();
  return std::move(*g);
}

// The integer a packet holds, or the minimum for any other packet.
std::int64_t i64_of(const Packet& p) {
  const Payload* payload = p.payload();
  const BuiltinPayload* builtin = payload != nullptr ? payload->builtin() : nullptr;
  const std::int64_t* v = builtin != nullptr ? builtin->as_i64() : nullptr;
  return v != nullptr ? *v : std::numeric_limits<std::int64_t>::min();
}

// What an observer saw, in order: (timestamp, value) of each packet and the
// timestamps of bound events (empty packets).
class Seen {
 public:
  std::function<void(const Packet&)> fn() {
    return [this](const Packet& p) {
      std::lock_guard<std::mutex> held(mutex_);
      if (p.empty())
        bounds_.push_back(p.timestamp().value());
      else
        packets_.emplace_back(p.timestamp().value(), i64_of(p));
    };
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> packets() {
    std::lock_guard<std::mutex> held(mutex_);
    return packets_;
  }
  std::vector<std::int64_t> values() {
    std::vector<std::int64_t> out;
    for (const auto& [ts, v] : packets()) out.push_back(v);
    return out;
  }
  std::vector<std::int64_t> bounds() {
    std::lock_guard<std::mutex> held(mutex_);
    return bounds_;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> held(mutex_);
    return packets_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> held(mutex_);
    packets_.clear();
    bounds_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> packets_;
  std::vector<std::int64_t> bounds_;
};

using Stamped = std::vector<std::pair<std::int64_t, std::int64_t>>;

std::vector<std::string> lines_of(LogCapture& log, std::uint32_t level) {
  std::vector<std::string> out;
  for (const auto& [l, t] : log.lines())
    if (l == level) out.push_back(t);
  return out;
}

// ---- RangeSourceKernel ----

TEST(BuiltinKernelsInGraphs, RangeSourceIsStampedByActivationAndStaysSilentAfterAReset) {
  Graph g = build(R"(
output_ports: [out]
nodes:
  - {name: range, kernel: RangeSourceKernel, options: {count: 3}, output_ports: [out]}
)");
  Seen out;
  ASSERT_TRUE(g.add_observer("out", out.fn()));
  ASSERT_TRUE(g.start());
  ASSERT_TRUE(g.wait_done_timeout(kWait));
  EXPECT_EQ(out.packets(), (Stamped{{0, 0}, {1, 1}, {2, 2}}));
  // A reset keeps the instance opened as it was: the source continues from
  // where it stopped, so it is done at its first call of the next run.
  ASSERT_TRUE(g.reset());
  out.clear();
  ASSERT_TRUE(g.start());
  ASSERT_TRUE(g.wait_done_timeout(kWait));
  EXPECT_EQ(g.state(), GraphState::Terminated);
  EXPECT_TRUE(out.packets().empty());
}

TEST(BuiltinKernelsInGraphs, RangeSourceIsPacedByItsNodesRate) {
  Graph g = build(R"(
output_ports: [out]
nodes:
  - {name: range, kernel: RangeSourceKernel, options: {count: 3}, rate: 25, output_ports: [out]}
)");
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> at;
  ASSERT_TRUE(g.add_observer("out", [&](const Packet&) {
    std::lock_guard<std::mutex> held(m);
    at.push_back(std::chrono::steady_clock::now());
  }));
  ASSERT_TRUE(g.start());
  ASSERT_TRUE(g.wait_done_timeout(kWait));
  std::lock_guard<std::mutex> held(m);
  ASSERT_EQ(at.size(), 3u);
  // 25 activations per second: the calls start 40 ms apart at the least. The
  // observer sees each packet after its call, and on a loaded machine one
  // delivery may come a few milliseconds later than the next: the slack
  // covers that, and still tells a paced source from one that is not (or
  // one paced at 25 ms).
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 30ms) << i;
  EXPECT_GE(at.back() - at.front(), 75ms);
}

// ---- SumKernel ----

TEST(BuiltinKernelsInGraphs, SumReachesAPollerAtPostStreamAndSumsOnlyTheSecondRunAfterAReset) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [total]
nodes:
  - {name: sum, kernel: SumKernel, input_ports: [in], output_ports: [total]}
)");
  struct Run {
    std::vector<std::int64_t> sent;
    std::int64_t total;
  };
  const Run runs[] = {{{1, 2, 3}, 6}, {{10, 20}, 30}, {{}, 0}};
  for (std::size_t r = 0; r < std::size(runs); ++r) {
    SCOPED_TRACE(r);
    auto poller = g.add_poller("total");
    ASSERT_TRUE(poller) << poller.error().display();
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    std::int64_t ts = 1;
    for (std::int64_t v : runs[r].sent) ASSERT_TRUE(in->send(stamped(ts++, v)));
    g.close_all_inputs();
    auto first = poller->next_timeout(kWait);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(first->has_value()) << "the close packet reaches the poller";
    EXPECT_EQ(i64_of(**first), runs[r].total);
    EXPECT_EQ((*first)->timestamp(), Timestamp::PostStream());
    auto end = poller->next_timeout(kWait);
    ASSERT_TRUE(end) << end.error().display();
    EXPECT_FALSE(end->has_value()) << "one packet per run";
    ASSERT_TRUE(g.wait_done_timeout(kWait));
    ASSERT_TRUE(g.reset());
  }
}

// ---- SinkKernel ----

TEST(BuiltinKernelsInGraphs, TwoSinksShareTheirCountersThroughNormalEndsResetsAndCancels) {
  Graph g = build(R"(
input_ports: [in]
nodes:
  - {name: left, kernel: SinkKernel, input_ports: [in]}
  - {name: right, kernel: SinkKernel, input_ports: [in]}
)");
  auto counters = [&] {
    return std::make_pair(g.counter_value("sink.packets").value_or(-1), g.counter_value("sink.closed").value_or(-1));
  };
  LogCapture log;
  // First run: five packets each, a normal end.
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  for (std::int64_t t = 1; t <= 5; ++t) ASSERT_TRUE(in->send(stamped(t, t)));
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done_timeout(kWait));
  EXPECT_EQ(counters(), std::make_pair(std::int64_t{10}, std::int64_t{2}));
  auto level2 = lines_of(log, 2);
  std::sort(level2.begin(), level2.end());
  EXPECT_EQ(level2, (std::vector<std::string>{"[left] processed 5 packets in total",
                                              "[right] processed 5 packets in total"}));
  EXPECT_TRUE(log.contains(3, "[left] received packet @ ts=5"));

  // Second run, cancelled after two packets reached both sinks: both still
  // close and count their close; the graph's counters belong to the run,
  // the kernels' own totals to the instance and carry over.
  ASSERT_TRUE(g.reset());
  ASSERT_TRUE(g.start());
  in = g.input("in");
  ASSERT_TRUE(in->send(stamped(1)));
  ASSERT_TRUE(in->send(stamped(2)));
  ASSERT_TRUE(g.wait_until_idle_timeout(kWait));
  EXPECT_EQ(counters().first, 4) << "the graph's counters start afresh after a reset";
  g.cancel();
  auto done = g.wait_done_timeout(kWait);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(counters(), std::make_pair(std::int64_t{4}, std::int64_t{2}));
  EXPECT_TRUE(log.contains(2, "[left] processed 7 packets in total"));
  EXPECT_TRUE(log.contains(2, "[right] processed 7 packets in total"));
}

// ---- NormalizeKernel ----

constexpr const char* kNormalize = R"(
input_ports: [in, sel]
output_ports: [out]
nodes:
  - {name: norm, kernel: NormalizeKernel, options: {scale: 0.5, mean: [1, 2, 3, 4, 5, 6], std: [1, 2, 3], roi: {x: 10, y: 20}},
     input_ports: [picked], output_ports: [out]}
  - {name: mux, kernel: MuxKernel, input_ports: [sel, in], output_ports: [picked]}
)";

TEST(BuiltinKernelsInGraphs, NormalizeIsRefusedAtStartWithoutItsCalibration) {
  Graph g = build(kNormalize);
  LogCapture log;
  auto refused = g.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "missing required side packet `calibration` -- node `norm` declared it in GetContract; inject it with "
            "set_side_packet before start");
  EXPECT_EQ(g.state(), GraphState::Initialized);
  EXPECT_TRUE(lines_of(log, 2).empty()) << "nothing was opened";
}

// A built-in kernel given a value of another kind for an option it reads is
// refused when it opens, naming the node, the option and the kind it needs,
// rather than run with the option's default.
TEST(BuiltinKernelsInGraphs, OptionsOfTheWrongKindAreRefusedAtOpen) {
  struct Case {
    const char* node;
    const char* message;
  };
  const Case cases[] = {
      {"{name: s, kernel: ScaleKernel, options: {factor: 2.5}, input_ports: [in], output_ports: [out]}",
       "[s] option `factor` must be an integer, got floating point `2.5`"},
      {"{name: s, kernel: ScaleKernel, options: {factor: \"10\"}, input_ports: [in], output_ports: [out]}",
       "[s] option `factor` must be an integer, got string `10`"},
      {"{name: s, kernel: ScaleKernel, options: {factor: .inf}, input_ports: [in], output_ports: [out]}",
       "[s] option `factor` must be an integer, got floating point `.inf`"},
      {"{name: s, kernel: ScaleKernel, options: {factor: 1e400}, input_ports: [in], output_ports: [out]}",
       "[s] option `factor` must be an integer, got floating point `1e400`"},
      {"{name: s, kernel: ScaleKernel, options: {factor: -0x10}, input_ports: [in], output_ports: [out]}",
       "[s] option `factor` must be an integer, got string `-0x10`"},
      {"{name: c, kernel: ClampKernel, options: {min: low}, input_ports: [in], output_ports: [out]}",
       "[c] option `min` must be a number, got string `low`"},
      {"{name: r, kernel: ReduceKernel, options: {op: [sum]}, input_ports: [in], output_ports: [out]}",
       "[r] option `op` must be a string, got sequence"},
      {"{name: n, kernel: NormalizeKernel, options: {scale: 1, mean: [0.5, x]}, input_ports: [in], "
       "output_ports: [out]}",
       "[n] option `mean` must be a list of numbers, got sequence"},
      {"{name: n, kernel: NormalizeKernel, options: {scale: 1, roi: 4}, input_ports: [in], output_ports: [out]}",
       "[n] option `roi` must be a mapping, got integer `4`"},
      {"{name: n, kernel: NormalizeKernel, options: {scale: 1, roi: {x: 1.5}}, input_ports: [in], "
       "output_ports: [out]}",
       "[n] option `roi.x` must be an integer, got floating point `1.5`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    Graph g = build(fmt::format("input_ports: [in]\noutput_ports: [out]\nnodes:\n  - {}\n", c.node));
    ASSERT_TRUE(g.set_side_packet("calibration", Packet::from_i64(1)));
    auto refused = g.start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::KernelFailed);
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(g.state(), GraphState::Initialized);
  }
  // The right kinds, and a null (the default), open.
  for (const char* node :
       {"{name: s, kernel: ScaleKernel, options: {factor: 3}, input_ports: [in], output_ports: [out]}",
        "{name: s, kernel: ScaleKernel, options: {factor: ~}, input_ports: [in], output_ports: [out]}",
        "{name: c, kernel: ClampKernel, options: {min: 0, max: 2.5}, input_ports: [in], output_ports: [out]}"}) {
    Graph g = build(fmt::format("input_ports: [in]\noutput_ports: [out]\nnodes:\n  - {}\n", node));
    EXPECT_TRUE(g.start()) << node;
    g.cancel();
  }
}

// An option name that the node's built-in kernel never reads is logged as a
// warning when the graph is built, with the closest option it does read.
TEST(BuiltinKernelsInGraphs, OptionsTheKernelDoesNotReadAreWarnedAboutAtBuild) {
  LogCapture log;
  Graph g = build(R"(
input_ports: [in]
output_ports: [a, b, c]
nodes:
  - {name: s, kernel: ScaleKernel, options: {factr: 10}, input_ports: [in], output_ports: [a]}
  - {name: n, kernel: NormalizeKernel, options: {scale: 1, roi: {x: 1, z: 2}, meen: [1]}, input_ports: [in], output_ports: [b]}
  - {name: p, kernel: PassThroughKernel, options: {factor: 2}, input_ports: [in], output_ports: [c]}
)");
  std::vector<std::string> warnings;
  for (const auto& [level, text] : log.lines()) {
    if (level == 1 && text.starts_with("node `")) warnings.push_back(text);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "node `s`: option `factr` is not read by ScaleKernel; the closest option it reads is `factor`",
                          "node `n`: option `roi.z` is not read by NormalizeKernel; the closest option it reads is "
                          "`roi.x`",
                          "node `n`: option `meen` is not read by NormalizeKernel; the closest option it reads is "
                          "`mean`",
                          "node `p`: option `factor` is not read by PassThroughKernel, which reads no options",
                      }));
}

TEST(BuiltinKernelsInGraphs, NormalizeLogsItsCloseLineByHowTheRunEnded) {
  struct Case {
    const char* name;
    std::int64_t second_selector;  // 7 makes the Mux upstream fail the run
    bool cancel;
    std::uint32_t level;
    const char* line;
    std::optional<ErrorKind> error;
  };
  const Case cases[] = {
      {"normal", 0, false, 2, "[norm] finished normally, result is valid", std::nullopt},
      {"cancelled", 0, true, 1, "[norm] abnormal termination, discarding result", ErrorKind::Cancelled},
      {"failed", 7, false, 1, "[norm] abnormal termination, discarding result", ErrorKind::KernelFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = build(kNormalize);
    ASSERT_TRUE(g.set_side_packet("calibration", Packet::from_i64(1)));
    Seen out;
    ASSERT_TRUE(g.add_observer("out", out.fn()));
    LogCapture log;
    ASSERT_TRUE(g.start());
    EXPECT_TRUE(log.contains(2, "[norm] scale=0.5 mean=6 std=3 roi=(10,20) calib=yes"));
    auto in = g.input("in");
    auto sel = g.input("sel");
    ASSERT_TRUE(in->send(stamped(1, 42)));
    ASSERT_TRUE(in->send(stamped(2, 43)));
    ASSERT_TRUE(sel->send(stamped(1, 0)));
    // The first packet is through before the second selector can fail the
    // run: a failure drops whatever is still on its way.
    ASSERT_TRUE(g.wait_until_idle_timeout(kWait));
    ASSERT_TRUE(sel->send(stamped(2, c.second_selector)));
    if (c.cancel) {
      ASSERT_TRUE(g.wait_until_idle_timeout(kWait));
      g.cancel();
    } else {
      g.close_all_inputs();
    }
    auto done = g.wait_done_timeout(kWait);
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind(), *c.error);
    } else {
      ASSERT_TRUE(done) << done.error().display();
    }
    if (c.error == ErrorKind::KernelFailed) {
      EXPECT_EQ(out.packets(), (Stamped{{1, 42}}));
    } else {
      EXPECT_EQ(out.packets(), (Stamped{{1, 42}, {2, 43}})) << "packets pass unchanged";
    }
    std::vector<std::pair<std::uint32_t, std::string>> closes;
    for (const auto& [level, text] : log.lines())
      if (text.rfind("[norm] finished", 0) == 0 || text.rfind("[norm] abnormal", 0) == 0) closes.emplace_back(level, text);
    EXPECT_EQ(closes, (std::vector<std::pair<std::uint32_t, std::string>>{{c.level, c.line}}));
  }
}

TEST(BuiltinKernelsInGraphs, NormalizeIsOpenedOnceAndClosedOncePerRunAcrossAReset) {
  Graph g = build(kNormalize);
  ASSERT_TRUE(g.set_side_packet("calibration", Packet::from_i64(1)));
  LogCapture log;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(g.start());
    ASSERT_TRUE(g.input("in")->send(stamped(1, 5)));
    ASSERT_TRUE(g.input("sel")->send(stamped(1, 0)));
    g.close_all_inputs();
    ASSERT_TRUE(g.wait_done_timeout(kWait));
    ASSERT_TRUE(g.reset());
  }
  EXPECT_EQ(lines_of(log, 2), (std::vector<std::string>{"[norm] scale=0.5 mean=6 std=3 roi=(10,20) calib=yes",
                                                        "[norm] finished normally, result is valid",
                                                        "[norm] finished normally, result is valid"}));
}

// ---- scalar kernels on the graph's own structures ----

// Runs the graph on a delegating executor, one input set at a time: each
// send is pumped to quiescence before the next, so the loop's feedback is
// in place before the next packet arrives.
void pump(Graph& g) {
  for (int i = 0; i < 100000 && g.pump_step(); ++i) {
  }
}

TEST(BuiltinKernelsInGraphs, FeedbackAddOnABackEdgeKeepsARunningTotal) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: add, kernel: FeedbackAddKernel, executor: host, input_ports: [in, fb], back_edges: [fb], output_ports: [out]}
  - {name: loop, kernel: PassThroughKernel, executor: host, input_ports: [out], output_ports: [fb]}
)");
  Seen out;
  ASSERT_TRUE(g.add_observer("out", out.fn()));
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  std::int64_t ts = 1;
  for (std::int64_t v : {1, 2, 3, 4}) {
    ASSERT_TRUE(in->send(stamped(ts++, v)));
    pump(g);
  }
  g.close_all_inputs();
  pump(g);
  ASSERT_TRUE(g.wait_done_timeout(kWait));
  // The first activation finds the back edge empty and adds 0.
  EXPECT_EQ(out.packets(), (Stamped{{1, 1}, {2, 3}, {3, 6}, {4, 10}}));
}

TEST(BuiltinKernelsInGraphs, ZipSumsThePortsTaggedAAndBWhereverTheyStand) {
  struct Case {
    const char* name;
    const char* ports;
    Stamped expected;
  };
  // Timestamp 1 carries a = 1, b = 10, c = 100 on every port; timestamp 2
  // lacks c, timestamp 3 lacks a; the sum needs both ports the kernel picked.
  const Case cases[] = {
      {"tagged C, B, A", "[\"C:c\", \"B:b\", \"A:a\"]", {{1, 11}, {2, 22}}},
      {"tagged B then A", "[\"B:b\", \"A:a\", c]", {{1, 11}, {2, 22}}},
      {"untagged", "[a, b, c]", {{1, 11}, {2, 22}}},
      {"untagged, c first", "[c, b, a]", {{1, 110}, {3, 330}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = build(std::string(R"(
input_ports: [a, b, c]
output_ports: [out]
nodes:
  - {name: zip, kernel: ZipKernel, output_ports: [out], input_ports: )") +
                    c.ports + "}\n");
    Seen out;
    ASSERT_TRUE(g.add_observer("out", out.fn()));
    ASSERT_TRUE(g.start());
    auto a = g.input("a");
    auto b = g.input("b");
    auto cc = g.input("c");
    ASSERT_TRUE(a->send(stamped(1, 1)));
    ASSERT_TRUE(b->send(stamped(1, 10)));
    ASSERT_TRUE(cc->send(stamped(1, 100)));
    ASSERT_TRUE(a->send(stamped(2, 2)));
    ASSERT_TRUE(b->send(stamped(2, 20)));
    ASSERT_TRUE(b->send(stamped(3, 30)));
    ASSERT_TRUE(cc->send(stamped(3, 300)));
    g.close_all_inputs();
    ASSERT_TRUE(g.wait_done_timeout(kWait));
    EXPECT_EQ(out.packets(), c.expected);
  }
}

TEST(BuiltinKernelsInGraphs, FilterRaisesTheBoundSeenDownstreamForWhatItDrops) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: filter, kernel: FilterKernel, executor: host, options: {threshold: 5}, input_ports: [in], output_ports: [out]}
)");
  Seen out;
  ASSERT_TRUE(g.add_observer("out", out.fn(), true));
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  ASSERT_TRUE(in->send(stamped(1, 7)));
  pump(g);
  ASSERT_TRUE(in->send(stamped(2, 3)));
  pump(g);
  EXPECT_EQ(out.packets(), (Stamped{{1, 7}}));
  // 2 follows the forwarded packet; 3 is the dropped packet's timestamp + 1.
  EXPECT_EQ(out.bounds(), (std::vector<std::int64_t>{2, 3}));
  ASSERT_TRUE(in->send(stamped(9, 1)));
  pump(g);
  EXPECT_EQ(out.bounds(), (std::vector<std::int64_t>{2, 3, 10}));
  ASSERT_TRUE(in->send(stamped(12, 5)));
  pump(g);
  EXPECT_EQ(out.packets(), (Stamped{{1, 7}, {12, 5}})) << "the threshold itself passes";
  EXPECT_EQ(out.bounds(), (std::vector<std::int64_t>{2, 3, 10, 13}));
  g.close_all_inputs();
  pump(g);
  ASSERT_TRUE(g.wait_done_timeout(kWait));
}

TEST(BuiltinKernelsInGraphs, MuxSelectingAnEmptyDataPortEmitsNothingAndTheRunGoesOn) {
  Graph g = build(R"(
input_ports: [sel, d0, d1]
output_ports: [out]
nodes:
  - {name: mux, kernel: MuxKernel, input_ports: [sel, d0, d1], output_ports: [out]}
)");
  Seen out;
  ASSERT_TRUE(g.add_observer("out", out.fn()));
  ASSERT_TRUE(g.start());
  auto sel = g.input("sel");
  auto d0 = g.input("d0");
  auto d1 = g.input("d1");
  ASSERT_TRUE(sel->send(stamped(1, 1)));  // d1 has nothing at 1
  ASSERT_TRUE(d0->send(stamped(1, 10)));
  ASSERT_TRUE(sel->send(stamped(2, 1)));
  ASSERT_TRUE(d1->send(stamped(2, 21)));
  ASSERT_TRUE(sel->send(stamped(3, 0)));
  ASSERT_TRUE(d0->send(stamped(3, 30)));
  ASSERT_TRUE(d1->send(stamped(3, 31)));
  g.close_all_inputs();
  auto done = g.wait_done_timeout(kWait);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(out.packets(), (Stamped{{2, 21}, {3, 30}}));
  EXPECT_EQ(g.node_stats(0)->errors, 0u);
}

// A forward finds nothing in the single slot of a port filled through its
// batch: each forwarding kernel fails the call with the forward's text
// instead of dropping the batch and reporting success.
TEST(BuiltinKernelsInGraphs, ForwardingKernelsFailRatherThanLoseABatchedInput) {
  struct Row {
    const char* kernel;
    const char* inputs;
    const char* send_to;
    std::size_t port;
  };
  const Row rows[] = {
      {"PassThroughKernel", "[d0]", "d0", 0},
      {"SplitKernel", "[d0]", "d0", 0},
      {"MuxKernel", "[sel, d0]", "d0", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kernel);
    Graph g = build(fmt::format(R"(
input_ports: {0}
output_ports: [out]
nodes:
  - {{name: k, kernel: {1}, input_ports: {0}, output_ports: [out], input_policy: {{type: batch, capacity: 2}}}}
)",
                                row.inputs, row.kernel));
    Seen out;
    ASSERT_TRUE(g.add_observer("out", out.fn()));
    ASSERT_TRUE(g.start());
    if (row.port == 1) {
      ASSERT_TRUE(g.input("sel")->send(stamped(1, 0)));
    }
    (void)g.input(row.send_to)->send(stamped(1, 7));
    (void)g.input(row.send_to)->send(stamped(2, 8));
    g.close_all_inputs();
    auto done = g.wait_done_timeout(kWait);
    ASSERT_FALSE(done) << "a lost batch must fail the run";
    EXPECT_EQ(done.error().kind(), ErrorKind::KernelFailed) << done.error().display();
    EXPECT_NE(done.error().display().find(fmt::format("[k] invalid argument or config: node `k`: forward input port {} "
                                                      "is empty or out of range",
                                                      row.port)),
              std::string::npos)
        << done.error().display();
    EXPECT_TRUE(out.values().empty());
  }
}

// ---- several calls of one instance in flight ----

TEST(BuiltinKernelsInGraphs, RangeSourceSumAndSinkLoseNothingWithFourCallsInFlight) {
  constexpr std::int64_t kCount = 2000;
  Graph g = build(R"(
output_ports: [values, total]
executors: [{name: pool, num_threads: 4}]
nodes:
  - {name: range, kernel: RangeSourceKernel, executor: pool, max_in_flight: 4, options: {count: 2000},
     output_ports: [values]}
  - {name: sum, kernel: SumKernel, executor: pool, max_in_flight: 4, input_ports: [values], output_ports: [total]}
  - {name: sink, kernel: SinkKernel, executor: pool, max_in_flight: 4, input_ports: [values]}
)");
  Seen values;
  Seen total;
  ASSERT_TRUE(g.add_observer("values", values.fn()));
  ASSERT_TRUE(g.add_observer("total", total.fn()));
  ASSERT_TRUE(g.start());
  ASSERT_TRUE(g.wait_done_timeout(kWait));
  // Values may leave the calls in any order, but each activation's stamp
  // is its own and the stream stays ordered.
  const Stamped stream = values.packets();
  for (std::size_t i = 1; i < stream.size(); ++i)
    ASSERT_LT(stream[i - 1].first, stream[i].first) << i;
  std::vector<std::int64_t> seen = values.values();
  std::sort(seen.begin(), seen.end());
  std::vector<std::int64_t> expected(kCount);
  for (std::int64_t i = 0; i < kCount; ++i) expected[i] = i;
  EXPECT_EQ(seen, expected) << "every value once";
  EXPECT_EQ(total.packets(), (Stamped{{Timestamp::PostStream().value(), kCount * (kCount - 1) / 2}}));
  EXPECT_EQ(g.counter_value("sink.packets"), kCount);
  EXPECT_EQ(g.counter_value("sink.closed"), 1);
}

}  // namespace
}  // namespace vorlit::engine::graph
