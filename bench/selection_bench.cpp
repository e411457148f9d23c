// Input selection per policy on a four-port node whose queues each hold a
// backlog: Sync, Immediate and SyncSet read one front or bound per port,
// Batch reads at most its size per port however long the queues are.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "graph/node.hpp"
#include "kernel/graph_shared.hpp"

namespace vorlit {
namespace {

using graph::InputPolicy;

// Builds a node with four input ports, no outputs and one context slot, each queue holding
// `backlog` packets. The shared graph state is static, so every node made here uses the same one.
std::unique_ptr<graph::Node> make_node(InputPolicy policy, std::size_t backlog) {
  static auto shared = std::make_shared<GraphShared>(GraphConfig{});
  std::vector<std::string> names{"a", "b", "c", "d"};
  auto in = std::make_shared<const PortTable>(*PortTable::build("bench", names));
  auto out = std::make_shared<const PortTable>();
  graph::NodeInit init;
  init.name = "n";
  init.kernel_name = "k";
  init.input_edges.assign(names.size(), 0);
  init.input_table = in;
  init.output_table = out;
  init.policy = std::move(policy);
  auto contexts = graph::SlotContexts::allocate(1);
  contexts->emplace("n", "k", in, out, nullptr, nullptr, shared);
  // The route kernel has an empty config and merely fills the node's kernel place: the benchmarks
  // select inputs and never call process.
  auto node = std::make_unique<graph::Node>(std::move(init), KernelInstance::create_route(RouteConfig{}),
                                            std::move(*contexts));
  for (std::size_t p = 0; p < names.size(); ++p) {
    node->with_queue(p, [&](PacketQueue& q) {
      // Each port gets the same timestamps, 0 to backlog - 1, so the four fronts line up at 0.
      for (std::size_t t = 0; t < backlog; ++t) {
        Packet pk = Packet::from_i64(0);
        pk.set_timestamp(Timestamp(static_cast<std::int64_t>(t)));
        q.push_back(pk);
      }
    });
  }
  return node;
}

// Times selection alone: the node is built and filled once before the loop, and nothing is pushed
// between iterations. Selection runs inside `with_sched`, which hands it the scheduling state it
// needs.
void run(benchmark::State& state, InputPolicy policy) {
  auto node = make_node(std::move(policy), static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto sel = node->with_sched([&](graph::NodeSchedState& s) { return node->select_ready_inputs(s); });
    benchmark::DoNotOptimize(sel);
  }
}

void BM_SelectSync(benchmark::State& s) { run(s, InputPolicy::sync()); }
void BM_SelectImmediate(benchmark::State& s) { run(s, InputPolicy::immediate()); }
void BM_SelectFixedSize(benchmark::State& s) { run(s, InputPolicy::fixed_size(4)); }
// Ports 0 and 1 form one set, while 2 and 3 each stand alone.
void BM_SelectSyncSet(benchmark::State& s) { run(s, InputPolicy::sync_set({{0, 1}, {2}, {3}})); }
void BM_SelectBatch8(benchmark::State& s) { run(s, InputPolicy::batch(8)); }
// The argument is the backlog per port; comparing 1 with 1000 shows whether the cost grows with
// queue length.
BENCHMARK(BM_SelectSync)->Arg(1)->Arg(1000);
BENCHMARK(BM_SelectImmediate)->Arg(1)->Arg(1000);
BENCHMARK(BM_SelectFixedSize)->Arg(1)->Arg(1000);
BENCHMARK(BM_SelectSyncSet)->Arg(1)->Arg(1000);
// The smallest backlog is 8, enough to fill one batch of 8 on every port.
BENCHMARK(BM_SelectBatch8)->Arg(8)->Arg(1000)->Arg(100000);

}  // namespace
}  // namespace vorlit
