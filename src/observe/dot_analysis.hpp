// The judgements of the live DOT views: the state a node is drawn in, the
// empty inputs that keep a blocked node from aligning, the graph label's
// hotspot counts, the HOT rankings of ports and nodes, the pressure path
// leading upstream from an active stall, and the attributes of an edge.
//
// Each reader takes at most one lock at a time (a node's scheduler lock, a
// port's queue lock, an edge's poller list lock); values judged together may
// come from slightly different moments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "observe/dot_format.hpp"
#include "observe/dot_snapshot.hpp"

namespace vorlit::inline engine::observe {

enum class NodeDisplayState : std::uint8_t { Created = 0, Idle = 1, WaitingSource = 2, Running = 3, Closed = 4, Error = 5 };
// "CREATED", "IDLE", "WAITING_SOURCE", "RUNNING", "CLOSED", "ERROR".
std::string_view display_state_name(NodeDisplayState s) noexcept;

NodeDisplayState node_display_state(graph::GraphInner& graph, std::size_t node);

// Whether a producer is held on the port right now.
bool port_blocked_now(const graph::InputPort& port) noexcept;

std::set<std::size_t> missing_aligned_inputs(graph::GraphInner& graph, std::size_t node);

HotspotSummary hotspot_summary(graph::GraphInner& graph, const std::vector<NodeDisplayState>& states);

struct PortHotspot {
  std::int32_t cls = 0;
  std::uint64_t window_blocked_us = 0;
  std::uint64_t window_dropped = 0;
  std::uint64_t queued = 0;
  std::size_t node = 0;
  std::size_t port = 0;
};

struct NodeHotspot {
  std::int32_t cls = 0;
  std::uint64_t blocked_inputs = 0;
  std::uint64_t missing_aligned = 0;
  std::uint64_t window_dropped_out = 0;
  std::uint64_t avg_call_us = 0;
  std::uint64_t queued = 0;
  std::size_t node = 0;
};

// A poller that holds packets while the graph stands at its packet limit
// (`max_queued_packets`): the packets nobody reads are what keeps senders
// waiting, however idle every node is.
struct PollerSource {
  std::uint64_t held = 0;             // packets in its queue
  std::optional<std::size_t> rank;    // among the hot entries, 1..5
};

struct DotAnalysis {
  std::vector<std::string> top_nodes;  // raw entries, not escaped; pressure-source pollers among them
  std::vector<std::string> top_ports;
  std::vector<std::optional<std::size_t>> node_rank;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> port_rank;
  std::set<std::size_t> path_nodes;
  std::set<std::size_t> path_edges;
  // Keyed by (edge index, poller id).
  std::map<std::pair<std::size_t, std::uint64_t>, PollerSource> poller_sources;
};

// Per-render reads shared by the analysis and the statements: every port's
// queue statistics and every node's missing-aligned set, each read once.
struct DotRenderInputs {
  std::vector<std::vector<graph::InputQueueStats>> ports;  // per node, per port
  std::vector<std::set<std::size_t>> missing;               // per node
};
DotRenderInputs read_render_inputs(graph::GraphInner& graph, std::uint64_t now);

std::optional<NodeHotspot> node_hotspot(graph::GraphInner& graph, const DotWindow& window,
                                        const DotRenderInputs& inputs, std::size_t node);

DotAnalysis dot_analysis(graph::GraphInner& graph, const DotWindow& window, const DotRenderInputs& inputs);

// The text between the brackets of the edge statement into port `port` of
// node `node`. `window` and `analysis` are used (and required) only when
// `diagnostics` is set.
std::string edge_attributes(graph::GraphInner& graph, std::size_t node, std::size_t port, bool diagnostics,
                            const DotRenderInputs* inputs, const DotWindow* window, const DotAnalysis* analysis);

}  // namespace vorlit::inline engine::observe
