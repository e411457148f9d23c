// What the C graph functions add to moving packets through a running graph,
// each beside the engine's own form of the same work.
//
// Round trip: one packet sent into a pass-through node on a delegating
// executor and taken from a poller, which runs the node on the calling
// thread. Chain: the graph runtime's chain of pass-through nodes on a pool,
// fed packet by packet and drained from a poller, per packet per hop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "graph/graph.hpp"
#include "vorlit/vorlit.h"

namespace {

using vorlit::engine::Packet;
using vorlit::engine::Timestamp;
namespace graph = vorlit::engine::graph;

std::int32_t pass(void*, VorlitContext* ctx) {
  vorlit_ctx_forward(ctx, 0, 0);
  return 0;
}

// The function-local static makes the registration run once per process, however many benchmarks
// build a chain. A refusal aborts, because the YAML built afterwards names this kernel and would
// have nothing to run.
void register_pass() {
  static const bool registered = [] {
    vorlit_kernel_vtable table{};
    table.process = pass;
    return vorlit_register_kernel("bench.graph.pass", &table, nullptr) == VORLIT_OK;
  }();
  if (!registered) std::abort();
}

// Node i reads s{i} and writes s{i+1}, so the port names alone link the chain: 4 nodes give input
// s0, inner links s1 to s3 and output s4. `executor` is pasted in as one YAML entry and must be
// named `ex`, since each node refers to that name.
std::string chain_yaml(int nodes, const std::string& executor) {
  register_pass();
  std::string yaml =
      fmt::format("stats: basic\ninput_ports: [s0]\noutput_ports: [s{}]\nexecutors: [{}]\nnodes:\n", nodes, executor);
  for (int i = 0; i < nodes; ++i)
    yaml += fmt::format("  - {{name: n{0}, kernel: bench.graph.pass, executor: ex, input_queues: {{packets: 64}}, "
                        "input_ports: [s{0}], output_ports: [s{1}]}}\n",
                        i, i + 1);
  return yaml;
}

const std::string kDelegated = "{name: ex, type: DelegatingExecutor}";

// The graph is started once and stays running for the whole loop, so `t` keeps counting up and
// each packet carries a fresh timestamp. The poller is attached before the start.
void BM_RoundTripC(benchmark::State& state) {
  VorlitGraph* g = vorlit_graph_new();
  if (vorlit_graph_init_from_yaml(g, chain_yaml(1, kDelegated).c_str()) != VORLIT_OK) std::abort();
  VorlitPoller* p = vorlit_graph_add_poller(g, "s1");
  if (p == nullptr || vorlit_graph_start(g) != VORLIT_OK) std::abort();
  VorlitInput* in = vorlit_graph_input(g, "s0");
  std::int64_t t = 0;
  for (auto _ : state) {
    if (vorlit_input_send(in, vorlit_packet_from_i64(t, t)) != VORLIT_OK) std::abort();
    ++t;
    VorlitPacket out;
    if (vorlit_poller_next_status(p, &out) != VORLIT_OK) std::abort();
    benchmark::DoNotOptimize(out.owner);
    // The received packet belongs to this loop and is dropped once per receive; the sent one is
    // handed to the input and not dropped here.
    vorlit_packet_drop(&out);
  }
  vorlit_input_free(in);
  vorlit_poller_free(p);
  vorlit_graph_free(g);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripC);

void BM_RoundTripEngine(benchmark::State& state) {
  auto built = graph::Graph::from_yaml(chain_yaml(1, kDelegated));
  if (!built) std::abort();
  graph::Graph g = std::move(*built);
  auto p = g.add_poller("s1");
  if (!p || !g.start()) std::abort();
  auto in = g.input("s0");
  std::int64_t t = 0;
  for (auto _ : state) {
    Packet pkt = Packet::from_i64(t);
    pkt.set_timestamp(Timestamp(t));
    ++t;
    if (!in->send(std::move(pkt))) std::abort();
    auto out = p->wait_next(std::nullopt);
    // Two layers are checked: the outer result for a failed wait, the inner optional for a wait
    // that gave no packet. One packet was just sent, so either case aborts.
    if (!out || !*out) std::abort();
    benchmark::DoNotOptimize(out->value());
  }
  // The input is never closed here, so cancelling is what ends the run before the wait.
  g.cancel();
  (void)g.wait_done();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripEngine);

constexpr std::int64_t kPackets = 20000;

// One graph and one poller serve all iterations; each iteration is a full start, send, close,
// drain, wait and reset, all of it timed. The 20000 packets are sent before the first receive, so
// finished ones wait for the poller meanwhile.
void BM_ChainC(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  VorlitGraph* g = vorlit_graph_new();
  const std::string yaml = chain_yaml(nodes, fmt::format("{{name: ex, num_threads: {}}}", threads));
  if (vorlit_graph_init_from_yaml(g, yaml.c_str()) != VORLIT_OK) std::abort();
  const std::string out_port = fmt::format("s{}", nodes);
  VorlitPoller* p = vorlit_graph_add_poller(g, out_port.c_str());
  if (p == nullptr) std::abort();
  for (auto _ : state) {
    if (vorlit_graph_start(g) != VORLIT_OK) std::abort();
    VorlitInput* in = vorlit_graph_input(g, "s0");
    for (std::int64_t t = 0; t < kPackets; ++t)
      if (vorlit_input_send(in, vorlit_packet_from_i64(t, t)) != VORLIT_OK) std::abort();
    // Closing the input lets the stream end, which is what stops the drain loop below.
    vorlit_input_close(in);
    vorlit_input_free(in);
    std::int64_t next = 0;
    VorlitPacket out;
    while (vorlit_poller_next_status(p, &out) == VORLIT_OK) {
      // `next` moves only on the timestamp it expects. If 0, 2, 1 arrive, it stops at 2, because 2
      // has already gone by, and never reaches kPackets; one final comparison therefore covers
      // both loss and order.
      if (out.timestamp == next) ++next;
      vorlit_packet_drop(&out);
    }
    if (vorlit_graph_wait_done(g) != VORLIT_OK) std::abort();
    // SkipWithError marks the benchmark as failed but does not leave the loop body, so the reset
    // still runs.
    if (next != kPackets) state.SkipWithError("packets lost or out of order");
    if (vorlit_graph_reset(g) != VORLIT_OK) std::abort();
  }
  vorlit_poller_free(p);
  vorlit_graph_free(g);
  // An item is one packet crossing one node: a chain of 4 counts 80000 items per iteration.
  state.SetItemsProcessed(state.iterations() * kPackets * nodes);
}

void BM_ChainEngine(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  auto built = graph::Graph::from_yaml(chain_yaml(nodes, fmt::format("{{name: ex, num_threads: {}}}", threads)));
  if (!built) std::abort();
  graph::Graph g = std::move(*built);
  auto p = g.add_poller(fmt::format("s{}", nodes));
  if (!p) std::abort();
  for (auto _ : state) {
    if (!g.start()) std::abort();
    auto in = g.input("s0");
    for (std::int64_t t = 0; t < kPackets; ++t) {
      Packet pkt = Packet::from_i64(t);
      pkt.set_timestamp(Timestamp(t));
      if (!in->send(std::move(pkt))) std::abort();
    }
    in->close();
    std::int64_t next = 0;
    for (;;) {
      auto out = p->wait_next(std::nullopt);
      // A failed wait and the end of the stream both leave the loop; wait_done and the count check
      // then tell them apart.
      if (!out || !*out) break;
      if ((*out)->timestamp().value() == next) ++next;
    }
    if (!g.wait_done()) std::abort();
    if (next != kPackets) state.SkipWithError("packets lost or out of order");
    if (!g.reset()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kPackets * nodes);
}

// The first list is the node count, the second the pool's threads, giving four runs per benchmark.
// Real time is used because the nodes run on pool threads, whose work the benchmark thread's CPU
// time would miss.
#define CHAIN_ARGS ArgsProduct({{1, 4}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_ChainC)->CHAIN_ARGS;
BENCHMARK(BM_ChainEngine)->CHAIN_ARGS;

}  // namespace
