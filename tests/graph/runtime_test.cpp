// Graphs that run: sending, delivery, ordering, sources, errors, the life
// cycle and the waits, on pools and on delegating executors pumped by the
// test thread.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph.hpp"
#include "graph_fixture.hpp"
#include "runtime_kernels.hpp"

namespace vorlit::engine::graph {
namespace {

using namespace std::chrono_literals;
using testing::close_log;
using testing::LogCapture;
using testing::stamped;

// Builds a graph from YAML for one test. Kernel registration runs once per process, so every test
// may call this freely. A config that doesn't load is a mistake in the test itself: the error text
// is recorded and the process stops.
Graph build(std::string_view yaml) {
  testing::register_runtime_kernels();
  auto g = Graph::from_config(testing::load_config(yaml));
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().display());
  // EXPECT_TRUE only records the failure and carries on, and the fatal ASSERT macros can't be used
  // in a function that returns a value. Without the abort the next line would dereference an
  // expected that holds no graph.
  if (!g) std::abort();
  return std::move(*g);
}

// Every packet (and bound event) an observer saw, in order.
class Collector {
 public:
  // The callback keeps a bare pointer to this Collector, so the Collector must be alive whenever
  // the graph can still call it.
  std::function<void(const Packet&)> fn() {
    return [this](const Packet& p) {
      std::lock_guard<std::mutex> held(mutex_);
      packets_.push_back(p);
    };
  }
  // Returns the timestamps in arrival order. Bound events arrive as empty packets and are dropped
  // unless with_bounds is set; the flag only makes a difference if the observer was also added
  // with bound events on.
  std::vector<std::int64_t> timestamps(bool with_bounds = false) {
    std::lock_guard<std::mutex> held(mutex_);
    std::vector<std::int64_t> out;
    for (const Packet& p : packets_)
      if (with_bounds || !p.empty()) out.push_back(p.timestamp().value());
    return out;
  }
  // Counts bound events as well as packets, unlike timestamps() with its default argument.
  std::size_t size() {
    std::lock_guard<std::mutex> held(mutex_);
    return packets_.size();
  }

 private:
  // Observers can run on pool threads while the test thread reads, as in the cancel test, which
  // polls size() during the run.
  std::mutex mutex_;
  std::vector<Packet> packets_;
};

// Returns n consecutive values starting at from: iota(3, 5) gives 5, 6, 7, and n of zero or less
// gives an empty vector.
std::vector<std::int64_t> iota(std::int64_t n, std::int64_t from = 0) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

// Not valid as a config until chain_yaml has filled in both placeholders. {exec} stands directly
// before another key of a flow mapping, so its replacement must be empty or end with a comma.
constexpr const char* kChain = R"(
input_ports: [in]
output_ports: [out]
{executors}
nodes:
  - {name: a, kernel: Pass, input_ports: [in], output_ports: [m1], {exec} input_queues: {packets: 4}}
  - {name: b, kernel: Pass, input_ports: [m1], output_ports: [m2], {exec} input_queues: {packets: 4}}
  - {name: c, kernel: Pass, input_ports: [m2], output_ports: [out], {exec} input_queues: {packets: 4}}
)";

// Fills in the template. An empty argument just erases its placeholder, which leaves the nodes on
// the default executor.
std::string chain_yaml(const std::string& executors, const std::string& exec) {
  std::string s = kChain;
  auto replace = [&](const std::string& from, const std::string& to) {
    // Each round searches from the start of the string again, so all three {exec} are replaced,
    // but a replacement that contained its own placeholder would loop forever. Searching for
    // {exec} can't hit {executors}, because the closing brace is part of the match.
    for (std::size_t pos; (pos = s.find(from)) != std::string::npos;) s.replace(pos, from.size(), to);
  };
  replace("{executors}", executors);
  replace("{exec}", exec);
  return s;
}

