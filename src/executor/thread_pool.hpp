// The executor that owns engine threads.
//
// A pool runs two kinds of task against its `TaskSink`: a node activation
// (`submit`) and a timed source wake (`submit_source_wake`). Ready tasks run
// in submission order, spread over the workers; timed wakes wait in a list
// sorted by due instant (equal instants in submission order) and join the
// ready queue when due.
//
// Locks. Each pool has two mutexes, never held together: the pool mutex
// (`thread_pool::Shared::mutex`: the ready queue, the delayed list, the
// worker accounting and the queue-side statistics) and the worker-list mutex
// (the join handles; taken only by `start` and `shutdown`). Both are plain
// std::mutex: a fault never makes a later pool operation fail. No pool mutex
// is held while a task runs, so a task may call any pool operation.
//
// Next-task slot. The first run task a worker submits to its own pool during
// a task goes to that worker's slot instead of the queue: the worker runs it
// as soon as its current task returns, with no pool mutex and no wake-up (a
// chain of nodes on one pool hops from task to task on one thread). At most
// 64 slot tasks run back to back; the next submission then goes to the queue,
// so one chain cannot starve the tasks waiting there. A task about to block
// moves its slot task to the queue (`task_may_block`, `MayBlockScope`), so no
// task waits for a blocked worker. A slot task counts as running from its
// hand-over; it is not in `pending` or `queued_nodes`.
//
// Kept tasks. The other tasks a quick task (under about 10 microseconds so
// far) submits to its own pool while its slot is taken are queued for that
// worker: it takes them once its task and slot tasks return, and other
// workers leave them alone for up to 1 ms. A task a host (or another pool)
// submits for a node goes likewise to the worker that last ran the node while
// that worker is awake and its last task was quick. So the cheap nodes of a
// chain stay on one worker, their state and queues in its cache, instead of
// every hop moving to an idle worker; slow tasks hand their work to any
// worker, to run beside them. A quick task's follow-up for its own node
// (more input was queued while it ran) goes to the front of the queue for
// its worker, at most 64 in a row: the node's backlog drains before its
// upstream's next packet arrives, so that packet finds the node idle and
// goes straight to it; queued at the back, the backlog would keep each node
// of the chain claimed when the next packet came and every hop would go
// through the queue. While the slot is taken, that follow-up is not queued
// at all: it waits in the worker's lane and runs once the slot is empty, if
// the queue is empty then (otherwise it is queued as above), at most 64 in
// a row before the worker looks at the queue again. It counts as running
// from then on, like a slot task; another worker takes it from the lane once
// it has sat there for 1 ms, as with kept tasks, and a worker that waits
// (`task_may_block`) or leaves queues it for any worker. A kept task is
// queued: it counts in `pending` and `queued_nodes`, and after shutdown any
// worker may take it. A worker that waits (`task_may_block`) or leaves frees
// what is kept for it; one that blocks inside a kernel without saying so has
// its kept tasks taken by the sleeping worker that keeps the pool's timer
// once the 1 ms is up.
//
// Lock turns. Tasks of the nodes named by `set_lock_nodes` (Python kernels)
// share one process-wide lock. While those of nodes that may run several
// calls at once take under about a millisecond, or take longer but spend
// between a tenth and nine tenths of their time on a processor (the rest
// waiting, for the lock as a rule), at most three of them run at once: each
// takes a turn, and one submitted while all turns are taken is queued for
// whichever worker gets the next turn (it goes back to the queue when its
// task and slot tasks end), for at most 5 ms (eight times the average task
// for long ones), after which any worker may take it. Tasks of a node whose
// tasks take under about 20 microseconds (whatever its slots) take the one
// short turn the same way, so such tasks run one at a time, mostly on one
// worker.
//
// Waking. Workers that find nothing to do spin briefly (not under a real-time
// priority) and then sleep. A worker whose last task was slow first keeps
// looking, yielding its processor between looks, for up to a millisecond
// while other tasks of the pool run: slow tasks hand their work to any
// worker, and an awake one takes it without the wake-up a sleeper needs.
// A worker woken for a task that another worker took first, or whose spin
// saw a task and lost it, spins (and looks) again, a few times in a row at
// most, rather than going back to sleep: each wake-up costs its waker a
// system call, and a worker that sleeps again at once is woken for the
// next task.
// A submission wakes a sleeping worker only when the queue holds more tasks
// than there are awake workers that will look at it again (kept tasks have
// their worker). Hence no task waits while every worker sleeps. At most one
// sleeping worker keeps the pool's timer, sleeping exactly until the earliest
// delayed wake is due or the first kept task is free for any worker.
//
// Clock. Nothing reads the clock while the delayed list is empty, no task is
// kept and timing (statistics level `full`) is off; telling quick tasks from
// slow ones reads the processor's time stamp counter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/records.hpp"
#include "executor/executor_stats.hpp"
#include "executor/task_sink.hpp"

