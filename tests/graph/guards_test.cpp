// Guards of the running graph against faults seen when one graph is driven
// from several threads at once and from inside its own kernels and
// observers: races between the waits, cancel, reset and sends; waits that
// cannot finish; reports of a stall that did not happen; queue accounting
// that wraps; and the locks held around host callbacks. Each test fails
// without the guard it names, and each is bounded in time.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "executor/thread_pool.hpp"
#include "graph/graph.hpp"
#include "vorlit/vorlit.h"
#include "graph_fixture.hpp"
#include "runtime_kernels.hpp"

namespace vorlit::engine::graph {
namespace {

using namespace std::chrono_literals;
using testing::stamped;

Graph build(std::string_view yaml) {
  testing::register_runtime_kernels();
  testing::register_test_kernels();
  auto g = Graph::from_config(testing::load_config(yaml));
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().display());
  if (!g) std::abort();
  return std::move(*g);
}

template <class F>
bool wait_for(F&& condition, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Holds its pool worker until the test opens the gate, keeping the graph
// busy.
std::atomic<bool> g_gate_open{false};
std::int32_t gate(void*, VorlitContext*) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!g_gate_open && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return 0;
}

// A send held at the watermark while its input closes must not deliver
// after the end of the stream.
TEST(RuntimeGuardTest, ASendHeldAtTheWatermarkNeverDeliversAfterItsInputCloses) {
  static const bool registered = [] {
    vorlit_kernel_vtable v{nullptr, nullptr, nullptr, gate, nullptr, nullptr};
    return kernel::register_kernel("Gate", v, nullptr).has_value();
  }();
  ASSERT_TRUE(registered);
  g_gate_open = false;
  Graph g = build(R"(
input_ports: [in, busy]
output_ports: [out]
max_queued_packets: 1
executors: [{name: pool, num_threads: 1}, {name: host, type: DelegatingExecutor}]
nodes:
  - {name: hold, kernel: Gate, executor: pool, input_ports: [busy], output_ports: [held]}
  - {name: a, kernel: Pass, executor: host, input_ports: [in], output_ports: [out]}
)");
  std::atomic<int> seen{0};
  ASSERT_TRUE(g.add_observer("out", [&](const Packet& p) {
    if (!p.empty()) ++seen;
  }));
  ASSERT_TRUE(g.start());
  ASSERT_TRUE(g.input("busy")->send(stamped(1)));  // the pool stays busy: a held send waits
  ASSERT_TRUE(wait_for([&] { return g.inner().in_flight.load() == 1 && g.inner().shared().total_queued() == 0; }));
  g.pause();  // `a` takes nothing, so the one queued packet holds the watermark
  auto in = g.input("in");
  ASSERT_TRUE(in->send(stamped(1)));
  std::optional<Status> held;
  std::thread sender([&] { held = in->send(stamped(2)); });
  const Edge& edge = g.inner().edge(g.inner().graph_input_edges()[0]);
  ASSERT_TRUE(wait_for([&] { return edge.watermark.waiters.load() == 1; }));
  in->close();
  g.resume();  // `a` drains the queue; the held sender finds room
  sender.join();
  ASSERT_TRUE(held.has_value());
  ASSERT_FALSE(*held);
  EXPECT_EQ(held->error().kind(), ErrorKind::Closed);
  while (g.pump_step()) {
  }
  g_gate_open = true;
  g.close_all_inputs();
  EXPECT_TRUE(g.wait_done());
  EXPECT_EQ(seen.load(), 1) << "only the packet sent before the close arrives";
}

// The first error of a run drops pending source wakes as cancel does, so
// the run ends without waiting for a far-off wake.
TEST(RuntimeGuardTest, AFailedRunDoesNotWaitForAPendingSourceWake) {
  Graph g = build(R"(
input_ports: [in]
executors: [{name: pool, num_threads: 2}]
nodes:
  - {name: slow, kernel: CounterSource, executor: pool, options: {count: 100, yield_ms: 3600000}, output_ports: [s]}
  - {name: f, kernel: Pass, executor: pool, options: {fail_on: 1}, input_ports: [in], output_ports: [o]}
)");
  ASSERT_TRUE(g.start());
  Node& slow = g.inner().node(0);
  ASSERT_TRUE(wait_for([&] { return slow.wake_due_us.load() != 0; })) << "the source armed its hour-long wake";
  ASSERT_TRUE(g.input("in")->send(stamped(1)));
  g.close_all_inputs();
  auto done = g.wait_done_timeout(20s);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::KernelFailed) << done.error().display();
}

