// The graph's connections to threads: the task bodies pool workers run,
// host pumping of delegating executors, the wake-up callback and the timed
// wakes that pace sources.
#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/arith.hpp"
#include "base/log.hpp"
#include "graph/graph.hpp"

namespace vorlit::inline engine::graph {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Tuning of the pumping thread's next-task slot (GraphInner::pump_next_):
// - kPumpStreak: activations a pumping thread runs from its slot back to
//   back before the next one goes through the queue, behind the tasks that
//   waited there; longer keeps a chain on its packet (BM_HopOneThread,
//   BM_BoundedChainPaired/0), shorter lets queued tasks in sooner.
constexpr std::uint32_t kPumpStreak = 64;

// Lends a pool task's unit of the graph's in-flight count to the first
// activation it claims (t_task_unit) and gives the unit back, however the
// task ends, unless that claim took it over.
// Also defers the packet total's share of the task's takes (see
// GraphShared::defer_takes) for a task that no other task on this thread is
// running (a kernel waiting on another graph runs that graph's tasks inside
// its own).
class TaskUnit {
 public:
  explicit TaskUnit(GraphInner& g) noexcept
      : g_(g),
        outer_(std::exchange(t_task_unit, &g)),
        takes_deferred_(++t_units == 1 && g.shared().defer_takes()) {}
  TaskUnit(const TaskUnit&) = delete;
  TaskUnit& operator=(const TaskUnit&) = delete;
  ~TaskUnit() {
    // The task's takes leave the packet total before its unit does: a
    // graph found quiet has its total settled. A worker that runs the next
    // task of its run keeps the graph busy until then.
    if (takes_deferred_) g_.shared().settle_takes(worker_runs_next_task());
    --t_units;
    if (t_task_unit == &g_) g_.in_flight.fetch_sub(1, std::memory_order_acq_rel);
    t_task_unit = outer_;
  }

 private:
  // The units alive on this thread.
  [[gnu::tls_model("initial-exec")]] static inline constinit thread_local std::uint32_t t_units = 0;
  GraphInner& g_;
  const GraphInner* outer_;
  const bool takes_deferred_;
};

}  // namespace

bool GraphInner::is_busy() {
  if (in_flight.load(std::memory_order_acquire) != 0 || pumping.load(std::memory_order_acquire) ||
      sends_in_progress.load(std::memory_order_acquire) != 0 ||
      closes_in_progress.load(std::memory_order_seq_cst) != 0)
    return true;
  return std::any_of(executors_.begin(), executors_.end(), [](const Executor& e) { return e.is_busy(); });
}

bool GraphInner::is_quiescent() {
  if (is_busy()) return false;
  return with_blocked([](base::IndexSet& b) { return b.empty(); });
}

namespace {

// What ends every pool task of a graph, timed or not.
inline void end_task(GraphInner& g) {
  if (g.aborted()) {
    g.flush_blocked();
    g.fold_blocked_time();
  }
  // A worker going straight on to a task it handed itself announces
  // progress at the end of the last task of that run (task_completed).
  if (!worker_runs_next_task()) g.notify_progress();
}

// A fault that escaped a task's activation fails the run. Cold and out of
// line: building the error would otherwise claim stack and registers in
// every task's frame.
[[gnu::cold, gnu::noinline]] void fail_task(GraphInner& g, const std::exception& e) {
  g.fail(Error::internal_panic(e.what()));
}

// A task the pool times (statistics level `full`). Out of line: the
// untimed task, which is most of them, then keeps none of its state.
[[gnu::noinline]] void run_timed_task(GraphInner& g, std::size_t node, TaskTiming* timing) {
  {
    // Offers the task's start reading to the task's first kernel call,
    // withdrawn when the task ends (see timed_call_start).
    struct TaskStart {
      explicit TaskStart(TaskTiming* t) noexcept { t_task_started = t->started; }
      ~TaskStart() { t_task_started = {}; }
      TaskStart(const TaskStart&) = delete;
      TaskStart& operator=(const TaskStart&) = delete;
    } task_start{timing};
    const TaskUnit unit(g);
    // The task's end reading, taken as its work ends (however it ends) and
    // before its unit does: the pool takes it as the end of the task, and
    // it settles the task's Process call if that call's end was not read
    // (see GraphInner::record_timed_call) and the arrival it left pending.
    struct TaskEnd {
      TaskEnd(GraphInner& g, TaskTiming* t) noexcept
          : timing(t), outer(std::exchange(t_timed_task_graph, &g)) {}
      TaskTiming* timing;
      const GraphInner* outer;
      ~TaskEnd() {
        t_timed_task_graph = outer;
        timing->finished = TickClock::read();
        settle_call_timing(timing->finished);
      }
      TaskEnd(const TaskEnd&) = delete;
      TaskEnd& operator=(const TaskEnd&) = delete;
    } task_end{g, timing};
    try {
      g.run_node_task(node);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      fail_task(g, e);
    }
  }
  end_task(g);
}

}  // namespace

