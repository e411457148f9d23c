/*
 * Builds the DOT text of a live graph from one pass over its nodes, edges and executors.
 * GraphInner::to_dot reads the clock once, captures the window, inputs and analysis for the
 * statistics views, and records one display state per node. It puts all of this in a Render, whose
 * methods then append their parts to a single output string. Node statements are built first and
 * handed to the namespace clustering. Graph inputs and outputs, edges with their pollers, and the
 * legends follow. The Render methods rely on that capture having run, because they dereference its
 * optionals without testing them.
 */
#include "observe/live_dot.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/arith.hpp"
#include "base/dot.hpp"
#include "graph/graph.hpp"
#include "kernel/route_kernel.hpp"
#include "observe/dot_analysis.hpp"
#include "observe/dot_format.hpp"
#include "observe/dot_snapshot.hpp"

namespace vorlit::inline engine::observe {

namespace {

// Counters read this way are each loaded atomically but not as one consistent set, so two figures
// on the same label may come from slightly different moments.
constexpr auto kRelaxed = std::memory_order_relaxed;
using graph::GraphInner;

// node_statement wraps the executor index with a literal 8 while executor_palette uses size().
// Keep both in step with the number of entries, or node fills stop matching the topology legend.
constexpr std::array<std::string_view, 8> kPalette = {"#cde4ff", "#d7f0d0", "#ffe4c7", "#f0d0e8",
                                                      "#d0eeee", "#efe6b0", "#e0d4f0", "#ffd6d6"};

std::string_view border_colour(NodeDisplayState s) {
  switch (s) {
    case NodeDisplayState::Idle: return "#4c78a8";
    case NodeDisplayState::WaitingSource: return "#d6a700";
    case NodeDisplayState::Running: return "#2ca02c";
    case NodeDisplayState::Error: return "#d62728";
    // Created and Closed share this grey, as they do in kStateLegend, so the state text in the
    // label is what tells them apart.
    default: return "#777777";
  }
}

// The second half of the sort key that to_dot builds for a node, after its executor index. A lower
// number means a state more in need of attention, so Error gets 0 and Closed gets 5.
std::size_t state_rank(NodeDisplayState s) {
  switch (s) {
    case NodeDisplayState::Error: return 0;
    case NodeDisplayState::Running: return 1;
    case NodeDisplayState::WaitingSource: return 2;
    case NodeDisplayState::Idle: return 3;
    case NodeDisplayState::Created: return 4;
    case NodeDisplayState::Closed: return 5;
  }
  // Reached only by a value outside the enumerators; it then ranks with Closed.
  return 5;
}

// A graph text cut to n characters and escaped, as one label piece.
void put(std::string& out, std::string_view text, std::size_t n) { out += dot::escape(truncate_chars(text, n)); }
// The parameter is unsigned, so a negative argument would print as a huge number. Signed callers
// such as the pen widths pass small positive values.
std::string num(std::uint64_t v) { return std::to_string(v); }
void dur(std::string& out, std::uint64_t us) { append_duration_us(out, us); }

// The codes combine like bits: 1 is rate, 2 is source_yield, and 3 is both at once. Any other
// value, 0 included, gets the neutral text.
std::string_view wake_reason_text(std::uint8_t r) {
  switch (r) {
    case 1: return "rate";
    case 2: return "source_yield";
    case 3: return "rate + source_yield";
    default: return "scheduled wake";
  }
}

// Keeps what follows the last slash, because the namespace is already shown by the cluster around
// the node. "cam/left/decode" gives "decode", and a name without a slash is returned whole.
std::string display_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Returns the raw, uncut name. It goes into the node tooltip, which is escaped as a whole later;
// the label writes its own shortened and escaped form.
std::string executor_text(GraphInner& g, std::size_t e) { return "@" + g.executors()[e].name(); }

// Average call time of a node: the window's mean, else the all-time mean.
double average_call_us(const DotNodeCounters& all, const NodeWindowDelta& d) {
  // Recent calls win over history, so a node that has just become slow shows it at once. Testing
  // processed first also keeps both divisions away from zero: with no calls in the window and 10
  // calls totalling 25 us overall, the result is 2.5.
  if (d.processed > 0) return window_mean_us(d.processed, d.total_us);
  if (all.processed > 0) return static_cast<double>(all.total_us) / static_cast<double>(all.processed);
  return 0.0;
}

// Everything one render needs, filled by to_dot before the methods run. window, inputs and
// analysis are engaged exactly when stats_view is true, and the methods depend on that. The
// initialiser in to_dot is positional, so a new or moved field must be matched there.
struct Render {
  GraphInner& g;
  std::uint8_t view;
  bool stats_view;
  StatsLevel level;
  // Microseconds, read once per render, so the waits computed from it here end at the same
  // instant.
  std::int64_t now;
  std::optional<DotWindow> window;
  std::optional<DotRenderInputs> inputs;
  std::optional<DotAnalysis> analysis;
  // Indexed by node index and read once per node. The border, the state text, the sort key and the
  // hotspot line therefore agree even if the node changes state during the render.
  std::vector<NodeDisplayState> states;
  bool namespaced = false;