// A fault inside a task (here a poisoned lock) becomes the run's error and
// still gives back the graph's and the executor's counts.
TEST(RuntimeGuardTest, AFaultInsideATaskFailsTheRunAndReturnsTheCounts) {
  {
    Graph g = build(R"(
executors: [{name: ex, num_threads: 2}]
nodes:
  - {name: paced, kernel: CounterSource, executor: ex, rate: 1000, output_ports: [o]}
)");
    g.inner().node(0).last_fire_lock().set_poisoned(true);
    ASSERT_TRUE(g.start());
    auto done = g.wait_done_timeout(20s);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::InternalPanic);
    EXPECT_EQ(done.error().message(), "last_fire lock poisoned");
    EXPECT_EQ(g.inner().in_flight.load(), 0u);
    EXPECT_EQ(g.inner().executors()[1].stats().running, 0u);
    EXPECT_EQ(g.state(), GraphState::Terminated);
  }
}

// Two starts at once open each kernel once; the second is refused.
std::atomic<bool> g_open_entered{false};
std::atomic<bool> g_open_release{false};
std::atomic<int> g_opens{0};
std::int32_t blocking_open(void*, VorlitContext*) {
  ++g_opens;
  g_open_entered = true;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!g_open_release && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return 0;
}

TEST(RuntimeGuardTest, ConcurrentStartsOpenEachKernelOnce) {
  static const bool registered = [] {
    vorlit_kernel_vtable v{nullptr, nullptr, blocking_open, testing::rk::pass, nullptr, nullptr};
    return kernel::register_kernel("BlockingOpen", v, nullptr).has_value();
  }();
  ASSERT_TRUE(registered);
  Graph g = build(R"(
input_ports: [in]
nodes:
  - {name: b, kernel: BlockingOpen, input_ports: [in], output_ports: [o]}
)");
  std::optional<Status> first;
  std::thread t([&] { first = g.start(); });
  ASSERT_TRUE(wait_for([] { return g_open_entered.load(); }));
  auto second = g.start();
  g_open_release = true;
  t.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::InvalidState);
  EXPECT_EQ(g_opens.load(), 1);
  g.close_all_inputs();
  EXPECT_TRUE(g.wait_done());
}

TEST(RuntimeGuardTest, AWorkerThatCannotStartLeavesTheGraphInitialized) {
  Graph g = build(R"(
input_ports: [in]
executors: [{name: pool, num_threads: 2}]
nodes:
  - {name: a, kernel: Pass, executor: pool, input_ports: [in], output_ports: [o]}
)");
  thread_pool::testing::fail_next_spawns(1);
  auto started = g.start();
  thread_pool::testing::fail_next_spawns(0);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "failed to create worker thread");
  EXPECT_EQ(g.state(), GraphState::Initialized);
}

// The last reference dropped by an observer on one of the graph's own
// workers: the worker is detached, never joined by itself.
TEST(RuntimeGuardTest, DroppingTheGraphOnItsOwnWorkerNeitherDeadlocksNorJoinsItself) {
  auto holder = std::make_shared<std::optional<Graph>>(build(R"(
input_ports: [in]
output_ports: [out]
executors: [{name: pool, num_threads: 2}]
nodes:
  - {name: a, kernel: Pass, executor: pool, input_ports: [in], output_ports: [out]}
)"));
  std::atomic<bool> released{false};
  std::atomic<bool> dropped{false};
  ASSERT_TRUE((*holder)->add_observer("out", [holder, &released, &dropped](const Packet&) {
    wait_for([&] { return released.load(); });
    holder->reset();
    dropped = true;
  }));
  ASSERT_TRUE((*holder)->start());
  std::shared_ptr<GraphInner> inner = (*holder)->inner_ref();
  const std::size_t edge = inner->graph_input_edges()[0];
  ASSERT_TRUE(inner->send(edge, stamped(1), true));
  inner.reset();
  testing::close_log().take();
  released = true;
  ASSERT_TRUE(wait_for([&] { return dropped.load(); }));
  ASSERT_TRUE(wait_for([] { return !testing::close_log().take().empty(); }))
      << "the graph was destroyed on the worker and closed its open node";
}

// Release callbacks of packets dropped under an engine lock run after it:
// this one takes the very queue lock its packet was dropped under.
GraphInner* g_release_graph = nullptr;
std::atomic<int> g_releases{0};
void release_reading_queue(void*) {
  ++g_releases;
  if (g_release_graph != nullptr) (void)g_release_graph->node(0).input_queue_len(0);
}

TEST(RuntimeGuardTest, ReleaseCallbacksOfDroppedPacketsRunOutsideTheQueueLock) {
  Graph g = build(R"(
input_ports: [in]
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: keep, kernel: Pass, executor: host, input_policy: {type: fixed_size, capacity: 1}, input_ports: [in],
     output_ports: [o]}
)");
  g_release_graph = &g.inner();
  g_releases = 0;
  static int token = 0;
  ASSERT_TRUE(g.start());
  g.pause();
  auto in = g.input("in");
  for (std::int64_t t = 1; t <= 3; ++t) {
    Packet p = Packet::from_foreign(&token, 0, release_reading_queue);
    p.set_timestamp(Timestamp(t));
    ASSERT_TRUE(in->send(std::move(p)));
  }
  EXPECT_EQ(g_releases.load(), 2) << "two drop-oldest releases";
  g.cancel();
  EXPECT_FALSE(g.wait_done());
  EXPECT_EQ(g_releases.load(), 2) << "the last packet is still queued";
  ASSERT_TRUE(g.reset());
  EXPECT_EQ(g_releases.load(), 3) << "reset empties the queue and releases after the lock";
  g_release_graph = nullptr;
}

