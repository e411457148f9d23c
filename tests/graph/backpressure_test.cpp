// Bounded queues, drop-oldest limits, bound events and source pacing.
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
using testing::LogCapture;
using testing::stamped;

// Registers the kernels on each call, so any test can run alone or in any order. There is no graph
// to return when loading fails, so the process stops after the message has been reported.
Graph build(std::string_view yaml) {
  testing::register_runtime_kernels();
  testing::register_test_kernels();
  auto g = Graph::from_yaml(yaml);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().display());
  if (!g) std::abort();
  return std::move(*g);
}

// Searching backwards from position 0 can match only at the start of the line, which makes this a
// prefix test.
bool any_line(LogCapture& log, std::uint32_t level, const std::string& prefix) {
  for (const auto& [l, t] : log.lines())
    if (l == level && t.rfind(prefix, 0) == 0) return true;
  return false;
}

// Five packets cannot fit a queue of four even when it is empty. Parking the producer would wait
// for ever, so the run fails and the message names the settings to raise.
TEST(BackpressureTest, ABatchLargerThanTheConsumersCapacityFailsTheRun) {
  Graph g = build(R"(
input_ports: [in]
nodes:
  - {name: b, kernel: Burst, options: {n: 5}, input_ports: [in], output_ports: [m]}
  - {name: c, kernel: Pass, input_queues: {packets: 4}, input_ports: [m], output_ports: [o]}
)");
  ASSERT_TRUE(g.start());
  // The send itself succeeds; the failure appears later, when b emits its burst, and is collected
  // by wait_done.
  ASSERT_TRUE(g.input("in")->send(stamped(1)));
  g.close_all_inputs();
  auto done = g.wait_done();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::KernelFailed);
  EXPECT_EQ(done.error().message(),
            "node `b` emits a batch of 5 packets to edge `m`, exceeding consumer `c` input port `m` effective packet "
            "capacity 4; set `input_queues.packets` or `input_queues.ports.m.packets` to at least 5, or emit smaller "
            "batches");
}

TEST(BackpressureTest, AProducerParksOnAFullQueueAndResumesWithItsWholeBatch) {
  // Closed before the graph starts, so that c cannot let its first packet through before the queue
  // has filled.
  testing::rk::gate_open() = false;
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
executors: [{name: pool, num_threads: 3}]
nodes:
  - {name: p, kernel: Burst, executor: pool, options: {n: 2}, input_ports: [in], output_ports: [m]}
  - {name: c, kernel: GatedPass, executor: pool, input_queues: {packets: 4}, input_ports: [m], output_ports: [out]}
)");
  // Atomic because the observer may run on a pool thread while the test thread goes on.
  std::atomic<int> out{0};
  ASSERT_TRUE(g.add_observer("out", [&](const Packet& p) {
    if (!p.empty()) ++out;
  }));
  LogCapture log;
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  for (std::int64_t t = 1; t <= 4; ++t) ASSERT_TRUE(in->send(stamped(t)));
  // c holds the first packet in its slot behind the gate; its queue takes
  // the second one and the next pair (3), and p parks with its third pair.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (g.inner().blocked_count.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Node 1 is c, the second in the list, and 0 is its only input port.
  auto stats = g.input_queue_stats(1, 0);
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->blocked_now);
  EXPECT_EQ(stats->block_events, 1u) << "one interval however many retries fail";
  // One place is still free, but 3 queued plus 2 incoming makes 5, over the capacity of 4. A batch
  // goes in whole or not at all, so p waits.
  EXPECT_EQ(stats->queued, 3u);
  EXPECT_TRUE(log.contains(1, "internal backpressure #1: producer `p` paused by consumer `c` input `m` (capacity=4 "
                              "packets, queued=3, reserved=0, incoming=2); the worker was released and will resume "
                              "after dequeue"));
  // Must come before wait_done, which would otherwise wait for c while c waits at the gate.
  testing::rk::gate_open() = true;
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
  EXPECT_EQ(out.load(), 8) << "every pair arrived whole";
  // The statistics are a snapshot, so they are read again. Later pairs may have parked as well,
  // hence at least one block event, but the peak may never pass the capacity of 4.
  stats = g.input_queue_stats(1, 0);
  EXPECT_FALSE(stats->blocked_now);
  EXPECT_GE(stats->block_events, 1u);
  EXPECT_LE(stats->peak_packets, 4u);
  // Only the start of the line is compared, because the blocked time that follows differs from run
  // to run.
  EXPECT_TRUE(any_line(log, 2, "internal backpressure #1 cleared: producer `p` resumed after consumer `c` input `m` "
                               "drained (blocked "));
}

