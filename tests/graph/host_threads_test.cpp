// Hosts that send on one thread and take results on another, with the
// watermark bounding what the graph holds; and the same waits on a host of
// one thread, which must still end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "graph/graph.hpp"
#include "graph_fixture.hpp"
#include "runtime_kernels.hpp"

namespace vorlit::engine::graph {
namespace {

using namespace std::chrono_literals;
using testing::stamped;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kFlowPackets = 2'000;
#else
constexpr std::int64_t kFlowPackets = 20'000;
#endif

Graph build(std::string_view yaml) {
  testing::register_runtime_kernels();
  auto g = Graph::from_config(testing::load_config(yaml));
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().display());
  if (!g) std::abort();
  return std::move(*g);
}

// Cancels the graph when a case is still running at its deadline: a send or
// receive that never ends then fails the case instead of hanging the run.
class CaseDeadline {
 public:
  CaseDeadline(Graph& g, std::chrono::milliseconds limit)
      : thread_([this, &g, limit] {
          std::unique_lock<std::mutex> held(mutex_);
          if (!cv_.wait_for(held, limit, [&] { return done_; })) {
            expired_ = true;
            g.cancel();
          }
        }) {}
  CaseDeadline(const CaseDeadline&) = delete;
  CaseDeadline& operator=(const CaseDeadline&) = delete;
  ~CaseDeadline() { finish(); }
  // Ends the watch; true when the deadline passed first.
  bool finish() {
    {
      std::lock_guard<std::mutex> held(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;
};

// A pool of `workers`, or with 0 a delegating executor that only the host
// threads' blocking sends and receives run.
std::string chain_yaml(int workers, std::uint64_t watermark) {
  const std::string executor = workers == 0 ? std::string("{name: pool, type: DelegatingExecutor}")
                                            : fmt::format("{{name: pool, num_threads: {}}}", workers);
  return fmt::format(R"(
max_queued_packets: {1}
input_ports: [in]
output_ports: [out]
executors: [{0}]
nodes:
  - {{name: a, kernel: Pass, executor: pool, input_queues: {{packets: 64}}, input_ports: [in], output_ports: [m1]}}
  - {{name: b, kernel: Pass, executor: pool, input_queues: {{packets: 64}}, input_ports: [m1], output_ports: [m2]}}
  - {{name: c, kernel: Pass, executor: pool, input_queues: {{packets: 64}}, input_ports: [m2], output_ports: [out]}}
)",
                     executor, watermark);
}

// A graph built from `yaml` and started, with a poller on its output `out`
// and its input `in`.
struct StartedGraph {
  explicit StartedGraph(std::string_view yaml)
      : g(build(yaml)), poller(g.add_poller("out")), started(g.start()), in(g.input("in")) {
    EXPECT_TRUE(poller);
    EXPECT_TRUE(started);
    EXPECT_TRUE(in);
    if (!poller || !started || !in) std::abort();
  }
  Graph g;
  decltype(g.add_poller("")) poller;
  decltype(g.start()) started;
  decltype(g.input("")) in;
};

struct Flow {
  std::int64_t refused = 0;      // blocking sends that failed
  std::int64_t early_ends = 0;   // receives that reported the end before the input closed
  std::int64_t received = 0;
  std::int64_t out_of_order = 0;
  std::string failure;           // a receive error, if any
  bool expired = false;
};

// One producer thread sending `n` packets with blocking sends, one consumer
// thread taking them with blocking receives (sleeping `per_packet` after
// each), started before the first send or just after it.
Flow run_flow(int workers, std::uint64_t watermark, bool consumer_first, std::int64_t n,
              std::chrono::microseconds per_packet = 0us) {
  StartedGraph s(chain_yaml(workers, watermark));
  auto& [g, poller, started, in] = s;
  Flow f;
  std::atomic<bool> input_closed{false};
  // Set once the consumer thread has taken from the poller (a try_next
  // counts it as the poller's consumer, as a receive does). The producer
  // waits for it: a sender held at the watermark is refused once no
  // receiver has turned up within the grace period, and on a loaded machine
  // starting a thread, or its first receive, can take that long. What is
  // tested is the flow once both threads run.
  std::atomic<bool> consumer_running{false};
  auto await_consumer = [&] {
    while (!consumer_running.load()) std::this_thread::yield();
  };
  CaseDeadline deadline(g, 60s);
  auto consume = [&] {
    std::int64_t expected = 1;
    auto take = [&](const Packet& p) {
      if (p.timestamp().value() != expected) ++f.out_of_order;
      expected = p.timestamp().value() + 1;
      ++f.received;
      if (per_packet != 0us) std::this_thread::sleep_for(per_packet);
    };
    std::optional<Packet> first = poller->try_next();
    consumer_running.store(true);
    if (first) take(*first);
    for (;;) {
      auto r = poller->next_result();
      if (!r) {
        f.failure = r.error().display();
        return;
      }
      if (!*r) {
        if (input_closed.load()) return;
        ++f.early_ends;
        continue;
      }
      take(**r);
    }
  };
  std::thread consumer;
  if (consumer_first) consumer = std::thread(consume);
  std::thread producer([&] {
    if (consumer_first) await_consumer();
    for (std::int64_t ts = 1; ts <= n; ++ts) {
      if (!in->send(stamped(ts))) ++f.refused;
      if (ts == 1 && !consumer_first) {
        consumer = std::thread(consume);
        await_consumer();
      }
    }
    input_closed.store(true);
    in->close();
  });
  producer.join();
  consumer.join();
  f.expired = deadline.finish();
  EXPECT_TRUE(g.wait_done_timeout(10s));
  return f;
}

TEST(HostThreadsTest, AProducerAndAConsumerThreadLoseNothingAtTheWatermark) {
  for (int workers : {0, 1, 2, 8})
    for (std::uint64_t watermark : {64u, 704u})
      for (bool consumer_first : {true, false}) {
        SCOPED_TRACE(fmt::format("{} workers (0: delegating), watermark {}, consumer {}", workers, watermark,
                                 consumer_first ? "first" : "after the first send"));
        const Flow f = run_flow(workers, watermark, consumer_first, kFlowPackets);
        EXPECT_FALSE(f.expired);
        EXPECT_EQ(f.failure, "");
        EXPECT_EQ(f.refused, 0);
        EXPECT_EQ(f.early_ends, 0);
        EXPECT_EQ(f.received, kFlowPackets);
        EXPECT_EQ(f.out_of_order, 0);
      }
}

// The receiver finds the graph quiet with the input open; before it decides
// whether that is the end, the producer thread sends and closes. What was
// sent is still to come: the close is not the end of it.
TEST(HostThreadsTest, AReceiveThatFoundTheGraphQuietTakesWhatIsSentBeforeTheClose) {
  constexpr std::int64_t kSent = 5;
  static std::atomic<int> looks;
  static std::atomic<bool> closed;
  looks = 0;
  closed = false;
  StartedGraph s(chain_yaml(0, 0));
  auto& [g, poller, started, in] = s;
  CaseDeadline deadline(g, 60s);
  // The first quiet look waits there until the producer has closed.
  struct Hook {
    Hook() {
      test_hooks::on_quiet_look([] {
        if (looks.fetch_add(1) != 0) return;
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (!closed.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      });
    }
    ~Hook() { test_hooks::on_quiet_look(nullptr); }
  } hook;
  std::thread producer([&] {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (looks.load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    for (std::int64_t ts = 1; ts <= kSent; ++ts) EXPECT_TRUE(in->send(stamped(ts)));
    in->close();
    closed = true;
  });
  std::vector<std::int64_t> received;
  for (;;) {
    auto r = poller->next_result();
    if (!r) {
      ADD_FAILURE() << r.error().display();
      break;
    }
    if (!*r) break;
    received.push_back((*r)->timestamp().value());
  }
  producer.join();
  EXPECT_FALSE(deadline.finish());
  EXPECT_GE(looks.load(), 1);
  EXPECT_EQ(received, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(g.wait_done_timeout(10s));
}

// The producer's close stops after marking the input closed, before it
// reaches the node, while the receiver keeps finding the graph quiet. The
// node has still to close, and what it emits as it closes comes before the
// end, which finds the run over.
TEST(HostThreadsTest, AReceiveEndsOnlyOnceTheInputsCloseHasReachedItsNodes) {
  static std::atomic<int> looks;
  static std::atomic<int> looks_at_close;
  static std::atomic<bool> ended;
  looks = 0;
  looks_at_close = -1;
  ended = false;
  StartedGraph s(R"(
input_ports: [in]
output_ports: [out]
executors: [{name: pool, num_threads: 2}]
nodes:
  - {name: a, kernel: CloseEmitter, executor: pool, input_ports: [in], output_ports: [out]}
)");
  auto& [g, poller, started, in] = s;
  CaseDeadline deadline(g, 60s);
  // The close waits until the receiver has looked at the quiet graph twice
  // more (or has ended).
  struct Hooks {
    Hooks() {
      test_hooks::on_quiet_look([] { looks.fetch_add(1); });
      test_hooks::on_input_close([] {
        const int at = looks.load();
        looks_at_close = at;
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (looks.load() < at + 2 && !ended.load() && std::chrono::steady_clock::now() < give_up)
          std::this_thread::yield();
      });
    }
    ~Hooks() {
      test_hooks::on_quiet_look(nullptr);
      test_hooks::on_input_close(nullptr);
    }
  } hooks;
  std::thread producer([&] {
    for (std::int64_t ts = 1; ts <= 3; ++ts) EXPECT_TRUE(in->send(stamped(ts, ts)));
    in->close();
  });
  // Timed receives, so that the receiver looks at the graph again and again
  // instead of sleeping until something arrives.
  std::vector<std::int64_t> values;
  GraphState at_end = GraphState::Running;
  for (;;) {
    auto r = poller->next_timeout(1ms);
    if (!r) {
      if (r.error().kind() == ErrorKind::Timeout) continue;
      ADD_FAILURE() << r.error().display();
      break;
    }
    if (!*r) {
      at_end = g.state();
      break;
    }
    values.push_back(*(*r)->payload()->builtin()->as_i64());
  }
  ended = true;
  producer.join();
  EXPECT_FALSE(deadline.finish());
  EXPECT_GE(looks_at_close.load(), 0);
  EXPECT_EQ(values, (std::vector<std::int64_t>{1, 2, 3, -1}));
  EXPECT_EQ(at_end, GraphState::Terminated);
  EXPECT_TRUE(g.wait_done_timeout(10s));
}

TEST(HostThreadsTest, SendsWaitForAConsumerSlowerThanTheProducer) {
  const Flow f = run_flow(2, 16, true, 150, 1000us);
  EXPECT_FALSE(f.expired);
  EXPECT_EQ(f.failure, "");
  EXPECT_EQ(f.refused, 0);
  EXPECT_EQ(f.early_ends, 0);
  EXPECT_EQ(f.received, 150);
}

std::string undrained_yaml(const char* executor) {
  return fmt::format(R"(
max_queued_packets: 4
input_ports: [in]
output_ports: [out]
executors: [{{name: pool, num_threads: 2}}, {{name: host, type: DelegatingExecutor}}]
nodes:
  - {{name: a, kernel: Pass, executor: {}, input_ports: [in], output_ports: [out]}}
)",
                     executor);
}

// One thread filling a poller that no other live thread drains gets 5 from
// its blocking send, soon, with a text that says where the packets are; a
// thread that sent and then receives gets the end once nothing is left,
// without waiting out its deadline.
TEST(HostThreadsTest, AHostWhoseOnlyDrainerIsItselfIsRefusedAndToldTheEnd) {
  struct Case {
    const char* executor;
    bool exited_consumer;  // a consumer thread took one packet and exited
  };
  for (const Case c : {Case{"pool", false}, Case{"host", false}, Case{"pool", true}}) {
    SCOPED_TRACE(fmt::format("{}{}", c.executor, c.exited_consumer ? ", after a consumer thread exited" : ""));
    Graph g = build(undrained_yaml(c.executor));
    auto poller = g.add_poller("out");
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    CaseDeadline deadline(g, 30s);
    std::int64_t ts = 1;
    if (c.exited_consumer) {
      ASSERT_TRUE(in->send(stamped(ts++)));
      std::thread([&] { EXPECT_TRUE(poller->wait_next(std::chrono::steady_clock::now() + 10s)); }).join();
    }
    Status last;
    int accepted = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 8 && last; ++i)
      if ((last = in->send(stamped(ts++)))) ++accepted;
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(deadline.finish());
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().kind(), ErrorKind::WouldBlock);
    EXPECT_NE(last.error().display().find("graph input `in` is held at the watermark (max_queued_packets 4"),
              std::string::npos)
        << last.error().display();
    // A packet taken into a call is no longer queued: the poller may end up
    // holding one or two more than the limit.
    EXPECT_NE(last.error().display().find("pollers no other thread receives from (`out` "), std::string::npos)
        << last.error().display();
    EXPECT_LT(took, 5s);
    EXPECT_EQ(in->backpressure_stats().waiters, 0u);
    // This thread sent: once it has taken everything, the end, at once.
    for (int i = 0; i < accepted; ++i) ASSERT_TRUE(poller->next());
    const auto t1 = std::chrono::steady_clock::now();
    auto end = poller->next_timeout(10s);
    ASSERT_TRUE(end) << end.error().display();
    EXPECT_FALSE(*end);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);
    g.close_all_inputs();
    EXPECT_TRUE(g.wait_done_timeout(10s));
  }
}

// A consumer waiting with a deadline for a producer that sends every 200 ms
// sleeps until each packet: one call per packet, give or take.
TEST(HostThreadsTest, ATimedReceiveWaitsForASlowProducerWithoutSpinning) {
  Graph g = build(chain_yaml(2, 64));
  auto poller = g.add_poller("out");
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  CaseDeadline deadline(g, 30s);
  constexpr int kPackets = 5;
  std::thread producer([&] {
    for (std::int64_t ts = 1; ts <= kPackets; ++ts) {
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(in->send(stamped(ts)));
    }
  });
  int calls = 0;
  int got = 0;
  while (got < kPackets) {
    ++calls;
    auto r = poller->next_timeout(5s);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(*r) << "the end reported while the producer is still sending";
    ++got;
    if (calls > 4 * kPackets) break;
  }
  producer.join();
  EXPECT_FALSE(deadline.finish());
  EXPECT_LE(calls, kPackets + 2);
  // With the producer silent, a timed receive waits out its deadline.
  auto quiet = poller->next_timeout(50ms);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().kind(), ErrorKind::Timeout);
  g.close_all_inputs();
  EXPECT_TRUE(g.wait_done_timeout(10s));
}

// The run ends with its last node's close, whichever thread closes it: the
// state reads Terminated without any wait, also as the consumer sees the end.
TEST(HostThreadsTest, TheStateIsTerminatedOnceTheLastNodeClosesWithoutAWait) {
  Graph g = build(chain_yaml(2, 0));
  auto poller = g.add_poller("out");
  ASSERT_TRUE(g.start());
  std::thread producer([&] {
    auto in = g.input("in");
    for (std::int64_t ts = 1; ts <= 3; ++ts) EXPECT_TRUE(in->send(stamped(ts)));
    in->close();
  });
  std::thread consumer([&] {
    int got = 0;
    while (poller->next()) ++got;
    EXPECT_EQ(got, 3);
    EXPECT_EQ(g.state(), GraphState::Terminated) << "the end of the last stream comes after the last close";
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(g.state(), GraphState::Terminated);
}

// A send at the watermark made from inside the graph's own observer: the
// packets holding the watermark may wait for the very call that sends, so
// it is refused at once. Here `a` keeps its only slot (and a worker) until
// the observer is done, so its queue holds what the observer sends. Run in
// a child, since a send that waits never returns.
[[noreturn]] void observer_sends_at_the_watermark(int workers) {
  alarm(10);
  testing::rk::gate_open() = false;
  Graph g = build(fmt::format(R"(
max_queued_packets: 2
input_ports: [in, go]
output_ports: [out, went]
executors: [{{name: pool, num_threads: {}}}]
nodes:
  - {{name: a, kernel: GatedPass, executor: pool, input_ports: [in], output_ports: [out]}}
  - {{name: x, kernel: Pass, executor: pool, input_ports: [go], output_ports: [went]}}
)",
                              workers));
  auto in = g.input("in");
  std::atomic<int> refused{0};
  std::atomic<bool> sent{false};
  if (!g.add_observer("went", [&](const Packet&) {
        for (std::int64_t ts = 100; ts < 106; ++ts)
          if (!in->send(stamped(ts))) ++refused;
        sent.store(true);
      }))
    std::_Exit(2);
  // The first packet claims `a`'s slot as it is sent; the gate holds it.
  if (!g.start() || !in->send(stamped(1)) || !g.input("go")->send(stamped(1))) std::_Exit(3);
  while (!sent.load()) std::this_thread::yield();
  testing::rk::gate_open() = true;
  if (!g.wait_until_idle_timeout(5s)) std::_Exit(4);
  g.close_all_inputs();
  if (!g.wait_done_timeout(5s)) std::_Exit(5);
  std::_Exit(refused.load() >= 1 ? 0 : 6);
}

TEST(HostThreadsTest, ASendAtTheWatermarkFromTheGraphsOwnObserverIsRefusedAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int workers : {2, 3}) {
    SCOPED_TRACE(workers);
    EXPECT_EXIT(observer_sends_at_the_watermark(workers), ::testing::ExitedWithCode(0), "");
  }
}

// A release callback that calls into the graph while a reset drops its
// packet: the reset releases what it drops after it has let the graph's
// callers in again. Run in a child, since the reset would wait for ever.
Poller* g_reset_poller = nullptr;
std::atomic<int> g_reset_releases{0};
void release_calling_into_the_graph(void*) {
  ++g_reset_releases;
  if (g_reset_poller != nullptr) (void)g_reset_poller->try_next_result();
}

[[noreturn]] void reset_releasing_into_the_graph() {
  alarm(10);
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
nodes:
  - {name: a, kernel: Pass, input_ports: [in], output_ports: [out]}
)");
  auto poller = g.add_poller("out");
  if (!poller) std::_Exit(2);
  g_reset_poller = &*poller;
  g.pause();
  if (!g.start()) std::_Exit(3);
  auto in = g.input("in");
  static int token = 0;
  for (std::int64_t ts = 1; ts <= 3; ++ts) {
    Packet pk = Packet::from_foreign(&token, 0, release_calling_into_the_graph);
    pk.set_timestamp(Timestamp(ts));
    if (!in->send(std::move(pk))) std::_Exit(4);
  }
  g.cancel();
  auto done = g.wait_done();
  if (done || done.error().kind() != ErrorKind::Cancelled) std::_Exit(5);
  if (!g.reset()) std::_Exit(6);
  g_reset_poller = nullptr;
  std::_Exit(g_reset_releases.load() == 3 ? 0 : 7);
}