// Flushing parked producers along a long chain of full queues runs in a
// flat loop, not one nested call per producer: here on a small stack.
struct PumpArgs {
  GraphInner* graph;
  int steps = 0;
};
void* pump_all(void* p) {
  auto* args = static_cast<PumpArgs*>(p);
  while (args->graph->pump_step()) ++args->steps;
  return nullptr;
}

TEST(RuntimeGuardTest, ALongChainOfParkedProducersFlushesWithoutDeepNesting) {
  constexpr int kNodes = 400;
  std::string yaml = "input_ports: [n0]\nexecutors: [{name: host, type: DelegatingExecutor}]\nnodes:\n";
  for (int i = 0; i < kNodes; ++i)
    yaml += fmt::format("  - {{name: p{}, kernel: Pass, executor: host, input_queues: {{packets: 1}}, "
                        "input_ports: [n{}], output_ports: [n{}]}}\n",
                        i, i, i + 1);
  Graph g = build(yaml);
  ASSERT_TRUE(g.start());
  auto in = g.input("n0");
  for (std::int64_t t = 0; t < 2 * kNodes + 10; ++t) ASSERT_TRUE(in->send(stamped(t)));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  PumpArgs args{&g.inner()};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, pump_all, &args), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_GT(args.steps, 0);
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
  EXPECT_EQ(g.inner().node_stats(kNodes - 1)->processed, static_cast<std::uint64_t>(2 * kNodes + 10));
}

// Reset leaves the progress waiter count alone: a host thread asleep in a
// wait keeps its registration and its wake-up.
TEST(RuntimeGuardTest, ResetKeepsASleepingWaitersRegistration) {
  Graph g = build(R"(
nodes:
  - {name: src, kernel: CounterSource, output_ports: [o]}
)");
  ASSERT_TRUE(g.start());
  ASSERT_TRUE(g.wait_done());
  GraphInner& in = g.inner();
  const std::uint64_t seen = in.progress_generation();
  std::thread waiter([&] { in.wait_progress(seen, 30s); });
  ASSERT_TRUE(wait_for([&] { return in.progress_waiters() == 1; }));
  ASSERT_TRUE(g.reset());
  EXPECT_EQ(in.progress_waiters(), 1u);
  in.notify_progress();
  waiter.join();
  EXPECT_EQ(in.progress_waiters(), 0u);
}