// Runs the same chain on a pool, on a delegating executor and on the default one; apart from the
// state read just after closing, the expectations are the same for all three.
TEST(GraphRunTest, AChainDeliversEveryPacketInOrderAndClosesWithReasonZero) {
  struct Case {
    const char* name;
    std::string executors;
    std::string exec;
  };
  const Case cases[] = {
      {"pool", "executors: [{name: pool, num_threads: 4}]", "executor: pool,"},
      {"delegating", "executors: [{name: host, type: DelegatingExecutor}]", "executor: host,"},
      {"default", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = build(chain_yaml(c.executors, c.exec));
    Collector out;
    ASSERT_TRUE(g.add_observer("out", out.fn()));
    ASSERT_TRUE(g.start());
    EXPECT_EQ(g.state(), GraphState::Running);
    auto in = g.input("in");
    ASSERT_TRUE(in);
    // The close log is shared by the whole process, so entries left by earlier tests have to be
    // thrown away before this run's closes can be counted.
    close_log().take();
    for (std::int64_t t = 0; t < 100; ++t) ASSERT_TRUE(in->send(stamped(t, t))) << t;
    g.close_all_inputs();
    // Workers may close the last node before the state is read; a pumped graph cannot.
    const GraphState closing = g.state();
    if (std::string_view(c.name) == "delegating")
      EXPECT_EQ(closing, GraphState::Draining);
    else
      EXPECT_TRUE(closing == GraphState::Draining || closing == GraphState::Terminated);
    // With the delegating executor no other thread runs tasks, so whatever is still queued here
    // has to be run from inside wait_done by the test thread.
    ASSERT_TRUE(g.wait_done());
    EXPECT_EQ(g.state(), GraphState::Terminated);
    EXPECT_EQ(out.timestamps(), iota(100));
    const auto closes = close_log().take();
    ASSERT_EQ(closes.size(), 3u);
    for (const auto& [node, reason] : closes) EXPECT_EQ(reason, 0u) << node;
    EXPECT_EQ(closes.front().first, "a") << "closes travel down the chain in order";
    // Each node handles every packet once and forwards it once, so inputs, processed and outputs
    // must all agree at 100.
    auto stats = g.inner().node_stats(2);
    EXPECT_EQ(stats->processed, 100u);
    EXPECT_EQ(stats->inputs, 100u);
    EXPECT_EQ(stats->outputs, 100u);
    EXPECT_EQ(g.inner().shared().total_queued(), 0u);
  }
}

// Each activation sleeps between 0 and 300 microseconds and up to three overlap, so a later packet
// can finish before an earlier one. The output still has to follow the order of dispatch, not the
// order of completion.
TEST(GraphRunTest, SeveralActivationsInFlightStillDeliverInDispatchOrder) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
executors: [{name: pool, num_threads: 4}]
nodes:
  - {name: slow, kernel: Pass, executor: pool, max_in_flight: 3, options: {sleep_max_us: 300},
     input_ports: [in], output_ports: [out]}
)");
  Collector out;
  ASSERT_TRUE(g.add_observer("out", out.fn()));
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  for (std::int64_t t = 0; t < 200; ++t) ASSERT_TRUE(in->send(stamped(t)));
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
  EXPECT_EQ(out.timestamps(), iota(200));
}

// The source takes its activation number from the input timestamp. With a count of 3, activations
// 0, 1 and 2 emit, and activation 3 emits nothing and reports done. The numbering starts at 0
// again after reset, so the one observer, which stays attached, sees the sequence twice.
TEST(GraphRunTest, ASourceSeesZeroOneTwoInEveryRun) {
  Graph g = build(R"(
output_ports: [out]
nodes:
  - {name: src, kernel: CounterSource, options: {count: 3}, output_ports: [out]}
)");
  Collector out;
  ASSERT_TRUE(g.add_observer("out", out.fn()));
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(g.start());
    // The graph has no input ports to close; the source reporting done is what lets this wait
    // finish.
    ASSERT_TRUE(g.wait_done());
    ASSERT_TRUE(g.reset());
  }
  EXPECT_EQ(out.timestamps(), (std::vector<std::int64_t>{0, 1, 2, 0, 1, 2}));
}

TEST(GraphRunTest, ResetAllowsAnotherRunWithTheSameOutputsAndNoOpen) {
  testing::register_test_kernels();
  // Counts left by other tests would add to the totals checked at the end.
  testing::counts().clear();
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
nodes:
  - {name: a, kernel: Pass, input_ports: [in], output_ports: [out]}
  - {name: counted, kernel: Counting, input_ports: [in], output_ports: [unused]}
)");
  Collector out;
  ASSERT_TRUE(g.add_observer("out", out.fn()));
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(g.start()) << run;
    auto in = g.input("in");
    // The second run starts at 5 again although the first one ended at 7. Timestamps on a port
    // must strictly increase within a run, so these sends only succeed if reset also forgets the
    // last timestamp of the port.
    for (std::int64_t t = 5; t < 8; ++t) ASSERT_TRUE(in->send(stamped(t)));
    g.close_all_inputs();
    ASSERT_TRUE(g.wait_done());
    auto first = g.reset();
    ASSERT_TRUE(first) << first.error().display();
    // The first reset already took the graph out of Terminated, so a second one in a row must be
    // refused.
    auto second = g.reset();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "reset requires the graph to be Terminated and idle; call wait_done() first");
  }
  EXPECT_EQ(out.timestamps(), (std::vector<std::int64_t>{5, 6, 7, 5, 6, 7}));
  EXPECT_EQ(testing::counts().open, 1) << "open runs once per graph";
  EXPECT_EQ(testing::counts().close, 2) << "close once per run";
}

// Walks one input port through its refusals: not yet started, no timestamp, timestamp not
// increasing, port closed. Each refused packet would pass the checks met earlier, so each error
// can be tied to one cause.
TEST(GraphRunTest, SendChecksComeInOrderWithTheirTexts) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
nodes:
  - {name: a, kernel: Pass, input_ports: [in], output_ports: [out]}
)");
  auto in = g.input("in");
  ASSERT_TRUE(in);
  auto before = in->send(stamped(1));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind(), ErrorKind::InvalidState);
  EXPECT_EQ(before.error().message(), "send requires the graph to be Running (current Initialized); call start first");
  ASSERT_TRUE(g.start());
  // Paused before anything is sent: the packets stay queued, so the node
  // cannot close when its input does, and the graph stays Draining. (Paused
  // only after the sends, a worker could have taken both packets already.)
  g.pause();
  auto unset = in->send(Packet::from_i64(1));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "packets on a graph input port must carry an explicit timestamp (UNSET is invalid)");
  ASSERT_TRUE(in->send(stamped(5)));
  // An equal timestamp is refused too, not just a smaller one. The refusal leaves the last
  // accepted value at 5, so the 6 sent next goes through.
  auto again = in->send(stamped(5));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "graph input port `in` timestamps must be strictly increasing: previous 5, this one 5");
  ASSERT_TRUE(in->send(stamped(6)));
  in->close();
  // 7 follows 6 correctly, so only the closed port can be the reason for this refusal.
  auto closed = in->send(stamped(7));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::Closed);
  // Closing the only input moved the graph to Draining while 5 and 6 are still queued, and start
  // accepts nothing but Initialized.
  auto start_again = g.start();
  ASSERT_FALSE(start_again);
  EXPECT_EQ(start_again.error().message(), "start can only be called in Initialized (current Draining)");
  g.resume();
  ASSERT_TRUE(g.wait_done());
  EXPECT_FALSE(g.input("out")) << "an output is no graph input";
  EXPECT_EQ(g.input("out").error().message(), "graph input port `out` does not exist");
}

