#include "config/subgraph.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/suggest.hpp"
#include "base/utf8.hpp"
#include "config/check.hpp"

namespace vorlit::inline engine {

namespace expand {

std::string map_port_name(std::string_view name, std::string_view prefix, const RenameMap& renames) {
  if (auto it = renames.find(name); it != renames.end()) return it->second;
  std::string out;
  out.reserve(prefix.size() + name.size());
  out.append(prefix);
  out.append(name);
  return out;
}

std::string rename_port_spec(const config::PortSpec& spec, std::string_view new_name) {
  if (spec.tag.empty()) return std::string(new_name);
  if (spec.index) return fmt::format("{}:{}:{}", spec.tag, *spec.index, new_name);
  return fmt::format("{}:{}", spec.tag, new_name);
}

Result<RenameMap> port_rename_map(std::string_view subgraph_name, const SubgraphConfig& subgraph,
                                  std::span<const std::string> instance_inputs,
                                  std::span<const std::string> instance_outputs) {
  RenameMap renames;
  auto add = [&](const std::vector<std::string>& declared, std::span<const std::string> bound,
                 std::string_view side) -> Status {
    for (std::size_t k = 0; k < declared.size() && k < bound.size(); ++k) {
      config::PortSpec spec = VORLIT_TRY(Error::with_context(
          config::parse_port_spec(declared[k]), fmt::format("subgraphs.{}.{}", config::shown(subgraph_name), side)));
      renames.insert_or_assign(std::move(spec.name), bound[k]);
    }
    return {};
  };
  VORLIT_TRY(add(subgraph.input_ports, instance_inputs, "input_ports"));
  VORLIT_TRY(add(subgraph.output_ports, instance_outputs, "output_ports"));
  return renames;
}

void remap_input_named_fields(NodeConfig& node, std::string_view prefix, const RenameMap& renames) {
  for (auto& group : node.input_policy.sets) {
    for (auto& name : group) name = map_port_name(name, prefix, renames);
  }
  if (node.input_queues.ports.empty()) return;
  decltype(node.input_queues.ports) ports;
  for (auto& [key, limit] : node.input_queues.ports) {
    ports.insert_or_assign(map_port_name(key, prefix, renames), limit);
  }
  node.input_queues.ports = std::move(ports);
}

}  // namespace expand

namespace {

using SubgraphMap = std::map<std::string, SubgraphConfig, std::less<>>;

// One node list being walked. The walk keeps its own stack of these rather
// than recursing, so the depth of nesting is bounded by memory, not by the
// thread's stack.
struct Frame {
  const NodeConfig* nodes = nullptr;
  // The top-level list, whose nodes are moved out instead of copied.
  NodeConfig* movable = nullptr;
  std::size_t count = 0;
  std::size_t next = 0;
  std::string path;            // "nodes" or "subgraphs.{}.nodes"
  std::size_t prefix_len = 0;  // this list's prefix is Walk::prefix[0, prefix_len)
  expand::RenameMap renames;
};

// The number of nodes each subgraph expands to, found without recursion
// and saturating just above the bound. An instance of an unknown subgraph or
// one that closes a cycle counts 0: the walk reports those itself before it
// would emit anything for them.
class ExpandedSizes {
 public:
  ExpandedSizes(const SubgraphMap& subgraphs, std::size_t max_nodes) : subgraphs_(subgraphs), cap_(max_nodes + 1) {}

  std::size_t of(std::string_view name, const SubgraphConfig& subgraph) {
    if (auto it = done_.find(name); it != done_.end()) return it->second;
    struct Pending {
      std::string_view name;
      const SubgraphConfig* subgraph;
      std::size_t next = 0;
      std::size_t total = 0;
    };
    std::vector<Pending> stack{{name, &subgraph}};
    std::set<std::string_view, std::less<>> open{name};
    while (!stack.empty()) {
      Pending& top = stack.back();
      if (top.next == top.subgraph->nodes.size()) {
        const std::size_t total = top.total;
        done_.emplace(top.name, total);
        open.erase(top.name);
        stack.pop_back();
        if (!stack.empty()) stack.back().total = std::min(cap_, stack.back().total + total);
        continue;
      }
      const NodeConfig& node = top.subgraph->nodes[top.next++];
      if (node_kind(node.type) != NodeKind::Subgraph) {
        top.total = std::min(cap_, top.total + 1);
        continue;
      }
      auto found = subgraphs_.find(node.type);
      if (found == subgraphs_.end() || open.contains(found->first)) continue;
      if (auto it = done_.find(found->first); it != done_.end()) {
        top.total = std::min(cap_, top.total + it->second);
        continue;
      }
      open.insert(found->first);
      stack.push_back({found->first, &found->second});
    }
    return done_.find(name)->second;
  }

