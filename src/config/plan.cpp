/*
 * Turns a configuration into a graph plan in two phases. The first checks executors, ports,
 * producers and cycles, and returns the first fault as an error; the second numbers the streams as
 * edges and fills the plan's nodes and lookup maps. The checks also build what the second phase
 * uses: port tables, and the parsed graph input and output names in declared order. The second
 * phase therefore has no error returns of its own, only invariants that the checks have already
 * established. The configuration moves into the plan at the very end, because both phases read the
 * nodes in place.
 */
#include "config/plan.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/cpu.hpp"
#include "config/check.hpp"
#include "base/suggest.hpp"
#include "base/fault.hpp"

namespace vorlit::inline engine {

namespace {

using config::contains;
using config::invalid;
using config::shown;

using NameIndex = std::map<std::string, std::size_t, std::less<>>;

// More workers than any machine this runs on can start: a larger count is a
// mistake in the description, refused here rather than failing mid-build.
constexpr std::uint64_t kMaxExecutorThreads = 4096;

// Fills `by_name` with each executor's position in the list while checking it. Names must be
// unique and not `default`, since nodes refer to executors by name alone and `default` already
// stands for the implicit one. On failure `by_name` holds just the entries before the faulty one.
Status check_executors(const std::vector<ExecutorConfig>& executors, NameIndex& by_name) {
  for (std::size_t i = 0; i < executors.size(); ++i) {
    const ExecutorConfig& e = executors[i];
    if (e.name == "default") {
      return unexpected(invalid(fmt::format("executors[{}].name: `default` is reserved for the implicit executor", i)));
    }
    if (e.name.empty()) {
      return unexpected(invalid(
          fmt::format("executors[{}].name: executor entry must have a name; nodes select an executor by it", i)));
    }
    if (by_name.contains(e.name)) {
      return unexpected(
          invalid(fmt::format("executors[{}].name: executor `{}` defined more than once", i, shown(e.name))));
    }
    const std::optional<ExecutorKind> kind = executor_kind(e.type);
    if (!kind) {
      return unexpected(invalid(fmt::format("executors[{}].type: unknown executor type `{}`", i, shown(e.type))));
    }
    // A delegating executor that passes here has `num_threads` 0, which the `max_in_flight` check
    // in build later counts as one thread.
    if (*kind == ExecutorKind::Delegating && (e.num_threads != 0 || !e.affinity.empty() || e.priority != 0)) {
      return unexpected(invalid(fmt::format(
          "executors[{}]: DelegatingExecutor owns no threads, so `num_threads`, `affinity`, and `priority` are "
          "meaningless; drop those fields or use type: \"ThreadPoolExecutor\"",
          i)));
    }
    if (e.num_threads > kMaxExecutorThreads) {
      return unexpected(invalid(fmt::format("executors[{}].num_threads: {} threads exceed the limit of {} per executor",
                                            i, e.num_threads, kMaxExecutorThreads)));
    }
    by_name.emplace(e.name, i);
  }
  return {};
}

// A node's port table. The table's own checks start their messages with
// the label; a declaration that does not parse gets it as context.
Result<PortTable> port_table(const std::string& label, const std::vector<std::string>& decls) {
  Result<PortTable> table = PortTable::build(label, decls);
  if (table || table.error().message().starts_with(label + ": ")) return table;
  return unexpected(std::move(table.error()).context(label));
}

// The groups must split the input ports exactly: each port in one group, no group empty, no
// unknown name. With inputs a and b, the sets [[a], [b]] and [[a, b]] pass, while [[a]] fails
// because b is left over. A node without inputs passes only with no sets at all.
Status check_sync_sets(const NodeConfig& node, const std::string& label) {
  std::set<std::string, std::less<>> inputs;
  // Declarations are parsed first because the groups refer to the port's name, not to the whole
  // declaration.
  for (const std::string& decl : node.input_ports) inputs.insert(VORLIT_TRY(config::parse_port_spec(decl)).name);
  std::set<std::string_view, std::less<>> placed;
  const auto& sets = node.input_policy.sets;
  for (std::size_t g = 0; g < sets.size(); ++g) {
    if (sets[g].empty()) {
      return unexpected(invalid(fmt::format("{}.input_policy.sets[{}]: group must not be empty", label, g)));
    }
    for (const std::string& name : sets[g]) {
      if (!inputs.contains(name)) {
        return unexpected(
            invalid(fmt::format("{}.input_policy.sets[{}]: unknown input port `{}`", label, g, shown(name))));
      }
      // `placed` spans all groups of the node, so a name repeated inside one group is refused here
      // too. It holds views into the node's own strings, which outlive it.
      if (!placed.insert(name).second) {
        return unexpected(invalid(
            fmt::format("{}.input_policy.sets[{}]: input port `{}` appears in multiple groups", label, g,
                        shown(name))));
      }
    }
  }
  // Catches the ports that no group mentioned. `inputs` is sorted, so the port reported is the
  // first by name, not by declaration.
  for (const std::string& name : inputs) {
    if (!placed.contains(name)) {
      return unexpected(
          invalid(fmt::format("{}.input_policy.sets: input port `{}` is not assigned to a group", label, shown(name))));
    }
  }
  return {};
}

// "name", or "{kernel}#{index}" (so "#5" for an unnamed route node).
std::string cycle_label(const NodeConfig& node, std::size_t index) {
  if (!node.name.empty()) return node.name;
  return fmt::format("{}#{}", node.kernel, index);
}

// Depth-first search from each unvisited node in index order, successors in
// list order. The stack is explicit so that a long chain cannot exhaust the
// thread's stack.
Status check_cycles(const std::vector<NodeConfig>& nodes, const std::vector<std::vector<std::size_t>>& successors) {
  // OnPath marks exactly the nodes now on the stack, so an edge to one of them closes a cycle.
  // Finished nodes have had all their successors explored without finding one and need no second
  // visit.
  enum class Mark : std::uint8_t { Unvisited, OnPath, Finished };
  std::vector<Mark> marks(nodes.size(), Mark::Unvisited);
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // (node, next successor)
  for (std::size_t root = 0; root < nodes.size(); ++root) {
    if (marks[root] != Mark::Unvisited) continue;
    marks[root] = Mark::OnPath;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      // Both names refer into the top stack entry, so `next++` advances the stored position and
      // the search resumes there later. The `emplace_back` below may reallocate the stack, so
      // neither may be used after it.
      auto& [u, next] = stack.back();
      if (next == successors[u].size()) {
        marks[u] = Mark::Finished;
        stack.pop_back();
        continue;
      }
      const std::size_t v = successors[u][next++];
      if (marks[v] == Mark::Unvisited) {
        marks[v] = Mark::OnPath;
        stack.emplace_back(v, 0);
      } else if (marks[v] == Mark::OnPath) {
        // The edge u -> v leads back to a node on the path. With edges 0 -> 1 -> 2 -> 0, the
        // search stands at u = 2 and meets v = 0, so the message runs from node 0 to node 2. A
        // node feeding itself gives v == u. In a diamond 0 -> 1 -> 3 and 0 -> 2 -> 3, node 3 is
        // already Finished when reached through 2, so nothing is reported.
        return unexpected(
            invalid(fmt::format("topology cycle: node `{}` -> ... -> `{}`; mark a feedback input with `back_edges`",
                                shown(cycle_label(nodes[v], v)), shown(cycle_label(nodes[u], u)))));
      }
    }
  }
  return {};
}

// Returns the stream's edge id, creating the edge on first mention. The new id is the size of
// `plan.edges` before the push, so map and vector must grow together. Callers keep the id rather
// than a reference, since a later push may reallocate the vector.
std::size_t edge_of(GraphPlan& plan, const std::string& name) {
  auto [it, inserted] = plan.edge_by_name.try_emplace(name, plan.edges.size());
  if (inserted) {
    GraphPlanEdge edge;
    edge.name = name;
    plan.edges.push_back(std::move(edge));
  }
  return it->second;
}

}  // namespace

