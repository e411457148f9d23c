// The executor that owns no thread: it queues ready nodes, and host threads
// take them out and run them while they pump the graph or wait in a blocking
// call. It takes no timed wakes and has no lifecycle: it queues from build to
// drop.
//
// Lock: one lean lock over the queue (and the queue-side statistics);
// a fault never makes a later operation fail. It is a leaf: nothing else is
// locked while it is held, and no task runs under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/named_lock.hpp"
#include "config/records.hpp"
#include "executor/executor_stats.hpp"

namespace vorlit::inline engine {

namespace delegating {
struct QueuedTask {
  std::size_t node;
  // The epoch when timing is off.
  ExecutorClock::time_point stamp;
};
}  // namespace delegating

class DelegatingExecutor {
 public:
  // An empty executor; timing follows `level` (on at `full`). With
  // `LaneWriters::Owned`, the caller promises that completions are recorded
  // by one thread at a time, each ordered after the one before (a graph
  // records them only from the thread holding its pumping flag).
  explicit DelegatingExecutor(std::string name, StatsLevel level = StatsLevel::Full,
                              LaneWriters completions = LaneWriters::Shared);
  DelegatingExecutor(const DelegatingExecutor&) = delete;
  DelegatingExecutor& operator=(const DelegatingExecutor&) = delete;

  const std::string& name() const noexcept { return name_; }
  bool timing() const noexcept { return stats_.timing(); }

  // Queues an activation of `node`. Never refuses.
  // (This, take and complete run once per task each: defined here, so the
  // pumping loop and the scheduler keep them and their optionals in
  // registers.)
  bool submit(std::size_t node) {
    const NamedLock::Hold hold(lock_);
    const auto now = stats_.timing() ? StatsClock::now() : ExecutorClock::time_point{};
    if (tail_ - head_ > mask_) [[unlikely]]
      grow();
    ring_[tail_ & mask_] = {node, now};
    ++tail_;
    stats_.record_enqueue(now);
    return true;
  }
  // The oldest queued node, recorded as running; none when the queue is empty.
  std::optional<std::size_t> take() {
    const NamedLock::Hold hold(lock_);
    if (head_ == tail_) return std::nullopt;
    const delegating::QueuedTask task = ring_[head_ & mask_];
    ++head_;
    std::optional<std::uint64_t> wait;
    if (task.stamp != ExecutorClock::time_point{}) wait = duration_micros(StatsClock::now() - task.stamp);
    stats_.record_dequeue(wait);
    return task.node;
  }
  // A task handed straight to the thread pumping (never queued, no wait):
  // it counts as running until its completion. `undo_direct` when it is
  // queued after all. Recorded by the pumping thread, as completions are.
  void record_direct() noexcept { stats_.record_direct(0); }
  void undo_direct() noexcept { stats_.undo_direct(0); }
  // A taken task finished; `run_us` when it was timed.
  void complete(std::optional<std::uint64_t> run_us) noexcept { stats_.record_completion(0, run_us); }
  // Drops every queued task.
  void clear();
  // The queue's length.
  std::size_t pending() const;
  // Tasks are queued or one is running.
  bool is_busy() const;
  void reset_stats();
  std::vector<std::size_t> queued_nodes() const;
  ExecutorStatsSnapshot stats() const noexcept { return stats_.snapshot(); }

 private:
  // Doubles the ring, keeping the queued tasks in order; on a failed
  // allocation the queue is left as it was. Lock held.
  void grow();

  const std::string name_;
  ExecutorStats stats_;
  // Held only around a few instructions on the queue, by the pumping thread
  // and the nodes handing work on: the lean lock, taken and given back
  // inline, always through NamedLock::Hold, which never poisons it, so a
  // failed allocation in the queue leaves later operations working.
  mutable NamedLock lock_{"delegating executor queue"};
  // The queue: a ring of `mask_ + 1` slots (a power of two). `head_` and
  // `tail_` count the tasks taken and queued so far and only grow; the
  // queued tasks are those from `head_` to `tail_`, each at its count
  // masked. Every queued task is a claimed activation, so the queue never
  // holds more than the graph's nodes have slots, and the ring keeps the
  // largest size it grew to.
  std::unique_ptr<delegating::QueuedTask[]> ring_;  // guarded by lock_
  std::size_t mask_;                                 // guarded by lock_
  std::size_t head_ = 0;                             // guarded by lock_
  std::size_t tail_ = 0;                             // guarded by lock_
};

}  // namespace vorlit::inline engine
