// The live statistics blocks of a running graph and the plain snapshot
// records read from them.
//
// Every counter here is a relaxed atomic: counters are updated on hot paths
// by whichever thread runs or delivers, and readers accept a snapshot that
// mixes values from slightly different moments. The blocks that several
// workers write on every task (a node's call counters, a port's meter) are
// cache-line aligned so that two nodes or two ports never share a line.
#pragma once

#include <array>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vorlit::inline engine::graph {

inline constexpr std::size_t kLatencyBuckets = 32;
inline constexpr std::size_t kCacheLine = 64;

// Bucket of a duration of v whole microseconds: 0 below 2, else the bit
// length of v - 1 capped at 31, so bucket k holds (2^(k-1), 2^k].
constexpr std::size_t latency_bucket(std::uint64_t v) noexcept {
  if (v < 2) return 0;
  const std::size_t bits = 64 - static_cast<std::size_t>(__builtin_clzll(v - 1));
  return bits < kLatencyBuckets - 1 ? bits : kLatencyBuckets - 1;
}

// Raises an atomic to at least v.
inline void atomic_max(std::atomic<std::uint64_t>& a, std::uint64_t v) noexcept {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Adds with saturation at the 64-bit maximum instead of wrapping.
inline void atomic_sat_add(std::atomic<std::uint64_t>& a, std::uint64_t v) noexcept {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next;
    if (__builtin_add_overflow(cur, v, &next)) next = UINT64_MAX;
    if (a.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return;
  }
}

// Subtracts, stopping at 0.
inline void atomic_sat_sub(std::atomic<std::uint64_t>& a, std::uint64_t v) noexcept {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, cur > v ? cur - v : 0, std::memory_order_relaxed)) {
  }
}