// With a limit of 2 and dispatch paused, two packets fill the graph. There is no other thread that
// could make room and pumping finds nothing to run, so even the blocking send has to come back
// with WouldBlock instead of hanging.
TEST(GraphRunTest, TheWatermarkRefusesATrySendAndABlockedSendWithNothingToDrain) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
max_queued_packets: 2
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: a, kernel: Pass, executor: host, input_ports: [in], output_ports: [out]}
)");
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  g.pause();  // nothing drains
  ASSERT_TRUE(in->send(stamped(1)));
  ASSERT_TRUE(in->send(stamped(2)));
  auto would = in->try_send(stamped(3));
  ASSERT_FALSE(would);
  EXPECT_EQ(would.error().kind(), ErrorKind::WouldBlock);
  // Capturing starts after the try_send, so the line numbered #1 below is logged by the blocking
  // send.
  LogCapture log;
  auto blocked = in->send(stamped(3));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::WouldBlock);
  // The refused send must take itself off the waiter count again, or the edge would go on looking
  // blocked.
  EXPECT_EQ(g.inner().edge(g.inner().graph_input_edges()[0]).watermark.waiters.load(), 0u);
  EXPECT_TRUE(log.contains(1, "global watermark backpressure #1: graph input `in` blocked (queued=2, limit=2); "
                              "waiting for downstream queues and pollers to drain"));
  // Timestamp 3 was refused twice and never accepted, so the loop below can start with it. The
  // limit is still 2, so 37 more packets only fit if earlier ones are run in between.
  g.resume();
  // A single-threaded host on a delegating executor progresses inside its
  // own blocking sends.
  for (std::int64_t t = 3; t < 40; ++t) ASSERT_TRUE(in->send(stamped(t))) << t;
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
}

// No packet is ever sent, so the process entry of e never runs and its only output is the one
// emitted while closing. That packet has no timestamp of its own and must get through p before p
// closes.
TEST(GraphRunTest, EmptyInputsAndCloseOutputsReachTheEndStampedDone) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
nodes:
  - {name: e, kernel: CloseEmitter, input_ports: [in], output_ports: [mid]}
  - {name: p, kernel: Pass, input_ports: [mid], output_ports: [out]}
)");
  Collector out;
  // The third argument asks for bound events as well; without it the end of the stream would not
  // show up in seen.
  ASSERT_TRUE(g.add_observer("out", out.fn(), true));
  ASSERT_TRUE(g.start());
  close_log().take();
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
  const auto seen = out.timestamps(true);
  // The packet emitted at close arrives stamped Done and is processed by p,
  // followed by the bound Done of the stream's end.
  ASSERT_FALSE(seen.empty());
  // Without bounds exactly one entry remains, the packet emitted at close. The last entry with
  // bounds is the end of the stream, which carries the same timestamp.
  EXPECT_EQ(out.timestamps(), std::vector<std::int64_t>{Timestamp::Done().value()});
  EXPECT_EQ(seen.back(), Timestamp::Done().value());
}

TEST(GraphRunTest, CancelClosesEveryNodeWithReasonTwoAndWaitReportsCancelled) {
  Graph g = build(R"(
output_ports: [out]
executors: [{name: pool, num_threads: 2}]
nodes:
  - {name: src, kernel: EndlessSource, executor: pool, options: {yield_ms: 1}, output_ports: [mid]}
  - {name: p, kernel: Pass, executor: pool, input_ports: [mid], output_ports: [out]}
)");
  Collector out;
  ASSERT_TRUE(g.add_observer("out", out.fn()));
  // Emptied before start, because the source begins to run on the pool without any input from the
  // test.
  close_log().take();
  ASSERT_TRUE(g.start());
  // Waiting for three outputs makes sure that the cancel hits a graph at work. If they don't
  // arrive, the loop gives up after 10 seconds and the test goes on to cancel instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (out.size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  g.cancel();
  auto done = g.wait_done();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
  const auto closes = close_log().take();
  ASSERT_EQ(closes.size(), 2u);
  for (const auto& [node, reason] : closes) EXPECT_EQ(reason, 2u) << node;
}

TEST(GraphRunTest, AFailedRunStopsAndReportsItsFirstErrorWithReasonOne) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
nodes:
  - {name: f, kernel: Pass, options: {fail_on: 3}, input_ports: [in], output_ports: [out]}
)");
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  close_log().take();
  // Pass fails when the timestamp is divisible by 3, so 1 and 2 go through and 3 fails. As 3 is
  // the last packet, no send in this loop comes after the failure and all of them can be expected
  // to succeed.
  for (std::int64_t t = 1; t <= 3; ++t) ASSERT_TRUE(in->send(stamped(t)));
  g.close_all_inputs();
  auto done = g.wait_done();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::KernelFailed);
  // The kernel only sets "bad packet"; the engine puts the node name in front.
  EXPECT_EQ(done.error().message(), "[f] bad packet");
  const auto closes = close_log().take();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].second, 1u);
}