// Cancel, then wait_done, with a pool worker closing the nodes while the
// wait reads the graph: the wait must report the cancel, never a stall of
// an open input or of parked outputs, whichever thread closed the last node.
TEST(RuntimeGuardTest, WaitDoneAfterCancelReportsTheCancelWhoeverClosesTheNodes) {
  const auto until = std::chrono::steady_clock::now() + 3s;
  int runs = 0;
  for (; runs < 300 && std::chrono::steady_clock::now() < until; ++runs) {
    Graph g = build(R"(
input_ports: [in]
output_ports: [o]
executors: [{name: pool, num_threads: 2}]
nodes:
  - {name: p, kernel: Pass, executor: pool, input_ports: [in], output_ports: [m]}
  - {name: c, kernel: Pass, executor: pool, input_ports: [m], output_ports: [o]}
)");
    auto poller = g.add_poller("o");
    ASSERT_TRUE(poller);
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
      while (!stop.load()) (void)poller->next_timeout(1ms);
    });
    for (std::int64_t t = 1; t <= 4; ++t) ASSERT_TRUE(in->send(stamped(t)));
    g.cancel();
    auto done = g.wait_done_timeout(10s);
    stop = true;
    receiver.join();
    ASSERT_FALSE(done);
    ASSERT_EQ(done.error().kind(), ErrorKind::Cancelled) << "run " << runs << ": " << done.error().display();
    EXPECT_EQ(g.state(), GraphState::Terminated);
  }
  EXPECT_GT(runs, 0);
}

// A graph that is not running has no kernel at fault: waiting on one that
// was never started, or on a paused one, is refused as a state error.
TEST(RuntimeGuardTest, WaitDoneOnAGraphThatIsNotRunningIsAStateError) {
  const char* yaml = R"(
nodes:
  - {name: s, kernel: CounterSource, options: {count: 2}, output_ports: [o]}
)";
  {
    Graph g = build(yaml);
    auto done = g.wait_done_timeout(5s);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::InvalidState);
    EXPECT_EQ(done.error().message(), "wait_done: the graph is not running (current Initialized); call start first");
  }
  {
    Graph g = build(yaml);
    g.pause();
    ASSERT_TRUE(g.start());
    auto done = g.wait_done_timeout(5s);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::InvalidState);
    EXPECT_EQ(done.error().message(),
              "wait_done: the graph is paused, nothing is dispatched and it won't finish on its own -- call resume "
              "first");
    g.resume();
    EXPECT_TRUE(g.wait_done_timeout(5s));
  }
}

// Runs the hook installed by the test from inside a kernel's process call.
std::function<void()>& inside_hook() {
  static std::function<void()> hook;
  return hook;
}
std::int32_t hooked_pass(void* s, VorlitContext* h) {
  if (inside_hook()) inside_hook()();
  return testing::rk::pass(s, h);
}
void register_hooked_pass() {
  static const bool registered = [] {
    vorlit_kernel_vtable v{nullptr, nullptr, nullptr, hooked_pass, nullptr, nullptr};
    return kernel::register_kernel("HookedPass", v, nullptr).has_value();
  }();
  ASSERT_TRUE(registered);
}

constexpr std::string_view kInsideSuffix =
    " called from inside one of the graph's own kernel calls or observers, which the wait would wait for; wait from "
    "another thread instead";

