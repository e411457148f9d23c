// The statistics record every executor keeps, and the plain records read
// from it.
//
// Writers. The queue-side records (`record_enqueue`, `record_dequeue`,
// `forget_queued`, `reset`) are made by one thread at a time: the executor
// calls them with its queue mutex held, so they are plain loads and stores on
// relaxed atomics. Completions are recorded by whichever thread ran the task,
// without that mutex; each completing thread writes its own lane (one cache
// line per lane), so pool workers finishing tasks at the same time never
// share a written line. Where each lane has one writer (`LaneWriters::Owned`:
// a pool worker writes only its own), a lane is written with plain loads and
// stores, no locked instruction; otherwise with read-modify-writes.
//
// Reset. Lane counters only grow (`direct` also shrinks by its undo); a
// reset does not write them, since a writer's load and store could straddle
// it and put the old count back. It records each lane's current counts as
// that lane's base instead, and readers count from the base.
//
// Readers (`snapshot`) take no lock and may see values from slightly
// different moments.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/arith.hpp"
#include "base/tick_clock.hpp"
#include "config/records.hpp"

namespace vorlit::inline engine {

// The monotonic clock executors schedule with (delayed wakes, timed sleeps).
using ExecutorClock = std::chrono::steady_clock;
// What the timing statistics read (queue stamps, waits, run times): the same
// clock's instants, read more cheaply. Readings of the two may be compared;
// they agree to well under a microsecond.
using StatsClock = TickClock;

// Whole microseconds of a duration, truncated; 0 for a negative duration.
constexpr std::uint64_t duration_micros(std::chrono::nanoseconds d) noexcept {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1000;
}

// What `ExecutorStats::snapshot` reads.
struct ExecutorStatsSnapshot {
  std::uint64_t queued = 0;
  std::uint64_t running = 0;
  std::uint64_t peak_queued = 0;
  std::uint64_t completed = 0;
  std::uint64_t total_wait_us = 0;
  std::uint64_t total_busy_us = 0;
  // How long the ready queue has been continuously non-empty; 0 when it is
  // empty or timing is off.
  std::uint64_t backlog_age_us = 0;
  friend bool operator==(const ExecutorStatsSnapshot&, const ExecutorStatsSnapshot&) = default;
};

// The per-executor view the live views read: the snapshot, the nodes with
// the most tasks in the ready queue, and whether the executor is saturated.
struct ExecutorStatsView {
  // At most five "{node name} ({count})", most tasks first, ties by node name.
  std::vector<std::string> top_queued;
  std::uint64_t queued = 0;
  std::uint64_t running = 0;
  std::uint64_t peak_queued = 0;
  std::uint64_t completed = 0;
  std::uint64_t total_wait_us = 0;
  std::uint64_t total_busy_us = 0;
  std::uint64_t backlog_age_us = 0;
  // Tasks are queued and every worker is busy (one worker for a delegating
  // executor).
  bool saturated = false;
  friend bool operator==(const ExecutorStatsView&, const ExecutorStatsView&) = default;
};

// Who writes a completion lane: any thread (read-modify-writes), or one
// thread per lane at a time, ordered with the writer before it (plain stores).
enum class LaneWriters : std::uint8_t { Shared, Owned };

class ExecutorStats {
  // The counts of one lane.
  struct LaneCounts {
    // Tasks handed straight to this lane's worker, never queued (a pool
    // worker's next-task slot): they count as running from the hand-over.
    std::atomic<std::uint64_t> direct{0};
    std::atomic<std::uint64_t> finished{0};  // every completion
    std::atomic<std::uint64_t> busy_us{0};
  };
 public:
  // Timing (peak, completed, waits, run times, backlog age) is kept only at
  // the `full` level. `lanes` is the number of completion lanes: one per
  // thread that completes tasks concurrently (a pool's worker count).
  explicit ExecutorStats(StatsLevel level, std::size_t lanes = 1, LaneWriters writers = LaneWriters::Shared);
  // Timing on, one lane.
  ExecutorStats() : ExecutorStats(StatsLevel::Full) {}
  ExecutorStats(const ExecutorStats&) = delete;
  ExecutorStats& operator=(const ExecutorStats&) = delete;

  bool timing() const noexcept { return timing_; }
  ExecutorClock::time_point started_at() const noexcept { return started_at_; }
  std::size_t lanes() const noexcept { return lane_count_; }