  // Appends the router's totals and one line per rule, or nothing for a kernel that returns no
  // route snapshot. Called in all views, so routing counts appear in the topology view too.
  void route_lines(std::string& out, graph::Node& n) {
    const std::optional<RouteStatsSnapshot> r = n.kernel().route_snapshot();
    if (!r) return;
    out += "\\nroute ";
    out += route_mode_name(r->config.mode);
    out += " · default " + num(r->default_hits) + " · unmatched " + num(r->unmatched) + " · drop " + num(r->dropped) +
           " · err " + num(r->errored) + " · missing " + num(r->missing_keys) + " · evalerr " +
           num(r->evaluation_errors);
    for (std::size_t k = 0; k < r->config.routes.size(); ++k) {
      const RouteRule& rule = r->config.routes[k];
      // The counts can be shorter than the configured routes; a rule beyond their end shows zeros
      // rather than being read out of range.
      const RouteRuleCounts c = k < r->rules.size() ? r->rules[k] : RouteRuleCounts{};
      out += "\\nrule " + num(k + 1) + " [";
      // A rule without a condition is shown as a default even when it is not flagged as one. This
      // test also guards the dereference of rule.when in the branch below.
      if (rule.is_default || !rule.when) out += "default";
      else out += dot::escape(rule.when->summary());
      out += "] → ";
      put(out, rule.to, 28);
      out += ": match " + num(c.matched) + " / emit " + num(c.emitted);
    }
  }