void GraphInner::run_node(std::size_t node, TaskTiming* timing) {
  if (timing != nullptr && full_stats()) {
    run_timed_task(*this, node, timing);
    return;
  }
  {
    // No start reading is offered, but whatever the task's first kernel
    // call might find is withdrawn all the same, as in a timed task.
    struct StartWithdrawn {
      ~StartWithdrawn() { t_task_started = {}; }
    } withdrawn;
    const TaskUnit unit(*this);
    try {
      run_node_task(node);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      fail_task(*this, e);
    }
  }
  end_task(*this);
}

void GraphInner::wake_source(std::size_t index, std::uint64_t generation, TaskTiming*) {
  Node& n = *nodes_[index];
  if (n.wake_generation.load(std::memory_order_acquire) != generation) {
    notify_progress();
    return;
  }
  n.wake_pending.store(false, std::memory_order_release);
  n.wake_reason.store(0, kRelaxed);
  n.wake_due_us.store(0, kRelaxed);
  const GraphState st = state();
  if ((st == GraphState::Running || st == GraphState::Draining) && !aborted() &&
      !n.source_done.load(std::memory_order_acquire)) {
    schedule_node(index);
  } else {
    try_close_node(index);
  }
  notify_progress();
}

namespace {

// What the end of a pool task tells the graph's waiters. Out of line, so
// that the check every task of a chain makes first sets up no frame.
[[gnu::noinline]] void tell_task_end(GraphInner& g) {
  g.notify_progress();
  g.notify_if_quiet();
  g.fire_wakeup();
}

}  // namespace

void GraphInner::task_completed() {
  // A worker going straight on to a task it handed itself keeps the pool
  // busy until that one ends, and its task body announced its own progress:
  // the end of that last task of the run tells the waiters.
  if (worker_runs_next_task()) return;
  tell_task_end(*this);
}

bool GraphInner::run_one_main_task() { return run_main_tasks(1) != 0; }

bool GraphInner::run_main_chain() { return run_main_tasks(1, true) != 0; }