// The ten even timestamps from 2 to 20 fail and are skipped. Only failures 1, 2, 4 and 8 are
// logged, as the next power of two, 16, is not reached. The ten odd ones still get to the end of
// the graph, past the gaps.
TEST(GraphRunTest, SkippedFailuresLogAtPowersOfTwoAndBoundsStillAdvance) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
stats: off
nodes:
  - {name: f, kernel: Pass, on_error: skip, options: {fail_on: 2}, input_ports: [in], output_ports: [mid]}
  - {name: p, kernel: Pass, input_ports: [mid], output_ports: [out]}
)");
  Collector out;
  ASSERT_TRUE(g.add_observer("out", out.fn()));
  LogCapture log;
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  for (std::int64_t t = 1; t <= 20; ++t) ASSERT_TRUE(in->send(stamped(t)));
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
  std::vector<std::uint64_t> logged;
  for (const auto& [level, text] : log.lines())
    if (text.rfind("node `f`: skipping a failed packet (on_error=skip), ", 0) == 0) {
      EXPECT_EQ(level, 1u);
      // The matched prefix is 52 characters long, so offset 51 is its final space, which stoull
      // skips before it reads the failure count.
      logged.push_back(std::stoull(text.substr(51)));
    }
  EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 2, 4, 8}));
  EXPECT_EQ(out.timestamps(), (std::vector<std::int64_t>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));
  auto s = g.inner().node_stats(0);
  EXPECT_EQ(s->errors, 10u);
  EXPECT_EQ(s->processed, 0u) << "stats off counts errors, not processed";
}

TEST(GraphRunTest, StartRefusesAMissingSidePacketAndAFailedOpenStaysInitialized) {
  testing::register_test_kernels();
  Graph g = build(R"(
input_ports: [in]
nodes:
  - {name: s, kernel: SideKernel, input_ports: [in], output_ports: [o]}
)");
  // A refused start leaves the graph as it was: after the missing packet is injected, the same
  // graph starts normally.
  auto missing = g.start();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "missing required side packet `calib` -- node `s` declared it in GetContract; inject it with "
            "set_side_packet before start");
  ASSERT_TRUE(g.set_side_packet("calib", Packet::from_i64(1)));
  ASSERT_TRUE(g.set_side_packet("lut", Packet::from_i64(2)));
  ASSERT_TRUE(g.start());
  // The same name was accepted before start, so only the timing can be what is refused here.
  auto late = g.set_side_packet("lut", Packet::from_i64(3));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "side packets must be injected before start");

  Graph f = build(R"(
input_ports: [in]
nodes:
  - {name: dev, kernel: FailOpen, input_ports: [in], output_ports: [o]}
)");
  // The open entry returns a nonzero code, and its error text comes back from start itself,
  // prefixed with the node name.
  auto failed = f.start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "[dev] no device");
  EXPECT_EQ(f.state(), GraphState::Initialized);
}

TEST(GraphRunTest, WaitDoneDiagnosesOpenInputs) {
  Graph g = build(R"(
input_ports: [in, side]
nodes:
  - {name: a, kernel: Pass, input_ports: [in, side], output_ports: [o]}
)");
  ASSERT_TRUE(g.start());
  ASSERT_TRUE(g.close_input("in"));
  // With `side` still open this wait could never end, so it returns an error naming that port. The
  // error doesn't harm the graph: once the inputs are closed, a second wait succeeds.
  auto done = g.wait_done();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::InvalidState);
  EXPECT_EQ(done.error().message(),
            "wait_done: graph input ports [side] still open, the graph won't finish on its own -- call "
            "close_input/close_all_inputs first");
  g.close_all_inputs();
  EXPECT_TRUE(g.wait_done());
}

