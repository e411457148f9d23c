/*
 * Picks out a node's blocked or waiting ports, finds the nodes that feed given ports and formats
 * port capacities. Each function builds a fresh vector in scan or argument order and changes
 * nothing in the graph.
 */
#include "observe/dot_collect.hpp"

#include "base/number_text.hpp"
#include "observe/dot_format.hpp"

namespace vorlit::inline engine::observe {

std::vector<std::size_t> blocked_input_ports(const graph::Node& node, std::size_t begin, std::size_t end) {
  std::vector<std::size_t> out;
  // With three ports, a range of 1 to 9 covers ports 1 and 2; a `begin` at or past the clamped end
  // gives an empty result.
  end = std::min(end, node.num_inputs());
  for (std::size_t p = begin; p < end; ++p) {
    const graph::InputPort& port = node.port(p);
    if (!port.back_edge && port.meter.blocked_since_us.load(std::memory_order_acquire) != 0) out.push_back(p);
  }
  return out;
}

bool is_waiting_port(graph::Node& node, std::size_t port) {
  const graph::InputPort& p = node.port(port);
  // The queue length comes last, so its lock is not taken for a back edge or a closed port.
  return !p.back_edge && !p.closed.load(std::memory_order_acquire) && node.input_queue_len(port) == 0;
}

std::vector<std::size_t> waiting_input_ports(graph::Node& node) {
  std::vector<std::size_t> out;
  for (std::size_t p = 0; p < node.num_inputs(); ++p)
    if (is_waiting_port(node, p)) out.push_back(p);
  return out;
}

std::vector<std::size_t> waiting_group_ports(graph::Node& node, std::span<const std::vector<std::size_t>> groups) {
  std::vector<std::size_t> out;
  for (const auto& group : groups)
    for (std::size_t p : group)
      if (p < node.num_inputs() && is_waiting_port(node, p)) out.push_back(p);
  return out;
}

std::vector<std::size_t> producer_nodes_of_ports(graph::GraphInner& graph,
                                                 std::span<const std::pair<std::size_t, std::size_t>> ports) {
  std::vector<std::size_t> out;
  for (const auto& [n, p] : ports) {
    // Pairs out of range are skipped, so the result can be shorter than `ports` and does not line
    // up with it by position.
    if (n >= graph.num_nodes()) continue;
    const graph::Node& node = graph.node(n);
    if (p >= node.input_edges.size()) continue;
    if (auto producer = graph.edge(node.input_edges[p]).producer) out.push_back(*producer);
  }
  return out;
}

std::vector<std::string> capacity_labels(const graph::Node& node) {
  std::vector<std::string> out;
  out.reserve(node.num_inputs());
  for (std::size_t p = 0; p < node.num_inputs(); ++p) {
    std::string& label = out.emplace_back();
    if (p < node.input_table->size()) {
      append_truncated(label, node.input_table->name(p), 28);
    } else {
      label += '?';
    }
    label += '=';
    const auto& capacity = node.port(p).capacity;
    // Tests presence, not value: a capacity of 0 prints as "=0", not as unbounded.
    if (capacity) {
      text::append_uint(label, *capacity);
    } else {
      label += "unbounded";
    }
  }
  return out;
}

}  // namespace vorlit::inline engine::observe