  // Returns one complete DOT statement for node i: label, colours, then tooltip. Label pieces are
  // escaped one by one, because the label also carries its own \n breaks, which must reach
  // Graphviz untouched. max_avg is the largest average call time of the graph and scales the heat
  // fill; it matters only at the full statistics level.
  std::string node_statement(std::size_t i, double max_avg) {
    graph::Node& n = g.node(i);
    const NodeDisplayState st = states[i];
    const DotNodeCounters zero{};
    const DotNodeCounters& all = stats_view ? window->current->nodes[i] : zero;
    const NodeWindowDelta d = stats_view ? node_window_delta(*window, i) : NodeWindowDelta{};
    const std::string lang(language_name(n.kernel().language()));
    const std::string exec = executor_text(g, n.executor);
    const bool full = level == StatsLevel::Full;
    // A flag beside the value rather than an optional: GCC 12 takes the
    // optional's payload for read uninitialised where it is printed.
    const bool ranked = stats_view && analysis->node_rank[i].has_value();
    // The 0 is only a filler; the label and the tooltip both test ranked before printing it.
    const std::size_t rank = ranked ? *analysis->node_rank[i] : 0;
    const bool on_path = stats_view && analysis->path_nodes.contains(i);

    std::string s = "  n" + num(i) + " [label=\"";
    put(s, display_name(n.name), 24);
    s += "\\n(";
    put(s, n.kernel_name, 28);
    s += " · " + lang + ")\\n";
    s += '@';
    put(s, g.executors()[n.executor].name(), 24);
    // The topology view lists configured capacities in place of load, since it has no capture to
    // read from.
    if (!stats_view) {
      if (n.num_inputs() > 0) {
        s += "\\ncap ";
        for (std::size_t p = 0; p < n.num_inputs(); ++p) {
          if (p) s += ", ";
          // An input index past the end of the name table prints as "?" so that its capacity is
          // still shown.
          put(s, p < n.input_table->size() ? n.input_table->name(p) : std::string("?"), 28);
          s += '=';
          s += n.port(p).capacity ? num(*n.port(p).capacity) : std::string("unbounded");
        }
      }
      route_lines(s, n);
    } else {
      const std::vector<graph::InputQueueStats>& ports = inputs->ports[i];
      // Sums over the node's input ports. They saturate, so an overflow sticks at the maximum
      // instead of wrapping to a small number. peak_bytes adds per-port peaks that may have
      // happened at different times, so it can exceed what the node ever held at once. Likewise
      // btotal can exceed elapsed time when several ports block together.
      std::uint64_t qbytes = 0, bevents = 0, blocked_ports = 0, btotal = 0, peak_bytes = 0;
      for (const graph::InputQueueStats& p : ports) {
        qbytes = arith::sat_add(qbytes, p.queued_bytes);
        bevents = arith::sat_add(bevents, p.block_events);
        btotal = arith::sat_add(btotal, p.blocked_total_us);
        peak_bytes = arith::sat_add(peak_bytes, p.peak_bytes);
        if (p.blocked_now) ++blocked_ports;
      }
      const std::uint64_t errors = all.errors;
      route_lines(s, n);
      if (ranked) s += "\\nHOT #" + num(rank);
      if (on_path) s += " · PRESSURE PATH";
      s += "\\n";
      s += display_state_name(st);
      if (st == NodeDisplayState::WaitingSource) {
        const std::uint64_t due = n.wake_due_us.load(kRelaxed);
        std::uint64_t remaining = 0;
        // The due time is stored plus one, so that 0 can mean no wake is set. With due 1501 and
        // now 1000 the remaining time is 1500 - 1000 = 500 us. A due time already passed gives 0;
        // comparing before subtracting keeps the unsigned result from wrapping.
        if (due != 0 && now >= 0 && due - 1 > static_cast<std::uint64_t>(now)) remaining = due - 1 - static_cast<std::uint64_t>(now);
        s += " · ";
        dur(s, remaining);
        s += " remaining · ";
        s += wake_reason_text(n.wake_reason.load(kRelaxed));
        s += "\\nyield " + num(n.yields.load(kRelaxed)) + "×";
      }
      // Decides whether the compact view spends lines on counters. A node that is idle, has empty
      // queues and has never been called stays short there, while the diagnostics view prints the
      // counters regardless, unless statistics are off.
      const bool busy = st == NodeDisplayState::WaitingSource || st == NodeDisplayState::Running ||
                        st == NodeDisplayState::Error || qbytes > 0 || bevents > 0 || blocked_ports > 0 || errors > 0;
      if (level != StatsLevel::Off && (busy || view == 2 || all.processed > 0)) {
        s += " · " + num(all.processed) + " pkts (+" + num(d.processed) + " · ";
        append_rate(s, d.processed, window->window_us);
        s += ")";
        // Call times are shown only at the full level; below it the label says so instead of
        // printing a misleading zero.
        if (full) {
          s += " · ";
          append_duration_f64(s, average_call_us(all, d));
          s += " avg";
        } else {
          s += " · timing n/a";
        }
        s += "\\nin " + num(all.packets_in) + " (+" + num(d.packets_in) + ") / out " + num(all.packets_out) + " (+" +
             num(d.packets_out) + ")";
      }
      if (view == 2 && full) {
        bool any = false;
        // A window without calls has only empty buckets, so the percentiles then come from the
        // all-time histogram and the latency line does not vanish whenever a node pauses.
        for (std::uint64_t b : d.histogram) any = any || b != 0;
        const LatencyBuckets& h = any ? d.histogram : all.histogram;
        const auto p50 = histogram_percentile(h, 50), p95 = histogram_percentile(h, 95), p99 = histogram_percentile(h, 99);
        // Each percentile is optional; the line is written only when all three exist, so no
        // partial row appears.
        if (p50 && p95 && p99) {
          s += "\\nlat p50 ";
          dur(s, *p50);
          s += " · p95 ";
          dur(s, *p95);
          s += " · p99 ";
          dur(s, *p99);
        }
        if (all.cow_copies > 0) {
          s += "\\nCoW " + num(all.cow_copies) + "× / ";
          append_bytes(s, all.cow_bytes);
          s += " (+" + num(d.cow_copies) + "× / ";
          append_bytes(s, d.cow_bytes);
          s += ")";
        }
      }
      const std::uint64_t peak_q = n.stats.peak_queued.load(kRelaxed);
      // The packet peak comes from the node's own statistics and the byte peak from the port sums
      // above, so the two need not describe the same moment.
      if (level != StatsLevel::Off && (view == 2 || peak_q > 0 || peak_bytes > 0))
        s += " · peakQ " + num(peak_q) + " / " + num(peak_bytes) + "B";
      // Past blocking is enough to keep this line, so a node whose queues have drained still shows
      // that it held up its producers.
      if (qbytes > 0 || bevents > 0 || blocked_ports > 0) {
        s += "\\nqueue " + num(qbytes) + "B · bp " + num(bevents) + "× / ";
        dur(s, btotal);
        if (blocked_ports > 0) s += " · " + num(blocked_ports) + " blocked";
      }
      if (errors > 0) s += " · " + num(errors) + " err (+" + num(d.errors) + ")";
      // The per-port list is for the diagnostics view only. ports is indexed by input port, and
      // the same index keys both port_rank and the missing set.
      if (view == 2 && n.num_inputs() > 0) {
        s += "\\nports:";
        for (std::size_t p = 0; p < ports.size(); ++p) {
          const graph::InputQueueStats& q = ports[p];
          s += "\\n  ";
          put(s, q.port, 28);
          s += " " + num(q.queued) + "/" + (q.capacity ? num(*q.capacity) : std::string("∞")) + " r" + num(q.reserved);
          const auto pr = analysis->port_rank.find({i, p});
          if (pr != analysis->port_rank.end()) s += " HOT #" + num(pr->second);
          // One reason per port, the most urgent first. A port that is full now and also has older
          // block events reads BLOCKED, and "recovered" is left for ports with history but no
          // present trouble.
          if (q.blocked_now) s += " BLOCKED: queue full";
          else if (inputs->missing[i].contains(p)) s += " WAITING: aligned input";
          else if (q.block_events > 0) s += " recovered: downstream slow";
        }
      }
    }
    // Fill, border, pen.
    std::string fill;
    // Heat needs call times, hence the full level. Otherwise the fill shows placement: executor 9
    // takes palette entry 1, since 9 % 8 is 1, and an executor that is not a thread pool is white.
    if (stats_view && full) {
      fill = heat_colour(average_call_us(all, d), max_avg);
    } else {
      const auto& ex = g.executors()[n.executor];
      fill = ex.kind() == ExecutorKind::ThreadPool ? std::string(kPalette[n.executor % 8]) : std::string("white");
    }
    std::string_view colour = "#333333";
    int pen = 1;
    if (stats_view) {
      if (on_path) {
        // On the pressure path the error and running colours are kept and other states turn
        // purple. The pen is 3 in each case, so the path can be followed across nodes in different
        // states.
        colour = st == NodeDisplayState::Error ? "#d62728" : st == NodeDisplayState::Running ? "#2ca02c" : "#6f42c1";
        pen = 3;
      } else {
        colour = border_colour(st);
        pen = st == NodeDisplayState::Running || st == NodeDisplayState::Error ? 3 : 1;
      }
    }
    s += "\", fillcolor=\"" + fill + "\", color=\"" + std::string(colour) + "\", penwidth=" + num(pen);
    // Graphviz cannot rank grouped nodes inside nested clusters; a namespaced
    // render groups by cluster instead.
    if (!namespaced) s += ", group=\"exec" + num(n.executor) + "\"";
    // Tooltip.
    const DotNodeCounters& tip = stats_view ? all : zero;
    // The statistics views take the captured counters so the tooltip agrees with the label. In the
    // topology view those are all zero, so the live atomics are read instead.
    const std::uint64_t processed = stats_view ? tip.processed : n.stats.processed.load(kRelaxed);
    const std::uint64_t total_us = stats_view ? static_cast<std::uint64_t>(tip.total_us) : n.stats.total_us.load(kRelaxed);
    std::string t = n.name + " (" + n.kernel_name + " · " + lang + ") on " + exec + ": state " +
                    std::string(display_state_name(st)) + ", stats " + std::string(stats_level_name(level)) +
                    ", processed " + num(processed) + ", avg ";
    // This is the all-time mean, 5000 us over 100 calls giving 50, whereas the label prefers the
    // window's mean. The two can differ on the same node.
    if (full) append_duration_f64(t, processed ? static_cast<double>(total_us) / static_cast<double>(processed) : 0.0);
    else t += "n/a";
    t += ", in " + num(stats_view ? tip.packets_in : n.stats.inputs.load(kRelaxed)) + ", out " +
         num(stats_view ? tip.packets_out : n.stats.outputs.load(kRelaxed)) + ", errors " +
         num(stats_view ? tip.errors : n.stats.errors.load(kRelaxed)) + ", CoW " +
         num(stats_view ? tip.cow_copies : n.stats.cow_copies.load(kRelaxed)) + " copies / ";
    append_bytes(t, stats_view ? tip.cow_bytes : n.stats.cow_bytes.load(kRelaxed));
    t += ", hotspot rank " + (ranked ? "#" + num(rank) : std::string("none")) + ", pressure path " +
         (on_path ? "true" : "false");
    // The tooltip is plain text with no line breaks of its own, so it is escaped once here, names
    // included.
    s += ", tooltip=\"" + dot::escape(t) + "\"];\n";
    return s;
  }

