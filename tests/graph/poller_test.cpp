// Pollers and the public graph operations.
#include "graph/poller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/number_text.hpp"
#include "graph/graph.hpp"
#include "graph_fixture.hpp"
#include "runtime_kernels.hpp"

namespace vorlit::engine::graph {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::stamped;

// The smallest graph with an input and an output port. What is sent to `in` comes out of `out`
// with its timestamp, so the tests can tell packets apart by timestamp alone.
constexpr const char* kPassThrough = R"(
input_ports: [in]
output_ports: [out]
nodes:
  - {name: a, kernel: Pass, input_ports: [in], output_ports: [out]}
)";

// Kernels are registered before the YAML is read, so that names such as Pass can be resolved. A
// failure first reports its text through EXPECT_TRUE and then aborts, because there is no Graph to
// return.
Graph build(std::string_view yaml) {
  testing::register_runtime_kernels();
  auto g = Graph::from_yaml(yaml);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().display());
  if (!g) std::abort();
  return std::move(*g);
}

// Takes without waiting and stops at the first empty answer, so it is complete only once nothing
// more can arrive. The packets are consumed, oldest first.
std::vector<std::int64_t> drain_timestamps(Poller& p) {
  std::vector<std::int64_t> out;
  while (auto pk = p.try_next()) out.push_back(pk->timestamp().value());
  return out;
}

TEST(PollerTest, RegistrationRefusesBadOptionsLateCallsAndUnknownPorts) {
  Graph g = build(kPassThrough);
  auto zero = g.add_poller_with_options("out", PollerOptions{0, PollerOverflow::DropOldest, std::nullopt});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "poller capacity must be at least 1");
  // Latest means a single kept packet, so a capacity of 2 contradicts it and is refused, not cut
  // down to 1.
  auto latest = g.add_poller_with_options("out", PollerOptions{2, PollerOverflow::Latest, std::nullopt});
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().message(), "poller overflow=latest requires capacity 1");
  auto unknown = g.add_poller("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(unknown.error().message(), "graph output port `nope` does not exist");
  // The refused registrations leave the graph startable. After this call even a valid one is
  // turned down, because of the state alone.
  ASSERT_TRUE(g.start());
  auto late = g.add_poller("out");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::InvalidState);
  EXPECT_EQ(late.error().message(), "add_poller must be called before start (current state Running)");
}

TEST(PollerTest, OverflowPoliciesKeepDropAndLogAsConfigured) {
  struct Case {
    PollerOverflow overflow;
    std::uint64_t capacity;
    int sent;
    std::vector<std::int64_t> kept;
    std::uint64_t dropped;
    std::vector<std::uint64_t> logged;  // dropped totals that were logged
  };
  // With capacity 2 and five packets sent, three are dropped either way: DropNewest keeps 1 and 2,
  // DropOldest keeps 4 and 5. Latest replaces 1 by 2 and 2 by 3. A third drop is counted but gives
  // no log line of its own.
  const Case cases[] = {
      {PollerOverflow::Latest, 1, 3, {3}, 2, {1, 2}},
      {PollerOverflow::DropNewest, 2, 5, {1, 2}, 3, {1, 2}},
      {PollerOverflow::DropOldest, 2, 5, {4, 5}, 3, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(overflow_name(c.overflow)));
    Graph g = build(kPassThrough);
    auto p = g.add_poller_with_options("out", PollerOptions{c.capacity, c.overflow, std::nullopt});
    ASSERT_TRUE(p);
    LogCapture log;
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    for (std::int64_t t = 1; t <= c.sent; ++t) ASSERT_TRUE(in->send(stamped(t)));
    g.close_all_inputs();
    // The run has to end before the counts are read, otherwise packets could still be on their way
    // to the poller. What it queued can still be drained afterwards.
    ASSERT_TRUE(g.wait_done());
    EXPECT_EQ(p->dropped_count(), c.dropped);
    EXPECT_EQ(drain_timestamps(*p), c.kept);
    std::vector<std::uint64_t> logged;
    for (const auto& [level, text] : log.lines()) {
      const std::string prefix = fmt::format("poller overflow: output `out` policy={} capacity={} queued=",
                                             overflow_name(c.overflow), c.capacity);
      // The dropped total is the number after the last '=' of the line, and stoull stops at the
      // first character that is not a digit.
      if (text.rfind(prefix, 0) == 0) logged.push_back(std::stoull(text.substr(text.rfind('=') + 1)));
    }
    EXPECT_EQ(logged, c.logged);
  }
}

