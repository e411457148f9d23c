// Subgraph expansion: every node whose `type` names a subgraph is replaced,
// in place and depth first, by copies of that subgraph's nodes, so that
// validation and the plan see only kernel nodes and route nodes.
//
// A copied node is named after the instance ("cam/scale"), remembers where
// in the subgraph definition it came from ("subgraphs.camera.nodes[0]"),
// reads and writes the streams the instance binds to the subgraph's declared
// ports, and gets an instance-specific name for every other stream
// ("cam/tmp"). Every port declaration emitted is rewritten in canonical form.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "config/records.hpp"
#include "core/ports.hpp"
#include "base/status.hpp"

namespace vorlit::inline engine {

// The most nodes an expansion may produce: ten times the largest graph the
// engine is measured with.
inline constexpr std::size_t kMaxExpandedNodes = 1'000'000;

// The most bytes of names an expansion may produce: every expanded name,
// port declaration and renamed stream carries its full instance prefix, so
// deep nesting of long labels grows with the square of the depth.
inline constexpr std::size_t kMaxExpandedNameBytes = 64u << 20;

// What the engine holds per graph node once a graph is built (the node's
// plan entry, run-time node, input queue and kernel context), not counting
// the node's own names: a measured 100,000-node chain takes about this
// much in all.
inline constexpr std::size_t kPlanBytesPerNode = 6u << 10;

// The most an expanded graph may ask of the engine, counting
// kPlanBytesPerNode for every node plus the bytes of its name, kernel and
// port declarations. A few kilobytes of nested subgraphs can otherwise
// stand for gigabytes of graph well within the node bound.
inline constexpr std::size_t kMaxExpandedPlanBytes = std::size_t{1} << 30;

// Takes `nodes` and `subgraphs` out of the configuration and puts back the
// expanded node list; `subgraphs` and `include` are left empty. Errors are
// InvalidArgument and end the expansion at the first one. An instance whose
// nodes would take the expanded list past `max_nodes` is refused before any
// of them is made (a description's own top-level nodes are never refused by
// the count); so is an instance inside which the names made so far pass
// kMaxExpandedNameBytes, and one whose nodes at kPlanBytesPerNode each would
// take the graph past `max_plan_bytes`. Every emitted node, top-level ones
// included, is charged against `max_plan_bytes` as it is made.
Result<GraphConfig> expand_subgraphs(GraphConfig config, std::size_t max_nodes = kMaxExpandedNodes,
                                     std::size_t max_plan_bytes = kMaxExpandedPlanBytes);

namespace expand {

// A subgraph's declared stream name to the stream the instance binds it to.
using RenameMap = std::map<std::string, std::string, std::less<>>;

// The bound stream when the name is renamed, else "{prefix}{name}".
std::string map_port_name(std::string_view name, std::string_view prefix, const RenameMap& renames);

// The declaration in canonical form with another stream name: "TAG:i:name",
// "TAG:name" or "name".
std::string rename_port_spec(const config::PortSpec& spec, std::string_view new_name);

// Pairs the subgraph's k-th declared input (then output) with the instance's
// k-th stream name; a later pair for the same declared name replaces an
// earlier one. The caller has checked that the counts agree.
Result<RenameMap> port_rename_map(std::string_view subgraph_name, const SubgraphConfig& subgraph,
                                  std::span<const std::string> instance_inputs,
                                  std::span<const std::string> instance_outputs);

// Maps the stream names in `input_policy.sets` and the keys of
// `input_queues.ports` (two keys that map to one name keep one entry).
void remap_input_named_fields(NodeConfig& node, std::string_view prefix, const RenameMap& renames);

}  // namespace expand

}  // namespace vorlit::inline engine