// A producer parked on a full queue is retried by the dequeue that makes room
// for its batch, on whichever worker takes the packet; no host wait flushes
// in between. A receive drains a chain of full queues with a deadline per
// packet that a lost retry would exceed (the receiver then sleeps: the graph
// is neither quiet nor moving).
TEST(BackpressureTest, ParkedProducersResumeFromTheDequeuesThatMakeRoom) {
  struct Case {
    const char* name;
    const char* yaml;
    std::int64_t copies;  // packets out per packet in
  };
  const Case cases[] = {
      {"single packets through queues of one", R"(
input_ports: [in]
output_ports: [out]
executors: [{name: pool, num_threads: 4}]
nodes:
  - {name: a, kernel: Pass, executor: pool, input_ports: [in], output_ports: [m1]}
  - {name: b, kernel: Pass, executor: pool, input_queues: {packets: 1}, input_ports: [m1], output_ports: [m2]}
  - {name: c, kernel: Pass, executor: pool, input_queues: {packets: 1}, input_ports: [m2], output_ports: [m3]}
  - {name: d, kernel: Pass, executor: pool, input_queues: {packets: 1}, input_ports: [m3], output_ports: [out]}
)",
       1},
      {"batches of three into a queue of three", R"(
input_ports: [in]
output_ports: [out]
executors: [{name: pool, num_threads: 4}]
nodes:
  - {name: a, kernel: Burst, executor: pool, options: {n: 3}, input_ports: [in], output_ports: [m1]}
  - {name: b, kernel: Pass, executor: pool, input_queues: {packets: 3}, input_ports: [m1], output_ports: [m2]}
  - {name: c, kernel: Pass, executor: pool, input_queues: {packets: 1}, input_ports: [m2], output_ports: [out]}
)",
       3},
  };
  // Far more packets than the queues of one or three can hold, so producers park and resume many
  // times in one run.
  constexpr std::int64_t kPackets = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = build(c.yaml);
    auto out = g.add_poller("out");
    ASSERT_TRUE(out);
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    // Everything is sent before the first receive, so the nodes run against full queues from the
    // start.
    for (std::int64_t t = 1; t <= kPackets; ++t) ASSERT_TRUE(in->send(stamped(t)));
    g.close_all_inputs();
    std::int64_t received = 0;
    std::int64_t last = 0;
    // The first graph delivers 300 packets and the second 900, since its burst makes three of
    // each.
    while (received < kPackets * c.copies) {
      auto p = out->next_timeout(10s);
      // Two failures are told apart here: no result within 10 seconds means the chain stood still,
      // and a result without a packet means the stream closed too early.
      ASSERT_TRUE(p) << "a parked producer was never retried (" << received << " received)";
      ASSERT_TRUE(p->has_value()) << "the stream ended after " << received << " packets";
      const std::int64_t t = (*p)->timestamp().value();
      // Equal timestamps are allowed, as the copies of one burst may share theirs; going backwards
      // is not.
      ASSERT_GE(t, last) << "out of order";
      last = t;
      ++received;
    }
    ASSERT_TRUE(g.wait_done_timeout(10s));
    // The count of parked producers must return to zero, or a later stall check would see a
    // blocked queue that no longer exists.
    EXPECT_EQ(g.inner().blocked_count.load(), 0u);
  }
}