TEST(HostThreadsTest, AResetReleasesWhatItDropsWhereReleaseCallbacksMayCallTheGraph) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reset_releasing_into_the_graph(), ::testing::ExitedWithCode(0), "");
}

// A receive on a graph whose inputs are closed and whose producers are
// parked for good returns the stall, which also becomes the run's error: the
// graph ends and says why.
TEST(HostThreadsTest, AReceiveOnAGraphStuckInInternalBackpressureReturnsTheStall) {
  Graph g = build(R"(
input_ports: [in]
output_ports: [o]
nodes:
  - {name: p, kernel: Pass, input_ports: [in], output_ports: [m]}
  - {name: c, kernel: Pass, input_policy: {type: batch, capacity: 10}, input_queues: {packets: 4}, input_ports: [m],
     output_ports: [o]}
)");
  auto poller = g.add_poller("o");
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  for (std::int64_t ts = 1; ts <= 6; ++ts) ASSERT_TRUE(in->send(stamped(ts)));
  g.close_all_inputs();
  CaseDeadline deadline(g, 30s);
  Result<std::optional<Packet>> got = std::optional<Packet>();
  std::thread([&] { got = poller->next_result(); }).join();
  EXPECT_FALSE(deadline.finish());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::KernelFailed);
  EXPECT_EQ(got.error().message().rfind("internal backpressure cannot make progress; blocked queues: [p -> c.m", 0), 0u)
      << got.error().message();
  auto first = g.inner().shared().first_error();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, got.error());
  EXPECT_EQ(g.state(), GraphState::Terminated);
  auto done = g.wait_done();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), got.error());
}