// A wait on a graph from inside its own kernel or observer waits for the
// call it is in: it is refused at once, timed or not, on a pool worker and on
// a host thread pumping a delegating executor; a timed receive would only
// wait out its deadline. The untimed forms run in a child process with a
// deadline of its own, since without the guard they never return.
TEST(RuntimeGuardTest, WaitsFromInsideTheGraphsOwnCallbacksAreRefusedAtOnce) {
  register_hooked_pass();
  for (const char* executor : {"pool", "host"}) {
    SCOPED_TRACE(executor);
    Graph g = build(fmt::format(R"(
input_ports: [in]
output_ports: [o]
executors: [{{name: pool, num_threads: 2}}, {{name: host, type: DelegatingExecutor}}]
nodes:
  - {{name: k, kernel: HookedPass, executor: {}, input_ports: [in], output_ports: [o]}}
)",
                                executor));
    auto poller = g.add_poller("o");
    ASSERT_TRUE(poller);
    std::mutex mu;
    std::vector<std::string> seen;
    auto record = [&](const std::string& what, const Status& s) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(what + ": " + (s ? std::string("ok") : fmt::format("{} {}", static_cast<int>(s.error().kind()),
                                                                         s.error().message())));
    };
    inside_hook() = [&] {
      record("kernel wait_done", g.wait_done_timeout(200ms));
      record("kernel wait_until_idle", g.wait_until_idle_timeout(200ms));
      auto r = poller->next_timeout(1ms);
      record("kernel timed receive", r ? Status{} : Status(unexpected(r.error())));
    };
    ASSERT_TRUE(g.add_observer("o", [&](const Packet&) { record("observer wait_done", g.wait_done_timeout(200ms)); }));
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    ASSERT_TRUE(in->send(stamped(1)));
    g.close_all_inputs();
    ASSERT_TRUE(g.wait_done_timeout(10s));
    inside_hook() = nullptr;
    const auto refused = [](std::string_view op) {
      return fmt::format("{} {}{}", static_cast<int>(ErrorKind::InvalidState), op, kInsideSuffix);
    };
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "kernel wait_done: " + refused("wait_done"));
    EXPECT_EQ(seen[1], "kernel wait_until_idle: " + refused("wait_until_idle"));
    EXPECT_EQ(seen[2], "kernel timed receive: " + refused("a poller receive"));
    EXPECT_EQ(seen[3], "observer wait_done: " + refused("wait_done"));
  }

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(10);
        Graph g = build(R"(
input_ports: [in]
output_ports: [o]
executors: [{name: pool, num_threads: 2}]
nodes:
  - {name: k, kernel: HookedPass, executor: pool, input_ports: [in], output_ports: [o]}
)");
        auto poller = g.add_poller("o");
        std::atomic<int> refused{0};
        auto is_refusal = [](const Status& s) {
          return !s && s.error().kind() == ErrorKind::InvalidState &&
                 s.error().message().find("called from inside") != std::string::npos;
        };
        inside_hook() = [&] {
          refused += is_refusal(g.wait_done()) ? 1 : 0;
          refused += is_refusal(g.wait_until_idle()) ? 1 : 0;
          auto r = poller->wait_next(std::nullopt);
          refused += (!r && is_refusal(Status(unexpected(r.error())))) ? 1 : 0;
        };
        if (!g.start() || !g.input("in")->send(stamped(1))) std::_Exit(2);
        g.close_all_inputs();
        if (!g.wait_done()) std::_Exit(3);
        std::_Exit(refused.load() == 3 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// Byte totals of the queues stop at the 64-bit maximum on the way up as
// they stop at 0 on the way down.
TEST(RuntimeGuardTest, QueuedByteTotalsSaturateInsteadOfWrapping) {
  Graph g = build(R"(
input_ports: [in]
nodes:
  - {name: k, kernel: Pass, input_ports: [in], output_ports: [o]}
)");
  g.pause();
  ASSERT_TRUE(g.start());
  InputPort& port = g.inner().node(0).port(0);
  port.queued_bytes.store(UINT64_MAX - 2);
  g.inner().shared().on_enqueue(UINT64_MAX - 2);
  Packet p = stamped(1, 7);
  ASSERT_GT(p.byte_size(), 2u);
  ASSERT_TRUE(g.input("in")->send(std::move(p)));
  EXPECT_EQ(port.queued_bytes.load(), UINT64_MAX);
  EXPECT_EQ(g.inner().shared().total_queued_bytes(), UINT64_MAX);
  g.cancel();
  EXPECT_FALSE(g.wait_done_timeout(10s));
}

// A host whose blocking receive runs the producer of its own full Block
// poller (a delegating executor) is the drainer the producer would wait for:
// the push queues past the capacity instead, and nothing is lost.
TEST(RuntimeGuardTest, ABlockPollerDrainedByTheReceiveThatRunsItsProducerDoesNotStall) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [o]
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: p, kernel: Burst, executor: host, options: {n: 4}, input_ports: [in], output_ports: [o]}
)");
  PollerOptions options;
  options.capacity = 1;
  options.overflow = PollerOverflow::Block;
  auto poller = g.add_poller_with_options("o", options.with_block_timeout(2s));
  ASSERT_TRUE(poller);
  ASSERT_TRUE(g.start());
  ASSERT_TRUE(g.input("in")->send(stamped(1)));
  ASSERT_TRUE(g.input("in")->send(stamped(2)));
  g.close_all_inputs();
  const auto t0 = std::chrono::steady_clock::now();
  int received = 0;
  for (;;) {
    auto r = poller->next_timeout(10s);
    ASSERT_TRUE(r) << r.error().display();
    if (!*r) break;
    ++received;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(received, 8);
  EXPECT_TRUE(g.wait_done_timeout(10s));
}

