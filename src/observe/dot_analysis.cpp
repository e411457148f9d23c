/*
 * Judges live graph state for the DOT views and writes the text those judgements lead to.
 * read_render_inputs gathers port statistics and missing-input sets once; dot_analysis ranks
 * ports, nodes and pollers from them and from the counter window, then traces the pressure
 * upstream. edge_attributes reads the same inputs and the finished analysis, so it has to run
 * last. hotspot_summary stands apart: it reads live counters itself and takes only the states that
 * node_display_state gave. Nodes, ports and edges are passed around as indices into the graph.
 */
#include "observe/dot_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/arith.hpp"
#include "base/dot.hpp"

namespace vorlit::inline engine::observe {

namespace {

// "#<rank> ", built by appending: GCC 12 warns (-Wrestrict) about a literal
// prefixed to a temporary string.
std::string rank_label(std::size_t rank) {
  std::string t = "#";
  t += std::to_string(rank);
  t += ' ';
  return t;
}

constexpr auto kRelaxed = std::memory_order_relaxed;

// The two flags are tested before the queue length, so a back edge or a closed port is ruled out
// without reading its queue.
bool is_waiting_port(graph::Node& n, std::size_t p) {
  const graph::InputPort& ip = n.port(p);
  if (ip.back_edge || ip.closed.load(std::memory_order_acquire)) return false;
  return n.input_queue_len(p) == 0;
}

std::string port_name(graph::Node& n, std::size_t p) {
  return p < n.input_table->size() ? std::string(n.input_table->name(p)) : std::string("?");
}

// Rounds half away from zero and converts with saturation; negative and NaN
// give 0.
std::uint64_t round_to_u64(double v) {
  // Written as a negated comparison because NaN fails every comparison: `v <= 0` would let NaN
  // through to the cast below.
  if (!(v > 0)) return 0;
  const double r = std::round(v);
  // The constant is 2^64, the first double that does not fit. Converting it or anything larger to
  // a 64-bit integer is undefined behaviour, so it saturates here.
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

}  // namespace

std::string_view display_state_name(NodeDisplayState s) noexcept {
  switch (s) {
    case NodeDisplayState::Created: return "CREATED";
    case NodeDisplayState::Idle: return "IDLE";
    case NodeDisplayState::WaitingSource: return "WAITING_SOURCE";
    case NodeDisplayState::Running: return "RUNNING";
    case NodeDisplayState::Closed: return "CLOSED";
    case NodeDisplayState::Error: return "ERROR";
  }
  // Reached only by a value that is none of the enumerators.
  return "CREATED";
}

bool port_blocked_now(const graph::InputPort& port) noexcept {
  // Zero means no block is in progress; any other value means a producer is held.
  return port.meter.blocked_since_us.load(std::memory_order_acquire) != 0;
}

// The order of the tests is the priority of the states: a closed node that has counted an error is
// drawn as Error, and a source with a pending wake as WaitingSource even when it is opened or
// closed. The opened and closed flags are copied in one hold of the scheduler lock, so they agree
// with each other; the atomics are read after it.
NodeDisplayState node_display_state(graph::GraphInner& g, std::size_t i) {
  graph::Node& n = g.node(i);
  const auto [opened, closed] = n.with_sched([](graph::NodeSchedState& s) { return std::pair{s.opened, s.closed}; });
  if (n.stats.errors.load(kRelaxed) != 0) return NodeDisplayState::Error;
  if (n.stats.running.load(kRelaxed) != 0) return NodeDisplayState::Running;
  if (n.is_source() && n.wake_pending.load(std::memory_order_acquire)) return NodeDisplayState::WaitingSource;
  if (closed) return NodeDisplayState::Closed;
  if (opened) return NodeDisplayState::Idle;
  return NodeDisplayState::Created;
}

// Gives an empty set unless some forward input has a producer held on it. With port 0 blocked and
// port 1 open and empty, the result is {1} when the policy aligns both.
std::set<std::size_t> missing_aligned_inputs(graph::GraphInner& g, std::size_t i) {
  graph::Node& n = g.node(i);
  bool any_blocked = false;
  for (std::size_t p = 0; p < n.num_inputs() && !any_blocked; ++p)
    any_blocked = !n.port(p).back_edge && port_blocked_now(n.port(p));
  std::set<std::size_t> out;
  if (!any_blocked) return out;
  switch (n.policy.kind) {
    // An immediate policy aligns nothing, so no empty input can be what holds the node up.
    case graph::InputPolicy::Kind::Immediate:
      break;
    // Only ports listed in a group count here. The set folds a port listed in two groups into one
    // entry.
    case graph::InputPolicy::Kind::SyncSet:
      for (const auto& group : n.policy.groups)
        for (std::size_t p : group)
          if (p < n.num_inputs() && is_waiting_port(n, p)) out.insert(p);
      break;
    default:
      for (std::size_t p = 0; p < n.num_inputs(); ++p)
        if (is_waiting_port(n, p)) out.insert(p);
  }
  return out;
}

// `states` must hold an entry for each node, as it is indexed without a check.
HotspotSummary hotspot_summary(graph::GraphInner& g, const std::vector<NodeDisplayState>& states) {
  HotspotSummary s;
  for (std::size_t i = 0; i < g.num_nodes(); ++i) {
    if (states[i] == NodeDisplayState::Running) ++s.running;
    if (states[i] == NodeDisplayState::Error) ++s.error;
    if (states[i] == NodeDisplayState::WaitingSource) ++s.waiting;
    // Waiting mixes two units: one per source waiting to be woken and one per missing input. One
    // such source and another node with two missing inputs give 3.
    s.waiting += missing_aligned_inputs(g, i).size();
    graph::Node& n = g.node(i);
    for (std::size_t p = 0; p < n.num_inputs(); ++p)
      if (port_blocked_now(n.port(p))) ++s.blocked;
  }
  for (std::size_t e = 0; e < g.num_edges(); ++e) {
    graph::Edge& edge = g.edge(e);
    // Counts the edge once however many senders wait on it, just as a poller with several waiters
    // adds one below.
    if (edge.is_graph_input && edge.watermark.waiters.load(kRelaxed) > 0) ++s.blocked;
    s.dropped = arith::sat_add(s.dropped, edge.dropped.load(kRelaxed));
    edge.pollers_lock.run_locked([&] {
      // Leaves only the lambda; the loop goes on with the next edge.
      if (!edge.pollers) return;
      for (const auto& p : *edge.pollers) {
        if (p->meter.waiters.load(kRelaxed) > 0) ++s.blocked;
        s.dropped = arith::sat_add(s.dropped, p->dropped.load(kRelaxed));
      }
    });
  }
  return s;
}

// Rows are indexed by node and then by port, the layout that node_hotspot, dot_analysis and
// edge_attributes rely on.
DotRenderInputs read_render_inputs(graph::GraphInner& g, std::uint64_t now) {
  DotRenderInputs r;
  r.ports.resize(g.num_nodes());
  r.missing.resize(g.num_nodes());
  for (std::size_t i = 0; i < g.num_nodes(); ++i) {
    const std::size_t np = g.node(i).num_inputs();
    r.ports[i].reserve(np);
    for (std::size_t p = 0; p < np; ++p) r.ports[i].push_back(*g.input_queue_stats(i, p, now));
    r.missing[i] = missing_aligned_inputs(g, i);
  }
  return r;
}

// Classes are tested from the most severe down and the first match wins, so a node with both an
// error and blocked inputs is class 5. A node that matches none yields nullopt and stays out of
// the ranking.
std::optional<NodeHotspot> node_hotspot(graph::GraphInner& g, const DotWindow& w, const DotRenderInputs& in,
                                        std::size_t i) {
  graph::Node& n = g.node(i);
  const NodeWindowDelta d = node_window_delta(w, i);
  const DotNodeCounters& all = w.current->nodes[i];
  NodeHotspot h;
  h.node = i;
  if (d.processed > 0) {
    // The total is clamped before the cast, since a negative one would turn into a huge unsigned
    // number. This mean truncates while the fallback below rounds: 25 us over 10 calls gives 2
    // here and 3 there.
    h.avg_call_us = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.total_us)) / d.processed;
  } else if (all.processed > 0) {
    h.avg_call_us = round_to_u64(static_cast<double>(all.total_us) / static_cast<double>(all.processed));
  }
  for (std::size_t p = 0; p < n.num_inputs(); ++p) {
    if (in.ports[i][p].blocked_now) ++h.blocked_inputs;
    h.queued += in.ports[i][p].queued;
  }
  h.missing_aligned = in.missing[i].size();
  for (std::size_t e : n.output_edges) h.window_dropped_out = arith::sat_add(h.window_dropped_out, edge_window(w, e).dropped);
  // The running total counts as well as the window, so an error from before the window still puts
  // the node in class 5.
  if (d.errors > 0 || all.errors > 0) h.cls = 5;
  else if (h.blocked_inputs > 0) h.cls = 4;
  else if (h.window_dropped_out > 0 || h.missing_aligned > 0) h.cls = 3;
  else if (d.processed > 0 && h.avg_call_us > 0) h.cls = 2;
  else if (h.queued > 0) h.cls = 1;
  else return std::nullopt;
  return h;
}

