// Text pieces for the labels of the live DOT views: durations, rates, byte
// sizes, cut names, the heat colour of a node, histogram percentiles, the
// summary lines of the graph label, the executor legend's queue texts, and
// the namespace tree that groups node statements into nested clusters.
//
// Every helper has an appending form that writes into the caller's string
// (no temporary string per number) and, where a single value is wanted, a
// form that returns a new string. None takes a lock or can fail.
//
// Fixed decimals round to nearest, ties to even, on the exact value of the
// double (printf's rounding without its locale); "µ", "·", "…" are written
// as UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlit::inline engine::observe {

// Latency histogram buckets: a duration of d µs counts in bucket 0 when
// d < 2, else in bucket min(ceil(log2 d), 31); 2^i µs bounds bucket i.
using LatencyBuckets = std::array<std::uint64_t, 32>;

// What the graph label's hotspot line counts.
struct HotspotSummary {
  std::size_t running = 0;
  std::size_t error = 0;
  std::size_t blocked = 0;
  std::size_t waiting = 0;
  std::uint64_t dropped = 0;

  friend bool operator==(const HotspotSummary&, const HotspotSummary&) = default;
};

// The end-to-end latency seen over one window: its histogram, count and
// sum, and the all-time maximum.
struct E2eWindowDelta {
  LatencyBuckets histogram{};
  std::uint64_t count = 0;
  std::uint64_t sum_us = 0;
  std::uint64_t max_us = 0;

  friend bool operator==(const E2eWindowDelta&, const E2eWindowDelta&) = default;
};

// "999µs", "1.3ms" (one decimal below a second), "1.00s" (two above).
void append_duration_us(std::string& out, std::uint64_t us);
std::string format_duration_us(std::uint64_t us);
// The same after rounding to whole microseconds, halves away from zero;
// negative and NaN count as 0, 2^64 and above as the largest value.
void append_duration_f64(std::string& out, double us);
std::string format_duration_f64(double us);

// Events per second: "0/s" over no time, one decimal below 10/s, else none.
void append_rate(std::string& out, std::uint64_t count, std::uint64_t elapsed_us);
std::string format_rate(std::uint64_t count, std::uint64_t elapsed_us);

// "1023B", then KiB and MiB with one decimal, GiB with two.
void append_bytes(std::string& out, std::uint64_t bytes);
std::string format_bytes(std::uint64_t bytes);

// The first max_chars characters, whole characters only; "…" follows when
// something was cut, so a cut text has max_chars + 1 characters.
void append_truncated(std::string& out, std::string_view text, std::size_t max_chars);
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// "#RRGGBB" on a ramp from light green (value 0) to salmon (value >= max);
// "white" when max is not positive. A NaN ratio counts as 0.
std::string heat_colour(double value, double max);

// The upper bound (2^i µs) of the bucket holding the p-th percentile, or none
// for an empty histogram. Totals saturate instead of wrapping.
std::optional<std::uint64_t> histogram_percentile(const LatencyBuckets& histogram, unsigned percentile);

// "e2e p50 … · p95 … · p99 … · mean … · max all-time … · frames N", or
// "e2e n/a" when the window saw nothing.
void append_e2e_summary(std::string& out, const E2eWindowDelta& delta);
std::string e2e_summary(const E2eWindowDelta& delta);

// "hotspots running R · error E · blocked B · waiting W · dropped D".
void append_hotspot_line(std::string& out, const HotspotSummary& summary);
std::string hotspot_line(const HotspotSummary& summary);

// "top nodes …\ntop ports …" (\n being backslash and n, a DOT label break),
// each list joined by ", " or "none" when empty.
void append_top_lists_line(std::string& out, std::span<const std::string> nodes, std::span<const std::string> ports);
std::string top_lists_line(std::span<const std::string> nodes, std::span<const std::string> ports);

// "\nSATURATED · queued <wait>" or "\nBACKLOG · queued <wait>" (label breaks),
// or nothing when the executor has no queued task.
void append_executor_queue_suffix(std::string& out, bool saturated, std::uint64_t queued,
                                  std::uint64_t oldest_wait_us);
std::string executor_queue_suffix(bool saturated, std::uint64_t queued, std::uint64_t oldest_wait_us);

// "\nqueue: a (3), b (1)" from the executor's queued-node texts; nothing
// when there are none.
void append_executor_queue_list(std::string& out, std::span<const std::string> items);
std::string executor_queue_list(std::span<const std::string> items);

// Mean call time of a window: 0 without calls, a negative total counts as 0.
double window_mean_us(std::uint64_t calls, std::int64_t total_us);

}  // namespace vorlit::inline engine::observe

namespace vorlit::inline engine::observe::to_dot {

// The namespace tree of one render: node names split at '/' become nested
// clusters. Tree nodes live in one vector with their children as indices, so
// neither building, emitting nor destroying the tree recurses per name
// segment: a name of any depth cannot exhaust the stack.
class Ns {
 public:
  Ns();

  // Walks from the root through every segment but the last, creating missing
  // children, and appends the node index to the tree node reached. A single
  // segment lands in the root.
  void insert(std::span<const std::string_view> segments, std::size_t node);

  // The node's name split at every '/'; empty parts stay ("a//b" gives "a",
  // "" and "b").
  static std::vector<std::string_view> split_name(std::string_view name);

  // Node indices of the root, in insertion order.
  const std::vector<std::size_t>& root_nodes() const noexcept { return entries_.front().nodes; }

 private:
  friend void emit_namespace_clusters(const Ns& tree, std::span<const std::string> statements,
                                      std::span<const std::pair<std::size_t, std::size_t>> keys, std::string& out,
                                      std::size_t& counter);

  struct Entry {
    std::vector<std::size_t> nodes;  // insertion order
    // Segment to child index, ordered by the segment's bytes.
    std::map<std::string, std::size_t, std::less<>> children;
  };
  std::vector<Entry> entries_;  // entries_[0] is the root
};

// Appends the statements of the root's nodes, then one dashed cluster per
// child in segment order, depth first, each holding its own nodes' statements
// and its children. Nodes of one tree node are ordered by their key pair,
// stably, so equal keys keep insertion order. Cluster ids come from the
// counter, which the caller starts at 0. statements and keys are indexed by
// node index.
void emit_namespace_clusters(const Ns& tree, std::span<const std::string> statements,
                             std::span<const std::pair<std::size_t, std::size_t>> keys, std::string& out,
                             std::size_t& counter);

}  // namespace vorlit::inline engine::observe::to_dot
