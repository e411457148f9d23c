// Graph::from_config: a validated configuration becomes a running graph in
// state Initialized. Everything runs on the calling thread; no thread is
// started and no kernel is opened.
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <set>

#include "base/arith.hpp"
#include "base/log.hpp"
#include "config/plan.hpp"
#include "core/options.hpp"
#include "core/type_registry.hpp"
#include "graph/build_executors.hpp"
#include "graph/graph.hpp"
#include "kernel/builtin_options.hpp"
#include "kernel/instance.hpp"
#include "kernel/registry.hpp"

namespace vorlit::inline engine::graph {

namespace {

StatsLevel requested_level(const GraphConfig& c) {
  if (c.stats) return *c.stats;
  return c.stats_timing.value_or(false) ? StatsLevel::Full : StatsLevel::Basic;
}

std::string display_name(const NodeConfig& n, std::size_t index) {
  return n.name.empty() ? fmt::format("{}#{}", n.kernel, index) : n.name;
}

std::string port_name(const PortTable& t, std::size_t p) { return p < t.size() ? t.name(p) : std::string("?"); }

// 1 / rate seconds rounded to the nearest nanosecond; a period too long for
// the duration type saturates at its maximum.
std::optional<std::chrono::nanoseconds> rate_period(double rate) {
  if (!(rate > 0)) return std::nullopt;
  const double ns = std::nearbyint(1e9 / rate);
  if (auto v = arith::float_to_int<std::int64_t>(ns)) return std::chrono::nanoseconds(*v);
  return std::chrono::nanoseconds::max();
}

std::vector<std::optional<std::uint64_t>> queue_capacities(const NodeConfig& n, const PortTable& inputs) {
  std::vector<std::optional<std::uint64_t>> out;
  for (std::size_t p = 0; p < inputs.size(); ++p) {
    std::uint64_t packets = n.input_queues.packets;
    if (auto it = n.input_queues.ports.find(inputs.name(p)); it != n.input_queues.ports.end() && it->second.packets)
      packets = *it->second.packets;
    out.push_back(packets == 0 ? std::nullopt : std::optional<std::uint64_t>(packets));
  }
  return out;
}

Result<InputPolicy> input_policy(const InputPolicyConfig& c, const PortTable& inputs) {
  if (c.type == "immediate") return InputPolicy::immediate();
  if (c.type == "fixed_size") return InputPolicy::fixed_size(c.capacity);
  if (c.type == "batch") return InputPolicy::batch(c.capacity);
  if (c.type != "sync_set") return InputPolicy::sync();
  if (c.sets.empty()) return unexpected(Error::invalid_argument("sync_set policy must provide sets (input port groups)"));
  std::vector<std::vector<std::size_t>> groups;
  std::vector<bool> placed(inputs.size(), false);
  for (const auto& set : c.sets) {
    if (set.empty()) return unexpected(Error::invalid_argument("sync_set group must not be empty"));
    std::vector<std::size_t> group;
    for (const std::string& name : set) {
      const auto idx = inputs.index_by_name(name);
      if (!idx)
        return unexpected(Error::invalid_argument(fmt::format("sync_set references nonexistent input port `{}`", name)));
      if (placed[*idx])
        return unexpected(Error::invalid_argument(
            fmt::format("sync_set input port `{}` appears in multiple groups (groups must be disjoint)", name)));
      placed[*idx] = true;
      group.push_back(*idx);
    }
    groups.push_back(std::move(group));
  }
  for (std::size_t p = 0; p < placed.size(); ++p) {
    if (!placed[p])
      return unexpected(Error::invalid_argument(fmt::format(
          "sync_set must cover all input ports; at least `{}` is missing (put it in its own group to keep it "
          "independent)",
          inputs.name(p))));
  }
  return InputPolicy::sync_set(std::move(groups));
}

Status check_contract(const Contract& c, const std::string& label, const std::string& name) {
  auto check_types = [&](const std::vector<std::uint64_t>& types, std::string_view side) -> Status {
    for (std::size_t p = 0; p < types.size(); ++p) {
      if (auto st = packet::validate_type_id(types[p]); !st)
        return unexpected(Error::invalid_argument(fmt::format("{}.kernel (node `{}`): {} port {} declares an invalid type: {}",
                                                              label, name, side, p, st.error().message())));
    }
    return {};
  };
  VORLIT_TRY(check_types(c.input_types(), "input"));
  VORLIT_TRY(check_types(c.output_types(), "output"));
  std::set<std::string_view> seen;
  for (const std::string& sp : c.required_side_packets()) {
    if (sp.empty())
      return unexpected(Error::invalid_argument(
          fmt::format("{}.kernel (node `{}`): GetContract declares an empty required side packet name", label, name)));
    if (!seen.insert(sp).second)
      return unexpected(Error::invalid_argument(fmt::format(
          "{}.kernel (node `{}`): GetContract declares required side packet `{}` more than once", label, name, sp)));
  }
  return {};
}

}  // namespace

Result<Graph> Graph::from_config(GraphConfig config) {
  // 1-3: plan, diagnostics, statistics level.
  GraphPlan plan = VORLIT_TRY(GraphPlan::build(std::move(config)));
  const std::vector<GraphPlanDiagnostic> diagnostics = plan.diagnostics();
  const GraphConfig& cfg = plan.config;
  const StatsLevel requested = requested_level(cfg);
  const StatsLevel level = cfg.effective_stats_level();

  // 4: what the graph keeps from the plan.
  GraphParts parts;
  parts.stats_level = level;
  for (const GraphPlanEdge& e : plan.edges)
    parts.edges.push_back(std::make_unique<Edge>(e.producer, e.name, e.consumers, e.graph_input, e.graph_output));
  // Nothing below reads these from the plan: they move rather than being
  // copied, so a large graph does not hold them twice at its peak.
  parts.graph_input_edges = std::move(plan.graph_input_edges);
  parts.graph_output_edges = std::move(plan.graph_output_edges);
  parts.graph_input_by_name = std::move(plan.graph_input_by_name);
  parts.graph_output_by_name = std::move(plan.graph_output_by_name);
  parts.edge_by_name = std::move(plan.edge_by_name);

  // 5: the plan's warnings.
  for (const GraphPlanDiagnostic& d : diagnostics) base::log_warn(d.message);

  // 6: executors, "default" first.
  parts.executors = VORLIT_TRY(build_executors(cfg, level));

  // 7: contracts and kernel instances, one node at a time. Instances made so
  // far are destroyed (once each) if a later step fails.
  std::vector<Contract> contracts;
  std::vector<KernelInstance> instances;
  contracts.reserve(plan.nodes.size());
  instances.reserve(plan.nodes.size());
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    const NodeConfig& nc = cfg.nodes[i];
    const GraphPlanNode& pn = plan.nodes[i];
    const std::string name = display_name(nc, i);
    const std::string label = node_location(nc, i);
    const bool route = nc.type == "route";
    Contract contract(pn.input_table, pn.output_table);
    if (!route) {
      const auto reg = kernel::lookup(nc.kernel);
      if (!reg) return unexpected(kernel::not_registered_error(nc.kernel).context(label + ".kernel"));
      if (reg->vtable.get_contract != nullptr) (void)KernelInstance::fill_contract(nc.kernel, contract);
      // Option names a built-in kernel never reads are usually misspelt.
      if (reg->language == kernel::kLanguageSdk) {
        if (auto read = kernel::builtin_kernel_options(nc.kernel)) {
          for (const std::string& w : kernel::builtin_option_warnings(name, nc.kernel, *read, nc.options.node())) {
            base::log_warn(w);
          }
        }
      }
    }
    if (contract.error())
      return unexpected(Error::invalid_argument(
          fmt::format("{}.kernel (node `{}`): GetContract failed: {}", label, name, *contract.error())));
    VORLIT_TRY(check_contract(contract, label, name));
    contracts.push_back(std::move(contract));
    if (route) {
      if (!nc.route) internal_fault("validated route node has route configuration");
      instances.push_back(KernelInstance::create_route(*nc.route));
    } else {
      instances.push_back(VORLIT_TRY(Error::with_context(KernelInstance::create(nc.kernel), label + ".kernel")));
    }
  }

