// The entry-by-entry checks of an expanded configuration. Questions that need
// the whole graph (producers, cycles, executor references) belong to the plan.

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "config/check.hpp"
#include "config/records.hpp"
#include "base/suggest.hpp"
#include "core/ports.hpp"
#include "base/number_text.hpp"
#include "base/utf8.hpp"

namespace vorlit::inline engine {

namespace {

using config::invalid;
using config::shown;

// A name travels through C strings, which end at a NUL, and into the DOT
// views and the text dump, whose lines a control character would break, so
// none may hold one. The message shows the name with them written as \xNN.
Status check_name(std::string_view name, const std::string& where) {
  // The cast matters where `char` is signed: a UTF-8 byte such as 0xC3 would read as -61, fall
  // below 0x20 and be refused as a control character. With the cast it is 195 and passes, so
  // non-ASCII names are accepted.
  const auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  const auto bad = std::find_if(name.begin(), name.end(), is_control);
  if (bad == name.end()) return {};
  // The excerpt is cut before it is escaped, so an escape sequence is never split and the "..."
  // depends on the length of the raw name. The offending character may lie beyond the cut, which
  // is why the message also gives its code separately: a newline shows as U+000A.
  const std::string_view head = utf8::prefix_chars(name, yaml::kExcerptChars);
  const std::string text = utf8::escape_controls(head) + (head.size() < name.size() ? "..." : "");
  return unexpected(invalid(fmt::format("{}: name `{}` must not contain control characters (U+{:04X})", where, text,
                                        static_cast<unsigned>(static_cast<unsigned char>(*bad)))));
}

// Stops at the first bad name and adds its position to `where`, so the second entry of a node's
// inputs is reported as `nodes[0].input_ports[1]`.
Status check_names(const std::vector<std::string>& names, const std::string& where) {
  for (std::size_t i = 0; i < names.size(); ++i) VORLIT_TRY(check_name(names[i], fmt::format("{}[{}]", where, i)));
  return {};
}

// True for a route section that says nothing beyond the defaults. validate_node tolerates such a
// section on a node that is not a route, and refuses one that differs in mode, unmatched action or
// rules.
bool is_default_section(const RouteConfig& route) {
  return route.mode == RouteMode::First && route.unmatched == config::default_route_unmatched() &&
         route.routes.empty();
}

// Called by validate_node once the node's name, kernel and port strings have passed the control
// character check. The checks below run from the node's overall form to its single rules, and the
// first failure is the one reported.
Status validate_route_node(const NodeConfig& node, const std::string& loc, const std::string& label) {
  if (!node.route) {
    // `route_fault` is a path relative to the node, joined to `loc` with a dot. It has to be
    // looked at before the general message below, which would otherwise tell the user that route
    // fields are missing when they were present but could not be used.
    if (!node.route_fault.empty()) {
      return unexpected(invalid(
          fmt::format("{}.{} (node `{}`): {}", loc, node.route_fault, label,
                      node.route_fault_reason.empty() ? config::kUnreadableWhen : node.route_fault_reason)));
    }
    return unexpected(
        invalid(fmt::format("{}: route node `{}` requires route fields (`routes` or `unmatched`)", loc, label)));
  }
  if (!node.kernel.empty()) {
    return unexpected(invalid(fmt::format("{}: route node `{}` must not declare `kernel`", loc, label)));
  }
  if (node.input_ports.size() != 1) {
    return unexpected(
        invalid(fmt::format("{}.input_ports (node `{}`): route nodes require exactly one input port", loc, label)));
  }
  if (node.output_ports.empty()) {
    return unexpected(
        invalid(fmt::format("{}.output_ports (node `{}`): route nodes require at least one output port", loc, label)));
  }
  // Holds parsed stream names rather than raw declarations, so an output declared as `OUT:0:left`
  // is matched by a rule whose `to` is `left`. Both the rules and `unmatched` are looked up here.
  std::set<std::string, std::less<>> outputs;
  for (const std::string& decl : node.output_ports) outputs.insert(VORLIT_TRY(config::parse_port_spec(decl)).name);

  const RouteConfig& route = *node.route;
  std::size_t defaults = 0;
  for (std::size_t r = 0; r < route.routes.size(); ++r) {
    const RouteRule& rule = route.routes[r];
    // Applies to default rules as well, since this test comes before the split on `is_default`.
    if (!outputs.contains(rule.to)) {
      return unexpected(invalid(
          fmt::format("{}.routes[{}].to (node `{}`): unknown output port `{}`", loc, r, label, shown(rule.to))));
    }
    if (!rule.is_default) {
      if (!rule.when) {
        return unexpected(
            invalid(fmt::format("{}.routes[{}] (node `{}`): non-default route requires `when`", loc, r, label)));
      }
      VORLIT_TRY(Error::with_context(rule.when->validate(), fmt::format("{}.routes[{}].when", loc, r)));
    } else {
      if (rule.when) {
        return unexpected(
            invalid(fmt::format("{}.routes[{}] (node `{}`): default route must not declare `when`", loc, r, label)));
      }
      ++defaults;
    }
  }
  // Tested after the loop, so a fault inside a single rule is reported ahead of a surplus default.
  // Having no default is fine; `unmatched` then decides.
  if (defaults >= 2) {
    return unexpected(
        invalid(fmt::format("{}.routes (node `{}`): at most one default route is allowed", loc, label)));
  }
  // An empty rule list is refused only for Drop, where the node could do nothing but discard its
  // input. Error and Port are accepted without rules, and Port must name one of the node's own
  // outputs.
  switch (unmatched_action(route.unmatched)) {
    case UnmatchedAction::Drop:
      if (route.routes.empty()) {
        return unexpected(
            invalid(fmt::format("{}.routes (node `{}`): at least one route rule is required", loc, label)));
      }
      break;
    case UnmatchedAction::Error:
      break;
    case UnmatchedAction::Port:
      if (!outputs.contains(route.unmatched)) {
        return unexpected(invalid(fmt::format(
            "{}.unmatched (node `{}`): expected `drop`, `error`, or an output port, got `{}`", loc, label,
            shown(route.unmatched))));
      }
      break;
  }
  return {};
}

// Checks one node and returns its first error. The order is significant: strings are checked
// before they are parsed, the policy kind is settled before the queue and back edge rules that
// depend on it, and `inputs` is built before anything is looked up in it.
Status validate_node(const NodeConfig& node, std::size_t index) {
  const std::string loc = fmt::format("nodes[{}]", index);
  // Messages fall back to the kernel when the node has no name; `loc` still identifies the entry
  // if both are empty.
  const std::string label = shown(node.name.empty() ? node.kernel : node.name);
  VORLIT_TRY(check_name(node.name, loc + ".name"));
  VORLIT_TRY(check_name(node.kernel, loc + ".kernel"));
  VORLIT_TRY(check_names(node.input_ports, loc + ".input_ports"));
  VORLIT_TRY(check_names(node.output_ports, loc + ".output_ports"));

  if (node_kind(node.type) == NodeKind::Route) {
    VORLIT_TRY(validate_route_node(node, loc, label));
  } else if (node.route && !is_default_section(*node.route)) {
    return unexpected(
        invalid(fmt::format("{} (node `{}`): route fields are only valid when `type: route`", loc, label)));
  }

  // 0 and -0 mean "not set"; NaN compares unequal to 0 and so counts as set.
  if (node.rate != 0.0) {
    // Comes before the range test, so a rate of -5 on a node with inputs is reported as misplaced
    // rather than as out of range.
    if (!node.input_ports.empty()) {
      return unexpected(invalid(
          fmt::format("{}.rate (node `{}`): rate only applies to source nodes (no input ports); a non-source is "
                      "driven by upstream data",
                      loc, label)));
    }
    // Written as a negated conjunction so that NaN is refused: `NaN > 0.0` is false. Infinity
    // passes the first half and is caught by `isfinite`.
    if (!(node.rate > 0.0 && std::isfinite(node.rate))) {
      return unexpected(invalid(fmt::format("{}.rate (node `{}`): rate must be a positive, finite number (Hz), got {}",
                                            loc, label, text::float_to_string(node.rate))));
    }
  }

  const InputPolicyConfig& policy = node.input_policy;
  const std::optional<InputPolicyKind> policy_kind = input_policy_kind(policy.type);
  if (!policy_kind) {
    return unexpected(invalid(fmt::format(
        "{}.input_policy.type (node `{}`): unknown input_policy `{}`{} (valid: sync / immediate / fixed_size / "
        "sync_set / batch)",
        loc, label, shown(policy.type),
        diagnostic::did_you_mean(policy.type, {"sync", "immediate", "fixed_size", "sync_set", "batch"}))));
  }
  // `policy_kind` holds a value from here on, because the unknown case has returned; the later
  // dereferences rely on that. Sync and Immediate have no requirements here, so a capacity or sets
  // given with them are not examined.
  switch (*policy_kind) {
    case InputPolicyKind::Sync:
    case InputPolicyKind::Immediate:
      break;
    case InputPolicyKind::Batch:
      if (policy.capacity == 0) {
        return unexpected(invalid(fmt::format(
            "{}.input_policy.capacity (node `{}`): batch policy capacity (the batch size) must be >= 1", loc,
            label)));
      }
      break;
    case InputPolicyKind::SyncSet:
      if (policy.sets.empty()) {
        return unexpected(invalid(fmt::format(
            "{}.input_policy.sets (node `{}`): sync_set policy must provide sets (input port groups)", loc, label)));
      }
      break;
    case InputPolicyKind::FixedSize:
      if (policy.capacity == 0) {
        return unexpected(invalid(fmt::format(
            "{}.input_policy.capacity (node `{}`): fixed_size policy capacity must be >= 1", loc, label)));
      }
      break;
  }

  // The bare stream names in declaration order. Overrides and back edges refer to inputs by these
  // names, so `IMAGE:0:frames` is addressed as `frames`.
  std::vector<std::string> inputs;
  inputs.reserve(node.input_ports.size());
  for (std::size_t k = 0; k < node.input_ports.size(); ++k) {
    config::PortSpec spec = VORLIT_TRY(Error::with_context(config::parse_port_spec(node.input_ports[k]),
                                                           fmt::format("{}.input_ports[{}]", loc, k)));
    inputs.push_back(std::move(spec.name));
  }

  // Looked up once per override and back edge: sets keep a node with many
  // ports linear in them.
  const std::set<std::string_view, std::less<>> input_set(inputs.begin(), inputs.end());
  // Both sets hold views into strings owned by `inputs` and `node.back_edges`, so neither vector
  // may change while the sets are in use.
  const std::set<std::string_view, std::less<>> back_edge_set(node.back_edges.begin(), node.back_edges.end());
  const auto& overrides = node.input_queues.ports;
  for (const auto& [key, limit] : overrides) {
    if (!input_set.contains(key)) {
      return unexpected(invalid(fmt::format(
          "{}.input_queues.ports.{} (node `{}`): input queue capacity override references unknown input port `{}`{}",
          loc, shown(key), label, shown(key), diagnostic::did_you_mean(key, inputs))));
    }
  }
  bool lossless_override = false;
  for (const auto& [key, limit] : overrides) {
    // An absent packet limit and an explicit 0 both count as no override. Such an entry is allowed
    // on a back edge and together with fixed_size, although its key must still name a real input.
    if (limit.packets.value_or(0) == 0) continue;
    lossless_override = true;
    if (back_edge_set.contains(key)) {
      return unexpected(invalid(fmt::format(
          "{}.input_queues.ports.{} (node `{}`): input queue capacity override for back-edge input `{}` is not "
          "supported; back-edges always use their capacity-1 latest-value register",
          loc, shown(key), label, shown(key))));
    }
  }
  // Either a node-wide packet limit or a single non-zero override is enough to conflict with
  // fixed_size.
  if ((node.input_queues.packets != 0 || lossless_override) && *policy_kind == InputPolicyKind::FixedSize) {
    return unexpected(invalid(
        fmt::format("{}.input_queues (node `{}`): lossless input queue capacities cannot be combined with "
                    "input_policy=fixed_size (lossy drop-oldest)",
                    loc, label)));
  }

  // An empty string means the setting was not given and is accepted.
  if (!node.on_error.empty() && node.on_error != "abort" && node.on_error != "skip") {
    return unexpected(invalid(fmt::format("{}.on_error (node `{}`): unknown on_error `{}`{} (expected \"abort\" or "
                                          "\"skip\")",
                                          loc, label, shown(node.on_error),
                                          diagnostic::did_you_mean(node.on_error, {"abort", "skip"}))));
  }

  if (!node.back_edges.empty()) {
    for (const std::string& entry : node.back_edges) {
      if (!input_set.contains(entry)) {
        return unexpected(
            invalid(fmt::format("{}.back_edges (node `{}`): back_edge `{}` is not one of this node's input ports{}",
                                loc, label, shown(entry), diagnostic::did_you_mean(entry, inputs))));
      }
    }
    // With inputs `a` and `b`, back edges `a, a` leave `b` as a forward input and pass, while `a,
    // b` are refused. `all_of` is true for an empty range, but `inputs` cannot be empty here: the
    // loop above would have rejected the first back edge.
    const bool all_back = std::all_of(inputs.begin(), inputs.end(),
                                      [&](const std::string& name) { return back_edge_set.contains(name); });
    if (all_back) {
      return unexpected(invalid(
          fmt::format("{}.back_edges (node `{}`): every input port is a back_edge -- a node needs at least one "
                      "forward input to ever fire",
                      loc, label)));
    }
    // Groups matter only under sync_set, so names left in `sets` under another policy are not
    // compared with the back edges.
    if (*policy_kind == InputPolicyKind::SyncSet) {
      for (const auto& group : policy.sets) {
        for (const std::string& name : group) {
          if (back_edge_set.contains(name)) {
            return unexpected(invalid(fmt::format(
                "{}.input_policy.sets (node `{}`): back_edge `{}` must not appear in a sync_set group", loc, label,
                shown(name))));
          }
        }
      }
    }
  }
  return {};
}

}  // namespace

// Expects the list after subgraph expansion, so the index in `nodes[i]` is the position in the
// expanded list. Nodes are checked first, then the graph's own ports, then the executors, and the
// first error ends the run.
Status GraphConfig::validate(const GraphConfig& config) {
  if (config.stats && config.stats_timing) {
    return unexpected(invalid("`stats` and legacy `stats_timing` cannot be used together"));
  }
  for (std::size_t i = 0; i < config.nodes.size(); ++i) VORLIT_TRY(validate_node(config.nodes[i], i));
  VORLIT_TRY(check_names(config.input_ports, "input_ports"));
  VORLIT_TRY(check_names(config.output_ports, "output_ports"));
  for (std::size_t i = 0; i < config.executors.size(); ++i) {
    VORLIT_TRY(check_name(config.executors[i].name, fmt::format("executors[{}].name", i)));
    const std::string& type = config.executors[i].type;
    if (!executor_kind(type)) {
      return unexpected(invalid(fmt::format(
          "executors[{}].type: unknown executor type `{}`{} (supported: ThreadPoolExecutor, DelegatingExecutor)", i,
          shown(type), diagnostic::did_you_mean(type, {"ThreadPoolExecutor", "DelegatingExecutor"}))));
    }
  }
  return {};
}

}  // namespace vorlit::inline engine