  // Declares the "pin" and "pout" boxes for the graph's inputs and outputs. The number is the edge
  // index, and edges() and pollers() build the same names, so the three must change together.
  void graph_inputs(std::string& out) {
    for (std::size_t e : g.graph_input_edges()) {
      graph::Edge& edge = g.edge(e);
      std::string label = dot::escape(truncate_chars(edge.name, 28));
      std::string fill = "#e8e8e8", colour = "#777777";
      int pen = 1;
      std::string tip = "graph input " + edge.name;
      // The wait figures need the captured window, which exists here because view 2 is a
      // statistics view.
      if (view == 2) {
        const graph::BlockedMeter& m = edge.watermark;
        const std::uint64_t events = m.events.load(kRelaxed), waiters = m.waiters.load(kRelaxed);
        // The length of a stall still in progress. Adding it to the stored total makes a long wait
        // visible before it ends: 300 us stored and 200 us so far show as 500.
        const std::uint64_t current = held_us(m.since.load(std::memory_order_acquire), now);
        const std::uint64_t total = arith::sat_add(m.total_us.load(kRelaxed), current);
        const DotPressureCounters w = edge_window(*window, e);
        label += "\\ninput waits " + num(events) + "× / ";
        dur(label, total);
        label += "\\nwindow +" + num(w.block_events) + "× / +";
        dur(label, w.blocked_us);
        // Present waiters take precedence over past events, so red means stalled now and orange
        // means it has happened before.
        if (waiters > 0) {
          label += "\\nBLOCKED: global packet limit ";
          dur(label, current);
          label += " · " + num(waiters) + " waiters";
          fill = "#ffd6d6", colour = "#d62728", pen = 3;
        } else if (events > 0) {
          fill = "#fff0c2", colour = "#d98c00", pen = 2;
        }
        tip = "graph input " + edge.name + ": waits " + num(events) + ", total ";
        dur(tip, total);
        tip += ", active waiters " + num(waiters);
      }
      out += "  pin" + num(e) + " [shape=cds, style=filled, fillcolor=\"" + fill + "\", color=\"" + colour +
             "\", penwidth=" + num(pen) + ", label=\"" + label + "\", tooltip=\"" + dot::escape(tip) + "\"];\n";
    }
    for (std::size_t e : g.graph_output_edges()) {
      graph::Edge& edge = g.edge(e);
      out += "  pout" + num(e) + " [shape=cds, style=filled, fillcolor=\"#e8e8e8\", color=\"#777777\", label=\"" +
             dot::escape(truncate_chars(edge.name, 28)) + "\", tooltip=\"graph output " + dot::escape(edge.name) +
             "\"];\n";
    }
  }