  // A task entered the ready queue. `now` is read by the caller only when
  // timing is on (it is ignored otherwise). Queue mutex held.
  // (Defined here, with every task's hot path, like the two below.)
  void record_enqueue(ExecutorClock::time_point now = {}) noexcept {
    const std::uint64_t before = queued_.load(std::memory_order_relaxed);
    const std::uint64_t after = arith::sat_add<std::uint64_t>(before, 1);
    queued_.store(after, std::memory_order_relaxed);
    if (!timing_) return;
    if (before == 0) {
      backlog_since_us_.store(arith::sat_add<std::uint64_t>(duration_micros(now - started_at_), 1),
                              std::memory_order_relaxed);
    }
    if (after > peak_queued_.load(std::memory_order_relaxed)) peak_queued_.store(after, std::memory_order_relaxed);
  }
  // A task left the ready queue to run; `wait_us` when it was stamped at
  // enqueue. Queue mutex held.
  // (This and record_completion are defined here, with every task's hot
  // path: called out of line, the optional argument goes through memory as
  // a word stored in two parts and loaded whole, which stalls the load.)
  void record_dequeue(std::optional<std::uint64_t> wait_us) noexcept {
    // Floored: a reset while tasks are queued must not make the count wrap.
    const std::uint64_t before = queued_.load(std::memory_order_relaxed);
    const std::uint64_t after = before == 0 ? 0 : before - 1;
    queued_.store(after, std::memory_order_relaxed);
    if (timing_ && after == 0) backlog_since_us_.store(0, std::memory_order_relaxed);
    dequeued_.store(dequeued_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (wait_us && *wait_us != 0)
      total_wait_us_.store(arith::sat_add(total_wait_us_.load(std::memory_order_relaxed), *wait_us),
                           std::memory_order_relaxed);
  }
  // A task finished; `run_us` when it was timed. Any thread (one per lane
  // when the lanes are owned); `lane` below `lanes()` (taken modulo
  // otherwise).
  void record_completion(std::size_t lane_index, std::optional<std::uint64_t> run_us) noexcept {
    LaneCounts& l = lane(lane_index).live;
    // Release: a reader that sees this finish also sees the dequeue before it.
    // (While timing, every completion is also a timed one: `finished`
    // serves as the completed count.)
    add(l.finished, 1, std::memory_order_release);
    if (timing_ && run_us && *run_us != 0) add(l.busy_us, *run_us, std::memory_order_relaxed);
  }
  // A task handed straight to the worker of `lane` (no queue, no wait): it
  // counts as running until its completion. Written by that worker only;
  // `undo_direct` when the worker puts it into the queue after all.
  // (Both inline: a pool's slot hands over nearly every task of a chain.)
  void record_direct(std::size_t lane_index) noexcept {
    add(lane(lane_index).live.direct, 1, std::memory_order_release);
  }
  void undo_direct(std::size_t lane_index) noexcept {
    // Adding the two's complement of 1 takes one off (the count is unsigned
    // and wraps back).
    add(lane(lane_index).live.direct, ~std::uint64_t{0}, std::memory_order_release);
  }
  // Lane `lane_index` (below `lanes()`) as its one writer records into it
  // where the lanes are owned (a pool worker, which records a hand-over and
  // a completion for every hop of a chain): the lane is looked up once, when
  // the writer takes it, instead of at every record. Records as
  // `record_direct` and `record_completion` do.
  class OwnedLane {
   public:
    constexpr OwnedLane() noexcept = default;
    void record_direct() noexcept { bump(counts_->direct, 1, std::memory_order_release); }
    void record_completion(std::optional<std::uint64_t> run_us) noexcept {
      bump(counts_->finished, 1, std::memory_order_release);
      if (timing_ && run_us && *run_us != 0) bump(counts_->busy_us, *run_us, std::memory_order_relaxed);
    }

   private:
    friend class ExecutorStats;
    OwnedLane(LaneCounts* counts, bool timing) noexcept : counts_(counts), timing_(timing) {}
    static void bump(std::atomic<std::uint64_t>& c, std::uint64_t v, std::memory_order order) noexcept {
      c.store(c.load(std::memory_order_relaxed) + v, order);
    }
    LaneCounts* counts_ = nullptr;
    bool timing_ = false;
  };
  // Only where the lanes are owned (LaneWriters::Owned).
  OwnedLane owned_lane(std::size_t lane_index);

  // n queued tasks were dropped without running. Queue mutex held.
  void forget_queued(std::uint64_t n) noexcept;
  // Every counter to 0 as readers see it; `started_at` and timing unchanged.
  // Queue mutex held; lane writers may run meanwhile (their completions then
  // count before or after the reset, none is lost or revived).
  void reset() noexcept;

  // Reads the clock only when timing is on and the queue is non-empty.
  ExecutorStatsSnapshot snapshot() const noexcept;
  std::uint64_t queued() const noexcept { return queued_.load(std::memory_order_relaxed); }
  std::uint64_t running() const noexcept;

 private:
  // The live ones and their bases at the last reset.
  struct alignas(64) Lane {
    LaneCounts live;  // written by the lane's writers
    LaneCounts base;  // written by reset, under the queue mutex
  };

  Lane& lane(std::size_t i) noexcept { return lanes_[i < lane_count_ ? i : i % lane_count_]; }
  void add(std::atomic<std::uint64_t>& c, std::uint64_t v, std::memory_order order) noexcept {
    if (owned_) {
      c.store(c.load(std::memory_order_relaxed) + v, order);
    } else {
      c.fetch_add(v, order);
    }
  }

  // Read-mostly.
  const bool timing_;
  const ExecutorClock::time_point started_at_;
  const std::size_t lane_count_;
  const bool owned_;
  const std::unique_ptr<Lane[]> lanes_;

  // Queue side: written under the executor's queue mutex only. `running` is
  // `dequeued` minus the lanes' `finished`.
  alignas(64) std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> dequeued_{0};
  std::atomic<std::uint64_t> peak_queued_{0};
  std::atomic<std::uint64_t> total_wait_us_{0};
  // Microseconds since `started_at` at which the queue last became non-empty,
  // plus 1; 0 while empty or when timing is off.
  std::atomic<std::uint64_t> backlog_since_us_{0};
};

}  // namespace vorlit::inline engine
