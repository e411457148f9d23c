// Waiting threads and the wake-ups they depend on. Each test sets up a wait
// that a lost wake-up would leave hanging, bounds it with a deadline and
// fails (never hangs) when the wake-up does not come.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "graph_fixture.hpp"
#include "runtime_kernels.hpp"

namespace vorlit::testing {
namespace {

using namespace std::chrono_literals;

// How long a wait that should end at once may take before the test calls the
// wake-up lost; generous for loaded machines and sanitizers.
constexpr auto kLostAfter = 5s;

// A one-shot event with a bounded wait.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> held(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> held(mutex_);
    return cv_.wait_for(held, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::int32_t split_two(void*, VorlitContext* h) {
  Context& c = ctx_of(h);
  if (c.input(0) == nullptr) return 0;
  (void)c.forward(0, 0);
  (void)c.forward(0, 1);
  return 0;
}

void register_split_two() {
  static const bool done = [] {
    vorlit_kernel_vtable v{nullptr, nullptr, nullptr, split_two, nullptr, nullptr};
    return kernel::register_kernel("WakeSplitTwo", v, nullptr).has_value();
  }();
  ASSERT_TRUE(done);
}

graph::Graph build(std::string_view yaml) {
  auto g = graph::Graph::from_config(load_config(yaml));
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  return std::move(*g);
}

// A on a pool of 4 sends each packet to x and y; B consumes x and feeds z.
// While A's worker is held in a call on y (an observer that waits for B), B
// was queued by that same worker: it must go to one of the three sleeping
// workers instead of waiting for A's worker to come back.
TEST(PoolHandOffTest, WorkQueuedBeforeABlockingCallRunsOnAnotherWorker) {
  register_runtime_kernels();
  register_split_two();
  struct Case {
    const char* name;
    // Blocks on y's observer until B has run (true) or the deadline passed.
    std::function<bool(graph::Graph& second, graph::Poller& second_out, Gate& b_ran)> wait_for_b;
  };
  const Case cases[] = {
      {"observer waiting on a condition",
       [](graph::Graph&, graph::Poller&, Gate& b_ran) { return b_ran.wait_for(kLostAfter); }},
      {"observer receiving from another graph's poller",
       [](graph::Graph&, graph::Poller& second_out, Gate&) {
         auto got = second_out.next_timeout(kLostAfter);
         return got.has_value() && got->has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph::Graph g = build(R"(
input_ports: [in]
output_ports: [y, z]
executors: [{name: four, num_threads: 4}]
nodes:
  - {name: a, kernel: WakeSplitTwo, executor: four, input_ports: [in], output_ports: [x, y]}
  - {name: b, kernel: Pass, executor: four, input_ports: [x], output_ports: [z]}
)");
    // The second graph relays what B's output observer sends into it; its
    // source, asleep for a minute after one packet, keeps it from being
    // idle, so a receive on it waits instead of reporting the end.
    graph::Graph second = build(R"(
input_ports: [r]
output_ports: [r2]
executors: [{name: one, num_threads: 1}]
nodes:
  - {name: relay, kernel: Pass, executor: one, input_ports: [r], output_ports: [r2]}
  - {name: busy, kernel: EndlessSource, executor: one, output_ports: [tick], options: {yield_ms: 60000}}
)");
    auto second_out = second.add_poller("r2");
    ASSERT_TRUE(second_out);
    ASSERT_TRUE(second.start());
    auto second_in = second.input("r");
    ASSERT_TRUE(second_in);

    Gate b_ran;
    std::atomic<int> b_seen_by_observer{0};
    std::atomic<int> waits_ended_by_b{0};
    ASSERT_TRUE(g.add_observer("z", [&](const Packet& p) {
      (void)second_in->try_send(stamped(p.timestamp().value()));
      b_ran.open();
    }));
    ASSERT_TRUE(g.add_observer("y", [&](const Packet&) {
      if (c.wait_for_b(second, *second_out, b_ran)) ++waits_ended_by_b;
      ++b_seen_by_observer;
    }));
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    ASSERT_TRUE(in);
    // Not a synchronisation: the case is about idle workers that have
    // stopped spinning and parked, which takes them a few microseconds.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(in->send(stamped(1)));
    g.close_all_inputs();
    ASSERT_TRUE(g.wait_done_timeout(4 * kLostAfter));
    EXPECT_EQ(b_seen_by_observer.load(), 1);
    EXPECT_EQ(waits_ended_by_b.load(), 1) << "B waited for the worker blocked in y's observer";
    second.cancel();
  }
}

// Waits until `poller` has a receiver parked on it (false after the deadline).
bool receiver_parked(graph::Poller& poller) {
  const auto deadline = std::chrono::steady_clock::now() + kLostAfter;
  while (poller.inner().arrivals.parked() == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A receiver on a graph without delegating executors sleeps on its own
// poller. Each event it waits for must wake it: its next packet, its
// stream's end, the graph going quiet, the run's cancellation.
TEST(PollerWakeTest, AParkedReceiverWakesForEachEventItWaitsFor) {
  register_runtime_kernels();
  // `in` feeds the polled stream; `hold` feeds a node that keeps its worker
  // until the gate opens, so the graph is busy while the receiver parks; a
  // source asleep for a minute keeps it from ever going quiet on its own.
  enum class Ends { WithPacket, WithEnd, WithNothing, WithCancel };
  struct Case {
    const char* name;
    bool busy_source;
    std::function<void(graph::Graph&, graph::Input&)> act;
    Ends expect;
  };
  const Case cases[] = {
      {"a packet", true, [](graph::Graph&, graph::Input& in) { ASSERT_TRUE(in.send(stamped(7))); }, Ends::WithPacket},
      {"the stream's end", true, [](graph::Graph& g, graph::Input&) { ASSERT_TRUE(g.close_input("in")); },
       Ends::WithEnd},
      {"the graph going quiet", false, [](graph::Graph&, graph::Input&) { rk::gate_open() = true; },
       Ends::WithNothing},
      {"the run's cancellation", true, [](graph::Graph& g, graph::Input&) { g.cancel(); }, Ends::WithCancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rk::gate_open() = false;
    std::string yaml = R"(
input_ports: [in, hold]
output_ports: [out, held]
executors: [{name: two, num_threads: 2}]
nodes:
  - {name: p, kernel: Pass, executor: two, input_ports: [in], output_ports: [out]}
  - {name: h, kernel: GatedPass, executor: two, input_ports: [hold], output_ports: [held]}
)";
    if (c.busy_source)
      yaml += "  - {name: busy, kernel: EndlessSource, executor: two, output_ports: [tick], options: {yield_ms: 60000}}\n";
    graph::Graph g = build(yaml);
    auto out = g.add_poller("out");
    ASSERT_TRUE(out);
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    auto hold = g.input("hold");
    ASSERT_TRUE(in && hold);
    // The receiver sends the held packet itself: a quiet graph ends only the
    // receive of a thread that sent into it (nobody else would send next).
    Result<std::optional<Packet>> got = std::optional<Packet>();
    std::thread receiver([&] {
      if (!hold->send(stamped(1))) return;
      got = out->next_timeout(kLostAfter);
    });
    const bool parked = receiver_parked(*out);
    c.act(g, *in);
    receiver.join();
    rk::gate_open() = true;
    ASSERT_TRUE(parked) << "the receiver never parked";
    ASSERT_TRUE(got.has_value()) << "woken by nothing: " << got.error().message();
    switch (c.expect) {
      case Ends::WithPacket:
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->timestamp().value(), 7);
        break;
      case Ends::WithEnd:
        EXPECT_FALSE(got->has_value());
        EXPECT_TRUE(out->is_closed());
        break;
      case Ends::WithNothing:
        EXPECT_FALSE(got->has_value());
        EXPECT_TRUE(g.is_idle());
        break;
      case Ends::WithCancel:
        EXPECT_FALSE(got->has_value());
        break;
    }
    g.cancel();
    (void)g.wait_done_timeout(kLostAfter);
  }
}

// What became of a blocking send held at the watermark (see hold_a_sender).
struct HeldSend {
  bool parked = false;
  // None when nothing released the sender within kLostAfter.
  std::optional<Status> result;
};

// Fills `out` through `in` to the graph's limit of 4 packets, starts a
// blocking send of one more, and once that sender counts itself parked runs
// `act`, then waits for the send to end. A sender still held after kLostAfter
// is released by cancelling the run, so the test ends either way.
HeldSend hold_a_sender(graph::Graph& g, graph::Input& in, graph::Poller& out, const std::function<void()>& act) {
  HeldSend held;
  for (std::int64_t t = 1; t <= 4; ++t)
    if (!in.send(stamped(t))) return held;
  const auto until = std::chrono::steady_clock::now() + kLostAfter;
  while (out.inner().size() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  if (out.inner().size() != 4) return held;

  std::promise<Status> sent;
  auto result = sent.get_future();
  std::thread sender([&] { sent.set_value(in.send(stamped(5))); });
  const auto parked_until = std::chrono::steady_clock::now() + kLostAfter;
  while (g.inner().shared().senders_parked.load() == 0 && std::chrono::steady_clock::now() < parked_until)
    std::this_thread::yield();
  held.parked = g.inner().shared().senders_parked.load() != 0;
  act();
  const bool woke = result.wait_for(kLostAfter) == std::future_status::ready;
  if (!woke) g.cancel();
  sender.join();
  if (woke) held.result = result.get();
  return held;
}

// A blocking send held at the watermark sleeps until the total falls to the
// low-water mark (or the graph goes quiet, or the run aborts). Its periodic
// second look is pushed out of reach, so only the wake-up can release it.
TEST(WatermarkWakeTest, AHeldSenderWakesWhenRoomComesBackOrTheRunAborts) {
  register_runtime_kernels();
  enum class Ends { Sent, Cancelled };
  struct Case {
    const char* name;
    std::function<void(graph::Graph&, graph::Poller&)> act;
    Ends expect;
  };
  const Case cases[] = {
      {"the host drains the poller",
       [](graph::Graph&, graph::Poller& out) {
         for (int i = 0; i < 4; ++i) ASSERT_TRUE(out.try_next().has_value());
       },
       Ends::Sent},
      {"the run is cancelled", [](graph::Graph& g, graph::Poller&) { g.cancel(); }, Ends::Cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source, asleep for a minute, keeps the graph busy: a held send on
    // an idle graph gives up at once instead of waiting.
    graph::Graph g = build(R"(
max_queued_packets: 4
input_ports: [in]
output_ports: [out]
executors: [{name: two, num_threads: 2}]
nodes:
  - {name: p, kernel: Pass, executor: two, input_ports: [in], output_ports: [out]}
  - {name: busy, kernel: EndlessSource, executor: two, output_ports: [tick], options: {yield_ms: 60000}}
)");
    g.inner().watermark_slice = std::chrono::hours(1);
    auto out = g.add_poller("out");
    ASSERT_TRUE(out);
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    ASSERT_TRUE(in);
    const HeldSend held = hold_a_sender(g, *in, *out, [&] { c.act(g, *out); });
    ASSERT_TRUE(held.parked) << "the sender never parked";
    ASSERT_TRUE(held.result.has_value()) << "the held sender was not woken";
    const Status& st = *held.result;
    if (c.expect == Ends::Sent) {
      EXPECT_TRUE(st) << st.error().display();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind(), ErrorKind::Cancelled);
    }
    g.cancel();
    (void)g.wait_done_timeout(kLostAfter);
  }
}

// While the graph works, a held sender waits for the low-water mark, not for
// a single place. When the total stops short of that mark and the graph then
// goes quiet, nothing will free more: the sender must take the room there is.
// Its periodic second look is pushed out of reach, so only the wake-up that
// the graph's going quiet sends (or the look it makes as it goes to sleep)
// can release it.
TEST(WatermarkWakeTest, AHeldSenderTakesTheRoomShortOfTheLowWaterMarkOnceTheGraphGoesQuiet) {
  register_runtime_kernels();
  // A limit of 4 has its low-water mark at 2. `held` keeps the graph busy
  // until the gate opens; its output has no poller, so it adds nothing.
  graph::Graph g = build(R"(
max_queued_packets: 4
input_ports: [in, side]
output_ports: [out, side_out]
executors: [{name: two, num_threads: 2}]
nodes:
  - {name: p, kernel: Pass, executor: two, input_ports: [in], output_ports: [out]}
  - {name: held, kernel: GatedPass, executor: two, input_ports: [side], output_ports: [side_out]}
)");
  g.inner().watermark_slice = std::chrono::hours(1);
  rk::gate_open() = false;
  auto out = g.add_poller("out");
  ASSERT_TRUE(out);
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  auto side = g.input("side");
  ASSERT_TRUE(in && side);
  ASSERT_TRUE(side->send(stamped(1)));
  const HeldSend held = hold_a_sender(g, *in, *out, [&] {
    // One place: 3 queued, above the low-water mark, while `held` runs.
    EXPECT_TRUE(out->try_next().has_value());
    rk::gate_open() = true;
  });
  ASSERT_TRUE(held.parked) << "the sender never parked";
  ASSERT_TRUE(held.result.has_value()) << "the held sender was not released when the graph went quiet";
  EXPECT_TRUE(*held.result) << held.result->error().display();
  g.close_all_inputs();
  EXPECT_TRUE(g.wait_done_timeout(kLostAfter));
}

// A host wait on a busy graph spins briefly and then sleeps until the graph
// goes quiet: on the quiet points when only pools run the nodes, on the
// progress condition when a delegating executor may hand it work. The
// periodic second look is pushed out of reach, so only the wake-up that the
// node's end sends can release it.
TEST(HostWaitWakeTest, AParkedWaitWakesWhenTheLastTaskEnds) {
  register_runtime_kernels();
  constexpr std::string_view kPoolsOnly = R"(
input_ports: [in]
output_ports: [out]
executors: [{name: two, num_threads: 2}]
nodes:
  - {name: held, kernel: GatedPass, executor: two, input_ports: [in], output_ports: [out]}
)";
  // The second node only puts a delegating executor into the graph.
  constexpr std::string_view kWithDelegating = R"(
input_ports: [in, side]
output_ports: [out, side_out]
executors: [{name: two, num_threads: 2}, {name: host, type: DelegatingExecutor}]
nodes:
  - {name: held, kernel: GatedPass, executor: two, input_ports: [in], output_ports: [out]}
  - {name: pumped, kernel: Pass, executor: host, input_ports: [side], output_ports: [side_out]}
)";
  struct Case {
    const char* name;
    std::string_view yaml;
    // wait_done needs the streams' ends (the graph ending wakes it as well);
    // wait_until_idle keeps the inputs open, so only the end of the node's
    // task can wake it.
    bool closes;
    std::function<Status(graph::Graph&)> wait;
  };
  const auto done = [](graph::Graph& g) { return g.wait_done(); };
  const auto idle = [](graph::Graph& g) { return g.wait_until_idle(); };
  const Case cases[] = {
      {"wait_done, pools only", kPoolsOnly, true, done},
      {"wait_until_idle, pools only", kPoolsOnly, false, idle},
      {"wait_done, with a delegating executor", kWithDelegating, true, done},
      {"wait_until_idle, with a delegating executor", kWithDelegating, false, idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph::Graph g = build(c.yaml);
    g.inner().host_wait_slice = std::chrono::hours(1);
    rk::gate_open().store(false);
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->send(stamped(1)));
    if (c.closes) g.close_all_inputs();

    std::promise<Status> waited;
    auto result = waited.get_future();
    std::thread waiter([&] { waited.set_value(c.wait(g)); });
    const auto parked_until = std::chrono::steady_clock::now() + kLostAfter;
    while (g.inner().parked_host_waits() == 0 && std::chrono::steady_clock::now() < parked_until)
      std::this_thread::yield();
    const bool parked = g.inner().parked_host_waits() != 0;
    rk::gate_open().store(true);
    const bool woke = result.wait_for(kLostAfter) == std::future_status::ready;
    if (!woke) g.cancel();  // a quiet point: releases the waiter so the test ends
    waiter.join();
    rk::gate_open().store(false);
    ASSERT_TRUE(parked) << "the wait never parked";
    ASSERT_TRUE(woke) << "the parked wait was not woken when the graph went quiet";
    const Status st = result.get();
    EXPECT_TRUE(st) << st.error().display();
    g.cancel();
    (void)g.wait_done_timeout(kLostAfter);
  }
}

}  // namespace
}  // namespace vorlit::testing