TEST(PollerTest, ABlockPollerHoldsItsProducerUntilAnotherThreadDrains) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
executors: [{name: pool, num_threads: 2}]
nodes:
  - {name: a, kernel: Pass, executor: pool, input_ports: [in], output_ports: [out]}
)");
  // Capacity 1 with three packets: the first fills the queue and the producer waits with the
  // second. It waits on a pool thread, which leaves this thread free to watch and to start the
  // drainer.
  auto p = g.add_poller_with_options("out", PollerOptions{1, PollerOverflow::Block, std::nullopt});
  ASSERT_TRUE(p);
  LogCapture log;
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  for (std::int64_t t = 1; t <= 3; ++t) ASSERT_TRUE(in->send(stamped(t)));
  // Waits for the producer to be really parked before draining starts, for otherwise the blocked
  // state might never be seen. The deadline turns a missing block into a failed check instead of a
  // hang.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (p->backpressure_stats().waiters == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(p->backpressure_stats().blocked);
  std::vector<std::int64_t> got;
  std::thread drainer([&] {
    while (got.size() < 3) {
      auto r = p->next_timeout(10s);
      // The outer test catches an error such as a timeout and the inner one the end of the stream.
      // Either ends the loop, so join cannot hang on a packet that never comes.
      if (!r || !*r) break;
      got.push_back((*r)->timestamp().value());
    }
  });
  // got is written by the drainer alone and read only after this join, so it needs no lock.
  drainer.join();
  EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2, 3}));
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
  EXPECT_TRUE(log.contains(1, "poller backpressure #1: output `out` blocked (policy=Block, capacity=1, queued=1, "
                              "timeout=none); waiting for the host to drain concurrently"));
  bool cleared = false;
  // Only the start of the line is compared, because the time spent blocked differs from run to
  // run.
  for (const auto& [level, text] : log.lines())
    cleared = cleared || (level == 2 && text.rfind("poller backpressure #1 cleared: output `out` resumed after ", 0) == 0);
  EXPECT_TRUE(cleared);
}

TEST(PollerTest, ABlockTimeoutFailsTheRunWithTheExactTextAndUnit) {
  Graph g = build(kPassThrough);
  // 1500us has to show up in the message as 1.5ms, in the unit that fits and not as a rounded
  // millisecond count.
  auto p = g.add_poller_with_options("out", PollerOptions{1, PollerOverflow::Block, 1500us});
  ASSERT_TRUE(p);
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  ASSERT_TRUE(in->send(stamped(1)));
  ASSERT_TRUE(in->send(stamped(2)));  // the producer waits 1.5 ms, then fails the run
  g.close_all_inputs();
  // The sends themselves succeed; the timeout is reported as the result of the run, with the kind
  // KernelFailed.
  auto done = g.wait_done();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::KernelFailed);
  EXPECT_EQ(done.error().message(),
            "poller on output port `out`: blocked for 1.5ms waiting for the host to free a slot (capacity 1, queued "
            "1). `PollerOverflow::Block` requires a host that drains the poller *concurrently*; a host that "
            "sends/waits first and drains afterwards will deadlock, because the producer parks inside dispatch and "
            "never reaches `poller.next()`. Use `Latest`/`DropOldest`/`DropNewest`, raise the capacity, drain from "
            "another thread, or set `PollerOptions::with_block_timeout(None)` if you are certain a concurrent "
            "drainer exists.");
}

TEST(PollerTest, QueuedPacketsComeFirstThenBoundsThenTheEnd) {
  Graph g = build(kPassThrough);
  auto plain = g.add_poller("out");
  // Both pollers listen on the same port, and each gets every packet: taking from one leaves the
  // other untouched.
  auto bounds = g.add_poller_with_timestamp_bounds("out");
  ASSERT_TRUE(plain && bounds);
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  ASSERT_TRUE(in->send(stamped(4)));
  ASSERT_TRUE(in->send(stamped(9)));
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
  EXPECT_EQ(plain->next()->timestamp(), Timestamp(4));
  EXPECT_EQ(plain->next()->timestamp(), Timestamp(9));
  EXPECT_FALSE(plain->next()) << "then the end";
  EXPECT_TRUE(plain->is_closed());

  std::vector<std::string> events;
  while (auto e = bounds->next_event()) {
    switch (e->kind) {
      case PollerEvent::Kind::Packet: events.push_back("packet " + e->packet.timestamp().to_string()); break;
      case PollerEvent::Kind::TimestampBound: events.push_back("bound " + e->bound.to_string()); break;
      case PollerEvent::Kind::Done: events.push_back("done"); break;
    }
  }
  // After each packet comes a bound one past it, 5 after 4 and 10 after 9: nothing earlier than
  // that is still to come. Done is delivered once as an event, and the next call gives nothing.
  EXPECT_EQ(events, (std::vector<std::string>{"packet 4", "bound 5", "packet 9", "bound 10", "done"}));
  EXPECT_FALSE(bounds->next_event());
}