// Works in stages that build on each other: score and sort the ports, then the nodes, collect the
// pollers holding packets, hand out ranks 1 to 5, and last walk upstream from the stalls.
DotAnalysis dot_analysis(graph::GraphInner& g, const DotWindow& w, const DotRenderInputs& in) {
  DotAnalysis a;
  // Entries start empty, and a node outside the listed five keeps an empty rank.
  a.node_rank.resize(g.num_nodes());
  std::vector<PortHotspot> ports;
  for (std::size_t i = 0; i < g.num_nodes(); ++i) {
    graph::Node& n = g.node(i);
    for (std::size_t j = 0; j < n.num_inputs(); ++j) {
      const graph::InputQueueStats& st = in.ports[i][j];
      const DotPressureCounters pw = port_window(w, i, j);
      // The values follow the field order of PortHotspot. Class 0 is a placeholder: the tests
      // below either replace it or skip the port.
      PortHotspot h{0, pw.blocked_us, edge_window(w, n.input_edges[j]).dropped, st.queued, i, j};
      if (st.blocked_now) h.cls = 5;
      else if (in.missing[i].contains(j)) h.cls = 4;
      else if (h.window_dropped > 0) h.cls = 3;
      else if (pw.block_events > 0) h.cls = 2;
      else if (h.queued > 0) h.cls = 1;
      else continue;
      ports.push_back(h);
    }
  }
  // Ties keep the scan order: node index, then port index, ascending.
  std::stable_sort(ports.begin(), ports.end(), [](const PortHotspot& x, const PortHotspot& y) {
    // Compares with `>` so that larger values come first. The class decides before any amount: a
    // class 4 port with no blocked time outranks a class 3 port blocked for 9000 us.
    return std::tie(x.cls, x.window_blocked_us, x.window_dropped, x.queued) >
           std::tie(y.cls, y.window_blocked_us, y.window_dropped, y.queued);
  });
  std::vector<NodeHotspot> nodes;
  for (std::size_t i = 0; i < g.num_nodes(); ++i)
    if (auto h = node_hotspot(g, w, in, i)) nodes.push_back(*h);
  std::stable_sort(nodes.begin(), nodes.end(), [](const NodeHotspot& x, const NodeHotspot& y) {
    return std::tie(x.cls, x.blocked_inputs, x.missing_aligned, x.window_dropped_out, x.avg_call_us, x.queued) >
           std::tie(y.cls, y.blocked_inputs, y.missing_aligned, y.window_dropped_out, y.avg_call_us, y.queued);
  });
  // Pollers count toward the graph's packet limit like any queue. At the
  // limit, the pollers holding packets are where the pressure comes from:
  // they rank as class 4 (with a blocked input), ahead of nodes that merely
  // ran in the window, more packets held first.
  struct PollerHot {
    std::size_t edge;
    std::uint64_t id;
    std::uint64_t held;
  };
  std::vector<PollerHot> held_pollers;
  const std::uint64_t limit = g.shared().config().max_queued_packets;
  bool senders_waiting = false;
  for (std::size_t e : g.graph_input_edges()) senders_waiting = senders_waiting || g.edge(e).watermark.waiters.load(kRelaxed) > 0;
  // A limit of 0 turns this part off. Waiting senders are enough by themselves: with a limit of
  // 100 and 98 packets queued, one waiting sender still brings the pollers in.
  if (limit > 0 && (senders_waiting || g.shared().total_queued() >= limit)) {
    for (std::size_t e = 0; e < g.num_edges(); ++e) {
      graph::Edge& edge = g.edge(e);
      edge.pollers_lock.run_locked([&] {
        if (!edge.pollers) return;
        for (const auto& p : *edge.pollers) {
          const std::uint64_t held = p->size();
          if (held > 0) held_pollers.push_back({e, p->id, held});
        }
      });
    }
  }
  std::stable_sort(held_pollers.begin(), held_pollers.end(),
                   [](const PollerHot& x, const PollerHot& y) { return x.held > y.held; });
  // Each held poller gets an entry here, ranked or not; the rank is filled in below if the poller
  // makes the list.
  for (const PollerHot& p : held_pollers) a.poller_sources[{p.edge, p.id}] = PollerSource{p.held, std::nullopt};
  for (std::size_t r = 0; r < ports.size() && r < 5; ++r) {
    const PortHotspot& h = ports[r];
    a.port_rank[{h.node, h.port}] = r + 1;
    graph::Node& n = g.node(h.node);
    std::string t = rank_label(r + 1);
    append_truncated(t, n.name, 24);
    t += '.';
    append_truncated(t, port_name(n, h.port), 28);
    a.top_ports.push_back(std::move(t));
  }
  // Nodes and held pollers share one list: every node of class 4 or 5
  // first, then the pollers, then the other nodes, each group in its order.
  std::size_t next_node = 0, next_poller = 0;
  // The nodes are sorted by class, so once the front one is below 4 no later one can go ahead of
  // the pollers. Nodes of class 5 and 2 with one held poller come out as the class 5 node, the
  // poller, the class 2 node.
  for (std::size_t r = 0; r < 5; ++r) {
    const bool node_first = next_node < nodes.size() && nodes[next_node].cls >= 4;
    std::string t = rank_label(r + 1);
    if (!node_first && next_poller < held_pollers.size()) {
      const PollerHot& p = held_pollers[next_poller++];
      a.poller_sources[{p.edge, p.id}].rank = r + 1;
      t += "poller ";
      append_truncated(t, g.edge(p.edge).name, 24);
    } else if (next_node < nodes.size()) {
      a.node_rank[nodes[next_node].node] = r + 1;
      append_truncated(t, g.node(nodes[next_node].node).name, 24);
      ++next_node;
    } else {
      // Both lists are used up, so fewer than five entries are shown.
      break;
    }
    a.top_nodes.push_back(std::move(t));
  }
  // The pressure path: from every active stall upstream to the sources.
  std::vector<std::size_t> stack;
  // Points into `ports`, which must not grow or be reordered while these pointers are in use.
  std::vector<const PortHotspot*> stalled;
  // Class 4 and up means blocked now or missing for alignment; drops and past blocks start no
  // path.
  for (const PortHotspot& h : ports)
    if (h.cls >= 4) stalled.push_back(&h);
  for (const PortHotspot* h : stalled) {
    const graph::Edge& e = g.edge(g.node(h->node).input_edges[h->port]);
    if (e.producer) stack.push_back(*e.producer);
  }
  for (const PortHotspot* h : stalled) {
    a.path_edges.insert(g.node(h->node).input_edges[h->port]);
    a.path_nodes.insert(h->node);
  }
  // A held poller's stream and everything upstream of it carry the
  // pressure back to the waiting senders.
  for (const PollerHot& p : held_pollers) {
    const graph::Edge& e = g.edge(p.edge);
    a.path_edges.insert(p.edge);
    if (e.producer) stack.push_back(*e.producer);
  }
  while (!stack.empty()) {
    const std::size_t u = stack.back();
    stack.pop_back();
    // A node already on the path is not expanded again, which is what ends the walk in a graph
    // with cycles.
    if (!a.path_nodes.insert(u).second) continue;
    graph::Node& n = g.node(u);
    for (std::size_t j = 0; j < n.num_inputs(); ++j) {
      const std::size_t ei = n.input_edges[j];
      const graph::Edge& e = g.edge(ei);
      // Edges put in before the walk are not fresh, but their producers were pushed at the same
      // stage, so nothing upstream is lost.
      const bool fresh = a.path_edges.insert(ei).second;
      // A graph input has no node behind it, so the walk stops there.
      if (!e.is_graph_input && fresh && e.producer) stack.push_back(*e.producer);
    }
  }
  return a;
}