  // Draws one cylinder per poller of edge e and a dashed arrow to it. Uses window and analysis, so
  // it must be called only in a statistics view; edges() calls it for view 2.
  void pollers(std::string& out, std::size_t e) {
    graph::Edge& edge = g.edge(e);
    struct Row {
      std::uint64_t id, waiters, events, total, current, dropped, queued;
      std::optional<std::uint64_t> capacity;
      graph::PollerOverflow overflow;
    };
    // Plain values copied out of the list, so nothing below touches a poller that may have been
    // removed once the lock is released.
    std::vector<Row> rows;
    edge.pollers_lock.run_locked([&] {
      // An edge may have no poller list at all; rows then stays empty and nothing is drawn.
      if (!edge.pollers) return;
      rows.reserve(edge.pollers->size());
      for (const auto& p : *edge.pollers) {
        const std::uint64_t current = held_us(p->meter.since.load(std::memory_order_acquire), now);
        rows.push_back({p->id, p->meter.waiters.load(kRelaxed), p->meter.events.load(kRelaxed),
                        arith::sat_add(p->meter.total_us.load(kRelaxed), current), current,
                        p->dropped.load(kRelaxed), p->size(), p->capacity, p->overflow});
      }
    });
    // Formatting happens after the list lock is released.
    const std::string name = dot::escape(truncate_chars(edge.name, 28));
    // The arrow starts at the box that stands for the stream. A graph output uses its "pout" box
    // even when a node produces it, a stream without a producer uses "pin", and the rest start at
    // the producing node.
    const std::string source = edge.is_graph_output ? "pout" + num(e)
                               : !edge.producer     ? "pin" + num(e)
                                                    : "n" + num(*edge.producer);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const Row& r = rows[k];
      // Looked up by the poller's id and not by its position, because positions shift when pollers
      // are added or removed between two captures.
      const DotPressureCounters w = poller_window(*window, e, r.id);
      const std::string cap = r.capacity ? num(*r.capacity) : std::string("unbounded");
      const std::string policy(graph::overflow_name(r.overflow));
      std::string label = "poller: " + name + "\\n" + policy + " · queue " + num(r.queued) + "/" + cap + "\\ndropped " +
                          num(r.dropped) + " · bp " + num(r.events) + "× / ";
      dur(label, r.total);
      label += "\\nwindow dropped +" + num(w.dropped) + " · bp +" + num(w.block_events) + "× / +";
      dur(label, w.blocked_us);
      std::string_view fill = "#e8f1fb", colour = "#4c78a8";
      int pen = 1;
      const auto held = analysis->poller_sources.find({e, r.id});
      const bool holding = held != analysis->poller_sources.end();
      if (holding && held->second.rank) label += "\\nHOT #" + num(*held->second.rank);
      // First match wins: blocked now, then holding packets at the graph's limit, then drops, then
      // past blocking. A poller that both drops and holds the limit is therefore shown in red as
      // the pressure source.
      if (r.waiters > 0) {
        label += "\\nBLOCKED: subscriber queue full ";
        dur(label, r.current);
        label += " · " + num(r.waiters) + " waiters";
        fill = "#ffd6d6", colour = "#d62728", pen = 3;
      } else if (holding) {
        label += "\\nPRESSURE SOURCE: holds " + num(held->second.held) + " of the graph's " +
                 num(g.shared().config().max_queued_packets) + "-packet limit";
        fill = "#ffd6d6", colour = "#d62728", pen = 3;
      } else if (r.dropped > 0) {
        label += "\\nBOTTLENECK: subscriber dropping";
        fill = "#fff0c2", colour = "#d98c00", pen = 2;
      } else if (r.events > 0) {
        label += "\\nBOTTLENECK: slow subscriber";
        fill = "#fff0c2", colour = "#d98c00", pen = 2;
      }
      std::string tip = "poller " + edge.name + ": " + policy + ", queue " + num(r.queued) + "/" + cap + ", dropped " +
                        num(r.dropped) + ", block events " + num(r.events) + ", blocked total ";
      dur(tip, r.total);
      tip += ", active waiters " + num(r.waiters);
      if (holding) tip += ", pressure source: holds " + num(held->second.held) + " unread packets at the packet limit";
      // The position is unique within this render, which is all a DOT name needs; the poller's own
      // id is not used in it.
      const std::string id = "poller" + num(e) + "_" + num(k);
      out += "  " + id + " [shape=cylinder, style=filled, fillcolor=\"" + std::string(fill) + "\", color=\"" +
             std::string(colour) + "\", penwidth=" + num(pen) + ", label=\"" + label + "\", tooltip=\"" +
             dot::escape(tip) + "\"];\n";
      out += "  " + source + " -> " + id + " [style=dashed, color=\"" + std::string(colour) +
             "\", label=\"subscription\"];\n";
    }
  }