// A poller hands its oldest packet over beside its lock and keeps the rest
// in its ring: whatever the mix, the receiver sees arrival order, and the
// counts (the poller's own, its bytes, the graph's total) take in both.
TEST(PollerTest, InterleavedSendsAndReceivesKeepArrivalOrderAndCounts) {
  Graph g = build(kPassThrough);
  auto p = g.add_poller("out");
  ASSERT_TRUE(p);
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  PollerInner& inner = p->inner();
  std::vector<std::int64_t> got;
  std::int64_t next = 1;
  // How many to send before each receive round, and how many to take.
  const std::vector<std::pair<int, int>> rounds = {{1, 1}, {3, 1}, {1, 2}, {4, 0}, {0, 3}, {2, 5}};
  std::uint64_t queued = 0;
  for (const auto& [sends, takes] : rounds) {
    for (int i = 0; i < sends; ++i) ASSERT_TRUE(in->send(stamped(next++)));
    // Counts are exact only when no packet is still inside the node. Once the graph is idle the
    // poller holds all of them, so the graph's total must equal the poller's own.
    ASSERT_TRUE(g.wait_until_idle());
    queued += static_cast<std::uint64_t>(sends);
    EXPECT_EQ(inner.size(), queued);
    EXPECT_EQ(inner.queued_now(), queued);
    EXPECT_EQ(inner.queued_totals().first, queued);
    // Each stamped packet is counted with the eight bytes of its int64 payload.
    EXPECT_EQ(inner.queued_totals().second, queued * sizeof(std::int64_t));
    EXPECT_EQ(g.inner().shared().total_queued(), queued);
    // queued drops with each take, so it also carries the right starting value into the next
    // round.
    for (int i = 0; i < takes && queued > 0; ++i, --queued) {
      auto pk = p->try_next();
      ASSERT_TRUE(pk);
      got.push_back(pk->timestamp().value());
    }
  }
  EXPECT_EQ(queued, 0u);
  std::vector<std::int64_t> want(static_cast<std::size_t>(next - 1));
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::int64_t>(i) + 1;
  EXPECT_EQ(got, want);
  EXPECT_TRUE(p->is_empty());

  // A reset takes the first packet and the ring's together.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(in->send(stamped(next++)));
  ASSERT_TRUE(g.wait_until_idle());
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
  ASSERT_TRUE(g.reset());
  EXPECT_TRUE(p->is_empty());
  EXPECT_EQ(inner.queued_now(), 0u);
  EXPECT_EQ(g.inner().shared().total_queued(), 0u);
}

TEST(PollerTest, ReceivesEndOnAQuiescentGraphAndTimeOutWithoutSleeping) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
executors: [{name: pool, num_threads: 1}]
nodes:
  - {name: a, kernel: Pass, executor: pool, input_ports: [in], output_ports: [out]}
  - {name: tick, kernel: EndlessSource, executor: pool, options: {yield_ms: 200}, output_ports: [t]}
)");
  auto p = g.add_poller("out");
  ASSERT_TRUE(p);
  ASSERT_TRUE(g.start());
  // A pending source wake keeps the graph busy: a zero timeout gives Timeout at once.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = p->next_timeout(0ns);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  // Far below the source's 200 ms pause: a receive that slept until the next wake would miss this
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 40ms);
  // The source never ends by itself, so the run has to be cancelled before it can be waited for.
  // Its result does not matter here.
  g.cancel();
  (void)g.wait_done();

  // On a quiescent graph only a thread that sent into it this run is the
  // one that would have to act: its receive ends before the stream closes.
  // A thread that sent nothing waits for a sender, here until its deadline.
  Graph q = build(kPassThrough);
  auto idle = q.add_poller("out");
  ASSERT_TRUE(q.start());
  // A new thread is used because it has sent nothing into this graph. It is joined in the same
  // statement, so the send below comes after its timeout.
  std::thread([&] {
    auto waited = idle->next_timeout(30ms);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), ErrorKind::Timeout);
  }).join();
  ASSERT_TRUE(q.input("in")->send(stamped(1)));
  auto got = idle->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->timestamp().value(), 1);
  // This thread did send, and the graph has nothing left to do, so waiting here would be waiting
  // for itself. The stream is still open, as the next check shows.
  EXPECT_FALSE(idle->next()) << "a quiescent graph ends the sender's receive before the stream closes";
  EXPECT_FALSE(idle->is_closed());
  q.close_all_inputs();
  EXPECT_TRUE(q.wait_done());
}