  // 8: declared types along every edge with a producer.
  for (const GraphPlanEdge& e : plan.edges) {
    if (!e.producer) continue;
    const std::size_t pi = *e.producer;
    const PortTable& outs = *plan.nodes[pi].output_table;
    const auto out_port = outs.index_by_name(e.name);
    if (!out_port) internal_fault("edge producer output must exist");
    const std::uint64_t produced = contracts[pi].output_types()[*out_port];
    if (produced == 0) continue;
    for (const auto& [ci, cp] : e.consumers) {
      const std::uint64_t consumed = contracts[ci].input_types()[cp];
      if (consumed == 0 || consumed == produced) continue;
      return unexpected(Error::invalid_argument(fmt::format(
          "nodes[{}].input_ports[{}]: type mismatch on edge `{}`: nodes[{}] `{}` output port `{}` declares {}, but "
          "node `{}` input port `{}` declares {}",
          ci, cp, e.name, pi, display_name(cfg.nodes[pi], pi), port_name(outs, *out_port),
          packet::type_name(produced), display_name(cfg.nodes[ci], ci),
          port_name(*plan.nodes[ci].input_table, cp), packet::type_name(consumed))));
    }
  }

  // The plan's edges have been read for the last time (the graph's own
  // edges were made from them in step 4): released before the nodes are made.
  std::vector<GraphPlanEdge>().swap(plan.edges);