  // Draws one arrow per consumer. A produced stream that is also a graph output gets an extra
  // arrow to its "pout" box, beside those to its consumers. Pollers are drawn for each edge in
  // view 2, whatever kind it is.
  void edges(std::string& out) {
    for (std::size_t e = 0; e < g.num_edges(); ++e) {
      graph::Edge& edge = g.edge(e);
      const bool diag = view == 2;
      // Null pointers tell edge_attributes that there is no capture, which is the case in the
      // topology view.
      const DotRenderInputs* in = inputs ? &*inputs : nullptr;
      const DotWindow* w = window ? &*window : nullptr;
      const DotAnalysis* a = analysis ? &*analysis : nullptr;
      if (edge.is_graph_input) {
        for (const auto& [c, j] : edge.consumers)
          out += "  pin" + num(e) + " -> n" + num(c) + " [" + edge_attributes(g, c, j, diag, in, w, a) + "];\n";
      }
      if (edge.producer) {
        for (const auto& [c, j] : edge.consumers)
          out += "  n" + num(*edge.producer) + " -> n" + num(c) + " [" + edge_attributes(g, c, j, diag, in, w, a) +
                 "];\n";
        if (edge.is_graph_output)
          out += "  n" + num(*edge.producer) + " -> pout" + num(e) + " [label=\"" +
                 dot::escape(truncate_chars(edge.name, 28)) + "\"];\n";
      }
      if (view == 2) pollers(out, e);
    }
  }

