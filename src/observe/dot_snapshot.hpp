// What one render of a statistics view captures, the per-view baselines it
// is compared with, and the window values derived from the two.
//
// A capture reads atomics one at a time (it is no consistent cut) and takes
// only one edge's poller list lock at a time. The graph keeps the last
// capture of each statistics view behind its "DOT interval" lock, which is
// taken alone and held for a pointer swap only: captures are immutable once
// made and shared between the slot and the render that made them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "observe/dot_format.hpp"

namespace vorlit::inline engine::observe {

// One queue's backpressure counters at capture time.
struct DotPressureCounters {
  std::uint64_t block_events = 0;
  // Finished holds plus the current hold so far, saturating.
  std::uint64_t blocked_us = 0;
  std::uint64_t dropped = 0;
  friend bool operator==(const DotPressureCounters&, const DotPressureCounters&) = default;
};

// One poller's counters with the poller's identity, so two captures pair
// pollers by who they are, not by where they stood in the list.
struct DotPollerCounters {
  std::uint64_t id = 0;
  DotPressureCounters counters;
};

// One node's counters at capture time.
struct DotNodeCounters {
  LatencyBuckets histogram{};
  std::uint64_t processed = 0;
  std::uint64_t errors = 0;
  std::int64_t total_us = 0;
  std::uint64_t packets_in = 0;
  std::uint64_t packets_out = 0;
  std::uint64_t cow_copies = 0;
  std::uint64_t cow_bytes = 0;
};

// A node's window values: the fields of DotNodeCounters as differences.
using NodeWindowDelta = DotNodeCounters;

struct DotSnapshot {
  std::vector<DotNodeCounters> nodes;
  std::vector<std::vector<DotPressureCounters>> ports;  // per node, per input port
  std::vector<DotPressureCounters> edges;
  std::vector<std::vector<DotPollerCounters>> pollers;  // per edge, list order
  std::int64_t captured_at = 0;
  E2eWindowDelta e2e;  // the all-time record: histogram, count, sum, max
};

// The window of one render. A missing baseline counts as all zeros (the
// start of the run).
struct DotWindow {
  std::shared_ptr<const DotSnapshot> current;
  std::shared_ptr<const DotSnapshot> baseline;
  std::uint64_t window_us = 0;
  bool first = true;
};

// The current hold's length of a meter whose field holds start + 1.
std::uint64_t held_us(std::uint64_t since_plus_one, std::int64_t now) noexcept;

// Reads every counter of the graph; takes each edge's poller list lock in
// turn and nothing else.
std::shared_ptr<const DotSnapshot> capture_dot_snapshot(graph::GraphInner& graph, std::int64_t now);

// Decides one view's window from the slot's old content and the new capture
// and says what the slot keeps: the newer of the two captures, so two renders
// swapping out of order never make a window run backwards. `run_stamp` is the
// run start stamp (start + 1, 0 when not started).
struct WindowSwap {
  DotWindow window;
  std::shared_ptr<const DotSnapshot> keep;  // what the slot holds afterwards
};
WindowSwap form_dot_window(std::shared_ptr<const DotSnapshot> old, std::shared_ptr<const DotSnapshot> current,
                           std::uint64_t run_stamp, std::int64_t now);

// Capture, swap under the "DOT interval" lock, window (views 1 and 2).
DotWindow dot_window(graph::GraphInner& graph, std::uint8_t view, std::int64_t now);

// current - baseline, or 0 when the counter went below its baseline.
constexpr std::uint64_t unsigned_delta(std::uint64_t current, std::uint64_t baseline) noexcept {
  return current >= baseline ? current - baseline : 0;
}

NodeWindowDelta node_window_delta(const DotWindow& window, std::size_t node);
E2eWindowDelta e2e_window_delta(const DotWindow& window);
DotPressureCounters port_window(const DotWindow& window, std::size_t node, std::size_t port);
DotPressureCounters edge_window(const DotWindow& window, std::size_t edge);
// Paired by identity: a poller the baseline lacks shows its current values.
DotPressureCounters poller_window(const DotWindow& window, std::size_t edge, std::uint64_t poller_id);

// "window since start <d>" or "window <d>".
std::string window_text(const DotWindow& window);
// "snapshot +<d>" or "not started".
std::string run_text(std::uint64_t run_stamp, std::int64_t now);

}  // namespace vorlit::inline engine::observe