 private:
  const SubgraphMap& subgraphs_;
  const std::size_t cap_;
  std::map<std::string_view, std::size_t, std::less<>> done_;
};

struct Walk {
  const SubgraphMap& subgraphs;
  const std::size_t max_nodes;
  ExpandedSizes sizes;
  std::vector<NodeConfig> out;
  // The prefix of the innermost list. An inner prefix always extends the
  // outer one ("cam/" then "cam/head/"), so one buffer serves every level
  // and deep nesting costs linear, not quadratic, memory.
  std::string prefix;
  std::vector<std::string_view> stack;  // subgraph names, outermost first
  std::set<std::string_view, std::less<>> on_stack;
  std::vector<Frame> frames;
  // Bytes of prefixed names made so far: emitted names and declarations,
  // and the stream names each open instance's rename map holds.
  std::size_t name_bytes = 0;
  // What the emitted nodes will cost once built, and its bound.
  std::size_t max_plan_bytes = kMaxExpandedPlanBytes;
  std::size_t plan_bytes = 0;
};

std::size_t text_bytes(const std::vector<std::string>& texts) {
  std::size_t n = 0;
  for (const std::string& t : texts) n += t.size();
  return n;
}

// Adds `bytes` to the walk's name total and refuses past the bound, naming
// the innermost instance (its prefix, cut for the message).
Status spend_name_bytes(Walk& walk, std::size_t bytes, const std::string& loc) {
  walk.name_bytes += bytes;
  if (walk.name_bytes <= kMaxExpandedNameBytes) return {};
  return unexpected(config::invalid(fmt::format("{}: subgraph instance `{}` expands the graph's names past {} bytes",
                                                loc, yaml::name_excerpt(walk.prefix, 80), kMaxExpandedNameBytes)));
}

// The stream names a node's declarations map to, and the declarations
// rewritten in canonical form.
struct Rebuilt {
  std::vector<std::string> decls;
  std::vector<std::string> names;
};

Result<Rebuilt> rebuild_ports(const std::vector<std::string>& decls, std::string_view context,
                              std::string_view prefix, const expand::RenameMap& renames) {
  Rebuilt out;
  out.decls.reserve(decls.size());
  out.names.reserve(decls.size());
  for (const std::string& decl : decls) {
    config::PortSpec spec = VORLIT_TRY(Error::with_context(config::parse_port_spec(decl), std::string(context)));
    std::string name = expand::map_port_name(spec.name, prefix, renames);
    out.decls.push_back(expand::rename_port_spec(spec, name));
    out.names.push_back(std::move(name));
  }
  return out;
}

std::string message_label(std::string_view prefix, const NodeConfig& node) {
  const std::string& own = !node.name.empty() ? node.name : !node.kernel.empty() ? node.kernel : node.type;
  return config::shown(fmt::format("{}{}", prefix, own));
}

using config::invalid;
using config::shown;

// Handles node `i` of the innermost frame: emits it, or pushes the frame of
// the subgraph it instantiates.
Status expand_node(Walk& walk, std::size_t i) {
  Frame& frame = walk.frames.back();
  const NodeConfig& node = frame.nodes[i];
  const std::string loc = fmt::format("{}[{}]", frame.path, i);
  const std::string_view prefix = walk.prefix;

  Rebuilt inputs = VORLIT_TRY(rebuild_ports(node.input_ports, loc + ".input_ports", prefix, frame.renames));
  Rebuilt outputs = VORLIT_TRY(rebuild_ports(node.output_ports, loc + ".output_ports", prefix, frame.renames));

  const NodeKind kind = node_kind(node.type);
  const bool is_route = kind == NodeKind::Route;
  if (kind == NodeKind::Kernel) {
    if (node.kernel.empty()) {
      return unexpected(invalid(fmt::format("{}: node `{}` has neither `kernel` nor `type` -- one is required", loc,
                                            message_label(prefix, node))));
    }
  } else if (is_route) {
    if (!node.kernel.empty()) {
      return unexpected(
          invalid(fmt::format("{}: route node `{}` must not declare `kernel`", loc, message_label(prefix, node))));
    }
  } else {
    // An instance of a subgraph.
    if (!node.kernel.empty()) {
      return unexpected(invalid(fmt::format("{}: node `{}` has both `kernel` and `type` -- only one is allowed", loc,
                                            message_label(prefix, node))));
    }
    auto found = walk.subgraphs.find(node.type);
    if (found == walk.subgraphs.end()) {
      std::vector<std::string_view> names;
      names.reserve(walk.subgraphs.size());
      for (const auto& entry : walk.subgraphs) names.push_back(entry.first);
      return unexpected(invalid(fmt::format("{}.type (node `{}`): unknown subgraph `{}`{}", loc,
                                            message_label(prefix, node), shown(node.type),
                                            diagnostic::did_you_mean(node.type, names))));
    }
    const std::string_view subgraph_name = found->first;
    const SubgraphConfig& subgraph = found->second;
    if (walk.on_stack.contains(subgraph_name)) {
      // A long cycle is cut in the middle: its ends say where it starts and
      // how it closes, and the message stays readable.
      constexpr std::size_t kShownEnds = 8;
      std::vector<std::string> cycle;
      const std::size_t depth = walk.stack.size();
      for (std::size_t k = 0; k < depth; ++k) {
        if (depth > 2 * kShownEnds + 1 && k == kShownEnds) {
          cycle.push_back(fmt::format("... ({} more)", depth - 2 * kShownEnds));
          k = depth - kShownEnds - 1;
          continue;
        }
        cycle.push_back(shown(walk.stack[k]));
      }
      return unexpected(invalid(fmt::format("{}.type: subgraph `{}` is recursive (expansion cycle: {} -> {})", loc,
                                            shown(subgraph_name), fmt::join(cycle, " -> "), shown(subgraph_name))));
    }
    const char* kMismatch = "{}: subgraph `{}` instance provides {} {} port(s) but the subgraph declares {}";
    if (inputs.names.size() != subgraph.input_ports.size()) {
      return unexpected(invalid(fmt::format(fmt::runtime(kMismatch), loc + ".input_ports", shown(subgraph_name),
                                            inputs.names.size(), "input", subgraph.input_ports.size())));
    }
    if (outputs.names.size() != subgraph.output_ports.size()) {
      return unexpected(invalid(fmt::format(fmt::runtime(kMismatch), loc + ".output_ports", shown(subgraph_name),
                                            outputs.names.size(), "output", subgraph.output_ports.size())));
    }
    expand::RenameMap renames =
        VORLIT_TRY(expand::port_rename_map(subgraph_name, subgraph, inputs.names, outputs.names));

    const std::string_view label = !node.name.empty() ? std::string_view(node.name) : subgraph_name;
    // Nesting multiplies: a short description can ask for billions of nodes.
    // The instance is refused before any of its nodes is made.
    if (walk.out.size() + walk.sizes.of(subgraph_name, subgraph) > walk.max_nodes) {
      return unexpected(invalid(fmt::format("{}.type: subgraph instance `{}` expands the graph past {} nodes", loc,
                                            shown(fmt::format("{}{}", prefix, label)), walk.max_nodes)));
    }
    // Likewise for what its nodes would cost once built, at the least.
    const std::size_t inner_nodes = walk.sizes.of(subgraph_name, subgraph);
    if (inner_nodes > (walk.max_plan_bytes - walk.plan_bytes) / kPlanBytesPerNode) {
      return unexpected(invalid(fmt::format(
          "{}.type: subgraph instance `{}` expands the graph past {} bytes ({} nodes at {} bytes each)", loc,
          shown(fmt::format("{}{}", prefix, label)), walk.max_plan_bytes, walk.out.size() + inner_nodes,
          kPlanBytesPerNode)));
    }
    walk.prefix.append(label);
    walk.prefix.push_back('/');
    // The prefix itself lives once, in the shared buffer; the rename map's
    // stream names are copies.
    std::size_t renamed = 0;
    for (const auto& [from, to] : renames) renamed += from.size() + to.size();
    VORLIT_TRY(spend_name_bytes(walk, renamed, loc + ".type"));
    walk.stack.push_back(subgraph_name);
    walk.on_stack.insert(subgraph_name);
    Frame inner;
    inner.nodes = subgraph.nodes.data();
    inner.count = subgraph.nodes.size();
    inner.path = fmt::format("subgraphs.{}.nodes", shown(subgraph_name));
    inner.prefix_len = walk.prefix.size();
    inner.renames = std::move(renames);
    // Invalidates `frame` and `node`; nothing below may touch them.
    walk.frames.push_back(std::move(inner));
    return {};
  }

  // A kernel node or a route node: emitted.
  const bool top = walk.stack.empty();
  if (!top) {
    VORLIT_TRY(spend_name_bytes(walk,
                                prefix.size() * (1 + node.back_edges.size()) + node.name.size() +
                                    text_bytes(inputs.decls) + text_bytes(outputs.decls),
                                loc));
  }
  // Charged as it is made, the description's own nodes included: a long
  // list of plain nodes costs the engine as much as an expanded one.
  const std::size_t cost = kPlanBytesPerNode + (top ? 0 : prefix.size()) + node.name.size() + node.kernel.size() +
                           text_bytes(inputs.decls) + text_bytes(outputs.decls);
  if (cost > walk.max_plan_bytes - walk.plan_bytes) {
    return unexpected(invalid(fmt::format("{}: node `{}` takes the expanded graph past {} bytes ({} nodes at {} "
                                          "bytes each, plus their names)",
                                          loc, message_label(prefix, node), walk.max_plan_bytes, walk.out.size() + 1,
                                          kPlanBytesPerNode)));
  }
  walk.plan_bytes += cost;
  NodeConfig copy;
  if (frame.movable != nullptr) {
    copy = std::move(frame.movable[i]);
  } else {
    copy = node;
  }
  if (!top) {
    copy.location = loc;
    const std::string_view own = !copy.name.empty() ? std::string_view(copy.name)
                                 : is_route       ? std::string_view("route")
                                                  : std::string_view(copy.kernel);
    copy.name = fmt::format("{}{}", prefix, own);
  } else {
    copy.location.clear();
  }
  copy.input_ports = std::move(inputs.decls);
  copy.output_ports = std::move(outputs.decls);
  for (std::string& name : copy.back_edges) name = expand::map_port_name(name, prefix, frame.renames);
  if (is_route && copy.route) {
    for (RouteRule& rule : copy.route->routes) rule.to = expand::map_port_name(rule.to, prefix, frame.renames);
    if (unmatched_action(copy.route->unmatched) == UnmatchedAction::Port) {
      copy.route->unmatched = expand::map_port_name(copy.route->unmatched, prefix, frame.renames);
    }
  }
  expand::remap_input_named_fields(copy, prefix, frame.renames);
  walk.out.push_back(std::move(copy));
  return {};
}

}  // namespace

Result<GraphConfig> expand_subgraphs(GraphConfig config, std::size_t max_nodes, std::size_t max_plan_bytes) {
  std::vector<NodeConfig> top = std::move(config.nodes);
  const SubgraphMap subgraphs = std::move(config.subgraphs);
  config.nodes.clear();
  config.subgraphs.clear();
  config.include.clear();

  const std::size_t limit = std::max(max_nodes, top.size());
  Walk walk{subgraphs, limit, ExpandedSizes(subgraphs, limit), {}, {}, {}, {}, {}};
  walk.max_plan_bytes = max_plan_bytes;
  walk.out.reserve(top.size());
  Frame root;
  root.nodes = top.data();
  root.movable = top.data();
  root.count = top.size();
  root.path = "nodes";
  walk.frames.push_back(std::move(root));

  while (!walk.frames.empty()) {
    Frame& frame = walk.frames.back();
    if (frame.next == frame.count) {
      walk.frames.pop_back();
      if (walk.frames.empty()) break;
      // Leaving an instance: its subgraph is no longer being expanded.
      walk.on_stack.erase(walk.stack.back());
      walk.stack.pop_back();
      walk.prefix.resize(walk.frames.back().prefix_len);
      continue;
    }
    VORLIT_TRY(expand_node(walk, frame.next++));
  }
  config.nodes = std::move(walk.out);
  return config;
}

}  // namespace vorlit::inline engine
