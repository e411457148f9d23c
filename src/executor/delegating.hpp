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
#include <deque>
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
  bool submit(std::size_t node);
  // The oldest queued node, recorded as running; none when the queue is empty.
  std::optional<std::size_t> take();
  // A taken task finished; `run_us` when it was timed.
  void complete(std::optional<std::uint64_t> run_us) noexcept;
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
  const std::string name_;
  ExecutorStats stats_;
  // Held only around a few instructions on the queue, by the pumping thread
  // and the nodes handing work on: the lean lock, taken and given back
  // inline, always through NamedLock::Hold, which never poisons it, so a
  // failed allocation in the queue leaves later operations working.
  mutable NamedLock lock_{"delegating executor queue"};
  std::deque<delegating::QueuedTask> queue_;  // guarded by lock_
};

}  // namespace vorlit::inline engine