// A source that only adds to a poller nobody drains frees no room: one
// thread sending into the graph gets 5 soon, not when the source stops.
TEST(HostThreadsTest, ASourceFillingAnUndrainedPollerDoesNotHoldASenderForItsLifetime) {
  Graph g = build(R"(
max_queued_packets: 8
input_ports: [in]
output_ports: [ticks, out]
executors: [{name: pool, num_threads: 2}]
nodes:
  - {name: src, kernel: EndlessSource, executor: pool, options: {yield_ms: 1}, output_ports: [ticks]}
  - {name: a, kernel: Pass, executor: pool, input_ports: [in], output_ports: [out]}
)");
  auto ticks = g.add_poller("ticks");
  ASSERT_TRUE(g.start());
  CaseDeadline deadline(g, 30s);
  while (ticks->backpressure_stats().queued < 8 && !g.inner().aborted()) std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto sent = g.input("in")->send(stamped(1));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(deadline.finish());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::WouldBlock);
  EXPECT_LT(took, 5s);
  g.cancel();
  (void)g.wait_done_timeout(10s);
}

}  // namespace
}  // namespace vorlit::engine::graph

namespace vorlit::engine::graph {
namespace {

// Waiting for room without sending, in slices: room at once below the
// watermark; at it, the end of the slice while a consumer may still take
// packets, room once it does, and the send's own refusals otherwise.
TEST(HostThreadsTest, WaitingForRoomInSlicesAnswersAsTheSendWould) {
  Graph g = build(undrained_yaml("pool"));
  auto poller = g.add_poller("out");
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  CaseDeadline deadline(g, 30s);
  EXPECT_TRUE(in->wait_room(std::chrono::steady_clock::now()));
  std::int64_t ts = 1;
  for (;;) {
    ASSERT_TRUE(g.wait_until_idle_timeout(10s));
    if (g.inner().shared().total_queued() >= 4) break;
    ASSERT_TRUE(in->send(stamped(ts++)));
  }
  // A consumer thread that has taken a packet and lives on may take more.
  std::atomic<bool> take{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::thread consumer([&] {
    EXPECT_TRUE(poller->wait_next(std::chrono::steady_clock::now() + 10s));
    while (g.inner().shared().total_queued() >= 4) (void)poller->try_next();
    ready.store(true);
    while (!stop.load()) {
      if (take.exchange(false))
        while (g.inner().shared().total_queued() >= 4) (void)poller->try_next();
      std::this_thread::sleep_for(1ms);
    }
  });
  while (!ready.load()) std::this_thread::sleep_for(1ms);
  // Fill the room it made; a packet in `a`'s hands is not counted, so the
  // total is read once the graph is idle.
  for (;;) {
    EXPECT_TRUE(g.wait_until_idle_timeout(10s));
    if (g.inner().shared().total_queued() >= 4) break;
    EXPECT_TRUE(in->send(stamped(ts++)));
  }
  auto held = in->wait_room(std::chrono::steady_clock::now() + 50ms);
  EXPECT_FALSE(held);
  if (!held) {
    EXPECT_EQ(held.error().kind(), ErrorKind::Timeout);
  }
  take.store(true);
  EXPECT_TRUE(in->wait_room(std::chrono::steady_clock::now() + 10s));
  stop.store(true);
  consumer.join();
  in->close();
  auto closed = in->wait_room(std::nullopt);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::Closed);
  EXPECT_FALSE(deadline.finish());
  EXPECT_TRUE(g.wait_done_timeout(10s));
}

}  // namespace
}  // namespace vorlit::engine::graph