  // 9: the shared run state.
  // The plan's configuration moves into the run state rather than being
  // copied: the plan goes when the graph is built, and a large graph would
  // otherwise hold its whole description twice at the peak. From here on
  // the configuration is read where it now lives.
  parts.shared = std::make_shared<GraphShared>(std::move(plan.config));
  const GraphConfig& run_cfg = parts.shared->config();

  // 10: the nodes. Nodes copied from one entry of the description (a
  // subgraph's node in each of its instances, or the aliases of one node)
  // hold the same options value and share one Options, so its JSON text is
  // written once rather than once per copy.
  std::map<std::pair<const yaml::Document*, std::uint32_t>, std::shared_ptr<const Options>> options_by_value;
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    const NodeConfig& nc = run_cfg.nodes[i];
    const GraphPlanNode& pn = plan.nodes[i];
    NodeInit init;
    init.name = display_name(nc, i);
    init.input_table = pn.input_table;
    init.output_table = pn.output_table;
    init.input_edges = pn.input_edges;
    init.output_edges = pn.output_edges;
    const std::uint64_t mif = nc.max_in_flight == 0 ? 1 : nc.max_in_flight;
    auto contexts = mif <= SIZE_MAX ? SlotContexts::allocate(static_cast<std::size_t>(mif)) : std::nullopt;
    if (!contexts)
      return unexpected(Error::invalid_argument(fmt::format(
          "{}.max_in_flight: {} in-flight slots cannot be allocated", node_location(nc, i), mif)));
    init.max_in_flight = static_cast<std::size_t>(mif);
    const yaml::Node options_node = nc.options.node();
    std::shared_ptr<const Options>& options = options_by_value[{options_node.document(), options_node.index()}];
    if (!options) options = std::make_shared<const Options>(nc.options);
    init.kernel_name = nc.type == "route" ? std::string("__vorlit.route") : nc.kernel;
    for (std::size_t s = 0; s < init.max_in_flight; ++s)
      contexts->emplace(init.name, init.kernel_name, pn.input_table, pn.output_table, options,
                        std::make_shared<const SidePacketMap>(), parts.shared);
    init.policy = VORLIT_TRY(input_policy(nc.input_policy, *pn.input_table));
    init.rate_period = rate_period(nc.rate);
    init.on_error_skip = nc.on_error == "skip";
    init.capacities = queue_capacities(nc, *pn.input_table);
    init.back_edges = i < plan.back_edge_flags.size() ? plan.back_edge_flags[i] : std::vector<bool>{};
    init.executor = pn.executor_index;
    init.input_types = contracts[i].input_types();
    init.output_types = contracts[i].output_types();
    for (const std::string& sp : contracts[i].required_side_packets())
      parts.required_side_packets.emplace_back(sp, init.name);
    parts.nodes.push_back(std::make_unique<Node>(std::move(init), std::move(instances[i]), std::move(*contexts)));
    // The plan's record of this node has been read for the last time; its
    // names and port lists go now rather than when the whole graph is done.
    plan.nodes[i] = GraphPlanNode{};
  }

  // 11: the statistics notice.
  const GraphConfig& shared_cfg = parts.shared->config();
  const bool watchdog = shared_cfg.watchdog_ms > 0;
  const bool trace = shared_cfg.trace_capacity > 0;
  if (requested != StatsLevel::Full && (watchdog || trace)) {
    const char* reason = watchdog && trace ? "watchdog_ms > 0 and trace_capacity > 0"
                         : watchdog        ? "watchdog_ms > 0"
                                           : "trace_capacity > 0";
    base::log_info(fmt::format("stats is overridden to full because {} (per-call timing is required)", reason));
  } else if (level != StatsLevel::Full) {
    base::log_info(
        "stats is not full: per-call timing, latency percentiles, CoW copies, and executor timing are disabled");
  }

  // 12: epoch and assembly.
  return Graph(std::make_shared<GraphInner>(std::move(parts)));
}

}  // namespace vorlit::inline engine::graph