std::size_t GraphInner::run_main_tasks(std::size_t limit, bool follow) {
  // Without a delegating executor there is nothing to pump, and claiming the
  // pumping flag would make the graph look busy for a moment to every wait.
  if (limit == 0 || !has_delegating_executor()) return 0;
  bool expected = false;
  if (!pumping.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return 0;
  struct RunningGuard {
    std::atomic<bool>& flag;
    bool armed = true;
    ~RunningGuard() {
      if (armed) flag.store(false, std::memory_order_release);
    }
  } guard{pumping};
  // The flag stays claimed from one task to the next: no other thread could
  // pump in between anyway, and a waiter woken between two tasks would only
  // find the graph pumping and sleep again. Progress is told once, when the
  // run of tasks ends (what the tasks dispatch meanwhile is told with it,
  // see schedule_node).
  struct PumpingScope {
    const GraphInner* saved;
    explicit PumpingScope(const GraphInner* g) noexcept : saved(std::exchange(t_pumping, g)) {}
    ~PumpingScope() { t_pumping = saved; }
  };
  // The in-flight count of the tasks run and claimed meanwhile, added up
  // before the flag is given back, also when a forced unwind leaves early.
  // Once applied it touches the delta no more: the next pumping thread owns
  // it as soon as the flag is given back.
  struct CountFlush {
    GraphInner& g;
    bool done = false;
    ~CountFlush() {
      if (!done) apply();
    }
    void apply() noexcept {
      done = true;
      if (const std::uint64_t d = std::exchange(g.pump_in_flight_delta_, 0); d != 0)
        g.in_flight.fetch_add(d, std::memory_order_acq_rel);
    }
  } flush{*this};
  const std::size_t count = delegating_.size();
  std::size_t ran = 0;
  const bool timed = full_stats();
  // The reading that ended the last task, taken again as the next task's
  // start (only the next take lies between them): a run of tasks reads the
  // clock once per task. Each start is also offered to the task's first
  // kernel call (see timed_call_start).
  TickClock::Reading carried{};
  struct TaskStart {
    explicit TaskStart(TickClock::Reading t) noexcept { t_task_started = t; }
    ~TaskStart() { t_task_started = {}; }
    TaskStart(const TaskStart&) = delete;
    TaskStart& operator=(const TaskStart&) = delete;
  };
  // With one delegating executor there is nothing to spread: every task
  // comes from it, taken straight from its queue.
  DelegatingExecutor* const only = count == 1 ? executors_[delegating_.front()].delegating() : nullptr;
  {
    const PumpingScope scope(this);
    // An activation still in the slot when the run of tasks ends goes to
    // the queue while the flag is held, at the end of this block (or here
    // when a forced unwind leaves it early): once the flag is given back,
    // the slot is the next pumping thread's. (A queue that cannot grow in
    // the middle of an unwind leaves the activation claimed and unqueued.)
    struct SlotFlush {
      GraphInner& g;
      ~SlotFlush() {
        if (g.pump_next_ == kNoPumpNext) return;
        try {
          g.queue_pump_next();
        } catch (const std::exception&) {
        }
      }
    } slot_flush{*this};
    // Following, the activations the tasks hand on run past the limit (at
    // most a streak of them): they are this run's own work, and leaving one
    // would only queue it for the next call to take.
    while (ran < limit || (follow && pump_next_ != kNoPumpNext)) {
      DelegatingExecutor* ex = only;
      std::optional<std::size_t> node;
      if (pump_next_ != kNoPumpNext) {
        // What the last task handed on goes first, without the queue.
        node = std::exchange(pump_next_, kNoPumpNext);
        if (ex == nullptr) ex = executors_[nodes_[*node]->executor].delegating();
        ++pump_streak_;
      } else {
        // The queue next, where tasks waited: the slot's streak starts again.
        pump_streak_ = 0;
        if (only != nullptr) {
          node = only->take();
        } else {
          // The cursor spreads pumping over the delegating executors, in
          // executor order from the one after the last that ran.
          const std::size_t cursor =
              static_cast<std::size_t>(pump_cursor.fetch_add(1, kRelaxed) % executors_.size());
          std::size_t start = 0;
          while (start < count && delegating_[start] < cursor) ++start;
          for (std::size_t i = 0; i < count && !node; ++i) {
            // start + i stays below twice count: wrapped by comparison, since a
            // division per task costs more than the rest of this loop.
            const std::size_t at = start + i;
            const std::size_t idx = delegating_[at < count ? at : at - count];
            ex = executors_[idx].delegating();
            node = ex->take();
            if (node) pump_cursor.store(idx + 1, kRelaxed);
          }
        }
      }
      if (!node) break;
      TickClock::Reading t0{};
      if (timed) t0 = !carried.empty() ? std::exchange(carried, {}) : TickClock::read();
      try {
        const TaskStart task_start(t0);
        run_node_task(*node);
      } catch (const abi::__forced_unwind&) {
        --pump_in_flight_delta_;
        ex->complete(std::nullopt);
        if (timed) settle_call_timing(TickClock::read());
        throw;
      } catch (const std::exception& e) {
        fail(Error::internal_panic(e.what()));
      }
      --pump_in_flight_delta_;
      std::optional<std::uint64_t> run_us;
      if (timed) {
        carried = TickClock::read();
        settle_call_timing(carried);
        run_us = t0.micros_until(carried);
      }
      ex->complete(run_us);
      ++ran;
    }
    queue_pump_next();
  }
  flush.apply();
  // Cleared before the notification, so a waiter woken by it sees the graph
  // as no longer pumping.
  guard.armed = false;
  pumping.store(false, std::memory_order_release);
  if (ran != 0) notify_progress();
  return ran;
}

bool GraphInner::hand_to_pump(std::size_t node, DelegatingExecutor& ex) noexcept {
  if (pump_next_ != kNoPumpNext || pump_streak_ >= kPumpStreak) return false;
  pump_next_ = node;
  ex.record_direct();
  return true;
}

void GraphInner::queue_pump_next() {
  if (pump_next_ == kNoPumpNext) return;
  const std::size_t node = pump_next_;
  DelegatingExecutor& ex = *executors_[nodes_[node]->executor].delegating();
  ex.submit(node);
  // Queued: no longer this thread's to run.
  pump_next_ = kNoPumpNext;
  ex.undo_direct();
  fire_wakeup();
}

bool GraphInner::pump_step() {
  const RunScope scope(*this);
  const std::uint64_t requests = wakeup_requests.load(std::memory_order_acquire);
  if (run_one_main_task()) return true;
  if (try_close_all()) return true;
  if (all_nodes_closed()) set_state(GraphState::Terminated);
  wakeup_armed.store(false, std::memory_order_release);
  if (wakeup_requests.load(std::memory_order_acquire) != requests) {
    fire_wakeup();
  } else if (std::any_of(executors_.begin(), executors_.end(), [](const Executor& e) {
               return e.kind() == ExecutorKind::Delegating && e.pending() > 0;
             })) {
    fire_wakeup();
  }
  return false;
}

bool GraphInner::drive_progress() {
  const std::uint64_t g0 = progress_generation();
  for (std::size_t i = 0; i < nodes_.size(); ++i) schedule_node(i);
  flush_blocked();
  for (;;) {
    while (run_main_tasks(SIZE_MAX) != 0) {
    }
    if (!try_close_all()) break;
  }
  if (all_nodes_closed()) set_state(GraphState::Terminated);
  if (is_busy()) return true;
  return progress_generation() != g0;
}

void GraphInner::fire_wakeup_now() {
  wakeup_requests.fetch_add(1, std::memory_order_acq_rel);
  bool expected = false;
  if (!wakeup_armed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  std::lock_guard<std::mutex> held(wakeup_mutex);
  if (!wakeup_callback) {
    wakeup_armed.store(false, std::memory_order_release);
    return;
  }
  try {
    MayBlockScope may_block;
    settle_call_timing_now();
    (*wakeup_callback)();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    wakeup_armed.store(false, std::memory_order_release);
    base::log_warn("graph wakeup callback panicked; wakeup re-armed");
  }
}

void GraphInner::set_wakeup_callback(std::shared_ptr<const std::function<void()>> callback) {
  std::shared_ptr<const std::function<void()>> previous;
  {
    std::lock_guard<std::mutex> held(wakeup_mutex);
    previous = std::exchange(wakeup_callback, std::move(callback));
    has_wakeup_callback.store(wakeup_callback != nullptr, std::memory_order_release);
    wakeup_armed.store(false, std::memory_order_release);
  }
  previous.reset();  // released outside the lock
  const bool work = std::any_of(executors_.begin(), executors_.end(), [](const Executor& e) {
    return e.kind() == ExecutorKind::Delegating && e.pending() > 0;
  });
  if (work || aborted() || state() == GraphState::Terminated) fire_wakeup();
}

void GraphInner::arm_pending_source_wake(std::size_t index) {
  Node& n = *nodes_[index];
  auto clear = [&] {
    n.wake_pending.store(false, std::memory_order_release);
    n.wake_reason.store(0, kRelaxed);
    n.wake_due_us.store(0, kRelaxed);
  };
  const GraphState st = state();
  if (aborted() || (st != GraphState::Running && st != GraphState::Draining)) {
    clear();
    n.with_sched([](NodeSchedState& s) { s.pending_wake.reset(); });
    return;
  }
  const std::optional<PendingWake> pending = n.with_sched([&](NodeSchedState& s) -> std::optional<PendingWake> {
    const bool running = n.max_in_flight == 1 ? n.single_slot_claimed() : s.in_flight != 0;
    if (running || !s.parked.none() || s.delivering) return std::nullopt;
    return std::exchange(s.pending_wake, std::nullopt);
  });
  if (!pending) return;
  const std::uint64_t g = n.wake_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  const auto delay_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(pending->delay).count());
  const std::uint64_t due = std::min<std::uint64_t>(
      arith::sat_add(arith::sat_add(now_us(), delay_us), std::uint64_t{1}),
      static_cast<std::uint64_t>(INT64_MAX));
  n.wake_due_us.store(due, kRelaxed);
  if (!executors_[n.executor].submit_source_wake(index, g, pending->delay)) {
    // No timed wakes here (a delegating executor, a pool shut down): the
    // source is ready again at once.
    clear();
  } else if (aborted()) {
    // A cancel or a first error may have dropped the pending wakes between
    // the check above and this submission, leaving this one behind. Its
    // error is recorded before its executors are cleared, and the clearing
    // takes the pool's lock after or before this submission did: either it
    // removed this wake, or this thread sees the abort now and drops it.
    n.wake_generation.fetch_add(1, std::memory_order_acq_rel);
    clear();
    executors_[n.executor].clear_delayed();
  }
  notify_progress();
}

}  // namespace vorlit::inline engine::graph