namespace vorlit::inline engine {

namespace thread_pool {

// The part of a pool its workers share with it; outlives the pool while a
// detached worker still runs.
struct Shared;

// A source wake waiting for its due instant.
struct DelayedTask {
  ExecutorClock::time_point due;
  std::size_t node;
  std::uint64_t generation;
};

// Inserts into a list sorted by due instant, after every entry due at the
// same instant or earlier (binary search), so equal instants keep their
// submission order.
void insert_delayed(std::vector<DelayedTask>& delayed, const DelayedTask& task);

// Linux refuses thread names longer than 15 bytes.
inline constexpr std::size_t kThreadNameLimit = 15;
// Pinning uses a 1024-bit CPU set; a larger index leaves the worker unpinned.
inline constexpr std::uint64_t kCpuLimit = 1024;

// "{pool}-{index}" with the pool name (never the index) cut, at a character
// boundary, so the whole fits in the thread-name limit.
std::string worker_name(std::string_view pool, std::size_t index);
// The CPU worker `index` is pinned to: affinity[index modulo its length] when
// that is below the CPU limit; none for an empty list or a larger entry.
std::optional<unsigned> worker_cpu(std::span<const std::uint64_t> affinity, std::size_t index) noexcept;
// The first-in-first-out real-time priority a worker asks for: min(p, 99)
// for a positive p, none otherwise.
std::optional<int> fifo_priority(std::int32_t priority) noexcept;

namespace testing {
// Makes the next n thread creations of any pool fail, as when the system is
// out of threads.
void fail_next_spawns(std::size_t n) noexcept;
// Counts every task of every pool as quick, whatever it took, so that tests
// of what quick tasks keep for their worker do not depend on how fast the
// build (a sanitizer's) runs them.
void count_every_task_quick(bool on) noexcept;
// From a non-zero `permille` on, reports the processor time of every long
// lock task (see set_lock_nodes) as that many thousandths of its wall time,
// so that tests of how the pool treats tasks that wait for their lock do not
// depend on how busy the machine is; 0 reads the thread's clock again.
void report_lock_cpu_share(std::uint32_t permille) noexcept;
}  // namespace testing

}  // namespace thread_pool

class ThreadPool {
 public:
  // A pool that is not started. `workers` 0 becomes 1. Timing follows
  // `level` (on at `full`).
  ThreadPool(std::string name, std::size_t workers, std::vector<std::uint64_t> affinity, std::int32_t priority,
             StatsLevel level = StatsLevel::Full);
  // The implicit pool "default": one worker per processor available to the
  // process, no affinity, no priority.
  static std::unique_ptr<ThreadPool> make_default(StatsLevel level);
  // Shuts the pool down.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  const std::string& name() const noexcept { return name_; }
  std::size_t worker_count() const noexcept { return workers_; }
  std::span<const std::uint64_t> affinity() const noexcept { return affinity_; }
  std::int32_t priority() const noexcept { return priority_; }

  // Spawns the workers, each with its own copy of `sink`; does nothing when
  // they are running already. A thread that cannot be created is an
  // InternalFault "failed to create worker thread" (workers spawned before it
  // stay and are joined by `shutdown`).
  void start(std::weak_ptr<TaskSink> sink);

  // Queues an activation of `node`; false (nothing queued) once shut down.
  // Before `start` the task waits for the workers.
  bool submit(std::size_t node);
  // Queues a wake of source `node` for `generation` after `delay` (at once
  // for a zero or negative delay); false once shut down. A delay too large
  // to add to the current instant is halved until it fits. A delayed wake
  // is not counted in `pending` until it is due.
  bool submit_source_wake(std::size_t node, std::uint64_t generation, std::chrono::nanoseconds delay);
  // Drops every wake that is not yet due.
  void clear_delayed();

  // Names the nodes whose tasks spend part of their time under one
  // process-wide lock (Python kernels: the interpreter lock): `nodes` may
  // run several tasks at once, `one_slot_nodes` one. The pool runs at most
  // three tasks of `nodes` at once while more wait, and at most one task of
  // either kind while their node's tasks are short (see kLockTasks in the
  // source); a waiting one is free for any worker after a few milliseconds,
  // so a long or blocked task holds up none for longer. Only before
  // `start`.
  void set_lock_nodes(std::span<const std::size_t> nodes, std::span<const std::size_t> one_slot_nodes = {});
  // Names the nodes none of whose packets can go straight into a consumer's
  // activation. A quick task of such a node that follows itself up takes
  // the worker's slot again instead of letting the tasks queued for that
  // worker go first: that turn pays only when it frees a consumer for the
  // node's next packet. Only before `start`.
  void set_nodes_without_hand_over(std::span<const std::size_t> nodes);

  // The statistics' queued count.
  std::uint64_t pending() const noexcept;
  // Ready or delayed tasks are queued, or a task is running.
  bool is_busy() const;
  // The node of every ready task, front first (delayed wakes excluded).
  std::vector<std::size_t> queued_nodes() const;
  ExecutorStatsSnapshot stats() const noexcept;
  void reset_stats();
  // For another run: drops the delayed wakes and resets the statistics; the
  // ready queue and the workers stay.
  void reset_run_state();

  // Whether the calling thread is one of this pool's workers.
  bool is_own_worker() const noexcept;

  // Final: refuses new tasks, lets the workers run what is ready (and what
  // is due) and joins them in start order. Called on one of this pool's own
  // workers, it detaches that worker instead of joining it. Idempotent.
  void shutdown();

 private:
  const std::string name_;
  const std::size_t workers_;
  const std::vector<std::uint64_t> affinity_;
  const std::int32_t priority_;
  const std::shared_ptr<thread_pool::Shared> shared_;

  std::mutex worker_list_mutex_;
  std::vector<std::thread> worker_list_;  // guarded by worker_list_mutex_
};

}  // namespace vorlit::inline engine
