// The one way executors reach the running graph.
//
// Executors know nothing of nodes, packets or graph state: a thread-pool
// worker only ever calls the three entry points below on the object that was
// handed to `Executor::start`, which the running graph implements. Tests use a
// fake sink.
//
// Contract for an implementation:
//
// Ownership. A pool keeps the sink only by `std::weak_ptr`. A worker upgrades
// it to a `std::shared_ptr` when it takes a task, keeps that reference while
// it takes further tasks straight away, and drops it (with no executor lock
// held) as soon as it finds nothing to take, before it spins or sleeps. So
// the sink is alive during every call, and no idle worker keeps it alive; a
// worker whose upgrade fails (the sink is gone) ends quietly. If a worker
// holds the last reference, the sink's destructor runs on that worker after
// a `task_completed`; it may shut down the pool the worker belongs to (the
// pool detaches the calling worker instead of joining it).
//
// Threads. The entry points run on pool workers, several at once (one per
// worker, for different tasks or the same node), with no executor lock held.
// From inside them the sink may call any executor operation, including
// `submit` and `submit_source_wake` on the pool running the call, and
// `shutdown` of that pool (see above).
//
// Handing work on. A task submitted to a pool from inside one of that pool's
// own tasks wakes no sleeping worker when the submitting worker is the only
// one free to take it: the submitting worker takes it once its current task
// returns. A task that then waits (on a condition, a lock held elsewhere)
// must call `task_may_block()` before each sleep, so the work it handed on
// goes to a sleeping worker instead of waiting for it; a call into host code
// that may block (a kernel entry, an observer, a callback) runs inside a
// `MayBlockScope`, which also keeps submissions made from inside it from
// counting on the worker.
//
// Faults. A sink should catch its own faults: the counts it keeps are its own.
// Anything that still escapes `run_node` or `wake_source` is caught by the
// worker, logged at level 1, and the worker carries on as after a normal
// task: the completion is recorded and `task_completed` is called. A fault
// escaping `task_completed` is caught and logged the same way.
//
// Timing. `timing` is non-null only when the executor keeps timing statistics
// (statistics level `full`). `timing->started` is the reading the worker took
// as it took the task; a sink that reads the clock as soon as its work starts
// may use it instead. A sink that reads the clock as its work ends may store
// that reading in `timing->finished`: the pool then takes it as the end of the
// task rather than reading the clock again. Below `full` nothing reads the
// clock. (The readings stay raw, see TickClock::Reading: a task's span is
// usually told without converting them.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "executor/executor_stats.hpp"

namespace vorlit::inline engine {

// The clock readings a pool shares with the task it runs, when timing is on.
struct TaskTiming {
  StatsClock::Reading started;
  // Left empty unless the sink stores its own end reading.
  StatsClock::Reading finished{};
};

class TaskSink {
 public:
  virtual ~TaskSink() = default;

  // Runs one dispatched activation of `node` (a task from `submit`).
  virtual void run_node(std::size_t node, TaskTiming* timing) = 0;

  // A timed wake of source `node` armed with `generation` is due (a task from
  // `submit_source_wake`). The sink ignores a wake whose generation is stale.
  virtual void wake_source(std::size_t node, std::uint64_t generation, TaskTiming* timing) = 0;

  // Called after every task of either kind, once the pool has recorded its
  // completion.
  virtual void task_completed() = 0;
};

namespace thread_pool {

// Whether the calling pool worker claimed a task it submitted during its
// current task (its next-task slot), or is inside a call that may block,
// where it claims nothing (`Barred`).
enum class Claim : std::uint8_t { None, Claimed, Barred };

// What the calling thread's current task is to its pool. `in_task` is set
// only while a pool worker runs a task, so it implies the thread is a pool
// worker; `claim` stays `None` on every other thread. Read on every kernel
// call (MayBlockScope) and twice per task by the running graph, so the
// checks below are inline and read one thread-local record. The engine is
// a shared library: the initial-exec model makes the record one load off
// the thread pointer instead of a call to __tls_get_addr.
struct TaskState {
  bool in_task = false;
  Claim claim = Claim::None;
};
[[gnu::tls_model("initial-exec")]] extern thread_local constinit TaskState t_task;

// MayBlockScope's way in when the worker holds a slot task: hands it on.
void hand_on_claim_for_block() noexcept;

}  // namespace thread_pool

// Called by a task before it may block. On a pool worker that counted itself
// as the taker of a task it submitted, wakes a sleeping worker for that task
// when no other awake worker will take it; anywhere else it costs one
// thread-local read and does nothing.
void task_may_block() noexcept;

// Called by a task before a last step that takes a while but that no other
// task waits for (running the host's release callbacks of the packets it
// dropped): on a pool worker holding a task it handed itself (its next-task
// slot), moves that task to the pool's queue instead of keeping it waiting
// for the step, which is the host's and may be slow: an awake idle worker
// takes it at once, else a sleeping one is woken for it, else the first
// worker to finish its task takes it. True when it handed the task on;
// anywhere else it does nothing and returns false.
bool hand_on_to_idle_worker() noexcept;

// Whether the calling thread is a pool worker that runs a task it handed
// itself (its next-task slot) as soon as its current task returns, with the
// pool busy until then. A sink's `task_completed` may leave to that task's
// completion what only matters once the pool may have gone quiet.
inline bool worker_runs_next_task() noexcept {
  return thread_pool::t_task.in_task && thread_pool::t_task.claim == thread_pool::Claim::Claimed;
}

// For the length of a call that may block: hands on what the worker claimed
// (as `task_may_block`) and claims nothing submitted meanwhile, so every such
// submission wakes a sleeper when no awake worker will take it. Nests.
// Outside a pool task both ends cost a thread-local read.
class MayBlockScope {
 public:
  MayBlockScope() noexcept : barred_before_(thread_pool::t_task.claim == thread_pool::Claim::Barred) {
    thread_pool::TaskState& t = thread_pool::t_task;
    if (!t.in_task) return;
    if (t.claim == thread_pool::Claim::Claimed) {
      thread_pool::hand_on_claim_for_block();
    } else {
      t.claim = thread_pool::Claim::Barred;
    }
  }
  ~MayBlockScope() {
    thread_pool::TaskState& t = thread_pool::t_task;
    if (!t.in_task) return;
    // A claim made inside was refused (Barred), so none is outstanding here.
    t.claim = barred_before_ ? thread_pool::Claim::Barred : thread_pool::Claim::None;
  }
  MayBlockScope(const MayBlockScope&) = delete;
  MayBlockScope& operator=(const MayBlockScope&) = delete;

 private:
  bool barred_before_;
};

}  // namespace vorlit::inline engine