std::string edge_attributes(graph::GraphInner& g, std::size_t i, std::size_t j, bool diagnostics,
                            const DotRenderInputs* in, const DotWindow* w, const DotAnalysis* a) {
  graph::Node& n = g.node(i);
  const std::size_t ei = n.input_edges[j];
  const graph::Edge& e = g.edge(ei);
  // Cut first and escaped afterwards, so the cut cannot split an escape sequence.
  const std::string name = dot::escape(truncate_chars(e.name, 28));
  std::string out;
  // Returns before any of the three pointers is dereferenced.
  if (!diagnostics) {
    out = "label=\"" + name + "\", tooltip=\"edge " + dot::escape(e.name) + "\"";
    return out;
  }
  const graph::InputQueueStats& st = in->ports[i][j];
  const bool missing = in->missing[i].contains(j);
  const DotPressureCounters pw = port_window(*w, i, j);
  const std::uint64_t wdropped = edge_window(*w, ei).dropped;
  const auto rank_it = a->port_rank.find({i, j});
  const bool on_path = a->path_edges.contains(ei);
  const std::string cap = st.capacity ? std::to_string(*st.capacity) : std::string("unbounded");

  std::string label = name;
  // The doubled backslash leaves a backslash and an n in the DOT text, which Graphviz draws as a
  // line break. Only the name in the label needs escaping, and it already has been. A queue of 3
  // with room for 8 reads "queue 3/8", or "queue 3/unbounded" without a capacity.
  label += "\\nqueue " + std::to_string(st.queued) + "/" + cap + " · reserved " + std::to_string(st.reserved);
  label += "\\nbp " + std::to_string(st.block_events) + "× / ";
  append_duration_us(label, st.blocked_total_us);
  label += " · window +" + std::to_string(pw.block_events) + "× / +";
  append_duration_us(label, pw.blocked_us);
  if (wdropped > 0) label += "\\ndropped +" + std::to_string(wdropped) + " in window";
  if (rank_it != a->port_rank.end()) label += "\\nHOT #" + std::to_string(rank_it->second);

  // The first condition that holds gives the reason, so a port that is full now and also dropped
  // packets reports the full queue.
  std::string_view reason = "healthy";
  if (st.blocked_now) reason = "consumer queue full";
  else if (missing) reason = "missing aligned input";
  else if (wdropped > 0) reason = "consumer cannot keep up";
  else if (st.block_events > 0 || pw.block_events > 0) reason = "downstream drained slowly";

  // Put together from raw names and escaped once as a whole below; escaping a part here would
  // escape it twice.
  std::string t = "edge " + e.name + " to " + st.node + "." + st.port + ": reason " + std::string(reason) + ", queue " +
                  std::to_string(st.queued) + "/" + cap + ", reserved " + std::to_string(st.reserved) +
                  ", block events " + std::to_string(st.block_events) + ", blocked total ";
  append_duration_us(t, st.blocked_total_us);
  t += ", window block events " + std::to_string(pw.block_events) + ", window blocked ";
  append_duration_us(t, pw.blocked_us);
  t += ", window dropped " + std::to_string(wdropped) + ", current blocked ";
  append_duration_us(t, st.blocked_current_us);
  t += ", producer " + (st.producer ? *st.producer : std::string("graph input"));
  const std::string tooltip = dot::escape(t);

  // Captures `label` by reference, so the line each branch appends before the call ends up in the
  // result.
  auto styled = [&](std::string_view colour, std::string_view font, int pen) {
    return "label=\"" + label + "\", color=\"" + std::string(colour) + "\", fontcolor=\"" + std::string(font) +
           "\", penwidth=" + std::to_string(pen) + ", tooltip=\"" + tooltip + "\"";
  };
  if (st.blocked_now) {
    label += "\\nBLOCKED: queue full ";
    append_duration_us(label, st.blocked_current_us);
    return styled("#d62728", "#a51414", 3);
  }
  if (missing) {
    label += "\\nWAITING: missing aligned input";
    return styled("#d6a700", "#806300", 2);
  }
  if (wdropped > 0) {
    label += "\\nBOTTLENECK: consumer cannot keep up";
    return styled("#d98c00", "#9a6200", 2);
  }
  // Tests the total, not the window: an edge that blocked at some time keeps this style after the
  // pressure has gone, and takes it ahead of the path style.
  if (st.block_events > 0) {
    label += "\\nRECOVERED: downstream drained slowly";
    return styled("#d98c00", "#9a6200", 2);
  }
  if (on_path) {
    label += "\\nPRESSURE PATH: upstream propagation";
    return styled("#6f42c1", "#553096", 3);
  }
  // A quiet edge shows just its name; the queue figures remain in the tooltip.
  return "label=\"" + name + "\", tooltip=\"" + tooltip + "\"";
}

}  // namespace vorlit::inline engine::observe