// Nothing is dispatched in Initialized: a resume after reset does not run
// the sources ahead of start, and the next run produces all it should.
TEST(RuntimeGuardTest, ResumeAfterResetRunsNothingBeforeStart) {
  Graph g = build(R"(
output_ports: [o]
nodes:
  - {name: s, kernel: CounterSource, options: {count: 5}, output_ports: [o]}
)");
  std::atomic<int> emitted{0};
  ASSERT_TRUE(g.add_observer("o", [&](const Packet&) { ++emitted; }));
  ASSERT_TRUE(g.start());
  ASSERT_TRUE(g.wait_done_timeout(10s));
  ASSERT_EQ(emitted.load(), 5);
  ASSERT_TRUE(g.reset());
  g.resume();
  EXPECT_TRUE(g.wait_until_idle_timeout(5s));
  EXPECT_EQ(emitted.load(), 5);
  EXPECT_EQ(g.state(), GraphState::Initialized);
  ASSERT_TRUE(g.start());
  ASSERT_TRUE(g.wait_done_timeout(10s));
  EXPECT_EQ(emitted.load(), 10);
}

// An input handle kept past the free of its graph sees its stream closed,
// also when the graph was never started.
TEST(RuntimeGuardTest, ASendAfterTheGraphIsFreedIsClosedWhateverTheRunDid) {
  testing::register_runtime_kernels();
  for (bool started : {false, true}) {
    VorlitGraph* g = vorlit_graph_new();
    ASSERT_EQ(vorlit_graph_init_from_yaml(g, "input_ports: [in]\nnodes:\n  - {name: k, kernel: Pass, input_ports: [in], "
                                             "output_ports: [o]}\n"),
              0u);
    VorlitInput* in = vorlit_graph_input(g, "in");
    ASSERT_NE(in, nullptr);
    if (started) {
      ASSERT_EQ(vorlit_graph_start(g), 0u);
    }
    vorlit_graph_free(g);
    EXPECT_EQ(vorlit_input_send(in, vorlit_packet_from_i64(1, 1)), 8u) << started;
    vorlit_input_free(in);
  }
}

// An observer of a graph input's own stream that sends into that input runs
// on the thread delivering the input's packet: no lock of the send may be
// held around it. Its packet follows the one being delivered, in order. The
// check runs in a child process with a deadline of its own, since without
// the guard the send waits for itself.
// The child of the test below: exits 0 when the observer's sends went
// through in order.
[[noreturn]] void observer_sends_into_its_input(const char* executor) {
  alarm(10);
  Graph g = build(fmt::format(R"(
input_ports: [in, in2]
output_ports: [in, o]
executors: [{{name: pool, num_threads: 2}}, {{name: host, type: DelegatingExecutor}}]
nodes:
  - {{name: a, kernel: Pass, executor: {0}, input_ports: [in], output_ports: [o]}}
  - {{name: b, kernel: Pass, executor: {0}, input_ports: [in2], output_ports: [o2]}}
)",
                              executor));
  auto in = g.input("in");
  std::vector<std::int64_t> observed;  // the observer runs on this thread
  std::vector<std::int64_t> arrived;
  int refused = 0;
  if (!g.add_observer("in", [&](const Packet& p) {
        observed.push_back(p.timestamp().value());
        if (p.timestamp().value() % 10 == 0 && !in->try_send(stamped(p.timestamp().value() + 1))) ++refused;
      }))
    std::_Exit(2);
  auto poller = g.add_poller("o");
  if (!poller || !g.start()) std::_Exit(3);
  for (std::int64_t t : {10, 20, 30})
    if (!in->send(stamped(t))) std::_Exit(4);
  g.close_all_inputs();
  for (;;) {
    auto r = poller->next_timeout(5s);
    if (!r) std::_Exit(5);
    if (!*r) break;
    arrived.push_back((*r)->timestamp().value());
  }
  if (!g.wait_done_timeout(5s)) std::_Exit(6);
  const std::vector<std::int64_t> expected{10, 11, 20, 21, 30, 31};
  if (refused != 0) std::_Exit(7);
  if (observed != expected) std::_Exit(8);
  std::_Exit(arrived == expected ? 0 : 9);
}

TEST(RuntimeGuardTest, AnObserverSendsIntoTheInputItObservesWithoutDeadlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* executor : {"pool", "host"}) {
    SCOPED_TRACE(executor);
    EXPECT_EXIT(observer_sends_into_its_input(executor), ::testing::ExitedWithCode(0), "");
  }
}