// The same for a counter with one writer at a time (its writers are ordered
// by a lock or by the scheduling) and readers that only load it: no
// read-modify-write, which would cost a locked instruction per packet.
inline void owned_add(std::atomic<std::uint64_t>& a, std::uint64_t v) noexcept {
  a.store(a.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}
inline void owned_max(std::atomic<std::uint64_t>& a, std::uint64_t v) noexcept {
  if (a.load(std::memory_order_relaxed) < v) a.store(v, std::memory_order_relaxed);
}
inline void owned_sat_add(std::atomic<std::uint64_t>& a, std::uint64_t v) noexcept {
  std::uint64_t next;
  if (__builtin_add_overflow(a.load(std::memory_order_relaxed), v, &next)) next = UINT64_MAX;
  a.store(next, std::memory_order_relaxed);
}
inline void owned_sat_sub(std::atomic<std::uint64_t>& a, std::uint64_t v) noexcept {
  const std::uint64_t cur = a.load(std::memory_order_relaxed);
  a.store(cur > v ? cur - v : 0, std::memory_order_relaxed);
}

// 32 logarithmic microsecond buckets with count, sum and maximum. Used whole
// for end-to-end latency.
struct LatencyHistogram {
  std::array<std::atomic<std::uint64_t>, kLatencyBuckets> buckets{};
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> sum_us{0};
  std::atomic<std::uint64_t> max_us{0};

  void record(std::uint64_t v) noexcept {
    sum_us.fetch_add(v, std::memory_order_relaxed);
    atomic_max(max_us, v);
    buckets[latency_bucket(v)].fetch_add(1, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
  }
  // The same for a histogram recorded by one thread at a time (ordered
  // with the one before it); readers only load.
  void record_owned(std::uint64_t v) noexcept {
    owned_add(sum_us, v);
    owned_max(max_us, v);
    owned_add(buckets[latency_bucket(v)], 1);
    owned_add(count, 1);
  }
  void reset() noexcept;
  // Upper bound of bucket i in microseconds: 2^min(i, 31).
  static constexpr std::uint64_t bucket_upper_us(std::size_t i) noexcept {
    return std::uint64_t{1} << (i < kLatencyBuckets - 1 ? i : kLatencyBuckets - 1);
  }
};

// The graph's end-to-end latency histogram: from a packet's ingress to its
// arrival on a graph output.
using E2eStats = LatencyHistogram;

// A node's counters. `running` and `busy_since_us` change at every kernel
// call; the rest grow during a run and are zeroed by reset. What a call and
// its claim write per packet shares the first line, together with the
// buckets of calls of up to 2 microseconds: a cheap node's call writes that
// line alone (a call of 0 microseconds adds nothing to the sum and cannot
// raise the maximum, so the two are kept past the buckets). The peak queue
// length, which a producer reads at every queueing, and the rarely written
// counters lie on a line of their own.
struct alignas(kCacheLine) NodeStats {
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> inputs{0};
  std::atomic<std::uint64_t> outputs{0};
  std::atomic<std::uint64_t> running{0};
  // Microseconds since the epoch, or the bits of a raw clock reading
  // (TickClock::Reading, top bit set) placed when read.
  std::atomic<std::uint64_t> busy_since_us{0};
  // Not a statistic: how many more of the node's Process calls have their
  // end read at once (see GraphInner::record_timed_call); 0 while its calls take
  // under a microsecond. Written only when it changes.
  std::atomic<std::uint32_t> read_ends{0};
  std::array<std::atomic<std::uint64_t>, kLatencyBuckets> buckets{};
  std::atomic<std::uint64_t> total_us{0};
  std::atomic<std::uint64_t> max_us{0};
  alignas(kCacheLine) std::atomic<std::uint64_t> peak_queued{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> cow_copies{0};
  std::atomic<std::uint64_t> cow_bytes{0};

  // A kernel call of the node begins: counted running; returns how many
  // ran before it. `single`: the node has one slot, so one call runs at a
  // time (each call's slot release comes before the next claim) and the
  // count has a single writer, which needs no read-modify-write; readers
  // only load it.
  std::uint64_t enter_call(bool single) noexcept {
    if (!single) return running.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t was = running.load(std::memory_order_relaxed);
    running.store(was + 1, std::memory_order_relaxed);
    return was;
  }
  // The call entered with the same `single` returned (or unwound).
  void leave_call(bool single) noexcept {
    if (single) {
      running.store(running.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    } else {
      running.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  // The copies a Process call made, counted at its end (`single` as for
  // enter_call). Most calls copy nothing: adding zero would still be a
  // locked instruction on the node's counter line.
  void add_copies(std::uint64_t copies, std::uint64_t bytes, bool single) noexcept {
    if (copies == 0) return;
    if (single) {
      owned_add(cow_copies, copies);
      owned_add(cow_bytes, bytes);
    } else {
      cow_copies.fetch_add(copies, std::memory_order_relaxed);
      cow_bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
  }

  void reset() noexcept;
};
static_assert(offsetof(NodeStats, buckets) + 2 * sizeof(std::uint64_t) <= kCacheLine,
              "a cheap call's buckets share the line of the per-call counters");

// Per input port: the queue peaks (kept by delivery at every statistics
// level) and the blocked-producer bookkeeping of internal backpressure.
struct QueueMeter {
  std::atomic<std::uint64_t> peak_packets{0};
  std::atomic<std::uint64_t> peak_bytes{0};
  std::atomic<std::uint64_t> block_events{0};
  std::atomic<std::uint64_t> blocked_total_us{0};
  // 0 when nobody is blocked, else the start of the open interval + 1.
  std::atomic<std::uint64_t> blocked_since_us{0};

  void reset() noexcept;
  // Closes the open blocked interval, if any, adding its length to the
  // total; returns that length when one was open.
  std::optional<std::uint64_t> fold(std::uint64_t now_us) noexcept;
};

// How long at least one waiter was blocked: the graph-input watermark and
// blocking pollers each keep one.
struct BlockedMeter {
  std::atomic<std::uint64_t> waiters{0};
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> total_us{0};
  // 0 when no interval is open, else its start + 1.
  std::atomic<std::uint64_t> since{0};

  struct Snapshot {
    std::uint64_t waiters = 0;
    std::uint64_t current_us = 0;
    std::uint64_t events = 0;
    std::uint64_t total_us = 0;
    bool blocked = false;
  };

  // (opened an interval, events after opening it; 0 when not opened).
  std::pair<bool, std::uint64_t> enter(std::uint64_t now_us) noexcept;
  // (events, blocked us) when the last waiter closed the interval.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> leave(std::uint64_t now_us) noexcept;
  // Zeroes everything; returns the previous `since`.
  std::uint64_t reset() noexcept;
  Snapshot snapshot(std::uint64_t now_us) const noexcept;
};

// Length of an interval opened at `since` (start + 1) and still open at now.
constexpr std::uint64_t open_interval_us(std::uint64_t since, std::uint64_t now_us) noexcept {
  if (since == 0) return 0;
  const std::uint64_t start = since - 1;
  return now_us > start ? now_us - start : 0;
}

struct NodeStatsSnapshot {
  std::string name;
  std::string kernel;
  std::uint64_t busy_us = 0;
  std::uint64_t processed = 0;
  std::uint64_t errors = 0;
  std::uint64_t total_us = 0;
  std::uint64_t max_us = 0;
  std::uint64_t inputs = 0;
  std::uint64_t outputs = 0;
  std::uint64_t peak_queued = 0;
  std::uint64_t queued = 0;
  bool running = false;
};

struct InputQueueStats {
  std::optional<std::uint64_t> capacity;
  std::string node;
  std::string port;
  std::optional<std::string> producer;
  std::uint64_t queued = 0;
  std::uint64_t queued_bytes = 0;
  std::uint64_t reserved = 0;
  std::uint64_t peak_packets = 0;
  std::uint64_t peak_bytes = 0;
  std::uint64_t blocked_current_us = 0;
  std::uint64_t block_events = 0;
  std::uint64_t blocked_total_us = 0;
  bool blocked_now = false;
};

constexpr bool is_power_of_two(std::uint64_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace vorlit::inline engine::graph