TEST(GraphRunTest, WaitDoneDiagnosesNodesThatCanNeverClose) {
  // The open of `dev` failed, so it is never opened and never closes; with
  // its inputs closed and nothing running, the wait reports it.
  Graph g = build(R"(
input_ports: [in]
nodes:
  - {name: ok, kernel: Pass, input_ports: [in], output_ports: [o1]}
  - {name: dev, kernel: FailOpen, input_ports: [in], output_ports: [o2]}
)");
  ASSERT_FALSE(g.start());
  // A failed start doesn't stop the inputs from being closed. `ok` gets closed this way and is
  // therefore not in the list of the message, which names `dev` alone.
  g.close_all_inputs();
  auto done = g.wait_done();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::KernelFailed);
  EXPECT_EQ(done.error().message(),
            "wait_done: all inputs closed but the graph is still idle, nodes not closed: [dev]. usually some kernel's "
            "output/close condition is unmet (use dump to inspect queue backlog)");
}

TEST(GraphRunTest, PauseHoldsDispatchUntilResume) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: a, kernel: Pass, executor: host, input_ports: [in], output_ports: [out]}
)");
  Collector out;
  ASSERT_TRUE(g.add_observer("out", out.fn()));
  ASSERT_TRUE(g.start());
  g.pause();
  auto in = g.input("in");
  ASSERT_TRUE(in->send(stamped(1)));
  // pump_step returns false when it found nothing to run, so the loop ends at once while paused,
  // with the packet still queued. The same loop after resume delivers it.
  while (g.pump_step()) {
  }
  EXPECT_EQ(out.size(), 0u);
  g.resume();
  while (g.pump_step()) {
  }
  EXPECT_EQ(out.timestamps(), std::vector<std::int64_t>{1});
}

// A thread pumping a chain runs what each task hands on before the tasks
// queued earlier, so every packet goes through the whole chain before the
// next one starts; a step count that ends between two such tasks leaves the
// handed-on one queued (not running) for the next pump.
TEST(GraphRunTest, APumpedChainCarriesEachPacketThroughAndAStepLeavesTheRestQueued) {
  std::string yaml = chain_yaml("executors: [{name: host, type: DelegatingExecutor}]", "executor: host,");
  // 19 is the length of the text being replaced. The first match is the graph's own port list, not
  // the one of node c, and listing m1 and m2 there makes them graph outputs that observers can be
  // attached to.
  yaml.replace(yaml.find("output_ports: [out]"), 19, "output_ports: [m1, m2, out]");
  Graph g = build(yaml);
  std::vector<std::string> seen;  // one pumping thread: observers run one at a time
  for (const char* stream : {"m1", "m2", "out"})
    ASSERT_TRUE(g.add_observer(stream, [&seen, stream](const Packet& p) {
      if (!p.empty()) seen.push_back(fmt::format("{}:{}", stream, p.timestamp().value()));
    }));
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  // Three packets fit into the queue of 4, so no send has to run anything and the steps counted
  // below start from an untouched graph.
  for (std::int64_t t = 0; t < 3; ++t) ASSERT_TRUE(in->send(stamped(t, t)));

  // a(0) hands b(0) on, b(0) hands c(0) on: the step ends with c(0) and a's
  // next activation queued, and nothing counted as running.
  EXPECT_EQ(g.pump_steps(2), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"m1:0", "m2:0"}));
  const auto stats = g.inner().executor_stats("host");
  ASSERT_TRUE(stats.has_value());
  // The two are c(0) and a(1).
  EXPECT_EQ(stats->queued, 2u);
  EXPECT_EQ(stats->running, 0u);

  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
  // Once the step had ended, c(0) was waiting behind a(1). Packet 1 therefore passes m1 and m2
  // first, then c handles 0 and 1 in order, and packet 2 goes through the whole chain without a
  // break.
  EXPECT_EQ(seen, (std::vector<std::string>{"m1:0", "m2:0", "m1:1", "m2:1", "out:0", "out:1", "m1:2", "m2:2",
                                            "out:2"}));
}