// Several threads sending into one input: every packet the order check
// admitted reaches the observers and the consumer in admitted order, and a
// send that returned success has been delivered, whether it delivered its
// packet itself or handed it to the thread delivering at the time.
TEST(RuntimeGuardTest, ConcurrentSendersIntoOneInputDeliverInAdmittedOrder) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [in, o]
executors: [{name: pool, num_threads: 2}]
nodes:
  - {name: a, kernel: Pass, executor: pool, input_ports: [in], output_ports: [o]}
)");
  std::mutex mu;
  std::vector<std::int64_t> observed;
  std::atomic<std::int64_t> observed_max{-1};
  ASSERT_TRUE(g.add_observer("in", [&](const Packet& p) {
    if (p.empty()) return;
    {
      std::lock_guard<std::mutex> held(mu);
      observed.push_back(p.timestamp().value());
    }
    observed_max.store(p.timestamp().value());
    // A slow observer: senders arriving meanwhile hand their packets on.
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
  }));
  std::vector<std::int64_t> arrived;
  ASSERT_TRUE(g.add_observer("o", [&](const Packet& p) {
    if (!p.empty()) arrived.push_back(p.timestamp().value());  // one pool node: one thread at a time
  }));
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  std::atomic<std::int64_t> next{1};
  std::atomic<int> accepted{0};
  std::atomic<int> undelivered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const std::int64_t ts = next.fetch_add(1);
        if (!in->send(stamped(ts))) continue;  // overtaken by a later timestamp
        ++accepted;
        if (observed_max.load() < ts) ++undelivered;
      }
    });
  for (auto& s : senders) s.join();
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done_timeout(10s));
  EXPECT_EQ(undelivered.load(), 0) << "a send returned before its packet was delivered";
  EXPECT_EQ(static_cast<int>(observed.size()), accepted.load());
  EXPECT_TRUE(std::is_sorted(observed.begin(), observed.end()));
  EXPECT_EQ(std::adjacent_find(observed.begin(), observed.end()), observed.end());
  EXPECT_EQ(arrived, observed);
}

// ---- reset against the other run-state operations ----

enum class RunOp { Start, Reset, WaitDone, Cancel, PumpSteps };

// The child of the test below: several threads call the operations of
// `mix` at random on one graph for a second; then the graph must end a run,
// reset, run again and free within the child's deadline. Exits 0 when every
// check held; prints its seed first, so a failure can be replayed.
[[noreturn]] void run_state_mix(const std::vector<RunOp>& mix, unsigned seed) {
  alarm(30);
  std::fprintf(stderr, "run-state mix seed %u\n", seed);
  {
    Graph g = build(R"(
output_ports: [total]
executors: [{name: host, type: DelegatingExecutor}, {name: pool, num_threads: 2}]
nodes:
  - {name: range, kernel: RangeSourceKernel, executor: pool, options: {count: 20000}, output_ports: [values]}
  - {name: scale, kernel: ScaleKernel, executor: host, options: {factor: 3}, input_queues: {packets: 64},
     input_ports: [values], output_ports: [scaled]}
  - {name: sum, kernel: SumKernel, executor: pool, input_ports: [scaled], output_ports: [total]}
)");
    std::atomic<int> totals{0};
    if (!g.add_observer("total", [&](const Packet& p) {
          if (!p.empty()) ++totals;
        }))
      std::_Exit(2);
    const auto end = std::chrono::steady_clock::now() + 600ms;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        std::minstd_rand rng(seed + t);
        while (std::chrono::steady_clock::now() < end) {
          switch (mix[rng() % mix.size()]) {
            case RunOp::Start: (void)g.start(); break;
            case RunOp::Reset: (void)g.reset(); break;
            case RunOp::WaitDone: (void)g.wait_done_timeout(5ms); break;
            case RunOp::Cancel: g.cancel(); break;
            case RunOp::PumpSteps: (void)g.pump_steps(8); break;
          }
        }
      });
    for (auto& t : threads) t.join();
    // Whatever state the mix left: end the run, reset, run once more.
    GraphInner& inner = g.inner();
    if (g.state() == GraphState::Initialized && !g.start()) std::_Exit(3);
    g.cancel();
    auto ended = g.wait_done_timeout(10s);
    if (!ended && ended.error().kind() == ErrorKind::Timeout) std::_Exit(4);
    if (g.state() != GraphState::Terminated || inner.in_flight.load() != 0 || !g.is_idle()) std::_Exit(5);
    if (!g.reset()) std::_Exit(6);
    if (inner.shared().total_queued() != 0 || inner.in_flight.load() != 0) std::_Exit(7);
    const int before = totals.load();
    if (!g.start()) std::_Exit(8);
    g.cancel();
    ended = g.wait_done_timeout(10s);
    if (ended || ended.error().kind() != ErrorKind::Cancelled) std::_Exit(9);
    if (totals.load() != before + 1) std::_Exit(10);  // the sum closed once in that run
  }  // the graph frees here, within the child's deadline
  std::_Exit(0);
}

