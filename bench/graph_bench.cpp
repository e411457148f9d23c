// What moving packets through a running graph costs.
//
// Chain: the host sends packets into a chain of pass-through nodes (C entry
// tables) with bounded queues; an observer on the output checks the order.
// Reported per packet per hop (items = packets x nodes), on pools of 1 and 8
// workers, at statistics off, basic and full.
// Fan-out: one packet delivered to eight consumers copies no payload.
// Pumped: the same chain on a delegating executor pumped by the host thread,
// per delegated task.
// Reference: the same chain shape as a oneTBB flow graph (serial pass-through
// function nodes fed by the host's try_put, the same packet count and thread
// counts), so one run gives the ratio.
//
// Hops: the costs users compare, each beside its oneTBB reference:
// a chain of 10 on one host thread that sends, pumps a delegating executor
// and drains a poller; the same chain on pools of 1 and 8 workers with the
// host sending and a second host thread draining a poller; a fan-out to 4
// branches joined by an aligned (`sync`) join; 2000 buffers of 1 MiB through
// 5 stages that scale them in place, with copies and releases checked.
// Bounded: the chain (one pumping thread, pools of 1 and 8), the fan-in and
// the in-place buffers as a host bounds memory (`max_queued_packets`, small
// input queues, blocking sends), each paired with its oneTBB form behind a
// limiter_node, with refused sends counted on both sides.
// Every graph benchmark reports `cs_per_packet`: voluntary plus involuntary
// context switches of the whole process per packet (getrusage).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/task_arena.h>

#include "config/records.hpp"
#include "graph/graph.hpp"
#include "kernel/context.hpp"
#include "kernel/registry.hpp"

namespace vorlit {
namespace {

// Context switches of the whole process (every thread): voluntary (a thread
// slept) and involuntary (it was preempted, which a loaded machine adds).
struct Switches {
  std::int64_t voluntary = 0;
  std::int64_t involuntary = 0;
  static Switches now() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return {static_cast<std::int64_t>(r.ru_nvcsw), static_cast<std::int64_t>(r.ru_nivcsw)};
  }
};

// Counts the switches of a benchmark's timed loop; `report` divides them by
// the packets the loop moved: `cs_per_packet` (both kinds) and
// `vcs_per_packet` (voluntary only: the sleeps and wake-ups).
class SwitchCounter {
 public:
  SwitchCounter() : start_(Switches::now()) {}
  void report(benchmark::State& state, std::int64_t packets_per_iteration) const {
    const Switches end = Switches::now();
    const double packets = static_cast<double>(state.iterations()) * static_cast<double>(packets_per_iteration);
    if (packets <= 0) return;
    const auto v = static_cast<double>(end.voluntary - start_.voluntary);
    const auto i = static_cast<double>(end.involuntary - start_.involuntary);
    state.counters["cs_per_packet"] = (v + i) / packets;
    state.counters["vcs_per_packet"] = v / packets;
  }