// The poller's next() has no other thread to wait for, so it runs the host's tasks itself until a
// packet comes out.
TEST(GraphRunTest, ABlockingReceiveThatPumpsCarriesItsPacketThroughTheChainFirst) {
  std::string yaml = chain_yaml("executors: [{name: host, type: DelegatingExecutor}]", "executor: host,");
  yaml.replace(yaml.find("output_ports: [out]"), 19, "output_ports: [m1, m2, out]");
  Graph g = build(yaml);
  std::vector<std::string> seen;
  for (const char* stream : {"m1", "m2"})
    ASSERT_TRUE(g.add_observer(stream, [&seen, stream](const Packet& p) {
      if (!p.empty()) seen.push_back(fmt::format("{}:{}", stream, p.timestamp().value()));
    }));
  auto poller = g.add_poller("out");
  ASSERT_TRUE(poller);
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  for (std::int64_t t = 0; t < 3; ++t) ASSERT_TRUE(in->send(stamped(t, t)));

  // The receiver runs a(0) and what it hands on, b(0) then c(0), before
  // a(1) waiting in the queue: the first packet out costs three tasks.
  for (std::int64_t t = 0; t < 3; ++t) {
    auto p = poller->next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->timestamp().value(), t);
    // Each packet adds one entry for m1 and one for m2. After packet 0 the size must be 2; a third
    // entry would mean that a(1) ran before c(0).
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * (t + 1))) << "packet " << t;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"m1:0", "m2:0", "m1:1", "m2:1", "m1:2", "m2:2"}));
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
}

// Follows the callback through its cycle: a submission fires it and disarms it, and a pump_step
// that finds no work arms it again.
TEST(GraphRunTest, WakeUpFiresOncePerArmingAndAFinishedGraphStaysQuiet) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: a, kernel: Pass, executor: host, input_ports: [in], output_ports: [out]}
)");
  std::atomic<int> calls{0};
  g.set_wakeup_callback([&] { ++calls; });
  EXPECT_EQ(calls.load(), 0);
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  for (std::int64_t t = 0; t < 10; ++t) ASSERT_TRUE(in->send(stamped(t)));
  EXPECT_EQ(calls.load(), 1) << "ten delegated submissions, one call";
  // Ten packets take ten successful steps. The eleventh call returns false, which ends the loop
  // and arms the callback again.
  int steps = 0;
  while (g.pump_step()) ++steps;
  EXPECT_EQ(steps, 10);
  EXPECT_EQ(calls.load(), 1) << "the step that found nothing re-armed without new work";
  ASSERT_TRUE(in->send(stamped(10)));
  EXPECT_EQ(calls.load(), 2) << "re-armed: the next submission calls again";
  g.close_all_inputs();
  while (g.pump_step()) {
  }
  EXPECT_EQ(g.state(), GraphState::Terminated);
  // Read here rather than expected as a fixed number, since closing the inputs may have caused
  // calls of its own. What matters is that later empty steps add none.
  const int at_end = calls.load();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(g.pump_step());
  EXPECT_EQ(calls.load(), at_end) << "an event-loop host pumping a finished graph goes idle";
}

// The packet was submitted before there was a callback to call. If installing one didn't check for
// waiting work, an event-loop host would never learn of it.
TEST(GraphRunTest, InstallingACallbackWithWorkWaitingFiresAtOnce) {
  Graph g = build(R"(
input_ports: [in]
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: a, kernel: Pass, executor: host, input_ports: [in], output_ports: [o]}
)");
  ASSERT_TRUE(g.start());
  ASSERT_TRUE(g.input("in")->send(stamped(1)));
  std::atomic<int> calls{0};
  g.set_wakeup_callback([&] { ++calls; });
  EXPECT_EQ(calls.load(), 1);
}

TEST(GraphRunTest, DroppingAGraphClosesNodesStillOpen) {
  close_log().take();
  {
    // The graph goes out of scope while running, with its input open and without wait_done, so the
    // close of `a` can only come from its destruction.
    Graph g = build(R"(
input_ports: [in]
nodes:
  - {name: a, kernel: Pass, input_ports: [in], output_ports: [o]}
)");
    ASSERT_TRUE(g.start());
  }
  const auto closes = close_log().take();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].first, "a");
}

}  // namespace
}  // namespace vorlit::engine::graph