TEST(BackpressureTest, CancelDropsParkedOutputsAndFoldsTheBlockedTime) {
  // The queue has room for exactly one pair. With c holding the first packet at the gate, 1 queued
  // plus 2 incoming exceeds 2, so p parks with its second pair.
  testing::rk::gate_open() = false;
  Graph g = build(R"(
input_ports: [in]
executors: [{name: pool, num_threads: 3}]
nodes:
  - {name: p, kernel: Burst, executor: pool, options: {n: 2}, input_ports: [in], output_ports: [m]}
  - {name: c, kernel: GatedPass, executor: pool, input_queues: {packets: 2}, input_ports: [m], output_ports: [o]}
)");
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  for (std::int64_t t = 1; t <= 3; ++t) ASSERT_TRUE(in->send(stamped(t)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (g.inner().blocked_count.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Cancels while p is parked, and only then opens the gate. In the other order c could drain the
  // queue and p would resume normally.
  g.cancel();
  testing::rk::gate_open() = true;
  auto done = g.wait_done();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
  // Cancelling must end the open blocked interval too, so the queue no longer reads as blocked
  // although the parked packets were never delivered.
  auto stats = g.input_queue_stats(1, 0);
  EXPECT_FALSE(stats->blocked_now);
  EXPECT_EQ(g.inner().blocked_count.load(), 0u);
  EXPECT_TRUE(g.is_idle());
}

// A batch of 10 behind a queue of 4: the producer parks for good.
constexpr std::string_view kBatchNeverTaken = R"(
input_ports: [in]
nodes:
  - {name: p, kernel: Pass, input_ports: [in], output_ports: [m]}
  - {name: c, kernel: Pass, input_policy: {type: batch, capacity: 10}, input_queues: {packets: 4}, input_ports: [m],
     output_ports: [o]}
)";

TEST(BackpressureTest, ABatchThatCanNeverBeTakenIsReportedAsAStall) {
  Graph g = build(kBatchNeverTaken);
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  // Packets 1 to 4 fill the queue and the fifth parks p. The consumer waits for 10 before it takes
  // anything, so no dequeue will ever make room.
  for (std::int64_t t = 1; t <= 6; ++t) ASSERT_TRUE(in->send(stamped(t)));
  g.close_all_inputs();
  auto done = g.wait_done();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::KernelFailed);
  // Stops at "blocked=" because the duration after it varies.
  const std::string prefix =
      "wait_done: internal backpressure cannot make progress; blocked queues: [p -> c.m(capacity=4, queued=4, "
      "reserved=0, blocked=";
  EXPECT_EQ(done.error().message().rfind(prefix, 0), 0u) << done.error().message();
  // The stall ends the run as its error, which the graph then shows.
  const std::string recorded = done.error().message().substr(std::string_view("wait_done: ").size());
  auto first = g.inner().shared().first_error();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message(), recorded);
  EXPECT_EQ(g.state(), GraphState::Terminated);
  auto again = g.wait_done();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), recorded);
  auto idle = g.wait_until_idle();
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message(), recorded);

  // wait_until_idle finds the same stall first, with its own text.
  Graph h = build(kBatchNeverTaken);
  ASSERT_TRUE(h.start());
  auto hin = h.input("in");
  for (std::int64_t t = 1; t <= 6; ++t) ASSERT_TRUE(hin->send(stamped(t)));
  h.close_all_inputs();
  // Stands before any wait_done, so this call is the one that detects the stall and its own name
  // leads the message.
  auto stalled = h.wait_until_idle();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message().rfind("wait_until_idle: internal backpressure cannot make progress; blocked "
                                            "queues: [p -> c.m(capacity=4",
                                            0),
            0u)
      << stalled.error().message();
  // The run still ends as failed after the stall was first reported by the other call.
  EXPECT_EQ(h.wait_done().error().kind(), ErrorKind::KernelFailed);
  EXPECT_EQ(h.state(), GraphState::Terminated);
}

TEST(DeliveryTest, AFixedSizeConsumerKeepsTheNewestAndLogsDropsAtPowersOfTwo) {
  Graph g = build(R"(
input_ports: [in]
nodes:
  - {name: k, kernel: Pass, input_policy: {type: fixed_size, capacity: 2}, input_ports: [in], output_ports: [o]}
)");
  LogCapture log;
  ASSERT_TRUE(g.start());
  // With the graph paused the consumer takes nothing, which makes the counts exact: five packets
  // into a queue of two drop three and leave two.
  g.pause();
  auto in = g.input("in");
  for (std::int64_t t = 1; t <= 5; ++t) ASSERT_TRUE(in->send(stamped(t)));
  EXPECT_EQ(g.dropped_count("in"), 3u);
  EXPECT_EQ(g.queue_depth("in"), 2u);
  std::vector<std::string> drops;
  for (const auto& [level, text] : log.lines())
    if (text.rfind("edge `in` has dropped ", 0) == 0) drops.push_back(text);
  // The running total passes 1, 2 and 3. Of these 1 and 2 are powers of two and get a line, 3 does
  // not, so a steady loss does not flood the log.
  EXPECT_EQ(drops, (std::vector<std::string>{
                       "edge `in` has dropped 1 packets total due to the fixed_size policy (consumer can't keep up; "
                       "observe with dropped_count)",
                       "edge `in` has dropped 2 packets total due to the fixed_size policy (consumer can't keep up; "
                       "observe with dropped_count)"}));
  // The two packets left in the queue can be processed only after this, so it comes before the
  // wait.
  g.resume();
  g.close_all_inputs();
  EXPECT_TRUE(g.wait_done());
}

TEST(DeliveryTest, BoundEventsReachOnlyObserversThatAskedForThem) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
nodes:
  - {name: a, kernel: Pass, input_ports: [in], output_ports: [out]}
)");
  std::mutex m;
  std::vector<std::string> plain, bounded;
  // Makes an observer that appends to the given list. A bound event arrives as an empty packet
  // that has just a timestamp, which is how the two are told apart. The lock is shared because
  // callbacks may come from worker threads.
  auto record = [&](std::vector<std::string>& into) {
    return [&m, &into](const Packet& p) {
      std::lock_guard<std::mutex> held(m);
      into.push_back((p.empty() ? "bound " : "packet ") + p.timestamp().to_string());
    };
  };
  ASSERT_TRUE(g.add_observer("out", record(plain)));
  // The last argument asks for bound events as well; without it the observer gets packets alone.
  ASSERT_TRUE(g.add_observer("out", record(bounded), true));
  ASSERT_TRUE(g.start());
  ASSERT_TRUE(g.input("in")->send(stamped(7)));
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
  EXPECT_EQ(plain, std::vector<std::string>{"packet 7"});
  // After packet 7 the earliest time that can still follow is 8, so the bound moves to 8. Closing
  // the input then moves it to Done.
  EXPECT_EQ(bounded, (std::vector<std::string>{"packet 7", "bound 8", "bound Done"}));
}

TEST(DeliveryTest, ATypelessForeignPacketOnATypedPortFailsWithTheHint) {
  Graph g = build(R"(
input_ports: [in]
nodes:
  - {name: sink, kernel: I64Sink, input_ports: [in], output_ports: [o]}
)");
  ASSERT_TRUE(g.start());
  static int token = 0;
  // Type id 0 declares no type. The object is static, so its address stays valid however long the
  // packet lives, and it needs no release function.
  Packet p = Packet::from_foreign(&token, 0, nullptr);
  p.set_timestamp(Timestamp(1));
  // The send accepts the packet; the mismatch with the sink's contract surfaces in wait_done.
  ASSERT_TRUE(g.input("in")->send(std::move(p)));
  g.close_all_inputs();
  auto done = g.wait_done();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "[sink] input port `in` type mismatch: contract declares " + packet::type_name(VORLIT_TYPE_I64) +
                ", actual " + packet::type_name(0) +
                " (the packet carries no declared type: its type_id is VORLIT_TYPE_NONE, which means \"skip type "
                "checking\"; set a real VORLIT_TYPE_* on the packet you submit, or declare this port as any-type)");
}

// Emits on output 0, at the input's timestamp, what the input's value
// asks for: 0 an I64, 1 an F64, 2 a foreign packet of an unregistered
// custom type id, 3 an empty packet (which carries no type to check).
std::int32_t emit_typed(void*, VorlitContext* h) {
  Context& c = *Context::from_handle(h);
  const Packet* in = c.input(0);
  // A call without input emits nothing and still reports success.
  if (in == nullptr) return 0;
  static int token = 0;
  // Reads the value without checking its type, so the kernel must be fed I64 packets, as the test
  // below does.
  switch (*in->payload()->builtin()->as_i64()) {
    // The result of emit is ignored on purpose in each case: the type check under test happens
    // after the kernel returns, not inside emit.
    case 0: (void)c.emit(0, Packet::from_i64(1)); break;
    case 1: (void)c.emit(0, Packet::from_f64(1.5)); break;
    case 2: (void)c.emit(0, Packet::from_foreign(&token, 4242, nullptr)); break;
    default: (void)c.emit(0, Packet()); break;
  }
  return 0;
}

void contract_i64_out(void*, VorlitContract* h) { Contract::from_handle(h)->set_output_type(0, VORLIT_TYPE_I64); }