  // One box per executor, in index order, so the index picks the same palette colour as the node
  // fills in the topology view. The statistics views add load figures to the label.
  void executor_legend(std::string& out) {
    out += "  subgraph cluster_legend {\n";
    out += stats_view ? "    label=\"executors (node label = placement)\"; style=dashed; color=\"#888888\";\n"
                      : "    label=\"executors (node fill = placement)\"; style=dashed; color=\"#888888\";\n";
    const bool full = level == StatsLevel::Full;
    for (std::size_t i = 0; i < g.executors().size(); ++i) {
      const Executor& ex = g.executors()[i];
      // An executor without statistics is shown with default values rather than left out.
      const ExecutorStatsView st = g.executor_stats(ex.name()).value_or(ExecutorStatsView{});
      const bool pool = ex.kind() == ExecutorKind::ThreadPool;
      const std::string fill(executor_legend_fill(stats_view, pool, i, st));
      std::vector<std::string> queued_items;
      queued_items.reserve(st.top_queued.size());
      // Names are escaped before they are joined, so the joined list can go into both the label
      // and the tooltip without a second pass.
      for (const std::string& q : st.top_queued) queued_items.push_back(dot::escape(q));
      const std::string queue_text = executor_queue_list(queued_items);
      // An executor that is not a pool counts as one thread, matching the fixed "/1" in its
      // tooltip.
      const std::string threads = num(pool ? ex.worker_count() : 1);
      std::string details;
      if (stats_view) {
        if (full) {
          details = "\\nqueued " + num(st.queued) + " · running " + num(st.running) + "/" + threads + " · peak " +
                    num(st.peak_queued) + " · done " + num(st.completed) + "\\nwait ";
          dur(details, st.total_wait_us);
          details += " · exec ";
          dur(details, st.total_busy_us);
          append_executor_queue_suffix(details, st.saturated, st.queued, st.backlog_age_us);
          details += queue_text;
        } else {
          details = "\\nqueued " + num(st.queued) + " · running " + num(st.running) + "/" + threads +
                    " · detailed stats n/a" + queue_text;
        }
      }
      const std::string name = dot::escape(truncate_chars(ex.name(), 24));
      const std::string full_name = dot::escape(ex.name());
      if (pool) {
        std::string cores;
        if (ex.affinity().empty()) {
          cores = "cores: any";
        } else {
          cores = "cores[";
          for (std::size_t c = 0; c < ex.affinity().size(); ++c) {
            if (c != 0) cores += ',';
            cores += num(ex.affinity()[c]);
          }
          cores += "]";
        }
        // Only a priority above zero is shown, so the default does not clutter the box.
        const std::string rt = ex.priority() > 0 ? " · rt" + std::to_string(ex.priority()) : std::string();
        out += "    legend_e" + num(i) + " [shape=box, style=filled, fillcolor=\"" + fill + "\", label=\"" + name +
               "\\n" + threads + "t · " + cores + rt + details + "\", tooltip=\"executor " + full_name + ": queued " +
               num(st.queued) + ", running " + num(st.running) + "/" + threads + ", peak queued " +
               num(st.peak_queued) + ", completed " + num(st.completed) + "\"];\n";
      } else {
        // Assembled from text that is already escaped, full_name and queued_items, so it is
        // written out as it stands. Escaping it again would double the escapes.
        std::string tip = "executor " + full_name + ": queued " + num(st.queued) + ", running " + num(st.running) +
                          "/1, peak queued " + num(st.peak_queued) + ", completed " + num(st.completed) +
                          ", total wait ";
        dur(tip, st.total_wait_us);
        tip += ", total execution ";
        dur(tip, st.total_busy_us);
        tip += ", queued for ";
        dur(tip, st.backlog_age_us);
        tip += ", queued nodes ";
        for (std::size_t q = 0; q < queued_items.size(); ++q) tip += (q ? ", " : "") + queued_items[q];
        out += "    legend_e" + num(i) + " [shape=box, style=filled, fillcolor=\"" + fill + "\", label=\"" + name +
               "\\nhost thread (delegating)" + details + "\", tooltip=\"" + tip + "\"];\n";
      }
    }
    out += "  }\n";
  }
};

// A fixed copy of the colours in border_colour; a change to one must be made in the other or the
// legend misleads the reader.
constexpr std::string_view kStateLegend =
    "  subgraph cluster_node_state_legend {\n"
    "    label=\"node state (border)\"; style=dashed; color=\"#888888\";\n"
    "    legend_state_created [shape=box, style=filled, fillcolor=white, color=\"#777777\", label=\"CREATED\"];\n"
    "    legend_state_idle [shape=box, style=filled, fillcolor=white, color=\"#4c78a8\", label=\"IDLE\"];\n"
    "    legend_state_waiting_source [shape=box, style=filled, fillcolor=white, color=\"#d6a700\", penwidth=2, "
    "label=\"WAITING_SOURCE\"];\n"
    "    legend_state_running [shape=box, style=filled, fillcolor=white, color=\"#2ca02c\", penwidth=3, "
    "label=\"RUNNING\"];\n"
    "    legend_state_closed [shape=box, style=filled, fillcolor=white, color=\"#777777\", label=\"CLOSED\"];\n"
    "    legend_state_error [shape=box, style=filled, fillcolor=white, color=\"#d62728\", penwidth=3, "
    "label=\"ERROR\"];\n"
    "  }\n";

// Added for view 2 only. Its red, orange and blue boxes repeat the colours set in graph_inputs and
// pollers, and its purple is the pressure path border from node_statement, so change them
// together.
constexpr std::string_view kDiagnosticsLegend =
    "  subgraph cluster_diagnostics_legend {\n"
    "    label=\"diagnostics\"; style=dashed; color=\"#888888\";\n"
    "    legend_blocked [shape=box, style=filled, fillcolor=\"#ffd6d6\", color=\"#d62728\", penwidth=3, "
    "label=\"BLOCKED\\nproducer currently stalled\"];\n"
    "    legend_waiting [shape=box, style=filled, fillcolor=\"#fff7bf\", color=\"#d6a700\", penwidth=2, "
    "label=\"WAITING\\nlikely missing aligned input\"];\n"
    "    legend_history [shape=box, style=filled, fillcolor=\"#fff0c2\", color=\"#d98c00\", penwidth=2, "
    "label=\"recovered / dropped\\nhistorical pressure\"];\n"
    "    legend_subscription [shape=box, style=\"rounded,filled\", fillcolor=\"#e8f1fb\", color=\"#4c78a8\", "
    "label=\"dashed edge\\npoller subscription\"];\n"
    "    legend_hot [shape=box, style=filled, fillcolor=white, color=\"#333333\", penwidth=2, label=\"HOT "
    "#1..#5\\ncombined node / port rank\"];\n"
    "    legend_pressure [shape=box, style=filled, fillcolor=white, color=\"#6f42c1\", fontcolor=\"#553096\", "
    "penwidth=3, label=\"PRESSURE PATH\\nupstream propagation to active stall\"];\n"
    "    legend_executor_hot [shape=box, style=filled, fillcolor=\"#ffd6d6\", color=\"#d62728\", penwidth=2, "
    "label=\"EXECUTOR SATURATED\\nred >1s queued · orange shorter\"];\n"
    "    legend_latency_cow [shape=box, style=filled, fillcolor=white, color=\"#555555\", label=\"lat "
    "p50/p95/p99\\nwindowed process latency\\nCoW copies / bytes\\nactual payload duplication\"];\n"
    "  }\n";

}  // namespace

std::string_view language_name(std::uint32_t code) noexcept {
  switch (code) {
    case 1: return "engine";
    case 2: return "C++";
    case 3: return "Python";
    case 4: return "C";
    default: return "unknown";
  }
}

// Wraps past the last entry, so index 8 has the colour of index 0 and two executors can share a
// fill.
std::string_view executor_palette(std::size_t index) noexcept { return kPalette[index % kPalette.size()]; }

std::string_view executor_legend_fill(bool stats_view, bool thread_pool, std::size_t index,
                                      const ExecutorStatsView& st) noexcept {
  if (!stats_view) return thread_pool ? executor_palette(index) : std::string_view("white");
  // The boundary is inclusive: a saturated executor whose backlog is 1,000,000 us old is red, and
  // one at 999,999 us is orange. Saturation is tested first, so red never appears for a mere
  // backlog.
  if (st.saturated) return st.backlog_age_us >= 1'000'000 ? "#ffd6d6" : "#ffe4b5";
  return st.queued > 0 ? "#ffe4b5" : "white";
}

}  // namespace vorlit::inline engine::observe

namespace vorlit::inline engine::graph {

std::string GraphInner::to_dot(std::uint8_t requested) {
  using namespace observe;
  // An unknown view falls back to topology, so a request for 7 renders as 0 and needs no capture.
  const std::uint8_t view = requested <= 2 ? requested : 0;
  Render r{*this, view, view != 0, stats_level(), static_cast<std::int64_t>(now_us()), {}, {}, {}, {}, false};
  if (r.stats_view) {
    // The order matters: the analysis is computed from the window and the inputs, so both must be
    // captured first.
    r.window = dot_window(*this, view, r.now);
    r.inputs = read_render_inputs(*this, static_cast<std::uint64_t>(r.now));
    r.analysis = dot_analysis(*this, *r.window, *r.inputs);
  }
  const std::size_t n = num_nodes();
  r.states.reserve(n);
  for (std::size_t i = 0; i < n; ++i) r.states.push_back(node_display_state(*this, i));
  // One slash in any node name is enough to switch the whole render to clusters and drop the
  // executor groups; the loop stops at the first it finds.
  for (std::size_t i = 0; i < n && !r.namespaced; ++i) r.namespaced = node(i).name.find('/') != std::string::npos;

  std::string out;
  // An estimate that avoids repeated growth, not a limit. Ten nodes in view 2 reserve 512 + 10 *
  // 640 = 6912 bytes.
  out.reserve(512 + n * (view == 2 ? 640 : 256));
  dot::write_header(out, "vorlit", std::nullopt);
  if (r.stats_view) {
    out += "  graph [labelloc=t, label=\"state ";
    out += state_name(state());
    out += " · stats ";
    out += stats_level_name(r.level);
    out += " · " + run_text(run_started_us.load(std::memory_order_relaxed), r.now) + " · " + window_text(*r.window);
    const std::uint64_t limit = shared().config().max_queued_packets;
    // A configured limit of 0 means no limit and is printed as "unbounded".
    out += " · queued " + std::to_string(shared().total_queued()) + "/" +
           (limit ? std::to_string(limit) : std::string("unbounded")) + " packets\\n";
    append_hotspot_line(out, hotspot_summary(*this, r.states));
    out += "\\n";
    std::vector<std::string> top_nodes, top_ports;
    // These texts are placed inside a quoted label, so each is escaped before the line is put
    // together.
    for (const std::string& t : r.analysis->top_nodes) top_nodes.push_back(dot::escape(t));
    for (const std::string& t : r.analysis->top_ports) top_ports.push_back(dot::escape(t));
    append_top_lists_line(out, top_nodes, top_ports);
    if (view == 2 && r.level == StatsLevel::Full) {
      const std::string e2e = e2e_summary(e2e_window_delta(*r.window));
      if (!e2e.empty()) out += "\\n" + e2e;
    }
    out += "\"];\n";
  }
  // Needs its own pass before any statement is built, because the fill of the first node already
  // depends on the slowest one. It stays 0 below the full level, where the heat fill is not used.
  double max_avg = 0.0;
  if (r.stats_view && r.level == StatsLevel::Full)
    for (std::size_t i = 0; i < n; ++i)
      max_avg = std::max(max_avg, average_call_us(r.window->current->nodes[i], node_window_delta(*r.window, i)));
  // statements, keys and the indices stored in the tree all refer to the same node order. Add to
  // them together for each node, or clusters would pick up another node's text or sort key.
  std::vector<std::string> statements;
  std::vector<std::pair<std::size_t, std::size_t>> keys;
  statements.reserve(n);
  keys.reserve(n);
  to_dot::Ns tree;
  for (std::size_t i = 0; i < n; ++i) {
    statements.push_back(r.node_statement(i, max_avg));
    keys.emplace_back(node(i).executor, state_rank(r.states[i]));
    const std::vector<std::string_view> segments = to_dot::Ns::split_name(node(i).name);
    tree.insert(segments, i);
  }
  std::size_t counter = 0;
  // Writes the node statements into out, nested by namespace; until this call they exist only in
  // the vector.
  to_dot::emit_namespace_clusters(tree, statements, keys, out, counter);
  r.graph_inputs(out);
  r.edges(out);
  r.executor_legend(out);
  if (r.stats_view) out += kStateLegend;
  if (view == 2) out += kDiagnosticsLegend;
  out += "}\n";
  return out;
}

}  // namespace vorlit::inline engine::graph