// Six threads calling start, reset, timed waits, cancel and pump steps at
// random: a reset runs only once no other thread is inside an operation on
// the run, and a close attempt under way counts as work in progress, so no
// run state is cleared under a thread still using it (a counter zeroed by
// the reset and then decremented wraps, and every later wait hangs).
TEST(RuntimeGuardTest, ResetRacingTheOtherRunOperationsLeavesAConsistentGraph) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using enum RunOp;
  const std::vector<std::vector<RunOp>> mixes{
      {Start, Reset, WaitDone, Cancel},
      {Start, Reset, WaitDone},
      {Start, Reset, WaitDone, PumpSteps},
      {Start, Reset, WaitDone, Cancel, PumpSteps},
  };
  for (std::size_t m = 0; m < mixes.size(); ++m) {
    SCOPED_TRACE(fmt::format("mix {}", m));
    // The child prints its seed (a re-executed child draws its own).
    EXPECT_EXIT(run_state_mix(mixes[m], std::random_device{}()), ::testing::ExitedWithCode(0), "");
  }
}

// The child of the test below: exits 0 when every held send left the old
// run before its reset and the next run started clean.
[[noreturn]] void held_sends_across_a_reset(unsigned seed) {
  alarm(30);
  std::fprintf(stderr, "held sends seed %u\n", seed);
  {
    Graph g = build(R"(
input_ports: [in]
output_ports: [o]
max_queued_packets: 1
executors: [{name: pool, num_threads: 1}]
nodes:
  - {name: slow, kernel: Pass, executor: pool, options: {sleep_max_us: 1000}, input_ports: [in], output_ports: [o]}
)");
    std::atomic<int> arrived{0};
    if (!g.add_observer("o", [&](const Packet& p) {
          if (!p.empty()) ++arrived;
        }))
      std::_Exit(2);
    GraphInner& inner = g.inner();
    const Edge& edge = inner.edge(inner.graph_input_edges()[0]);
    auto in = g.input("in");
    std::minstd_rand rng(seed);
    for (int round = 0; round < 8; ++round) {
      if (!g.start()) std::_Exit(3);
      std::atomic<std::int64_t> next{1};
      std::atomic<bool> stop{false};
      std::vector<std::thread> senders;
      for (int t = 0; t < 16; ++t)
        senders.emplace_back([&] {
          while (!stop.load()) {
            auto r = in->send(stamped(next.fetch_add(1)));
            if (!r && r.error().kind() != ErrorKind::InvalidArgument) return;  // the run is over for it
          }
        });
      // Let senders pile up at the watermark, then end the run under them.
      const auto limit = std::chrono::steady_clock::now() + 5s;
      while (edge.watermark.waiters.load() < 1 + rng() % 8 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
      g.cancel();
      auto ended = g.wait_done_timeout(10s);
      if (ended || ended.error().kind() != ErrorKind::Cancelled) std::_Exit(4);
      // The reset waits for the held sends of the old run; none delivers
      // into the next one.
      if (!g.reset()) std::_Exit(5);
      stop = true;
      for (auto& s : senders) s.join();
      if (inner.shared().total_queued() != 0 || inner.in_flight.load() != 0) std::_Exit(6);
      // The next run starts clean and finishes.
      const int before = arrived.load();
      if (!g.start()) std::_Exit(7);
      for (std::int64_t ts = 1; ts <= 3; ++ts)
        if (!in->send(stamped(ts))) std::_Exit(8);
      g.close_all_inputs();
      if (!g.wait_done_timeout(10s)) std::_Exit(9);
      if (arrived.load() != before + 3) std::_Exit(10);
      if (inner.shared().total_queued() != 0 || inner.in_flight.load() != 0) std::_Exit(11);
      if (!g.reset()) std::_Exit(12);
    }
  }
  std::_Exit(0);
}

// Sends held at the queued-packet limit when the run is cancelled and the
// graph reset: each belongs to the run it began in and gives up (cancelled
// or closed) rather than deliver into the next run, and the reset waits
// until none of them is inside.
TEST(RuntimeGuardTest, SendsHeldAtTheLimitBelongToTheRunTheyBeganIn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child prints its seed (a re-executed child draws its own).
  EXPECT_EXIT(held_sends_across_a_reset(std::random_device{}()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorlit::engine::graph