TEST(PollerTest, TryNextResultGivesTheRunsError) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
nodes:
  - {name: f, kernel: Pass, options: {fail_on: 1}, input_ports: [in], output_ports: [out]}
)");
  auto p = g.add_poller("out");
  ASSERT_TRUE(g.start());
  // The result has two layers: success with an empty optional means nothing is there yet, while an
  // error means the run has failed. Plain try_next has no place for the second.
  auto empty = p->try_next_result();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  ASSERT_TRUE(g.input("in")->send(stamped(1)));
  EXPECT_FALSE(g.wait_until_idle());
  auto failed = p->try_next_result();
  ASSERT_FALSE(failed);
  // The name of the failing node, f, is put in front of the kernel's own message.
  EXPECT_EQ(failed.error().message(), "[f] bad packet");
}

TEST(PollerTest, DroppingAPollerLowersTheQueuedTotalAndReleasesAHeldSend) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
max_queued_packets: 2
nodes:
  - {name: a, kernel: Pass, input_ports: [in], output_ports: [out]}
)");
  // Held in an optional so that the test can destroy the poller at a chosen moment while the graph
  // keeps running.
  std::optional<Poller> p(std::move(*g.add_poller("out")));
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  ASSERT_TRUE(in->send(stamped(1)));
  ASSERT_TRUE(in->send(stamped(2)));
  ASSERT_TRUE(g.wait_until_idle());
  EXPECT_EQ(g.inner().shared().total_queued(), 2u) << "the poller's queue counts toward the watermark";
  // Two packets sit in the poller and the limit is two, so a third is refused though the node's
  // own queue is empty. Destroying the poller gives both places back, and the same send then goes
  // through.
  EXPECT_FALSE(in->try_send(stamped(3)));
  p.reset();
  EXPECT_EQ(g.inner().shared().total_queued(), 0u);
  EXPECT_TRUE(in->try_send(stamped(3)));
  g.close_all_inputs();
  EXPECT_TRUE(g.wait_done());
}

TEST(PollerTest, ResetEmptiesPollersAndClearsTheirEnd) {
  Graph g = build(kPassThrough);
  auto p = g.add_poller("out");
  ASSERT_TRUE(g.start());
  ASSERT_TRUE(g.input("in")->send(stamped(1)));
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
  // Closed means that no more packets will arrive, not that none are left: the one sent is still
  // queued. The reset undoes both, dropping the packet and reopening the poller for another run.
  EXPECT_TRUE(p->is_closed());
  EXPECT_FALSE(p->is_empty());
  ASSERT_TRUE(g.reset());
  EXPECT_FALSE(p->is_closed());
  EXPECT_TRUE(p->is_empty());
  EXPECT_EQ(g.inner().shared().total_queued(), 0u);
}

// Globals, because the release callback is a plain function pointer and cannot capture the poller
// or the counter.
Poller* g_poller = nullptr;
std::atomic<int> g_poller_releases{0};
void release_reading_poller(void*) {
  // Counts each release, then asks the poller for its state. If the poller released a packet while
  // holding its lock, this call would wait for a lock its own thread already has, and the test
  // would hang.
  ++g_poller_releases;
  if (g_poller != nullptr) (void)g_poller->is_empty();  // takes the poller lock
}

TEST(PollerTest, PacketsAPollerDropsAreReleasedOutsideItsLock) {
  Graph g = build(kPassThrough);
  auto p = g.add_poller_with_options("out", PollerOptions{1, PollerOverflow::DropOldest, std::nullopt});
  g_poller = &*p;
  g_poller_releases = 0;
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  // Static, so that the address the packets carry outlives every one of them, whoever lets go of
  // the last.
  static int token = 0;
  for (std::int64_t t = 1; t <= 3; ++t) {
    Packet pk = Packet::from_foreign(&token, 0, release_reading_poller);
    pk.set_timestamp(Timestamp(t));
    ASSERT_TRUE(in->send(std::move(pk)));
  }
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
  // With capacity 1, packet 2 pushes out 1 and packet 3 pushes out 2. Packet 3 stays queued until
  // the reset.
  EXPECT_EQ(g_poller_releases.load(), 2) << "the two the poller pushed out";
  ASSERT_TRUE(g.reset());  // drains the last one
  EXPECT_EQ(g_poller_releases.load(), 3);
  // Cleared before p goes out of scope, so that no later release can reach a destroyed poller.
  g_poller = nullptr;
}

