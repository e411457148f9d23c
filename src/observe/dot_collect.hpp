// Port filters, producer lists and capacity labels that the live DOT views'
// analysis and node labels are built from. The port filters read queue
// lengths through Node::input_queue_len, which takes each port's queue lock
// alone; everything else is atomics and the node's fixed description.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph.hpp"

namespace vorlit::inline engine::observe {

// Ports in [begin, end), ascending, that are not back edges and on which a
// producer is held now.
std::vector<std::size_t> blocked_input_ports(const graph::Node& node, std::size_t begin, std::size_t end);

// Not a back edge, not closed, and nothing queued: the port is what the node
// waits for.
bool is_waiting_port(graph::Node& node, std::size_t port);

// Every port of the node that passes is_waiting_port, ascending.
std::vector<std::size_t> waiting_input_ports(graph::Node& node);

// For each group in order, each listed port in the group's order that passes
// is_waiting_port; a port listed in two groups is listed twice.
std::vector<std::size_t> waiting_group_ports(graph::Node& node, std::span<const std::vector<std::size_t>> groups);

// For each (node, input port) pair in order, the node producing the stream
// that feeds it; ports fed by a graph input are skipped, duplicates stay.
std::vector<std::size_t> producer_nodes_of_ports(graph::GraphInner& graph,
                                                 std::span<const std::pair<std::size_t, std::size_t>> ports);

// For each input port in order, "name=capacity": the declared name cut to 28
// characters ("?" past the port table) and the packet capacity or
// "unbounded".
std::vector<std::string> capacity_labels(const graph::Node& node);

}  // namespace vorlit::inline engine::observe