 private:
  Switches start_;
};

std::int32_t pass(void*, VorlitContext* h) {
  Context& c = *Context::from_handle(h);
  if (c.input(0) != nullptr) (void)c.forward(0, 0);
  return 0;
}

// Registers a kernel with only a process entry, once per process; a refusal
// would leave the benchmark measuring something else, so it aborts.
template <auto Process>
void register_once(const char* name) {
  static const bool done = [name] {
    vorlit_kernel_vtable v{nullptr, nullptr, nullptr, Process, nullptr, nullptr};
    return kernel::register_kernel(name, v, nullptr).has_value();
  }();
  if (!done) std::abort();
}

void register_pass() { register_once<pass>("BenchPass"); }

// A chain of `nodes` nodes running `kernel` on the executor `ex`, each input
// queue bounded to `packets`.
// With `watermark`, the graph holds at most that many queued packets.
graph::Graph chain(int nodes, const std::string& executor, const char* stats, const char* kernel = "BenchPass",
                   int packets = 64, std::uint64_t watermark = 0) {
  if (std::string_view(kernel) == "BenchPass") register_pass();
  std::string yaml = fmt::format("stats: {}\ninput_ports: [s0]\noutput_ports: [s{}]\nexecutors: [{}]\nnodes:\n",
                                 stats, nodes, executor);
  if (watermark != 0) yaml = fmt::format("max_queued_packets: {}\n", watermark) + yaml;
  for (int i = 0; i < nodes; ++i)
    yaml += fmt::format("  - {{name: n{0}, kernel: {2}, executor: ex, input_queues: {{packets: {3}}}, "
                        "input_ports: [s{0}], output_ports: [s{1}]}}\n",
                        i, i + 1, kernel, packets);
  auto config = GraphConfig::from_yaml(yaml);
  if (!config) std::abort();
  auto g = graph::Graph::from_config(std::move(*config));
  if (!g) std::abort();
  return std::move(*g);
}

constexpr std::int64_t kPackets = 20000;

// One run: start, send every packet, close, wait, reset.
void run_once(graph::Graph& g, std::atomic<std::int64_t>& next, benchmark::State& state) {
  next = 0;
  if (!g.start()) std::abort();
  auto in = g.input("s0");
  for (std::int64_t t = 0; t < kPackets; ++t) {
    Packet p = Packet::from_i64(t);
    p.set_timestamp(Timestamp(t));
    if (!in->send(std::move(p))) std::abort();
  }
  g.close_all_inputs();
  if (!g.wait_done()) std::abort();
  if (next.load() != kPackets) state.SkipWithError("packets lost or out of order");
  if (!g.reset()) std::abort();
}

void BM_Chain(benchmark::State& state, const char* stats) {
  const int nodes = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  graph::Graph g = chain(nodes, fmt::format("{{name: ex, num_threads: {}}}", threads), stats);
  std::atomic<std::int64_t> next{0};
  auto added = g.add_observer(fmt::format("s{}", nodes), [&](const Packet& p) {
    if (!p.empty() && p.timestamp().value() == next.load(std::memory_order_relaxed))
      next.fetch_add(1, std::memory_order_relaxed);
  });
  if (!added) std::abort();
  SwitchCounter cs;
  for (auto _ : state) run_once(g, next, state);
  cs.report(state, kPackets);
  state.SetItemsProcessed(state.iterations() * kPackets * nodes);
}

#define CHAIN_ARGS ArgsProduct({{1, 4, 10, 16}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK_CAPTURE(BM_Chain, off, "off")->CHAIN_ARGS;
BENCHMARK_CAPTURE(BM_Chain, basic, "basic")->CHAIN_ARGS;
BENCHMARK_CAPTURE(BM_Chain, full, "full")->CHAIN_ARGS;

// The chain of BM_Chain as a oneTBB flow graph: serial pass-through nodes of
// the same packet type, fed by the host.
void BM_TbbChainReference(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  tbb::task_arena arena(threads);
  std::atomic<std::int64_t> next{0};
  arena.execute([&] {
    tbb::flow::graph g;
    std::vector<std::unique_ptr<tbb::flow::function_node<Packet, Packet>>> chain;
    for (int i = 0; i < nodes; ++i)
      chain.push_back(std::make_unique<tbb::flow::function_node<Packet, Packet>>(
          g, tbb::flow::serial, [](const Packet& p) { return p; }));
    // oneTBB promises no order across a chain, so the reference only counts
    // arrivals; the engine's chain is checked for order as well.
    tbb::flow::function_node<Packet, tbb::flow::continue_msg> sink(g, tbb::flow::serial, [&](const Packet& p) {
      if (!p.empty()) next.fetch_add(1, std::memory_order_relaxed);
      return tbb::flow::continue_msg();
    });
    for (int i = 0; i + 1 < nodes; ++i) tbb::flow::make_edge(*chain[i], *chain[i + 1]);
    tbb::flow::make_edge(*chain.back(), sink);
    SwitchCounter cs;
    for (auto _ : state) {
      next = 0;
      for (std::int64_t t = 0; t < kPackets; ++t) {
        Packet p = Packet::from_i64(t);
        p.set_timestamp(Timestamp(t));
        chain.front()->try_put(p);
      }
      g.wait_for_all();
      if (next.load() != kPackets) state.SkipWithError("packets lost");
    }
    cs.report(state, kPackets);
  });
  state.SetItemsProcessed(state.iterations() * kPackets * nodes);
}
BENCHMARK(BM_TbbChainReference)->CHAIN_ARGS;

void BM_ChainPumped(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  graph::Graph g = chain(nodes, "{name: ex, type: DelegatingExecutor}", "basic");
  std::atomic<std::int64_t> next{0};
  if (!g.add_observer(fmt::format("s{}", nodes), [&](const Packet& p) {
        if (!p.empty() && p.timestamp().value() == next.load(std::memory_order_relaxed)) ++next;
      }))
    std::abort();
  for (auto _ : state) run_once(g, next, state);
  state.SetItemsProcessed(state.iterations() * kPackets * nodes);
}
BENCHMARK(BM_ChainPumped)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FanOut8(benchmark::State& state) {
  register_pass();
  std::string yaml = "stats: full\ninput_ports: [in]\nexecutors: [{name: ex, num_threads: 8}]\nnodes:\n";
  for (int i = 0; i < 8; ++i)
    yaml += fmt::format("  - {{name: c{0}, kernel: BenchPass, executor: ex, input_ports: [in], output_ports: "
                        "[o{0}]}}\n",
                        i);
  auto config = GraphConfig::from_yaml(yaml);
  if (!config) std::abort();
  auto built = graph::Graph::from_config(std::move(*config));
  if (!built) std::abort();
  graph::Graph g = std::move(*built);
  for (auto _ : state) {
    if (!g.start()) std::abort();
    auto in = g.input("in");
    for (std::int64_t t = 0; t < kPackets / 8; ++t) {
      Packet p = Packet::from_bytes(std::vector<std::uint8_t>(256, 1));
      p.set_timestamp(Timestamp(t));
      if (!in->send(std::move(p))) std::abort();
    }
    g.close_all_inputs();
    if (!g.wait_done()) std::abort();
    std::uint64_t copies = 0;
    for (std::size_t i = 0; i < 8; ++i) copies += g.inner().node(i).stats.cow_copies.load();
    if (copies != 0) state.SkipWithError("a fan-out copied a payload");
    if (!g.reset()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * (kPackets / 8) * 8);
}
BENCHMARK(BM_FanOut8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Send-to-poller latency: one packet at a time through a one-node graph,
// received by the host through a poller. Reports p50 and p99 in
// microseconds; a p99 near 50 ms would mean a receive slept out a slice.
void BM_SendToPollerLatency(benchmark::State& state, const char* executor) {
  register_pass();
  auto config = GraphConfig::from_yaml(fmt::format(R"(
input_ports: [in]
output_ports: [out]
executors: [{}]
nodes:
  - {{name: p, kernel: BenchPass, executor: ex, input_ports: [in], output_ports: [out]}}
)",
                                                   executor));
  if (!config) std::abort();
  auto built = graph::Graph::from_config(std::move(*config));
  if (!built) std::abort();
  graph::Graph g = std::move(*built);
  auto poller = g.add_poller("out");
  if (!poller || !g.start()) std::abort();
  auto in = g.input("in");
  std::vector<double> us;
  std::int64_t t = 0;
  for (auto _ : state) {
    Packet p = Packet::from_i64(t);
    p.set_timestamp(Timestamp(t++));
    const auto t0 = std::chrono::steady_clock::now();
    if (!in->send(std::move(p))) std::abort();
    auto got = poller->next();
    if (!got) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  g.close_all_inputs();
  (void)g.wait_done();
}
BENCHMARK_CAPTURE(BM_SendToPollerLatency, pool, "{name: ex, num_threads: 2}")->UseRealTime();
BENCHMARK_CAPTURE(BM_SendToPollerLatency, pumped, "{name: ex, type: DelegatingExecutor}")->UseRealTime();

// The chain's output received through a poller by a second host thread,
// beside the observer form of BM_Chain: what a host waiting on progress
// costs the workers.
void BM_ChainPolled(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  graph::Graph g = chain(nodes, fmt::format("{{name: ex, num_threads: {}}}", state.range(1)), "basic");
  auto poller = g.add_poller(fmt::format("s{}", nodes));
  if (!poller) std::abort();
  for (auto _ : state) {
    if (!g.start()) std::abort();
    std::int64_t received = 0;
    std::thread receiver([&] {
      for (;;) {
        if (auto p = poller->next()) {
          ++received;
        } else if (poller->is_closed() && poller->is_empty()) {
          break;
        }
      }
    });
    auto in = g.input("s0");
    for (std::int64_t t = 0; t < kPackets; ++t) {
      Packet p = Packet::from_i64(t);
      p.set_timestamp(Timestamp(t));
      if (!in->send(std::move(p))) std::abort();
    }
    g.close_all_inputs();
    receiver.join();
    if (!g.wait_done()) std::abort();
    if (received != kPackets) state.SkipWithError("packets lost");
    if (!g.reset()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kPackets * nodes);
}
BENCHMARK(BM_ChainPolled)->ArgsProduct({{4}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Hops, each beside its oneTBB reference.

constexpr int kHopNodes = 10;
// Packets the one-thread host sends before it pumps and drains.
constexpr std::int64_t kPumpBatch = 32;

// Checks that a stream arrives in timestamp order 0, 1, 2, ...
struct OrderCheck {
  std::int64_t next = 0;
  std::int64_t out_of_order = 0;
  void take(const Packet& p) {
    if (p.timestamp().value() != next) ++out_of_order;
    ++next;
  }
};

Packet stamped_i64(std::int64_t t) {
  Packet p = Packet::from_i64(t);
  p.set_timestamp(Timestamp(t));
  return p;
}

// Runs kPackets through the delegating chain driven by one host thread:
// `drive(graph, in, poller, order)` sends them all and takes what it can; what is
// left is taken after the run ends, and the order is checked at the poller.
template <class Drive>
void run_pumped_hops(benchmark::State& state, Drive drive) {
  graph::Graph g = chain(kHopNodes, "{name: ex, type: DelegatingExecutor}", "basic");
  auto poller = g.add_poller(fmt::format("s{}", kHopNodes));
  if (!poller) std::abort();
  SwitchCounter cs;
  for (auto _ : state) {
    if (!g.start()) std::abort();
    auto in = g.input("s0");
    OrderCheck order;
    drive(g, *in, *poller, order);
    g.close_all_inputs();
    if (!g.wait_done()) std::abort();
    while (auto p = poller->try_next()) order.take(*p);
    if (order.next != kPackets || order.out_of_order != 0) state.SkipWithError("packets lost or out of order");
    if (!g.reset()) std::abort();
  }
  cs.report(state, kPackets);
  state.SetItemsProcessed(state.iterations() * kPackets * kHopNodes);
}

// One host thread: sends a batch, pumps the delegating executor until it has
// nothing to do, drains the poller.
void BM_HopOneThread(benchmark::State& state) {
  run_pumped_hops(state, [](graph::Graph& g, auto& in, graph::Poller& poller, OrderCheck& order) {
    for (std::int64_t t = 0; t < kPackets; t += kPumpBatch) {
      for (std::int64_t i = t; i < std::min(kPackets, t + kPumpBatch); ++i)
        if (!in.send(stamped_i64(i))) std::abort();
      g.pump_steps(SIZE_MAX);
      while (auto p = poller.try_next()) order.take(*p);
    }
  });
}
BENCHMARK(BM_HopOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// One host thread, one packet at a time: a send, then a blocking receive
// that pumps the delegating executor until the packet comes out of the
// chain (the request/response shape of a host that drives its own graph).
void BM_HopSendReceive(benchmark::State& state) {
  run_pumped_hops(state, [](graph::Graph&, auto& in, graph::Poller& poller, OrderCheck& order) {
    for (std::int64_t t = 0; t < kPackets; ++t) {
      if (!in.send(stamped_i64(t))) std::abort();
      auto p = poller.next();
      if (!p) std::abort();
      order.take(*p);
    }
  });
}
BENCHMARK(BM_HopSendReceive)->Unit(benchmark::kMillisecond)->UseRealTime();

// A oneTBB chain of serial pass-through nodes ending in a serial sink that
// counts arrivals out of timestamp order.
struct TbbChain {
  TbbChain(tbb::flow::graph& g, int nodes, OrderCheck& order)
      : sink(g, tbb::flow::serial, [&order](const Packet& p) {
          order.take(p);
          return tbb::flow::continue_msg();
        }) {
    for (int i = 0; i < nodes; ++i)
      stages.push_back(std::make_unique<tbb::flow::function_node<Packet, Packet>>(
          g, tbb::flow::serial, [](const Packet& p) { return p; }));
    for (int i = 0; i + 1 < nodes; ++i) tbb::flow::make_edge(*stages[i], *stages[i + 1]);
    tbb::flow::make_edge(*stages.back(), sink);
  }
  std::vector<std::unique_ptr<tbb::flow::function_node<Packet, Packet>>> stages;
  tbb::flow::function_node<Packet, tbb::flow::continue_msg> sink;
};

// The one-thread reference: one arena slot, the host puts `batch` packets
// and runs them with wait_for_all.
void run_tbb_hops(benchmark::State& state, std::int64_t batch) {
  tbb::task_arena arena(1);
  arena.execute([&] {
    tbb::flow::graph g;
    OrderCheck order;
    TbbChain c(g, kHopNodes, order);
    SwitchCounter cs;
    for (auto _ : state) {
      order = OrderCheck{};
      for (std::int64_t t = 0; t < kPackets; t += batch) {
        for (std::int64_t i = t; i < std::min(kPackets, t + batch); ++i) c.stages.front()->try_put(stamped_i64(i));
        g.wait_for_all();
      }
      if (order.next != kPackets) state.SkipWithError("packets lost");
    }
    cs.report(state, kPackets);
  });
  state.SetItemsProcessed(state.iterations() * kPackets * kHopNodes);
}
void BM_TbbHopOneThread(benchmark::State& state) { run_tbb_hops(state, kPumpBatch); }
BENCHMARK(BM_TbbHopOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
// The reference of BM_HopSendReceive: one packet put and run at a time.
void BM_TbbHopSendReceive(benchmark::State& state) { run_tbb_hops(state, 1); }
BENCHMARK(BM_TbbHopSendReceive)->Unit(benchmark::kMillisecond)->UseRealTime();

// A pool of n workers; the benchmark thread sends, a second host thread
// drains the poller and checks the order.
void BM_HopPool(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  graph::Graph g = chain(kHopNodes, fmt::format("{{name: ex, num_threads: {}}}", threads), "basic");
  auto poller = g.add_poller(fmt::format("s{}", kHopNodes));
  if (!poller) std::abort();
  SwitchCounter cs;
  for (auto _ : state) {
    if (!g.start()) std::abort();
    OrderCheck order;
    // A receive gives none when the graph is momentarily idle (the sender
    // fell behind), so the drainer stops only at the end of the stream.
    std::thread drainer([&] {
      for (;;) {
        if (auto p = poller->next()) {
          order.take(*p);
        } else if (poller->is_closed() && poller->is_empty()) {
          break;
        }
      }
    });
    auto in = g.input("s0");
    for (std::int64_t t = 0; t < kPackets; ++t)
      if (!in->send(stamped_i64(t))) std::abort();
    g.close_all_inputs();
    drainer.join();
    if (!g.wait_done()) std::abort();
    if (order.next != kPackets || order.out_of_order != 0) state.SkipWithError("packets lost or out of order");
    if (!g.reset()) std::abort();
  }
  cs.report(state, kPackets);
  state.SetItemsProcessed(state.iterations() * kPackets * kHopNodes);
}
BENCHMARK(BM_HopPool)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same chain bounded as a host bounds memory: `max_queued_packets` 704
// (queues of 64 on 10 nodes, plus the poller), the benchmark thread sending
// with plain blocking sends and a second host thread receiving with plain
// blocking receives. `refused` counts sends that failed (each a lost
// packet); `early_ends` receives that reported the end before the input
// closed.
void BM_HopPoolBounded(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  graph::Graph g =
      chain(kHopNodes, fmt::format("{{name: ex, num_threads: {}}}", threads), "basic", "BenchPass", 64, 704);
  auto poller = g.add_poller(fmt::format("s{}", kHopNodes));
  if (!poller) std::abort();
  SwitchCounter cs;
  std::int64_t refused = 0;
  std::int64_t early_ends = 0;
  for (auto _ : state) {
    if (!g.start()) std::abort();
    OrderCheck order;
    std::atomic<bool> closed{false};
    std::thread consumer([&] {
      for (;;) {
        if (auto p = poller->next()) {
          order.take(*p);
        } else if (closed.load()) {
          break;
        } else {
          ++early_ends;
        }
      }
    });
    auto in = g.input("s0");
    for (std::int64_t t = 0; t < kPackets; ++t)
      if (!in->send(stamped_i64(t))) ++refused;
    closed.store(true);
    g.close_all_inputs();
    consumer.join();
    if (!g.wait_done()) std::abort();
    if (order.next + refused != kPackets || order.out_of_order != 0) state.SkipWithError("packets lost or out of order");
    if (!g.reset()) std::abort();
  }
  cs.report(state, kPackets);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["early_ends"] = static_cast<double>(early_ends);
  state.SetItemsProcessed(state.iterations() * kPackets * kHopNodes);
}
BENCHMARK(BM_HopPoolBounded)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pool reference: an arena of n threads (the host's among them), the
// host puts every packet, then waits. oneTBB keeps no order across a chain
// of several threads: `out_of_order` counts the packets that overtook.
void BM_TbbHopPool(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  tbb::task_arena arena(threads);
  std::int64_t out_of_order = 0;
  arena.execute([&] {
    tbb::flow::graph g;
    OrderCheck order;
    TbbChain c(g, kHopNodes, order);
    SwitchCounter cs;
    for (auto _ : state) {
      order = OrderCheck{};
      for (std::int64_t t = 0; t < kPackets; ++t) c.stages.front()->try_put(stamped_i64(t));
      g.wait_for_all();
      if (order.next != kPackets) state.SkipWithError("packets lost");
      out_of_order += order.out_of_order;
    }
    cs.report(state, kPackets);
  });
  state.counters["out_of_order"] = static_cast<double>(out_of_order);
  state.SetItemsProcessed(state.iterations() * kPackets * kHopNodes);
}
BENCHMARK(BM_TbbHopPool)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- fan-out to 4 branches and an aligned join ----
//
// Each case below is a fixture built once (graph, pool threads, arena,
// buffers) with a `run` that moves one full load through it, so a benchmark
// times runs and not setup. The cases run alone (BM_X, BM_TbbX) and paired
// (BM_XPaired: one Vorlit run and one oneTBB run per iteration, in
// alternating order, after an untimed warm-up run of each): on a shared
// machine the load changes between two benchmarks a minute apart, so the
// paired ratio, measured under the same load, is the repeatable figure.

constexpr int kBranches = 4;

std::int64_t i64_of(const Packet& p) {
  const Payload* payload = p.payload();
  const BuiltinPayload* b = payload != nullptr ? payload->builtin() : nullptr;
  const std::int64_t* v = b != nullptr ? b->as_i64() : nullptr;
  return v != nullptr ? *v : 0;
}

std::int32_t sum_inputs(void*, VorlitContext* h) {
  Context& c = *Context::from_handle(h);
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < kBranches; ++i) {
    const Packet* p = c.input(i);
    if (p == nullptr) return 0;
    sum += i64_of(*p);
  }
  (void)c.emit(0, Packet::from_i64(sum));
  return 0;
}

void register_sum() { register_once<sum_inputs>("BenchSum4"); }

// Seconds of one call of `f`.
template <class F>
double seconds_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `a` and `b` alternately (a first on even iterations), after one
// untimed run of each, and reports each side's rate (`units` per second)
// and `ratio`: the median over the iterations of a's rate over b's.
template <class A, class B>
void run_paired(benchmark::State& state, A& a, B& b, double units, const char* a_rate, const char* b_rate) {
  a.run(state);
  b.run(state);
  std::vector<double> ratios;
  double a_total = 0;
  double b_total = 0;
  for (auto _ : state) {
    double ta = 0;
    double tb = 0;
    if (ratios.size() % 2 == 0) {
      ta = seconds_of([&] { a.run(state); });
      tb = seconds_of([&] { b.run(state); });
    } else {
      tb = seconds_of([&] { b.run(state); });
      ta = seconds_of([&] { a.run(state); });
    }
    a_total += ta;
    b_total += tb;
    ratios.push_back(tb / ta);
  }
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  state.counters["ratio"] = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  state.counters[a_rate] = units * static_cast<double>(n) / a_total;
  state.counters[b_rate] = units * static_cast<double>(n) / b_total;
}

// Each packet goes to 4 pass-through branches whose outputs a `sync` join
// aligns by timestamp and sums; an observer checks each sum.
class FanOutJoin {
 public:
  // `watermark`: the graph's `max_queued_packets` (0: none).
  explicit FanOutJoin(int threads, std::uint64_t watermark = 0) : g_(build(threads, watermark)) {
    if (!g_.add_observer("sum", [this](const Packet& p) {
          if (i64_of(p) != kBranches * p.timestamp().value()) wrong_.fetch_add(1, std::memory_order_relaxed);
          sets_.fetch_add(1, std::memory_order_relaxed);
        }))
      std::abort();
  }
  void run(benchmark::State& state) {
    sets_ = 0;
    if (!g_.start()) std::abort();
    auto in = g_.input("in");
    for (std::int64_t t = 0; t < kPackets; ++t)
      if (!in->send(stamped_i64(t))) std::abort();
    g_.close_all_inputs();
    if (!g_.wait_done()) std::abort();
    if (sets_.load() != kPackets || wrong_.load() != 0) state.SkipWithError("sets lost or wrong");
    if (!g_.reset()) std::abort();
  }

 private:
  static graph::Graph build(int threads, std::uint64_t watermark) {
    register_pass();
    register_sum();
    std::string yaml = fmt::format(
        "input_ports: [in]\noutput_ports: [sum]\nexecutors: [{{name: ex, num_threads: {}}}]\nnodes:\n", threads);
    if (watermark != 0) yaml = fmt::format("max_queued_packets: {}\n", watermark) + yaml;
    for (int i = 0; i < kBranches; ++i)
      yaml += fmt::format("  - {{name: b{0}, kernel: BenchPass, executor: ex, input_queues: {{packets: 64}}, "
                          "input_ports: [in], output_ports: [x{0}]}}\n",
                          i);
    yaml += "  - {name: join, kernel: BenchSum4, executor: ex, input_queues: {packets: 64}, "
            "input_ports: [x0, x1, x2, x3], output_ports: [sum]}\n";
    auto config = GraphConfig::from_yaml(yaml);
    if (!config) std::abort();
    auto built = graph::Graph::from_config(std::move(*config));
    if (!built) std::abort();
    return std::move(*built);
  }

  graph::Graph g_;
  std::atomic<std::int64_t> sets_{0};
  std::atomic<std::int64_t> wrong_{0};
};

// The reference: broadcast_node, 4 serial pass-through branches, a
// join_node matching on the timestamp, a serial node summing the tuple. The
// flow graph is built inside the arena, so its tasks run there.
class TbbFanOutJoin {
 public:
  using Set = std::tuple<Packet, Packet, Packet, Packet>;
  explicit TbbFanOutJoin(int threads) : arena_(threads) {
    arena_.execute([&] { nodes_.emplace(*this); });
  }
  ~TbbFanOutJoin() {
    arena_.execute([&] { nodes_.reset(); });
  }
  void run(benchmark::State& state) {
    arena_.execute([&] {
      sets_ = 0;
      for (std::int64_t t = 0; t < kPackets; ++t) nodes_->fan.try_put(stamped_i64(t));
      nodes_->g.wait_for_all();
    });
    if (sets_ != kPackets || wrong_ != 0) state.SkipWithError("sets lost or wrong");
  }

 private:
  struct Nodes {
    explicit Nodes(TbbFanOutJoin& owner)
        : fan(g),
          join(g, key, key, key, key),
          sum(g, tbb::flow::serial, [&owner](const Set& s) {
            const std::int64_t v = i64_of(std::get<0>(s)) + i64_of(std::get<1>(s)) + i64_of(std::get<2>(s)) +
                                   i64_of(std::get<3>(s));
            if (v != kBranches * std::get<0>(s).timestamp().value()) ++owner.wrong_;
            ++owner.sets_;
            return tbb::flow::continue_msg();
          }) {
      for (int i = 0; i < kBranches; ++i)
        branches.push_back(std::make_unique<tbb::flow::function_node<Packet, Packet>>(
            g, tbb::flow::serial, [](const Packet& p) { return p; }));
      for (auto& b : branches) tbb::flow::make_edge(fan, *b);
      tbb::flow::make_edge(*branches[0], tbb::flow::input_port<0>(join));
      tbb::flow::make_edge(*branches[1], tbb::flow::input_port<1>(join));
      tbb::flow::make_edge(*branches[2], tbb::flow::input_port<2>(join));
      tbb::flow::make_edge(*branches[3], tbb::flow::input_port<3>(join));
      tbb::flow::make_edge(join, sum);
    }
    static std::int64_t key(const Packet& p) { return p.timestamp().value(); }
    tbb::flow::graph g;
    tbb::flow::broadcast_node<Packet> fan;
    std::vector<std::unique_ptr<tbb::flow::function_node<Packet, Packet>>> branches;
    tbb::flow::join_node<Set, tbb::flow::key_matching<std::int64_t>> join;
    tbb::flow::function_node<Set, tbb::flow::continue_msg> sum;
  };

  tbb::task_arena arena_;
  std::int64_t sets_ = 0;
  std::int64_t wrong_ = 0;
  std::optional<Nodes> nodes_;
};

// Sets per second.
void BM_FanOutJoin(benchmark::State& state) {
  FanOutJoin f(static_cast<int>(state.range(0)));
  SwitchCounter cs;
  for (auto _ : state) f.run(state);
  cs.report(state, kPackets);
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_FanOutJoin)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TbbFanOutJoin(benchmark::State& state) {
  TbbFanOutJoin f(static_cast<int>(state.range(0)));
  SwitchCounter cs;
  for (auto _ : state) f.run(state);
  cs.report(state, kPackets);
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_TbbFanOutJoin)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// `ratio`: Vorlit's sets/s over oneTBB's, measured in alternation.
void BM_FanOutJoinPaired(benchmark::State& state) {
  FanOutJoin v(static_cast<int>(state.range(0)));
  TbbFanOutJoin t(static_cast<int>(state.range(0)));
  run_paired(state, v, t, static_cast<double>(kPackets), "sets_per_second", "tbb_sets_per_second");
}
BENCHMARK(BM_FanOutJoinPaired)->Arg(8)->Iterations(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- 1 MiB buffers scaled in place ----

constexpr std::int64_t kBuffers = 2000;
constexpr std::size_t kBufferFloats = (std::size_t{1} << 20) / sizeof(float);
constexpr int kStages = 5;
// Buffers the host owns; a send waits for one to come back, so this bounds
// what is in flight.
constexpr std::size_t kHostBuffers = 24;

// The host's buffers, written once when made so that no run pays for fresh
// pages, and recycled. A run that waits a minute for a buffer is stuck: it
// aborts with a message instead of hanging the benchmark.
class HostBuffers {
 public:
  struct Slot {
    HostBuffers* owner;
    float* data;
  };
  HostBuffers() {
    for (std::size_t i = 0; i < kHostBuffers; ++i) {
      memory_.push_back(std::make_unique<float[]>(kBufferFloats));
      std::memset(memory_.back().get(), 0, kBufferFloats * sizeof(float));
      slots_.push_back(Slot{this, memory_.back().get()});
    }
    for (Slot& s : slots_) free_.push_back(&s);
  }
  Slot* take() {
    std::unique_lock<std::mutex> lock(mutex_);
    wait(lock, [&] { return !free_.empty(); });
    Slot* s = free_.back();
    free_.pop_back();
    return s;
  }
  // Waits until every buffer is back.
  void wait_all_back() {
    std::unique_lock<std::mutex> lock(mutex_);
    wait(lock, [&] { return free_.size() == slots_.size(); });
  }
  void give(Slot* s) {
    releases.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(s);
    }
    cv_.notify_all();
  }
  static void release(void* slot) {
    Slot* s = static_cast<Slot*>(slot);
    s->owner->give(s);
  }
  std::atomic<std::int64_t> releases{0};

 private:
  template <class P>
  void wait(std::unique_lock<std::mutex>& lock, P done) {
    if (!cv_.wait_for(lock, std::chrono::seconds(60), done)) {
      std::fprintf(stderr, "graph_bench: a host buffer did not come back within 60 s\n");
      std::abort();
    }
  }
  std::vector<std::unique_ptr<float[]>> memory_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Slot*> free_;
};

std::atomic<std::int64_t> g_buffer_copies{0};

// The stages' work, one copy of it for both sides. Inlined into each
// caller, the loop landed wherever that caller's code happened to put it,
// and whether it straddled a 32-byte fetch window moved either side's rate
// by a tenth from one build to the next; called out of line from a
// cache-line-aligned start, it runs as the same machine code at the same
// alignment in every build.
[[gnu::noinline, gnu::aligned(64)]] void scale_floats(float* f) {
  for (std::size_t i = 0; i < kBufferFloats; ++i) f[i] = f[i] * 0.5f + 1.0f;
}

// Takes the packet out of the slot, scales it in place and emits it; a
// different address after make_mutable_buffer means the engine copied.
std::int32_t scale_in_place(void*, VorlitContext* h) {
  Context& c = *Context::from_handle(h);
  Packet p = c.take_input(0);
  if (p.empty()) return 0;
  const auto before = p.payload()->buffer_view();
  auto view = p.make_mutable_buffer();
  if (!before || !view) return 1;
  if (view->data != before->data) g_buffer_copies.fetch_add(1, std::memory_order_relaxed);
  scale_floats(static_cast<float*>(view->data));
  (void)c.emit(0, std::move(p));
  return 0;
}

void register_scale_in_place() { register_once<scale_in_place>("BenchScaleInPlace"); }

Packet host_buffer_packet(HostBuffers::Slot* slot, std::int64_t t) {
  ExternalBuffer b(&HostBuffers::release, slot);
  b.data = slot->data;
  b.shape[0] = static_cast<std::int64_t>(kBufferFloats);
  b.strides[0] = sizeof(float);
  b.element_count = kBufferFloats;
  b.byte_length = kBufferFloats * sizeof(float);
  b.ndim = 1;
  b.dtype = VORLIT_DTYPE_F32;
  Packet p = Packet::from_external_buffer(std::move(b));
  p.set_timestamp(Timestamp(t));
  return p;
}

constexpr double kBufferBytes = static_cast<double>(kBufferFloats * sizeof(float));

// 2000 host buffers through 5 stages that scale them in place; every buffer
// must come back exactly once and no stage may copy.
class InPlaceBuffers {
 public:
  // `queues`: each stage's input queue; `watermark`: the graph's
  // `max_queued_packets` (0: none).
  explicit InPlaceBuffers(int threads, int queues = 4, std::uint64_t watermark = 0)
      : g_((register_scale_in_place(), chain(kStages, fmt::format("{{name: ex, num_threads: {}}}", threads), "basic",
                                             "BenchScaleInPlace", queues, watermark))) {}
  void run(benchmark::State& state) {
    buffers_.releases = 0;
    if (!g_.start()) std::abort();
    auto in = g_.input("s0");
    for (std::int64_t t = 0; t < kBuffers; ++t)
      if (!in->send(host_buffer_packet(buffers_.take(), t))) std::abort();
    g_.close_all_inputs();
    if (!g_.wait_done()) std::abort();
    if (buffers_.releases.load() != kBuffers) state.SkipWithError("a buffer was not released exactly once");
    if (!g_.reset()) std::abort();
  }

 private:
  // Declared first: the buffers outlive the graph that may hold them.
  HostBuffers buffers_;
  graph::Graph g_;
};

// The reference: the same buffers behind std::shared_ptr through 5 serial
// stages that scale them in place. The host waits for a free buffer outside
// the arena and hands each one in as an enqueued task: a thread blocked on
// its own condition inside the arena could hold the very task that would
// give a buffer back (tasks it spawned sit in its own slot), and then no
// worker brings one back and the run hangs.
class TbbInPlaceBuffers {
 public:
  struct Held {
    HostBuffers::Slot* slot;
    ~Held() { HostBuffers::release(slot); }
  };
  using Ref = std::shared_ptr<Held>;

  explicit TbbInPlaceBuffers(int threads) : arena_(threads) {
    arena_.execute([&] { nodes_.emplace(); });
  }
  ~TbbInPlaceBuffers() {
    arena_.execute([&] { nodes_.reset(); });
  }
  void run(benchmark::State& state) {
    buffers_.releases = 0;
    for (std::int64_t t = 0; t < kBuffers; ++t) {
      HostBuffers::Slot* slot = buffers_.take();
      arena_.enqueue([this, slot] { nodes_->stages.front()->try_put(Ref(new Held{slot})); });
    }
    // Every buffer back means every enqueued task ran; then the graph's own
    // tasks end.
    buffers_.wait_all_back();
    arena_.execute([&] { nodes_->g.wait_for_all(); });
    if (buffers_.releases.load() != kBuffers) state.SkipWithError("a buffer was not released exactly once");
  }

 private:
  struct Nodes {
    Nodes() {
      for (int i = 0; i < kStages; ++i)
        stages.push_back(std::make_unique<tbb::flow::function_node<Ref, Ref>>(g, tbb::flow::serial, [](const Ref& r) {
          scale_floats(r->slot->data);
          return r;
        }));
      for (int i = 0; i + 1 < kStages; ++i) tbb::flow::make_edge(*stages[i], *stages[i + 1]);
    }
    tbb::flow::graph g;
    std::vector<std::unique_ptr<tbb::flow::function_node<Ref, Ref>>> stages;
  };

  HostBuffers buffers_;
  tbb::task_arena arena_;
  std::optional<Nodes> nodes_;
};

// Bytes per second per stage. A run takes a few hundred milliseconds, so
// each measurement is given two seconds (several runs) rather than the
// default half second (one or two).
void BM_InPlaceBuffers(benchmark::State& state) {
  InPlaceBuffers f(static_cast<int>(state.range(0)));
  g_buffer_copies = 0;
  SwitchCounter cs;
  for (auto _ : state) f.run(state);
  cs.report(state, kBuffers);
  state.counters["copies"] = static_cast<double>(g_buffer_copies.load());
  if (g_buffer_copies.load() != 0) state.SkipWithError("a stage copied a buffer");
  state.SetBytesProcessed(state.iterations() * kBuffers * static_cast<std::int64_t>(kBufferBytes));
}
BENCHMARK(BM_InPlaceBuffers)->Arg(8)->MinTime(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TbbInPlaceBuffers(benchmark::State& state) {
  TbbInPlaceBuffers f(static_cast<int>(state.range(0)));
  SwitchCounter cs;
  for (auto _ : state) f.run(state);
  cs.report(state, kBuffers);
  state.SetBytesProcessed(state.iterations() * kBuffers * static_cast<std::int64_t>(kBufferBytes));
}
BENCHMARK(BM_TbbInPlaceBuffers)->Arg(8)->MinTime(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// `ratio`: Vorlit's GB/s per stage over oneTBB's, measured in alternation;
// copies are counted over both sides' runs (oneTBB never copies).
void BM_InPlaceBuffersPaired(benchmark::State& state) {
  InPlaceBuffers v(static_cast<int>(state.range(0)));
  TbbInPlaceBuffers t(static_cast<int>(state.range(0)));
  g_buffer_copies = 0;
  run_paired(state, v, t, kBuffers * kBufferBytes / 1e9, "GB_per_second", "tbb_GB_per_second");
  state.counters["copies"] = static_cast<double>(g_buffer_copies.load());
  if (g_buffer_copies.load() != 0) state.SkipWithError("a stage copied a buffer");
}
BENCHMARK(BM_InPlaceBuffersPaired)->Arg(8)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- what the `full` statistics level adds to a hop ----

// The chain of BM_Chain (10 nodes, a pool of `threads` workers) at one
// statistics level, as a fixture for run_paired.
class StatsChain {
 public:
  StatsChain(int threads, const char* stats)
      : g_(chain(10, fmt::format("{{name: ex, num_threads: {}}}", threads), stats)) {
    if (!g_.add_observer("s10", [this](const Packet& p) {
          if (!p.empty() && p.timestamp().value() == next_.load(std::memory_order_relaxed))
            next_.fetch_add(1, std::memory_order_relaxed);
        }))
      std::abort();
  }
  void run(benchmark::State& state) { run_once(g_, next_, state); }

 private:
  graph::Graph g_;
  std::atomic<std::int64_t> next_{0};
};

// `ratio`: the `full` chain's time over the `off` chain's, runs alternating
// (1.05 means `full` costs 5% more).
void BM_ChainStatsPaired(benchmark::State& state) {
  StatsChain off(static_cast<int>(state.range(0)), "off");
  StatsChain full(static_cast<int>(state.range(0)), "full");
  run_paired(state, off, full, static_cast<double>(kPackets * 10), "off_hops_per_second", "full_hops_per_second");
}
BENCHMARK(BM_ChainStatsPaired)->Arg(1)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Bounded flows, each beside its oneTBB form bounded by a `limiter_node`.
//
// A host bounds memory: on the Vorlit side `max_queued_packets` and input
// queues, with plain blocking sends (and a consumer thread where a poller
// holds the output); on the oneTBB side a limiter_node admitting as many
// packets as the watermark, released by the last node. A oneTBB put the
// limiter refuses is retried: on one thread after running the graph
// (wait_for_all), on more after a yield. Every pair reports, per side, the
// rate, context switches per packet (`cs_per_packet`, `tbb_cs_per_packet`)
// and refusals: `refused` counts Vorlit sends that failed (each a lost
// packet, so a correct run has none) and `tbb_retries` the puts the limiter
// refused and the host retried.

// Context switches counted over one fixture's timed runs only, so that two
// fixtures run in alternation report their own.
struct SwitchTally {
  std::int64_t switches = 0;
  std::int64_t packets = 0;
  template <class F>
  void count(std::int64_t moved, F&& f) {
    const Switches a = Switches::now();
    f();
    const Switches b = Switches::now();
    switches += (b.voluntary - a.voluntary) + (b.involuntary - a.involuntary);
    packets += moved;
  }
  double per_packet() const { return packets == 0 ? 0.0 : static_cast<double>(switches) / static_cast<double>(packets); }
};

// How often a oneTBB host found its limiter stuck and ran the graph itself
// (see put_limited); reported with each bounded pair.
std::atomic<std::int64_t> g_tbb_limiter_stalls{0};

// Reports a paired run's per-side switches and, when named, the time per
// unit from the rates run_paired set (`units` per second).
void report_bounded(benchmark::State& state, const char* a_rate, const char* b_rate, const char* ns_name,
                    const char* tbb_ns_name, const SwitchTally& a, const SwitchTally& b) {
  const double ra = state.counters[a_rate].value;
  const double rb = state.counters[b_rate].value;
  if (ns_name != nullptr && ra > 0) state.counters[ns_name] = 1e9 / ra;
  if (tbb_ns_name != nullptr && rb > 0) state.counters[tbb_ns_name] = 1e9 / rb;
  state.counters["cs_per_packet"] = a.per_packet();
  state.counters["tbb_cs_per_packet"] = b.per_packet();
  state.counters["tbb_stalls"] = static_cast<double>(g_tbb_limiter_stalls.exchange(0));
}

constexpr std::uint64_t kChainWatermark = 704;

// The bounded chain of BM_HopPoolBounded as a fixture: `max_queued_packets`
// 704, queues of 64 on 10 nodes, on a pool of `threads` workers (0: a
// delegating executor that the one host thread pumps, draining the poller
// after every batch of kPumpBatch sends); with a pool, the run's thread
// sends and a consumer thread receives with blocking calls.
class BoundedChain {
 public:
  BoundedChain(int threads, const char* stats)
      : threads_(threads),
        g_(chain(kHopNodes,
                 threads == 0 ? std::string("{name: ex, type: DelegatingExecutor}")
                              : fmt::format("{{name: ex, num_threads: {}}}", threads),
                 stats, "BenchPass", 64, kChainWatermark)) {
    auto poller = g_.add_poller(fmt::format("s{}", kHopNodes));
    if (!poller) std::abort();
    poller_.emplace(std::move(*poller));
  }
  void run(benchmark::State& state) {
    tally.count(kPackets, [&] { threads_ == 0 ? run_pumped(state) : run_pool(state); });
  }
  SwitchTally tally;
  std::int64_t refused = 0;

 private:
  void run_pumped(benchmark::State& state) {
    if (!g_.start()) std::abort();
    auto in = g_.input("s0");
    OrderCheck order;
    for (std::int64_t t = 0; t < kPackets; t += kPumpBatch) {
      for (std::int64_t i = t; i < std::min(kPackets, t + kPumpBatch); ++i)
        if (!in->send(stamped_i64(i))) ++refused;
      g_.pump_steps(SIZE_MAX);
      while (auto p = poller_->try_next()) order.take(*p);
    }
    g_.close_all_inputs();
    if (!g_.wait_done()) std::abort();
    while (auto p = poller_->try_next()) order.take(*p);
    finish(state, order);
  }
  void run_pool(benchmark::State& state) {
    if (!g_.start()) std::abort();
    OrderCheck order;
    std::atomic<bool> closed{false};
    std::thread consumer([&] {
      for (;;) {
        if (auto p = poller_->next()) {
          order.take(*p);
        } else if (closed.load()) {
          break;
        }
      }
    });
    auto in = g_.input("s0");
    for (std::int64_t t = 0; t < kPackets; ++t)
      if (!in->send(stamped_i64(t))) ++refused;
    closed.store(true);
    g_.close_all_inputs();
    consumer.join();
    if (!g_.wait_done()) std::abort();
    finish(state, order);
  }
  void finish(benchmark::State& state, const OrderCheck& order) {
    if (order.out_of_order != 0 || order.next + refused < kPackets) state.SkipWithError("packets lost or out of order");
    if (!g_.reset()) std::abort();
  }

  int threads_;
  graph::Graph g_;
  std::optional<graph::Poller> poller_;
};

// Puts `v` into `limiter` until it takes it: after running the graph on
// one thread (nothing else would), after a yield on more. On more threads
// the limiter has been seen to refuse for good while every worker slept
// (its count never came down: the task that would lower it sat where no
// worker took it), so a refusal that lasts longer than any run of the
// graph's own work lets the host run the graph itself, as on one thread.
// Returns the refusals.
template <class T>
std::int64_t put_limited(tbb::flow::limiter_node<T>& limiter, tbb::flow::graph& g, int threads, const T& v) {
  constexpr auto kStuck = std::chrono::milliseconds(50);
  std::int64_t refusals = 0;
  std::optional<std::chrono::steady_clock::time_point> since;
  while (!limiter.try_put(v)) {
    ++refusals;
    if (threads == 1) {
      g.wait_for_all();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!since) since = now;
    if (now - *since > kStuck) {
      g_tbb_limiter_stalls.fetch_add(1, std::memory_order_relaxed);
      g.wait_for_all();
      since.reset();
    } else {
      std::this_thread::yield();
    }
  }
  return refusals;
}

// The oneTBB chain of TbbChain behind a limiter_node of 704 packets that
// the sink releases. `threads` 0 is the one-thread form: one arena slot,
// the host puts a batch of kPumpBatch and runs it.
class TbbBoundedChain {
 public:
  explicit TbbBoundedChain(int threads) : threads_(threads), arena_(std::max(threads, 1)) {
    arena_.execute([&] { nodes_.emplace(order_); });
  }
  ~TbbBoundedChain() {
    arena_.execute([&] { nodes_.reset(); });
  }
  void run(benchmark::State& state) {
    tally.count(kPackets, [&] {
      arena_.execute([&] {
        order_ = OrderCheck{};
        Nodes& n = *nodes_;
        if (threads_ == 0) {
          for (std::int64_t t = 0; t < kPackets; t += kPumpBatch) {
            for (std::int64_t i = t; i < std::min(kPackets, t + kPumpBatch); ++i)
              retries += put_limited(n.limiter, n.g, 1, stamped_i64(i));
            n.g.wait_for_all();
          }
        } else {
          for (std::int64_t t = 0; t < kPackets; ++t) retries += put_limited(n.limiter, n.g, threads_, stamped_i64(t));
          n.g.wait_for_all();
        }
      });
    });
    if (order_.next != kPackets) state.SkipWithError("packets lost");
    out_of_order += order_.out_of_order;
  }
  SwitchTally tally;
  std::int64_t retries = 0;
  std::int64_t out_of_order = 0;

 private:
  struct Nodes {
    explicit Nodes(OrderCheck& order)
        : limiter(g, kChainWatermark),
          sink(g, tbb::flow::serial, [&order](const Packet& p) {
            order.take(p);
            return tbb::flow::continue_msg();
          }) {
      for (int i = 0; i < kHopNodes; ++i)
        stages.push_back(std::make_unique<tbb::flow::function_node<Packet, Packet>>(
            g, tbb::flow::serial, [](const Packet& p) { return p; }));
      tbb::flow::make_edge(limiter, *stages.front());
      for (int i = 0; i + 1 < kHopNodes; ++i) tbb::flow::make_edge(*stages[i], *stages[i + 1]);
      tbb::flow::make_edge(*stages.back(), sink);
      tbb::flow::make_edge(sink, limiter.decrementer());
    }
    tbb::flow::graph g;
    tbb::flow::limiter_node<Packet> limiter;
    std::vector<std::unique_ptr<tbb::flow::function_node<Packet, Packet>>> stages;
    tbb::flow::function_node<Packet, tbb::flow::continue_msg> sink;
  };

  int threads_;
  OrderCheck order_;
  tbb::task_arena arena_;
  std::optional<Nodes> nodes_;
};

// The bounded chain, ns per hop on each side; the argument is the pool's
// workers (0: one host thread pumping a delegating executor, beside one
// oneTBB thread). `ratio` is oneTBB's time over Vorlit's (above 1: Vorlit
// is faster).
void BM_BoundedChainPaired(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  BoundedChain v(threads, "basic");
  TbbBoundedChain t(threads);
  run_paired(state, v, t, static_cast<double>(kPackets * kHopNodes), "hops_per_second", "tbb_hops_per_second");
  report_bounded(state, "hops_per_second", "tbb_hops_per_second", "ns_per_hop", "tbb_ns_per_hop", v.tally, t.tally);
  state.counters["refused"] = static_cast<double>(v.refused);
  state.counters["tbb_retries"] = static_cast<double>(t.retries);
  state.counters["tbb_out_of_order"] = static_cast<double>(t.out_of_order);
}
BENCHMARK(BM_BoundedChainPaired)->Arg(0)->Arg(1)->Arg(8)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// `ratio`: the bounded chain at `stats: full` over `off` (time of full over
// time of off: 1.05 means full costs 5% more), on a pool of 8. The ratio of
// one pair ranges over a third either way on a shared machine: the median
// of 10 pairs still moved from 0.76 to 1.31 between runs, that of 60 pairs
// (some 5 s) stays within about 0.1 of its usual value, which is what tells a
// change of a few percent.
void BM_BoundedChainStatsPaired(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  BoundedChain off(threads, "off");
  BoundedChain full(threads, "full");
  run_paired(state, off, full, static_cast<double>(kPackets * kHopNodes), "off_hops_per_second",
             "full_hops_per_second");
  state.counters["refused"] = static_cast<double>(off.refused + full.refused);
}
BENCHMARK(BM_BoundedChainStatsPaired)->Arg(8)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint64_t kFanWatermark = 512;
// Sets the oneTBB fan-in admits at once.
constexpr std::size_t kTbbFanSets = 128;

// FanOutJoin bounded: queues of 64 and `max_queued_packets` 512.
class BoundedFanOutJoin {
 public:
  explicit BoundedFanOutJoin(int threads) : f_(threads, kFanWatermark) {}
  void run(benchmark::State& state) {
    tally.count(kPackets, [&] { f_.run(state); });
  }
  SwitchTally tally;

 private:
  FanOutJoin f_;
};

// TbbFanOutJoin behind a limiter_node of 128 sets that the summing node
// releases.
class TbbBoundedFanOutJoin {
 public:
  using Set = std::tuple<Packet, Packet, Packet, Packet>;
  explicit TbbBoundedFanOutJoin(int threads) : threads_(threads), arena_(threads) {
    arena_.execute([&] { nodes_.emplace(*this); });
  }
  ~TbbBoundedFanOutJoin() {
    arena_.execute([&] { nodes_.reset(); });
  }
  void run(benchmark::State& state) {
    tally.count(kPackets, [&] {
      arena_.execute([&] {
        sets_ = 0;
        for (std::int64_t t = 0; t < kPackets; ++t)
          retries += put_limited(nodes_->limiter, nodes_->g, threads_, stamped_i64(t));
        nodes_->g.wait_for_all();
      });
    });
    if (sets_ != kPackets || wrong_ != 0) state.SkipWithError("sets lost or wrong");
  }
  SwitchTally tally;
  std::int64_t retries = 0;

 private:
  struct Nodes {
    explicit Nodes(TbbBoundedFanOutJoin& owner)
        : limiter(g, kTbbFanSets),
          fan(g),
          join(g, key, key, key, key),
          sum(g, tbb::flow::serial, [&owner](const Set& s) {
            const std::int64_t v = i64_of(std::get<0>(s)) + i64_of(std::get<1>(s)) + i64_of(std::get<2>(s)) +
                                   i64_of(std::get<3>(s));
            if (v != kBranches * std::get<0>(s).timestamp().value()) ++owner.wrong_;
            ++owner.sets_;
            return tbb::flow::continue_msg();
          }) {
      for (int i = 0; i < kBranches; ++i)
        branches.push_back(std::make_unique<tbb::flow::function_node<Packet, Packet>>(
            g, tbb::flow::serial, [](const Packet& p) { return p; }));
      tbb::flow::make_edge(limiter, fan);
      for (auto& b : branches) tbb::flow::make_edge(fan, *b);
      tbb::flow::make_edge(*branches[0], tbb::flow::input_port<0>(join));
      tbb::flow::make_edge(*branches[1], tbb::flow::input_port<1>(join));
      tbb::flow::make_edge(*branches[2], tbb::flow::input_port<2>(join));
      tbb::flow::make_edge(*branches[3], tbb::flow::input_port<3>(join));
      tbb::flow::make_edge(join, sum);
      tbb::flow::make_edge(sum, limiter.decrementer());
    }
    static std::int64_t key(const Packet& p) { return p.timestamp().value(); }
    tbb::flow::graph g;
    tbb::flow::limiter_node<Packet> limiter;
    tbb::flow::broadcast_node<Packet> fan;
    std::vector<std::unique_ptr<tbb::flow::function_node<Packet, Packet>>> branches;
    tbb::flow::join_node<Set, tbb::flow::key_matching<std::int64_t>> join;
    tbb::flow::function_node<Set, tbb::flow::continue_msg> sum;
  };

  int threads_;
  tbb::task_arena arena_;
  std::int64_t sets_ = 0;
  std::int64_t wrong_ = 0;
  std::optional<Nodes> nodes_;
};

// Sets per second on each side, on pools of 1 and 8 (`ratio` above 1:
// Vorlit is faster).
void BM_BoundedFanOutJoinPaired(benchmark::State& state) {
  BoundedFanOutJoin v(static_cast<int>(state.range(0)));
  TbbBoundedFanOutJoin t(static_cast<int>(state.range(0)));
  run_paired(state, v, t, static_cast<double>(kPackets), "sets_per_second", "tbb_sets_per_second");
  report_bounded(state, "sets_per_second", "tbb_sets_per_second", "ns_per_set", "tbb_ns_per_set", v.tally, t.tally);
  state.counters["tbb_retries"] = static_cast<double>(t.retries);
}
BENCHMARK(BM_BoundedFanOutJoinPaired)->Arg(1)->Arg(8)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint64_t kBufferWatermark = 8;

// InPlaceBuffers bounded: queues of 2 and `max_queued_packets` 8.
class BoundedInPlaceBuffers {
 public:
  explicit BoundedInPlaceBuffers(int threads) : f_(threads, 2, kBufferWatermark) {}
  void run(benchmark::State& state) {
    tally.count(kBuffers, [&] { f_.run(state); });
  }
  SwitchTally tally;

 private:
  InPlaceBuffers f_;
};

// TbbInPlaceBuffers bounded by a limiter_node of 8 buffers that a last
// serial node releases (dropping its reference gives the buffer back). The
// host puts from inside the arena: with 8 of its 24 buffers in flight at
// most, taking one never waits on a task queued behind the host.
class TbbBoundedInPlaceBuffers {
 public:
  using Ref = TbbInPlaceBuffers::Ref;
  explicit TbbBoundedInPlaceBuffers(int threads) : threads_(threads), arena_(threads) {
    arena_.execute([&] { nodes_.emplace(); });
  }
  ~TbbBoundedInPlaceBuffers() {
    arena_.execute([&] { nodes_.reset(); });
  }
  void run(benchmark::State& state) {
    tally.count(kBuffers, [&] {
      buffers_.releases = 0;
      arena_.execute([&] {
        for (std::int64_t t = 0; t < kBuffers; ++t) {
          const Ref r(new TbbInPlaceBuffers::Held{buffers_.take()});
          retries += put_limited(nodes_->limiter, nodes_->g, threads_, r);
        }
        nodes_->g.wait_for_all();
      });
      buffers_.wait_all_back();
    });
    if (buffers_.releases.load() != kBuffers) state.SkipWithError("a buffer was not released exactly once");
  }
  SwitchTally tally;
  std::int64_t retries = 0;

 private:
  struct Nodes {
    Nodes() : limiter(g, kBufferWatermark), done(g, tbb::flow::serial, [](const Ref&) {
      return tbb::flow::continue_msg();
    }) {
      for (int i = 0; i < kStages; ++i)
        stages.push_back(std::make_unique<tbb::flow::function_node<Ref, Ref>>(g, tbb::flow::serial, [](const Ref& r) {
          scale_floats(r->slot->data);
          return r;
        }));
      tbb::flow::make_edge(limiter, *stages.front());
      for (int i = 0; i + 1 < kStages; ++i) tbb::flow::make_edge(*stages[i], *stages[i + 1]);
      tbb::flow::make_edge(*stages.back(), done);
      tbb::flow::make_edge(done, limiter.decrementer());
    }
    tbb::flow::graph g;
    tbb::flow::limiter_node<Ref> limiter;
    std::vector<std::unique_ptr<tbb::flow::function_node<Ref, Ref>>> stages;
    tbb::flow::function_node<Ref, tbb::flow::continue_msg> done;
  };

  int threads_;
  HostBuffers buffers_;
  tbb::task_arena arena_;
  std::optional<Nodes> nodes_;
};

// GB/s per stage on each side, on pools of 1 and 8; copies over the Vorlit
// runs (must be 0) and releases checked per run.
void BM_BoundedInPlaceBuffersPaired(benchmark::State& state) {
  BoundedInPlaceBuffers v(static_cast<int>(state.range(0)));
  TbbBoundedInPlaceBuffers t(static_cast<int>(state.range(0)));
  g_buffer_copies = 0;
  run_paired(state, v, t, kBuffers * kBufferBytes / 1e9, "GB_per_second", "tbb_GB_per_second");
  report_bounded(state, "GB_per_second", "tbb_GB_per_second", nullptr, nullptr, v.tally, t.tally);
  state.counters["copies"] = static_cast<double>(g_buffer_copies.load());
  state.counters["tbb_retries"] = static_cast<double>(t.retries);
  if (g_buffer_copies.load() != 0) state.SkipWithError("a stage copied a buffer");
}
BENCHMARK(BM_BoundedInPlaceBuffersPaired)->Arg(1)->Arg(8)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorlit
