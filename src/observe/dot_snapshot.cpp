/*
 * Copies a graph's live counters into an immutable snapshot and compares it with the view's
 * previous one to get values per time window. dot_window drives this: capture_dot_snapshot reads
 * the atomics, then form_dot_window picks the baseline and the snapshot to keep while the slot is
 * locked. The delta functions subtract the baseline from the current snapshot of the resulting
 * DotWindow, and take the current values as they are when there is no baseline. Start stamps hold
 * time + 1, leaving 0 to mean "not started" or "not held".
 */
#include "observe/dot_snapshot.hpp"

#include <limits>
#include <utility>

#include "base/arith.hpp"

namespace vorlit::inline engine::observe {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The run-relative window start: now minus start, clamped at 0.
std::uint64_t elapsed_since(std::int64_t now, std::int64_t start) noexcept {
  // Plain signed subtraction could overflow, which is undefined; saturating keeps the sign right
  // for the test below.
  const std::int64_t d = arith::sat_sub<std::int64_t>(now, start);
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// Adds a hold that is still open to the finished ones: a total of 500, a since field of 1001 and
// now 1300 give 500 + 300 = 800. The drop count is passed in because callers read it from outside
// the meter.
DotPressureCounters blocked_counters(const graph::BlockedMeter& m, std::int64_t now, std::uint64_t dropped) {
  DotPressureCounters c;
  c.block_events = m.events.load(kRelaxed);
  c.blocked_us = arith::sat_add(m.total_us.load(kRelaxed), held_us(m.since.load(std::memory_order_acquire), now));
  c.dropped = dropped;
  return c;
}

// The result points into the snapshot and is valid only while that snapshot lives. An edge index
// past the list counts as not found.
const DotPollerCounters* find_poller(const DotSnapshot& s, std::size_t edge, std::uint64_t id) {
  if (edge >= s.pollers.size()) return nullptr;
  for (const DotPollerCounters& p : s.pollers[edge])
    if (p.id == id) return &p;
  return nullptr;
}

DotPressureCounters pressure_delta(const DotPressureCounters& c, const DotPressureCounters& b) {
  return {unsigned_delta(c.block_events, b.block_events), unsigned_delta(c.blocked_us, b.blocked_us),
          unsigned_delta(c.dropped, b.dropped)};
}

}  // namespace

std::uint64_t held_us(std::uint64_t since_plus_one, std::int64_t now) noexcept {
  if (since_plus_one == 0) return 0;
  const std::uint64_t start = since_plus_one - 1;
  // Such a start does not fit the signed clock, and converting it would change its value, so the
  // hold counts as 0.
  if (start > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  return elapsed_since(now, static_cast<std::int64_t>(start));
}

// Every vector is indexed as in the graph, so node i, port p and edge e of two captures of one
// graph line up for the deltas. The time is the caller's now, and open holds are measured against
// the same value.
std::shared_ptr<const DotSnapshot> capture_dot_snapshot(graph::GraphInner& g, std::int64_t now) {
  auto snap = std::make_shared<DotSnapshot>();
  const std::size_t n = g.num_nodes();
  snap->nodes.resize(n);
  snap->ports.resize(n);
  snap->edges.resize(g.num_edges());
  snap->pollers.resize(g.num_edges());
  for (std::size_t i = 0; i < n; ++i) {
    const graph::NodeStats& s = g.node(i).stats;
    DotNodeCounters& c = snap->nodes[i];
    for (std::size_t b = 0; b < c.histogram.size(); ++b) c.histogram[b] = s.buckets[b].load(kRelaxed);
    c.processed = s.processed.load(kRelaxed);
    c.errors = s.errors.load(kRelaxed);
    // Kept signed, so a window's difference may be negative; window_mean_us counts that as 0.
    c.total_us = static_cast<std::int64_t>(s.total_us.load(kRelaxed));
    c.packets_in = s.inputs.load(kRelaxed);
    c.packets_out = s.outputs.load(kRelaxed);
    c.cow_copies = s.cow_copies.load(kRelaxed);
    c.cow_bytes = s.cow_bytes.load(kRelaxed);
  }
  const graph::E2eStats& e = g.e2e();
  for (std::size_t b = 0; b < snap->e2e.histogram.size(); ++b) snap->e2e.histogram[b] = e.buckets[b].load(kRelaxed);
  snap->e2e.count = e.count.load(kRelaxed);
  snap->e2e.sum_us = e.sum_us.load(kRelaxed);
  snap->e2e.max_us = e.max_us.load(kRelaxed);
  for (std::size_t i = 0; i < n; ++i) {
    graph::Node& node = g.node(i);
    snap->ports[i].resize(node.num_inputs());
    for (std::size_t p = 0; p < node.num_inputs(); ++p) {
      const graph::QueueMeter& m = node.port(p).meter;
      // Only the two blocking fields are filled for a port; dropped stays 0.
      DotPressureCounters& c = snap->ports[i][p];
      c.block_events = m.block_events.load(kRelaxed);
      c.blocked_us =
          arith::sat_add(m.blocked_total_us.load(kRelaxed), held_us(m.blocked_since_us.load(std::memory_order_acquire), now));
    }
  }
  for (std::size_t ei = 0; ei < g.num_edges(); ++ei) {
    graph::Edge& edge = g.edge(ei);
    snap->edges[ei] = blocked_counters(edge.watermark, now, edge.dropped.load(kRelaxed));
    std::vector<DotPollerCounters>& out = snap->pollers[ei];
    // The lock covers both the null test and the walk, so the list cannot change in between for
    // anyone else who takes it.
    edge.pollers_lock.run_locked([&] {
      if (!edge.pollers) return;
      out.reserve(edge.pollers->size());
      for (const auto& p : *edge.pollers)
        out.push_back({p->id, blocked_counters(p->meter, now, p->dropped.load(kRelaxed))});
    });
  }
  snap->captured_at = now;
  return snap;
}

WindowSwap form_dot_window(std::shared_ptr<const DotSnapshot> old, std::shared_ptr<const DotSnapshot> current,
                           std::uint64_t run_stamp, std::int64_t now) {
  WindowSwap r;
  r.window.current = current;
  // Strictly newer only: a capture with an equal time takes the normal path and yields a window of
  // length 0.
  if (old && old->captured_at > current->captured_at) {
    // A later render already swapped in a newer capture: this one's window is
    // empty and the slot keeps the newer capture.
    r.window.baseline = old;
    r.window.first = false;
    r.window.window_us = 0;
    r.keep = std::move(old);
    return r;
  }
  // Stays now when there is neither an old capture nor a run stamp, which makes the window 0 long.
  std::int64_t start = now;
  if (old) {
    start = old->captured_at;
    r.window.first = false;
    r.window.baseline = std::move(old);
  } else {
    r.window.first = true;
    // First window: it starts at the run start. Stamp 1 means start 0, so now 2,500,000 gives 2.5
    // seconds. A stamp beyond the signed range is clamped, which puts the start at or after now
    // and the length at 0.
    if (run_stamp != 0) {
      const std::uint64_t s = run_stamp - 1;
      start = s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                  ? std::numeric_limits<std::int64_t>::max()
                  : static_cast<std::int64_t>(s);
    }
  }
  r.window.window_us = elapsed_since(now, start);
  // current was copied into the window at the top, so the slot and the render share one capture.
  r.keep = std::move(current);
  return r;
}

DotWindow dot_window(graph::GraphInner& g, std::uint8_t view, std::int64_t now) {
  // Captured before the window lock is taken, so the pollers' locks are never nested inside it and
  // the slow reads do not hold up other renders.
  std::shared_ptr<const DotSnapshot> current = capture_dot_snapshot(g, now);
  std::shared_ptr<const DotSnapshot> old;
  const std::uint64_t stamp = g.run_started_us.load(kRelaxed);
  WindowSwap swap;
  // Only pointer moves under the lock; the old capture is released after it.
  g.with_dot_window([&](graph::DotWindowState& w) {
    // View 2 has its own slot and any other value uses the compact one, so rendering one view does
    // not shorten the other's window.
    std::shared_ptr<const void>& slot = view == 2 ? w.diagnostics : w.compact;
    // The slot's type is erased to const void. The cast back is valid only as long as nothing but
    // a DotSnapshot is stored there.
    old = std::static_pointer_cast<const DotSnapshot>(std::move(slot));
    // old is passed as a copy on purpose: the local keeps a reference until the function returns,
    // so a last release cannot free a whole snapshot under the lock.
    swap = form_dot_window(old, current, stamp, now);
    slot = swap.keep;
  });
  return std::move(swap.window);
}

// The index is not checked; it must be below the node count of both captures.
NodeWindowDelta node_window_delta(const DotWindow& w, std::size_t node) {
  const DotNodeCounters& c = w.current->nodes[node];
  if (!w.baseline) return c;
  const DotNodeCounters& b = w.baseline->nodes[node];
  NodeWindowDelta d;
  for (std::size_t i = 0; i < d.histogram.size(); ++i) d.histogram[i] = unsigned_delta(c.histogram[i], b.histogram[i]);
  d.processed = unsigned_delta(c.processed, b.processed);
  d.errors = unsigned_delta(c.errors, b.errors);
  // Saturating and signed, unlike the other fields, which stop at 0 when a counter fell below its
  // baseline.
  d.total_us = arith::sat_sub(c.total_us, b.total_us);
  d.packets_in = unsigned_delta(c.packets_in, b.packets_in);
  d.packets_out = unsigned_delta(c.packets_out, b.packets_out);
  d.cow_copies = unsigned_delta(c.cow_copies, b.cow_copies);
  d.cow_bytes = unsigned_delta(c.cow_bytes, b.cow_bytes);
  return d;
}

E2eWindowDelta e2e_window_delta(const DotWindow& w) {
  const E2eWindowDelta& c = w.current->e2e;
  if (!w.baseline) return c;
  const E2eWindowDelta& b = w.baseline->e2e;
  E2eWindowDelta d;
  for (std::size_t i = 0; i < d.histogram.size(); ++i) d.histogram[i] = unsigned_delta(c.histogram[i], b.histogram[i]);
  d.count = unsigned_delta(c.count, b.count);
  d.sum_us = unsigned_delta(c.sum_us, b.sum_us);
  // A maximum cannot be split by subtraction, so the all-time value is carried over.
  d.max_us = c.max_us;
  return d;
}

DotPressureCounters port_window(const DotWindow& w, std::size_t node, std::size_t port) {
  const DotPressureCounters& c = w.current->ports[node][port];
  return w.baseline ? pressure_delta(c, w.baseline->ports[node][port]) : c;
}

DotPressureCounters edge_window(const DotWindow& w, std::size_t edge) {
  const DotPressureCounters& c = w.current->edges[edge];
  return w.baseline ? pressure_delta(c, w.baseline->edges[edge]) : c;
}

// A poller missing from the current capture gives zeros, even if the baseline had it.
DotPressureCounters poller_window(const DotWindow& w, std::size_t edge, std::uint64_t id) {
  const DotPollerCounters* c = find_poller(*w.current, edge, id);
  if (!c) return {};
  const DotPollerCounters* b = w.baseline ? find_poller(*w.baseline, edge, id) : nullptr;
  return b ? pressure_delta(c->counters, b->counters) : c->counters;
}

std::string window_text(const DotWindow& w) {
  std::string out = w.first ? "window since start " : "window ";
  append_duration_us(out, w.window_us);
  return out;
}

std::string run_text(std::uint64_t run_stamp, std::int64_t now) {
  if (run_stamp == 0) return "not started";
  const std::uint64_t s = run_stamp - 1;
  // Clamped before the conversion, as in form_dot_window; a start after now prints "snapshot
  // +0µs". Stamp 1 with now 1,500,000 prints "snapshot +1.50s".
  const std::int64_t start = s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : static_cast<std::int64_t>(s);
  std::string out = "snapshot +";
  append_duration_us(out, elapsed_since(now, start));
  return out;
}

}  // namespace vorlit::inline engine::observe