TEST(GraphOperationsTest, LookupsQueriesAndTextForms) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [x, y]
nodes:
  - {name: a, kernel: Pass, input_ports: [in], output_ports: [x]}
  - {name: b, kernel: Pass, input_ports: [in], output_ports: [y]}
)");
  EXPECT_EQ(g.input("x").error().message(), "graph input port `x` does not exist");
  EXPECT_EQ(g.close_input("x").error().message(), "graph input port `x` does not exist");
  EXPECT_EQ(g.debug_string(), "Graph{state:Initialized, nodes:2, inputs:[\"in\"], outputs:[\"x\", \"y\"]}");
  EXPECT_EQ(g.input("in")->debug_string(), "Input{port:`in`}");
  ASSERT_TRUE(g.set_side_packet("k", Packet::from_i64(1)));
  ASSERT_TRUE(g.set_side_packet("k", Packet::from_i64(2)));
  EXPECT_EQ(g.inner().with_side_packets([](SidePacketMap& m) { return m.at("k").debug_string(); }),
            Packet::from_i64(2).debug_string())
      << "twice keeps the second";
  Packet bad = Packet::from_foreign(nullptr, 7, nullptr);
  auto refused = g.set_side_packet("bad", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("side packet `bad` carries an invalid type: ", 0), 0u);
  // Before start there is nothing to run, so pumping does no steps and reports zero instead of an
  // error.
  EXPECT_EQ(g.pump_steps(0), 0u);
  ASSERT_TRUE(g.start());
  // Paused before sending, so that the packets stay in the nodes' input queues and can be counted:
  // three packets for each of a and b make six.
  g.pause();
  auto in = g.input("in");
  for (std::int64_t t = 0; t < 3; ++t) ASSERT_TRUE(in->send(stamped(t)));
  EXPECT_EQ(g.queue_depth("in"), 6u) << "three packets on each of two consumers";
  EXPECT_FALSE(g.queue_depth("nope"));
  EXPECT_EQ(g.dropped_count("in"), 0u);
  EXPECT_EQ(g.executor_names(), std::vector<std::string_view>{"default"});
  EXPECT_EQ(g.pump_steps(5), 0u) << "nothing delegated to pump";
  g.resume();
  g.close_all_inputs();
  EXPECT_TRUE(g.wait_done());
  // Nodes are numbered from 0 in the order listed, so 1 is b and 2 is past the end, which gives no
  // value.
  EXPECT_EQ(g.inner().node_input_ports_len(1), 1u);
  EXPECT_FALSE(g.inner().node_input_ports_len(2));
}

TEST(GraphOperationsTest, ClosingAllInputsWithoutInputPortsStillDrains) {
  Graph g = build(R"(
nodes:
  - {name: src, kernel: EndlessSource, options: {yield_ms: 1}, output_ports: [o]}
)");
  ASSERT_TRUE(g.start());
  // There is no port to close, yet the call must still move the graph to Draining. The endless
  // source would keep it there, so the test cancels, and wait_done then reports a failed run.
  g.close_all_inputs();
  EXPECT_EQ(g.state(), GraphState::Draining);
  g.cancel();
  EXPECT_FALSE(g.wait_done());
}

TEST(GraphOperationsTest, ConfigurationErrorsPassThroughAndHugeTimeoutsWait) {
  auto bad = Graph::from_yaml("nodes: [");
  ASSERT_FALSE(bad);
  // The graph hands on the parser's error unchanged, so it must compare equal to the one from
  // parsing the same text directly.
  EXPECT_EQ(bad.error(), GraphConfig::from_yaml("nodes: [").error());
  Graph g = build(kPassThrough);
  ASSERT_TRUE(g.start());
  g.close_all_inputs();
  // Adding the largest duration to the current time would overflow and could put the deadline in
  // the past, so a timeout of this size has to count as no deadline.
  EXPECT_TRUE(g.wait_done_timeout(std::chrono::nanoseconds::max())) << "no deadline, not an instant Timeout";
}

TEST(DurationTextTest, UsesTheLargestWholeUnitWithTheDecimalsNeeded) {
  // 1500ns moves up to microseconds and drops trailing zeros to give 1.5, while 1s + 1us needs all
  // six decimals. Seconds are the largest unit: 90s is not split into minutes.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0ns"},     {999ns, "999ns"},           {1500ns, "1.5\u00b5s"}, {250ms, "250ms"},
      {1500us, "1.5ms"}, {1s + 1us, "1.000001s"}, {90s, "90s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(text::duration_to_string(d), text);
}

}  // namespace
}  // namespace vorlit::engine::graph
