// The executor a graph holds: a thread pool or a delegating executor behind
// one set of operations. A graph keeps them in a list by executor index:
// index 0 is the implicit pool "default", index i + 1 the i-th configured
// executor. Nodes name their executor by index; executors reach the graph
// only through the `TaskSink` handed to `start`.
//
// Locks: each executor has its own (see thread_pool.hpp, delegating.hpp);
// they are leaves, and none is held while a task runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "config/records.hpp"
#include "executor/delegating.hpp"
#include "executor/executor_stats.hpp"
#include "executor/task_sink.hpp"
#include "executor/thread_pool.hpp"

namespace vorlit::inline engine {

// ExecutorKind is the configuration's own (config/records.hpp): the kind an
// executor entry is read as is the kind of executor built from it.

class Executor {
 public:
  explicit Executor(std::unique_ptr<ThreadPool> pool);
  explicit Executor(std::unique_ptr<DelegatingExecutor> delegating);
  // The implicit pool "default" (one worker per available processor).
  static Executor make_default(StatsLevel level);
  Executor(Executor&&) noexcept = default;
  Executor& operator=(Executor&&) noexcept = default;
  // Dropping a pool shuts it down and joins its workers.
  ~Executor() = default;

  ExecutorKind kind() const noexcept { return pool_ ? ExecutorKind::ThreadPool : ExecutorKind::Delegating; }
  const std::string& name() const noexcept;
  // Tasks it can run at once: the pool's workers; 1 for a delegating
  // executor (one host thread pumps a graph at a time).
  std::size_t worker_count() const noexcept;
  // The pool's CPU list (empty for a delegating executor).
  std::span<const std::uint64_t> affinity() const noexcept;
  // The pool's real-time priority (0 for a delegating executor).
  std::int32_t priority() const noexcept;
  // The concrete executor, or null when it is of the other kind.
  ThreadPool* pool() const noexcept { return pool_.get(); }
  DelegatingExecutor* delegating() const noexcept { return delegating_.get(); }

  // A pool spawns its workers (once); a delegating executor does nothing.
  void start(std::weak_ptr<TaskSink> sink);
  // False when a shut-down pool refused the task; a delegating executor
  // always accepts. (This and the two delegated operations below run once
  // per task: defined here, so a delegated task's queue operations inline
  // into the scheduler and the pumping loop.)
  bool submit(std::size_t node) { return pool_ ? pool_->submit(node) : delegating_->submit(node); }
  // A pool queues the wake; a delegating executor takes no timed wakes and
  // returns false (the caller then treats the source as ready at once).
  bool submit_source_wake(std::size_t node, std::uint64_t generation, std::chrono::nanoseconds delay);
  // Drops a pool's pending timed wakes; delegated queues stay.
  void clear_delayed();
  // Delegated work for a pumping host thread; none for a pool.
  std::optional<std::size_t> take_delegated() { return delegating_ ? delegating_->take() : std::nullopt; }
  void clear_delegated();
  // One thread at a time, each ordered after the one before (see
  // build_executor).
  void complete_delegated(std::optional<std::uint64_t> run_us) noexcept {
    if (delegating_) delegating_->complete(run_us);
  }
  // Queued tasks: the pool's queued count, the delegated queue's length.
  std::uint64_t pending() const;
  // Tasks are queued (a pool's timed wakes included) or running.
  bool is_busy() const;
  ExecutorStatsSnapshot stats() const noexcept;
  // The node of each queued task, front first (a pool's timed wakes that are
  // not due are excluded).
  std::vector<std::size_t> queued_nodes() const;
  // For another run: a pool drops its timed wakes (not its ready queue), a
  // delegating executor its queue; both reset their statistics.
  void reset_run_state();
  // A pool shuts down; a delegating executor does nothing.
  void shutdown();

 private:
  std::unique_ptr<ThreadPool> pool_;
  std::unique_ptr<DelegatingExecutor> delegating_;
};

// Builds the executor a configuration entry describes. "DelegatingExecutor"
// refuses any thread field (num_threads, then affinity, then priority) with
// InvalidArgument naming it; any other type builds a pool (0 threads become 1).
Result<Executor> build_executor(std::string name, const ExecutorConfig& config, StatsLevel level);

// The executors' names in index order.
std::vector<std::string_view> executor_names(std::span<const Executor> executors);

// The statistics view of the first executor named `name`, none when there is
// none. `node_name` gives a node's name by index (for the queued-node list).
std::optional<ExecutorStatsView> executor_stats(std::span<const Executor> executors, std::string_view name,
                                                const std::function<std::string_view(std::size_t)>& node_name);

}  // namespace vorlit::inline engine
