// The route kernel's cost per routed packet: one rule tested, the packet
// staged on its output and the graph's named counters bumped. With several
// threads routing through one graph the counter lock is contended.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/instance.hpp"
#include "kernel/route_kernel.hpp"
#include "config/records.hpp"

namespace vorlit {
namespace {

PortTableRef table(std::vector<std::string> names) {
  return std::make_shared<const PortTable>(*PortTable::build("bench ports", names));
}

RouteConfig priority_route() {
  RouteConfig c;
  c.mode = RouteMode::First;
  c.routes.push_back(
      RouteRule{"hi", MetadataPredicate::condition("priority", ComparisonOp::Gt, MetadataValue::I64(5)), false});
  c.routes.push_back(RouteRule{"lo", std::nullopt, true});
  return c;
}

// One graph state for every thread of every run, made on first use.
const GraphSharedRef& shared_state() {
  static const GraphSharedRef shared = std::make_shared<GraphShared>(GraphConfig{});
  return shared;
}

void BM_RouteMatchedPacket(benchmark::State& state) {
  // Every thread runs its own node (its own context) on the shared graph state.
  Context ctx("r", std::string(kRouteKernelName), table({"in"}), table({"hi", "lo"}), nullptr, nullptr,
              shared_state());
  KernelInstance route = KernelInstance::create_route(priority_route());
  Packet packet = Packet::from_i64(9);
  packet.set_metadata("priority", MetadataValue::I64(9));
  for (auto _ : state) {
    ctx.reset();
    ctx.set_input(0, packet);
    benchmark::DoNotOptimize(route.process(ctx));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteMatchedPacket)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace vorlit