// What a kernel emits is checked against its contract after each call: a
// declared type must match, an undeclared port takes any valid type, and a
// custom id must be registered; an empty packet passes either way.
TEST(DeliveryTest, OutputsAreCheckedAgainstTheDeclaredTypeAfterEachCall) {
  // A static initialiser runs once per process, so repeating the test does not register the same
  // names twice.
  static const bool registered = [] {
    vorlit_kernel_vtable any{nullptr, nullptr, nullptr, emit_typed, nullptr, nullptr};
    // Both kernels share emit_typed and differ only in the contract, so any difference in outcome
    // comes from the declared output type.
    vorlit_kernel_vtable typed = any;
    typed.get_contract = contract_i64_out;
    return kernel::register_kernel("EmitTypedAny", any, nullptr).has_value() &&
           kernel::register_kernel("EmitTypedI64", typed, nullptr).has_value();
  }();
  ASSERT_TRUE(registered);
  struct Case {
    const char* kernel;
    std::int64_t what;
    std::string error;  // empty: the run succeeds
  };
  const std::string unregistered =
      "unregistered custom type id 4242; register its stable name, size, and alignment with "
      "vorlit_register_type_descriptor before using it in a graph";
  const Case cases[] = {
      {"EmitTypedI64", 0, ""},
      {"EmitTypedI64", 3, ""},
      {"EmitTypedI64", 1,
       "[k] output port `o` type mismatch: contract declares " + packet::type_name(VORLIT_TYPE_I64) + ", actual " +
           packet::type_name(VORLIT_TYPE_F64)},
      {"EmitTypedI64", 2, "[k] output port `o` carries an invalid type: " + unregistered},
      {"EmitTypedAny", 1, ""},
      {"EmitTypedAny", 2, "[k] output port `o` carries an invalid type: " + unregistered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " emitting kind " + std::to_string(c.what));
    Graph g = build(std::string("input_ports: [in]\nnodes:\n  - {name: k, kernel: ") + c.kernel +
                    ", input_ports: [in], output_ports: [o]}\n");
    ASSERT_TRUE(g.start());
    // The first argument is the timestamp and the second the value, which here selects what the
    // kernel emits.
    ASSERT_TRUE(g.input("in")->send(stamped(1, c.what)));
    g.close_all_inputs();
    auto done = g.wait_done();
    if (c.error.empty()) {
      EXPECT_TRUE(done) << (done ? "" : done.error().display());
    } else {
      ASSERT_FALSE(done);
      // The whole message is compared. For id 4242 it is the same under both kernels, since an
      // unregistered id is refused before a mismatch with the declared type is reported.
      EXPECT_EQ(done.error().message(), c.error);
    }
  }
}

TEST(SourcePacingTest, RateAndYieldSpaceActivationsAndCancelMakesAPendingWakeStale) {
  struct Case {
    const char* options;
    std::chrono::milliseconds at_least;
  };
  // The first entry closes the options brace early, so rate becomes a field of the node, while
  // yield_ms in the second is an option of the kernel. The limits lie a little under the nominal
  // gaps, 80 for 100 ms and 55 for 60 ms, to allow for jitter in when the observer is called.
  const Case cases[] = {{"{count: 4}, rate: 10", 80ms}, {"{count: 3, yield_ms: 60}", 55ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Graph g = build(std::string("output_ports: [o]\nnodes:\n  - {name: s, kernel: CounterSource, options: ") +
                    c.options + ", output_ports: [o]}\n");
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> at;
    ASSERT_TRUE(g.add_observer("o", [&](const Packet&) {
      std::lock_guard<std::mutex> held(m);
      at.push_back(std::chrono::steady_clock::now());
    }));
    ASSERT_TRUE(g.start());
    ASSERT_TRUE(g.wait_done_timeout(20s));
    // At least three arrivals give two gaps, so the loop below cannot pass by having nothing to
    // compare.
    ASSERT_GE(at.size(), 3u);
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], c.at_least) << i;
  }
  Graph g = build(R"(
output_ports: [o]
nodes:
  - {name: s, kernel: EndlessSource, options: {yield_ms: 600000}, output_ports: [o]}
)");
  ASSERT_TRUE(g.start());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits until the source has yielded and its wake, 600000 ms or ten minutes away, is scheduled.
  // Cancelling earlier would not test a pending wake.
  while (g.inner().node(0).wake_due_us.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  g.cancel();
  const auto t0 = std::chrono::steady_clock::now();
  auto done = g.wait_done_timeout(20s);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
  // The limit is far below ten minutes, so it holds only if cancelling does not wait for the
  // scheduled wake.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the ten-minute wake went stale";
}

TEST(LifecycleTest, ALoopThroughABackEdgeEnds) {
  // The port fb is fed from merge's own output through loop, so it cannot close before merge has
  // finished. If merge waited for that, closing the graph input would never end the run; the back
  // edge declaration marks the port that closes the cycle.
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
nodes:
  - {name: merge, kernel: Pass, input_ports: [in, fb], back_edges: [fb], output_ports: [out]}
  - {name: loop, kernel: Pass, input_ports: [out], output_ports: [fb]}
)");
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  for (std::int64_t t = 1; t <= 5; ++t) ASSERT_TRUE(in->send(stamped(t)));
  g.close_all_inputs();
  // The time limit turns a loop that never ends into a failed test instead of a hanging one.
  EXPECT_TRUE(g.wait_done_timeout(20s));
}

}  // namespace
}  // namespace vorlit::engine::graph