Result<GraphPlan> GraphPlan::build(GraphConfig config) {
  // `nodes` and the `label` lambda refer into `config`, so `config` must stay in place until the
  // last use of either.
  const std::vector<NodeConfig>& nodes = config.nodes;
  const std::size_t n = nodes.size();
  auto label = [&](std::size_t j) { return node_location(nodes[j], j); };

  // 1. Executors.
  NameIndex executor_by_name;
  VORLIT_TRY(check_executors(config.executors, executor_by_name));

  // 2. Executor references and the parallelism of max_in_flight.
  std::optional<std::size_t> processors;
  // Resolves each node's executor, which later steps rely on when they look it up without a check.
  for (std::size_t j = 0; j < n; ++j) {
    const NodeConfig& node = nodes[j];
    const ExecutorConfig* executor = nullptr;
    if (!node.executor.empty()) {
      auto it = executor_by_name.find(node.executor);
      if (it == executor_by_name.end()) {
        std::vector<std::string_view> names;
        for (const auto& entry : executor_by_name) names.push_back(entry.first);
        return unexpected(invalid(fmt::format("{}.executor: undefined executor `{}`{}", label(j), shown(node.executor),
                                              diagnostic::did_you_mean(node.executor, names))));
      }
      executor = &config.executors[it->second];
    }
    if (node.max_in_flight >= 2) {
      std::size_t threads;
      if (executor == nullptr) {
        // Asked for only when a node on the default executor wants parallel runs, and then kept
        // for the remaining nodes.
        if (!processors) processors = cpu::available_processors();
        threads = *processors;
      } else {
        // Zero threads counts as one. So `max_in_flight` 4 is refused on an executor with
        // `num_threads` 0 or 1, but accepted with 2: the rule asks for some parallelism, not for a
        // thread per run.
        threads = executor->num_threads == 0 ? 1 : executor->num_threads;
      }
      if (threads == 1) {
        return unexpected(invalid(
            fmt::format("{}.max_in_flight={} needs an executor with more than one thread, but the selected executor "
                        "provides {} -- there would be no parallelism",
                        label(j), node.max_in_flight, threads)));
      }
    }
  }

  // 3. Sources on delegating executors, sync_set groups.
  for (std::size_t j = 0; j < n; ++j) {
    const NodeConfig& node = nodes[j];
    // A node without input ports is a source. The result of `find` is used directly because step 2
    // has refused undefined executor names.
    if (node.input_ports.empty() && !node.executor.empty() &&
        executor_kind(config.executors[executor_by_name.find(node.executor)->second].type) ==
            ExecutorKind::Delegating) {
      return unexpected(invalid(fmt::format("{}.executor: source nodes cannot run on DelegatingExecutor", label(j))));
    }
    if (input_policy_kind(node.input_policy.type) == InputPolicyKind::SyncSet) {
      VORLIT_TRY(check_sync_sets(node, label(j)));
    }
  }

  // 4. Graph inputs.
  std::vector<std::string> input_names;
  std::set<std::string, std::less<>> graph_inputs;
  for (std::size_t i = 0; i < config.input_ports.size(); ++i) {
    config::PortSpec spec = VORLIT_TRY(
        Error::with_context(config::parse_port_spec(config.input_ports[i]), fmt::format("input_ports[{}]", i)));
    // The set answers lookups by name, while `input_names` keeps the declared order that decides
    // the edge ids.
    if (!graph_inputs.insert(spec.name).second) {
      return unexpected(
          invalid(fmt::format("input_ports[{}]: graph input port `{}` is declared more than once", i,
                              shown(spec.name))));
    }
    input_names.push_back(std::move(spec.name));
  }

  // 5. Port tables and producers.
  std::vector<PortTableRef> input_tables(n);
  std::vector<PortTableRef> output_tables(n);
  NameIndex producer;
  for (std::size_t j = 0; j < n; ++j) {
    const NodeConfig& node = nodes[j];
    const std::string lbl = label(j);
    input_tables[j] = std::make_shared<const PortTable>(VORLIT_TRY(port_table(lbl + ".input_ports", node.input_ports)));
    output_tables[j] =
        std::make_shared<const PortTable>(VORLIT_TRY(port_table(lbl + ".output_ports", node.output_ports)));
    for (const std::string& name : output_tables[j]->names()) {
      if (graph_inputs.contains(name)) {
        return unexpected(invalid(fmt::format("{}.output_ports: port `{}` is also a graph input", lbl, shown(name))));
      }
      // On a clash `try_emplace` leaves the earlier entry alone, so `it->second` is still the
      // first producer and the message can name both nodes.
      auto [it, inserted] = producer.try_emplace(name, j);
      if (!inserted) {
        return unexpected(invalid(fmt::format("{}.output_ports: port `{}` has multiple producers ({} and {})", lbl,
                                              shown(name), label(it->second), lbl)));
      }
    }
  }

  // Graph inputs and every node output, for suggestions.
  auto produced_names = [&] {
    // The views point into `graph_inputs` and `producer`, which both outlive the call. The list is
    // built only when a message needs it.
    std::vector<std::string_view> names(graph_inputs.begin(), graph_inputs.end());
    for (const auto& entry : producer) names.push_back(entry.first);
    return names;
  };

  // 6. Every input produced; successor lists without back edges.
  std::vector<std::vector<std::size_t>> successors(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::vector<std::string>& names = input_tables[j]->names();
    for (std::size_t k = 0; k < names.size(); ++k) {
      const std::string& name = names[k];
      // A graph input comes from outside the graph, so it adds no dependency between nodes.
      if (graph_inputs.contains(name)) continue;
      auto it = producer.find(name);
      if (it == producer.end()) {
        return unexpected(invalid(fmt::format("{}.input_ports[{}]: port `{}` has no producer{}", label(j), k,
                                              shown(name), diagnostic::did_you_mean(name, produced_names()))));
      }
      // A back edge still needs a producer, checked just above, but is left out of the successors
      // so that the cycle search does not follow it. A node reading two streams of one producer is
      // listed twice, which the search tolerates: the second time it is already Finished.
      if (!contains(nodes[j].back_edges, name)) successors[it->second].push_back(j);
    }
  }

  // 7. Graph outputs produced.
  std::vector<std::string> output_names;
  for (std::size_t i = 0; i < config.output_ports.size(); ++i) {
    config::PortSpec spec = VORLIT_TRY(
        Error::with_context(config::parse_port_spec(config.output_ports[i]), fmt::format("output_ports[{}]", i)));
    // A graph input may be listed as a graph output directly, with no node in between.
    if (!graph_inputs.contains(spec.name) && !producer.contains(spec.name)) {
      return unexpected(invalid(fmt::format("output_ports[{}]: graph output `{}` has no producer{}", i,
                                            shown(spec.name), diagnostic::did_you_mean(spec.name, produced_names()))));
    }
    output_names.push_back(std::move(spec.name));
  }

  // 8. Cycles.
  VORLIT_TRY(check_cycles(nodes, successors));

  // Construction. Edge ids follow the order of first mention: graph inputs,
  // then per node its outputs before its inputs.
  GraphPlan plan;
  // Graph inputs go first and are unique, so input i gets edge id i.
  for (const std::string& name : input_names) {
    const std::size_t id = edge_of(plan, name);
    plan.edges[id].graph_input = true;
    plan.graph_input_edges.push_back(id);
    plan.graph_input_by_name.insert_or_assign(name, id);
  }

  NameIndex executor_index;
  // Slot 0 belongs to the implicit executor, so configured entry i becomes i + 1. No entry can
  // collide with it, as check_executors refuses the name `default`.
  executor_index.emplace("default", 0);
  for (std::size_t i = 0; i < config.executors.size(); ++i) executor_index.emplace(config.executors[i].name, i + 1);

  plan.nodes.reserve(n);
  plan.back_edge_flags.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const NodeConfig& node = nodes[j];
    GraphPlanNode pn;
    pn.index = j;
    // The tables move out of the local vectors, which are not read again after this. The port
    // names below are copied from the moved tables, so they keep the table's order.
    pn.input_table = std::move(input_tables[j]);
    pn.output_table = std::move(output_tables[j]);
    pn.output_ports = pn.output_table->names();
    pn.input_ports = pn.input_table->names();
    pn.output_edges.reserve(pn.output_ports.size());
    for (const std::string& name : pn.output_ports) {
      const std::size_t id = edge_of(plan, name);
      plan.edges[id].producer = j;
      pn.output_edges.push_back(id);
    }
    pn.input_edges.reserve(pn.input_ports.size());
    std::vector<bool> flags;
    flags.reserve(pn.input_ports.size());
    for (std::size_t k = 0; k < pn.input_ports.size(); ++k) {
      // A stream may be met here before its producer. With graph input a, a node 0 that makes b
      // and reads a and the back edge c, and a node 1 that makes c, the ids are a = 0, b = 1, c =
      // 2; node 1 then finds edge 2 and fills in its producer.
      const std::size_t id = edge_of(plan, pn.input_ports[k]);
      plan.edges[id].consumer_nodes.push_back(j);
      plan.edges[id].consumers.emplace_back(j, k);
      pn.input_edges.push_back(id);
      // Pushed once per input port, so `flags[k]` belongs to `input_ports[k]`.
      flags.push_back(contains(node.back_edges, pn.input_ports[k]));
    }
    const bool is_route = node_kind(node.type) == NodeKind::Route;
    pn.name = !node.name.empty() ? node.name : fmt::format("{}#{}", is_route ? "route" : node.kernel, j);
    pn.kernel = node.kernel;
    pn.executor = node.executor.empty() ? "default" : node.executor;
    if (is_route) pn.route = node.route;
    auto ex = executor_index.find(pn.executor);
    // Holds because step 2 accepted only configured names and an empty name became `default`.
    VORLIT_INVARIANT(ex != executor_index.end());
    pn.executor_index = ex->second;
    plan.nodes.push_back(std::move(pn));
    plan.back_edge_flags.push_back(std::move(flags));
  }

  // Must follow the node loop: step 7 proved that each name is a graph input or a node output, and
  // by now all of those have an edge.
  for (const std::string& name : output_names) {
    auto it = plan.edge_by_name.find(name);
    VORLIT_INVARIANT(it != plan.edge_by_name.end());
    plan.edges[it->second].graph_output = true;
    plan.graph_output_edges.push_back(it->second);
    plan.graph_output_by_name.insert_or_assign(name, it->second);
  }

  // Comes last, since `nodes` refers into `config` and the loop above still reads it.
  plan.config = std::move(config);
  return plan;
}

}  // namespace vorlit::inline engine
