#include "executor/thread_pool.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/arith.hpp"
#include "base/cpu.hpp"
#include "base/fault.hpp"
#include "base/log.hpp"
#include "base/parking.hpp"

namespace vorlit::inline engine {

namespace thread_pool {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Idle polls of the ready-queue length before a worker sleeps. A pause takes
// tens of cycles, so this is a few tens of microseconds: long enough to catch
// the next task of a host that submits in a loop, short enough not to matter
// on a shared machine.
constexpr int kSpinPolls = 4096;
// A worker whose last task was slow (see kQuickTicks) and whose spin found
// nothing keeps looking for up to this long while other workers of the pool
// run tasks, giving up its processor between looks (sched_yield) instead of
// going to sleep. Slow tasks hand their work to any worker: the running ones
// may hand on a task at any moment, an awake worker takes it at once, and
// waking a sleeping one costs the submitting worker a system call inside its
// own task and the task tens of microseconds before it starts (on a loaded
// machine far more: the woken thread queues for a processor). On an idle
// machine the yield returns at once and the look is a spin. The workers of
// quick chains, whose tasks stay with their worker, sleep after the short
// spin as before, as does any worker once no task runs on the pool or a
// delayed wake waits.
constexpr std::chrono::microseconds kBusyLook{1000};
// How many spins in a row an idle worker may take that each saw a task and
// lost it to another worker before it sleeps (see worker_loop).
constexpr std::uint32_t kIdleRounds = 4;

std::atomic<std::size_t> g_failing_spawns{0};
std::atomic<bool> g_all_quick{false};
// Non-zero: the processor time the pool reads for a long lock task is this
// many thousandths of its wall time (see testing::report_lock_cpu_share).
std::atomic<std::uint32_t> g_fake_cpu_share{0};

}  // namespace

enum class TaskKind : std::uint8_t { RunNode = 0, WakeSource = 1 };

// No worker holds the task: any worker may take it.
inline constexpr std::size_t kAnyWorker = SIZE_MAX;
// A task of a lock node kept for whichever worker gets a lock turn.
inline constexpr std::size_t kLockTurn = SIZE_MAX - 1;

struct QueuedTask {
  TaskKind kind;
  std::size_t node;
  std::uint64_t generation;  // wakes only
  // The epoch when timing is off.
  ExecutorClock::time_point stamp;
  // The worker the task is kept for (kAnyWorker: none) and since when.
  std::size_t keeper = kAnyWorker;
  ExecutorClock::time_point kept_at{};
  // Queued at the front, ahead of older tasks: a node's own follow-up.
  bool ahead = false;
  // A node's follow-up that let the worker's other queued tasks go first.
  bool yielded = false;
  // A task taking a turn without waiting for it: any worker, or the one it
  // is kept for, may take it (counted in `lock_open` or `short_open`).
  bool lock_open = false;
  // The lock turn it takes (see kLockTasks), set when it is queued or
  // handed to a slot.
  std::uint8_t turn = 0;
};

// How long a task queued by a worker for itself waits for that worker
// before any worker may take it. The worker comes back for it as soon as its
// current task ends (a few microseconds for a quick task); this is the bound
// for a worker that was preempted or entered a call that blocks.
inline constexpr std::chrono::microseconds kKeepFor{1000};
// The clock keeping and deferral are measured with, read for most tasks
// that go through the queue: a bound of a millisecond needs no more than
// the statistics clock's agreement with the monotonic one, at a fraction of
// the cost of a call to that clock. (Deadlines built from it are still
// waited for with the monotonic clock.)
inline ExecutorClock::time_point keep_clock_now() noexcept { return StatsClock::now(); }

// Lock turns. A worker takes a turn to run a task of a lock node
// (ThreadPool::set_lock_nodes) and gives it back when it next goes to the
// queue. While kLockTasks turns are taken, the tasks of lock nodes
// submitted meanwhile are kept for the next worker to get one (kLockTurn)
// rather than started beside them. A few overlap well: one runs under the
// lock while the others run code that released it (a Python kernel inside
// NumPy). Many more mostly wait for the lock, and each hand-over of the lock
// to a thread that went to sleep waiting for it costs a wake-up while the
// lock sits unused: frames through three NumPy stages of a few hundred
// microseconds ran 1.4 times slower with every worker of a pool of four on
// them than with two workers. Three beat two there, more so on a busy
// machine, where a turn holder that is preempted idles a third of the turns
// instead of half of them. Tasks that run for milliseconds lose little
// to those hand-overs and gain from running beside each other (NumPy on
// large arrays): while the pool's lock tasks average over about a
// millisecond (kLockLongTicks), none is kept, unless they are held up by the
// lock itself. A long task spends on its processor the share of its time it
// does not wait, and for a task that waits for the lock that share falls as
// more of them run at once: four-stage NumPy frames of a few milliseconds
// each, with slicing and reductions that keep the lock, spent 63% of their
// time on a processor with every worker of a pool of four on them, 79% with
// three, and ran 15% faster held to three turns. So long tasks keep to the
// turns while the share they spend running averages between kLockBusyLow
// and kLockBusyHigh: above it they barely wait (NumPy loops on large
// arrays, 99%), below it they wait for something else than the lock (a
// read, a sleep), where holding them back gains nothing. A task kept for a
// turn is free for any worker after kTurnWait, or kTurnWaitLong times the
// average long task while long tasks keep to the turns, so a lock task that
// blocks holds up the ones waiting no longer than that; the queued frames
// above waited for a turn for several of their own lengths, and ran no
// faster than without turns when freed after 5 ms. (A turn holder comes back
// to the queue only after the tasks it handed itself, a chain of nodes, so
// kKeepFor would be too short.)
//
// Short turns. A lock node whose tasks take under about 20 us (kLockShortTicks;
// the shortest it ran lately, see note_lock_task) holds the lock for most of
// each task: two of them never overlap, they only hand the lock to each
// other, and on a pool of several workers each hand-over went through a
// wake-up: a chain of Python pass-throughs fell now and then into a mode
// where every call waited for the lock held by a call on another worker,
// and ran two to three times slower for the rest of the run. So a short
// task, whether its node runs one call at a time or several, takes a short
// turn, of which there is one: the other short tasks submitted meanwhile
// wait for it like the tasks kept for a lock turn (kTurnWait at most), and
// the worker holding it runs them, its slot passing a chain of such nodes
// along without a hand-over. Short tasks take no lock turn; longer tasks of
// one-slot nodes take none of either.
inline constexpr std::size_t kLockTasks = 3;
inline constexpr std::chrono::microseconds kTurnWait{5000};
// About a millisecond, in the units of task_tick (below; kQuickTicks is about
// 10 us).
inline constexpr std::uint64_t kLockLongTicks = 3'000'000;
// The band of processor shares, in thousandths of the wall time, in which
// long lock tasks keep to the turns (see above): four-stage NumPy frames
// (bench/python_pipeline_bench.py) at 630 to 790, GIL-light NumPy loops at
// 990; below the band sit tasks that mostly sleep.
inline constexpr std::uint32_t kLockBusyLow = 100;
inline constexpr std::uint32_t kLockBusyHigh = 900;
// How many average long tasks a task kept for a lock turn waits at most:
// the same four-stage frames queue for several of their own lengths behind
// three turn holders.
inline constexpr std::uint64_t kTurnWaitLong = 8;
// About 20 microseconds, in the same units.
inline constexpr std::uint64_t kLockShortTicks = 60'000;
// Lock nodes by the calls they may run at once, and the turns their tasks
// take.
inline constexpr std::uint8_t kLockSeveral = 1;  // several-slot node
inline constexpr std::uint8_t kLockOneSlot = 2;  // one-slot node
inline constexpr std::uint8_t kNoTurn = 0;
inline constexpr std::uint8_t kLockTurnTaken = 1;
inline constexpr std::uint8_t kShortTurn = 2;
// A node whose tasks have not run yet.
inline constexpr std::uint64_t kNoFloor = UINT64_MAX;

// Which sleepers to notify once the pool mutex is released.
struct Wakes {
  std::size_t workers = 0;
  bool timer = false;
};

struct Shared {
  Shared(std::string pool_name, std::size_t workers, bool may_spin, StatsLevel level)
      : name(std::move(pool_name)),
        spin(may_spin),
        stats(level, workers, LaneWriters::Owned),
        lanes(workers),
        lane_info(std::make_unique<Lane[]>(workers)),
        defer_seen(workers, 0),
        defer_seen_since(workers) {}

  const std::string name;
  const bool spin;

  // Lock nodes (by node index: kLockSeveral, kLockOneSlot, or 0 for other
  // nodes; empty: none), written before the workers start. Read on every
  // task: kept off the lines the workers write.
  std::vector<std::uint8_t> lock_nodes;
  // Per lock node, the shortest its tasks ran lately (see note_lock_task),
  // in task_tick's unit; kNoFloor before its first task. Sized with
  // lock_nodes.
  std::unique_ptr<std::atomic<std::uint64_t>[]> lock_floor;
  // Lane i is written by worker i alone (its completions, its slot's
  // hand-overs and their undoing).
  ExecutorStats stats;

  alignas(64) std::mutex mutex;
  // Workers sleeping without a deadline.
  std::condition_variable work_cv;
  // The one worker sleeping until the earliest delayed wake is due.
  std::condition_variable timer_cv;
  std::atomic<bool> shutdown{false};
  // The lengths of the ready queue and of the delayed list, written under
  // the mutex after the change they mirror (release), read without it:
  // spinning workers poll `ready_len`, `is_busy` reads both.
  std::atomic<std::size_t> ready_len{0};
  std::atomic<std::size_t> delayed_len{0};
  // Ready tasks any worker may take now (not kept for a worker): what idle
  // workers poll.
  std::atomic<std::size_t> open_len{0};
  // Lock turns taken (see kLockTasks). A worker takes a turn under the
  // mutex when it takes a lock node's task from the queue, or without it
  // when such a task comes through its slot; it gives the turn back under
  // the mutex. Only pools with lock nodes write these.
  alignas(64) std::atomic<std::size_t> lock_turns{0};
  // Short turns taken, the same way (at most one while it is asked for).
  std::atomic<std::size_t> short_turns{0};
  // A running average of how long the several-slot lock nodes' tasks run,
  // in task_tick's unit (updated by any worker without a lock: a lost update
  // only delays it).
  std::atomic<std::uint64_t> lock_task_ticks{0};
  // Running averages of the share of its time a long several-slot lock task
  // spends on its processor (thousandths), and of how long it takes (ns);
  // written like lock_task_ticks, only while those tasks average over half
  // of kLockLongTicks.
  std::atomic<std::uint32_t> lock_task_busy{1000};
  std::atomic<std::uint64_t> lock_task_ns{0};

  bool is_lock_node(std::size_t node) const noexcept { return node < lock_nodes.size() && lock_nodes[node] != 0; }
  // The turn a task of `node` takes now (kNoTurn for a node that is no lock
  // node, or a one-slot node whose tasks are not short).
  std::uint8_t turn_for(std::size_t node) const noexcept {
    if (!is_lock_node(node)) return kNoTurn;
    if (lock_floor[node].load(std::memory_order_relaxed) < kLockShortTicks) return kShortTurn;
    return lock_nodes[node] == kLockSeveral ? kLockTurnTaken : kNoTurn;
  }
  // How long a kept task waits for its keeper before any worker may take it.
  std::chrono::microseconds keep_for(const QueuedTask& t) const noexcept {
    if (t.keeper != kLockTurn) return kKeepFor;
    if (lock_task_ticks.load(std::memory_order_relaxed) < kLockLongTicks) return kTurnWait;
    const std::uint64_t long_us = lock_task_ns.load(std::memory_order_relaxed) / 1000 * kTurnWaitLong;
    return std::max(kTurnWait, std::chrono::microseconds(long_us));
  }
  // Whether long lock tasks wait for the lock (see kLockBusyLow).
  bool long_tasks_wait() const noexcept {
    const std::uint32_t busy = lock_task_busy.load(std::memory_order_relaxed);
    return busy >= kLockBusyLow && busy < kLockBusyHigh;
  }

  // While lock tasks are short, at most kLockTasks of them run at once:
  // whether the turns are all taken, or will be by `queued` tasks before.
  bool lock_turns_taken(std::size_t queued = 0) const noexcept {
    return lock_turns.load(std::memory_order_relaxed) + queued >= kLockTasks &&
           (lock_task_ticks.load(std::memory_order_relaxed) < kLockLongTicks || long_tasks_wait());
  }
  // Whether to read the clocks note_lock_busy needs around a task of `node`.
  bool times_lock_task(std::size_t node) const noexcept {
    return lock_nodes[node] == kLockSeveral && lock_task_ticks.load(std::memory_order_relaxed) >= kLockLongTicks / 2;
  }
  // Notes the wall and processor time of such a task, in nanoseconds.
  void note_lock_busy(std::uint64_t wall_ns, std::uint64_t cpu_ns) noexcept {
    if (wall_ns == 0) return;
    const std::uint32_t share = static_cast<std::uint32_t>(std::min<std::uint64_t>(cpu_ns / (wall_ns / 1000 + 1), 1000));
    const std::uint32_t busy = lock_task_busy.load(std::memory_order_relaxed);
    lock_task_busy.store(busy - busy / 8 + share / 8, std::memory_order_relaxed);
    const std::uint64_t average = lock_task_ns.load(std::memory_order_relaxed);
    lock_task_ns.store(average - average / 8 + wall_ns / 8, std::memory_order_relaxed);
  }
  // Whether a task taking `turn` has to wait for it, counting `queued`
  // tasks that take the same turn before it.
  bool turn_taken(std::uint8_t turn, std::size_t queued = 0) const noexcept {
    if (turn == kShortTurn) return short_turns.load(std::memory_order_relaxed) + queued >= 1;
    return turn == kLockTurnTaken && lock_turns_taken(queued);
  }
  // Notes how long a task of lock node `node` ran. The floor follows a
  // shorter task at once and a longer one slowly (by at most an eighth per
  // task), so it tells how long the node's tasks take when nothing holds
  // them up: a task that waited for the lock or was preempted barely moves
  // it, while tasks that take longer for good raise it within a few dozen.
  void note_lock_task(std::size_t node, std::uint64_t ticks) noexcept {
    std::atomic<std::uint64_t>& floor = lock_floor[node];
    const std::uint64_t f = floor.load(std::memory_order_relaxed);
    floor.store(f == kNoFloor || ticks <= f ? ticks : f + std::min((ticks - f) / 16, f / 8 + 1),
                std::memory_order_relaxed);
    if (lock_nodes[node] != kLockSeveral) return;
    const std::uint64_t average = lock_task_ticks.load(std::memory_order_relaxed);
    lock_task_ticks.store(average - average / 8 + ticks / 8, std::memory_order_relaxed);
  }

  // Per worker: whether it is awake (running tasks or spinning; written
  // under the mutex), and how many ready tasks are kept for it (a mirror,
  // written under the mutex, polled by the worker while it spins).
  struct alignas(64) Lane {
    std::atomic<bool> awake{false};
    // Its last task was quick (see kQuickTicks); written by the worker
    // when it changes.
    std::atomic<bool> quick{true};
    std::atomic<std::size_t> kept{0};
    // The worker's deferred follow-up (see ThreadPool::submit): the deposit
    // count in the high half and the node + 1 in the low half, 0 when
    // empty. Stored by the worker, taken by an exchange by the worker or by
    // a compare-and-swap by a worker that finds it left there too long.
    std::atomic<std::uint64_t> deferred{0};
  };
  const std::size_t lanes;
  const std::unique_ptr<Lane[]> lane_info;

  // Which worker last ran a node's task, by node index modulo the table's
  // size (a hint: nodes that share an entry only lose their hint). A task a
  // host submits for a node goes, while that worker is awake, to that
  // worker: the node's state and queues are in its cache, and its chain of
  // nodes is not split between two workers.
  static constexpr std::size_t kHintSlots = 1024;
  std::array<std::atomic<std::uint32_t>, kHintSlots> last_lane{};  // lane + 1; 0: none

  void note_lane(std::size_t node, std::size_t lane) noexcept {
    std::atomic<std::uint32_t>& h = last_lane[node % kHintSlots];
    const auto v = static_cast<std::uint32_t>(lane + 1);
    if (h.load(std::memory_order_relaxed) != v) h.store(v, std::memory_order_relaxed);
  }

  // The worker that last ran `node`, if it is awake and its tasks are
  // quick (it comes back to the queue soon); none otherwise.
  std::optional<std::size_t> hinted_lane(std::size_t node) const noexcept {
    const std::uint32_t v = last_lane[node % kHintSlots].load(std::memory_order_relaxed);
    if (v == 0 || v > lanes) return std::nullopt;
    const Lane& l = lane_info[v - 1];
    if (!l.awake.load(std::memory_order_relaxed) || !l.quick.load(std::memory_order_relaxed)) return std::nullopt;
    return v - 1;
  }

  // Ready or delayed tasks wait. The delayed length first: a wake moving to
  // the ready queue is pushed there before it leaves the delayed list.
  bool tasks_wait() const noexcept {
    return delayed_len.load(std::memory_order_acquire) != 0 || ready_len.load(std::memory_order_acquire) != 0;
  }

  // Everything below is guarded by `mutex`.
  std::deque<QueuedTask> ready;
  // ready.size(), which a deque computes from its map: every queued task
  // reads it a few times.
  std::size_t ready_count = 0;
  std::vector<DelayedTask> delayed;  // sorted by due, ties in submission order
  std::size_t kept = 0;              // ready tasks kept for a worker
  std::size_t turn_kept = 0;         // of which kept for a lock turn
  std::size_t short_kept = 0;        // of those, kept for the short turn
  // Queued tasks that take a lock turn, the short turn, without waiting
  // for it (not kept for a turn).
  std::size_t lock_open = 0;
  std::size_t short_open = 0;
  // Worker accounting. A worker is either running a task (`in_task`), asleep
  // and not yet signalled (`sleeping`, or the timer keeper while
  // `timer_asleep()`), or awake and about to look at the queue. Awake workers
  // are the takers: each will take one queued task before it can sleep, so a
  // wake is needed only for tasks beyond them. (A task a worker submits to
  // itself waits in its next-task slot, not in the queue.)
  std::size_t alive = 0;
  std::size_t in_task = 0;
  std::size_t sleeping = 0;
  std::size_t wake_tokens = 0;  // signalled sleepers that have not woken yet
  bool timer_role = false;
  bool timer_signalled = false;
  ExecutorClock::time_point timer_deadline{};
  // Deferred follow-ups may be waiting in the lanes: a worker about to
  // sleep keeps the timer (and looks at them at least every kKeepFor), as
  // for kept tasks. Set by a depositing worker that found nobody watching,
  // recomputed by every look.
  bool defer_pending = false;
  // Per lane: the deposit last seen there and since when (see
  // steal_deferred).
  std::vector<std::uint64_t> defer_seen;
  std::vector<ExecutorClock::time_point> defer_seen_since;
  ExecutorClock::time_point defer_looked_at{};
  // A timer keeper sleeps that will look at the deposits within kKeepFor:
  // a depositing worker that reads true needs nothing else. Written under
  // the mutex; read without it after the deposit (both sequentially
  // consistent: either the keeper's look after clearing it sees the
  // deposit, or the depositor reads it clear and takes the mutex).
  std::atomic<bool> deferred_watch{false};
  // Nodes whose packets never go straight to a consumer (by node index: 1
  // for such a node; empty: none), written before the workers start. Last,
  // so that it moves none of the lines above.
  std::vector<std::uint8_t> no_hand_over_nodes;
  bool hands_over(std::size_t node) const noexcept {
    return node >= no_hand_over_nodes.size() || no_hand_over_nodes[node] == 0;
  }

  bool timer_asleep() const noexcept { return timer_role && !timer_signalled; }

  std::size_t takers() const noexcept {
    const std::size_t asleep = sleeping + (timer_asleep() ? 1 : 0) + in_task;
    const std::size_t awake = alive > asleep ? alive - asleep : 0;
    return awake;
  }

  // Marks one sleeper as signalled; false when none sleeps.
  bool signal_one(Wakes& w) noexcept {
    if (sleeping > 0) {
      --sleeping;
      ++wake_tokens;
      ++w.workers;
      return true;
    }
    if (timer_asleep()) {
      timer_signalled = true;
      w.timer = true;
      return true;
    }
    return false;
  }

  // Wakes sleepers until every ready task any worker may take has a taker
  // (a kept task has its keeper, which is running a task and comes back).
  // Tasks kept for a lock turn count as open while turns are free (one of
  // those kept for the short turn while it is).
  void cover_ready(Wakes& w) noexcept {
    const std::size_t open = open_tasks();
    while (open > takers() && signal_one(w)) {
    }
  }

  // The ready tasks that need a taker now: those any worker may take, and
  // those kept for a lock turn that a free turn lets run.
  // (Turns counted as take_for counts them: those that queued tasks taking
  // a turn without waiting will take are not free.)
  std::size_t open_tasks() const noexcept {
    std::size_t open = ready_count - kept;
    const std::size_t lock_kept = turn_kept - short_kept;
    if (lock_kept != 0 && !lock_turns_taken(lock_open)) {
      const std::size_t turns = lock_turns.load(std::memory_order_relaxed) + lock_open;
      open += turns < kLockTasks ? std::min(lock_kept, kLockTasks - turns) : lock_kept;
    }
    if (short_kept != 0 && !turn_taken(kShortTurn, short_open)) ++open;
    return open;
  }
  // Queued tasks that take `turn` without waiting for it (guarded by mutex).
  std::size_t open_of(std::uint8_t turn) const noexcept { return turn == kShortTurn ? short_open : lock_open; }

  // When delayed wakes or kept tasks wait but nobody will look at them
  // before sleeping and nobody keeps the timer, hands the timer to a
  // sleeping worker.
  void cover_timer(Wakes& w) noexcept {
    if ((delayed.empty() && kept == 0 && !defer_pending) || timer_role || takers() > 0 || sleeping == 0) return;
    --sleeping;
    ++wake_tokens;
    ++w.workers;
  }

  // Something falls due at `by`: wakes the timer keeper when it sleeps past
  // it, else makes sure some worker keeps the timer.
  void cover_timer_by(ExecutorClock::time_point by, Wakes& w) noexcept {
    if (timer_asleep() && by < timer_deadline) {
      timer_signalled = true;
      w.timer = true;
    } else {
      cover_timer(w);
    }
  }

  void notify(const Wakes& w) {
    if (w.workers == 1) {
      work_cv.notify_one();
    } else if (w.workers > 1) {
      for (std::size_t i = 0; i < w.workers; ++i) work_cv.notify_one();
    }
    if (w.timer) timer_cv.notify_one();
  }

  void publish_lengths() noexcept {
    ready_len.store(ready_count, std::memory_order_release);
    open_len.store(ready_count - kept, std::memory_order_release);
  }

  void count_kept(std::size_t lane, bool added, std::uint8_t turn) noexcept {
    if (lane == kLockTurn) {
      kept = added ? kept + 1 : kept - 1;
      turn_kept = added ? turn_kept + 1 : turn_kept - 1;
      if (turn == kShortTurn) short_kept = added ? short_kept + 1 : short_kept - 1;
      return;
    }
    Lane& l = lane_info[lane];
    const std::size_t n = l.kept.load(std::memory_order_relaxed);
    if (added) {
      ++kept;
      l.kept.store(n + 1, std::memory_order_release);
    } else {
      --kept;
      l.kept.store(n - 1, std::memory_order_release);
    }
  }

  void push_ready(QueuedTask t, ExecutorClock::time_point now) {
    if (t.kind == TaskKind::RunNode && t.keeper != kLockTurn && t.turn != kNoTurn) {
      t.lock_open = true;
      ++(t.turn == kShortTurn ? short_open : lock_open);
    }
    if (t.ahead) {
      ready.push_front(t);
    } else {
      ready.push_back(t);
    }
    ++ready_count;
    if (t.keeper != kAnyWorker) count_kept(t.keeper, true, t.turn);
    stats.record_enqueue(now);
    publish_lengths();
  }

  // The first ready task `worker` may take: one any worker may take, one
  // kept for it, one kept for a lock turn while a turn is free, or one
  // whose keeper has not come back for it within keep_for (after shutdown
  // every task). Removed from the queue; the caller records the dequeue and
  // publishes the lengths.
  // A turn is free for a task kept for one only beyond those the queued
  // tasks that take a turn without waiting will take: such a task may have
  // been queued after this one (when the turns it saw taken included one
  // its worker was about to give back), and it runs wherever it stands.
  std::optional<QueuedTask> take_for(std::size_t worker) {
    ExecutorClock::time_point now{};
    const bool all = shutdown.load(std::memory_order_relaxed);
    for (auto it = ready.begin(); it != ready.end(); ++it) {
      if (!all && it->keeper != kAnyWorker && it->keeper != worker &&
          !(it->keeper == kLockTurn && !turn_taken(it->turn, open_of(it->turn)))) {
        if (now == ExecutorClock::time_point{}) now = keep_clock_now();
        if (now - it->kept_at < keep_for(*it)) continue;
      }
      const QueuedTask t = *it;
      if (t.keeper != kAnyWorker) count_kept(t.keeper, false, t.turn);
      if (t.lock_open) --(t.turn == kShortTurn ? short_open : lock_open);
      // Nearly always the front task: popped without the general erase.
      if (it == ready.begin()) {
        ready.pop_front();
      } else {
        ready.erase(it);
      }
      --ready_count;
      return t;
    }
    return std::nullopt;
  }

  // Takes a deferred follow-up of another worker that has sat in its lane
  // for kKeepFor (its worker is blocked or preempted; after shutdown at
  // once), and notes what the lanes hold. The deposit count tells a
  // follow-up left there from a new one of the same node.
  std::optional<QueuedTask> steal_deferred(std::size_t worker, ExecutorClock::time_point now) {
    std::optional<QueuedTask> stolen;
    bool pending = false;
    const bool all = shutdown.load(std::memory_order_relaxed);
    for (std::size_t l = 0; l < lanes; ++l) {
      if (l == worker) continue;
      std::uint64_t v = lane_info[l].deferred.load(std::memory_order_seq_cst);
      if (v == 0) {
        defer_seen[l] = 0;
        continue;
      }
      if (v != defer_seen[l]) {
        defer_seen[l] = v;
        defer_seen_since[l] = now;
      }
      if (!stolen && (all || now - defer_seen_since[l] >= kKeepFor) &&
          lane_info[l].deferred.compare_exchange_strong(v, 0, std::memory_order_acq_rel)) {
        defer_seen[l] = 0;
        stolen = QueuedTask{TaskKind::RunNode, static_cast<std::size_t>((v & 0xffffffffu) - 1), 0,
                            ExecutorClock::time_point{}};
        continue;
      }
      pending = true;
    }
    defer_pending = pending;
    return stolen;
  }

  // When the first kept task becomes free for any worker (none: nothing
  // is kept). Tasks queued ahead are newer than the ones behind them, so the
  // whole queue is looked at.
  std::optional<ExecutorClock::time_point> first_keep_end() const noexcept {
    if (kept == 0) return std::nullopt;
    std::optional<ExecutorClock::time_point> first;
    for (const QueuedTask& t : ready)
      if (t.keeper != kAnyWorker && (!first || t.kept_at + keep_for(t) < *first)) first = t.kept_at + keep_for(t);
    return first;
  }

  // Frees the tasks kept for `worker` (it is leaving).
  void release_kept(std::size_t worker) noexcept {
    for (QueuedTask& t : ready) {
      if (t.keeper == worker) {
        t.keeper = kAnyWorker;
        count_kept(worker, false, t.turn);
      }
    }
    publish_lengths();
  }
};

[[gnu::tls_model("initial-exec")]] constinit thread_local TaskState t_task{};

namespace {

// What the calling thread is to the pools: a worker of at most one pool
// (t_pool), and what its current task claimed there (t_task, declared with
// MayBlockScope). The engine is a shared library: the initial-exec model
// makes each of these one load off the thread pointer instead of a call to
// __tls_get_addr.
[[gnu::tls_model("initial-exec")]] thread_local Shared* t_pool = nullptr;
// The worker's next-task slot: the first run task it submits to its own pool
// during a task (Claimed), run by this worker straight after, ahead of the
// shared queue and without the pool mutex. `t_streak` counts slot tasks run
// back to back; at kSlotStreak the next submission goes to the shared queue,
// so one chain of tasks cannot starve the others. A slot task is always a
// run task, unstamped, kept for nobody: its node and turn say all of it.
struct SlotTask {
  std::size_t node = 0;
  std::uint8_t turn = 0;
};
[[gnu::tls_model("initial-exec")]] thread_local SlotTask t_next{};
[[gnu::tls_model("initial-exec")]] thread_local std::uint32_t t_streak = 0;
[[gnu::tls_model("initial-exec")]] thread_local std::size_t t_lane = 0;  // the worker's index
// The worker's own statistics lane, looked up once (see ExecutorStats::OwnedLane).
[[gnu::tls_model("initial-exec")]] constinit thread_local ExecutorStats::OwnedLane t_stats_lane{};
// The node of the worker's deferred follow-up in its lane (kNoNode: none;
// it may have been taken by another worker since), and the deposit count.
[[gnu::tls_model("initial-exec")]] thread_local std::size_t t_deferred = SIZE_MAX;
[[gnu::tls_model("initial-exec")]] thread_local std::uint32_t t_deposits = 0;
// Deferred follow-ups run from the lane since the worker last took a task
// from the queue: at kSlotStreak the next one goes through the queue, so the
// worker comes back to the queue (and to the delayed wakes that fell due)
// however long its chain keeps following itself up.
[[gnu::tls_model("initial-exec")]] thread_local std::uint32_t t_deferred_runs = 0;
constexpr std::uint32_t kSlotStreak = 64;
// The node of the worker's current run task (none for a wake), and how many
// follow-ups of a node it may still queue ahead of older tasks before it has
// taken one of those from the queue (see ThreadPool::submit).
inline constexpr std::size_t kNoNode = SIZE_MAX;
[[gnu::tls_model("initial-exec")]] thread_local std::size_t t_node = kNoNode;
constexpr std::uint32_t kAheadRun = 64;
[[gnu::tls_model("initial-exec")]] thread_local std::uint32_t t_ahead_left = kAheadRun;
// The node of the yielded follow-up the worker last took from the queue
// (none otherwise): its further follow-ups take the slot (see
// ThreadPool::submit).
[[gnu::tls_model("initial-exec")]] thread_local std::size_t t_batch_node = kNoNode;
// The tick at which the worker's current (or last) task started; 0 once the
// worker has noted how long its last task took before idling.
[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t t_task_tick = 0;
// The worker holds a lock turn, the short turn (see kLockTasks).
[[gnu::tls_model("initial-exec")]] thread_local bool t_lock_turn = false;
[[gnu::tls_model("initial-exec")]] thread_local bool t_short_turn = false;

// Takes `turn` (kLockTurnTaken or kShortTurn) unless the worker holds it.
inline void take_lock_turn(Shared& s, std::uint8_t turn) noexcept {
  if (turn == kLockTurnTaken && !t_lock_turn) {
    t_lock_turn = true;
    s.lock_turns.fetch_add(1, std::memory_order_relaxed);
  } else if (turn == kShortTurn && !t_short_turn) {
    t_short_turn = true;
    s.short_turns.fetch_add(1, std::memory_order_relaxed);
  }
}
// Whether the worker holds `turn` already.
inline bool holds_turn(std::uint8_t turn) noexcept {
  return turn == kLockTurnTaken ? t_lock_turn : turn == kShortTurn && t_short_turn;
}
// Under the pool mutex.
inline void give_back_lock_turn(Shared& s) noexcept {
  if (t_lock_turn) {
    t_lock_turn = false;
    s.lock_turns.fetch_sub(1, std::memory_order_relaxed);
  }
  if (t_short_turn) {
    t_short_turn = false;
    s.short_turns.fetch_sub(1, std::memory_order_relaxed);
  }
}

// A cheap monotonic tick for telling a quick task from a slow one: the time
// stamp counter where there is one (a few cycles to read; its rate only
// scales kQuickTicks), else the steady clock in nanoseconds.
inline std::uint64_t tick() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_ia32_rdtsc();
#else
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}
// About 10 microseconds: far above a cheap node's activation, below a task
// worth running beside the others.
constexpr std::uint64_t kQuickTicks = 30000;

// The quick test's tick for a task whose timing reading is `reading`. When
// the pool keeps timing statistics every task already starts from a clock
// reading (the one that ended the task before, or the take's), which is the
// time stamp counter itself while the counter is in use: it is not read a
// second time. Otherwise the counter.
inline std::uint64_t task_tick(StatsClock::Reading reading) noexcept {
#if defined(__x86_64__)
  if (reading.raw()) return reading.ticks();
#endif
  return tick();
}
// Whether a tick `now` lies within a quick task's span of the current
// task's start (t_task_tick).
inline bool within_quick_span(const Shared&, std::uint64_t now) noexcept {
  return now - t_task_tick < kQuickTicks || g_all_quick.load(relaxed);
}
// The same for the moment of the call, in the middle of a task.
inline bool quick_so_far(const Shared& s) noexcept { return within_quick_span(s, tick()); }

// Notes whether the worker's last task, which started at t_task_tick and
// ended by `now`, was quick (written only when it changes).
void note_quick(Shared& s, std::size_t worker, std::uint64_t now) noexcept;

void log_task_fault(const Shared& s, std::size_t worker, std::string_view what) {
  base::log_warn(fmt::format("thread pool `{}` worker {}: a task raised an internal fault ({}); the worker goes on",
                             s.name, worker, what));
}

// Runs `f`, logging whatever escapes it except a forced unwind (thread
// cancellation), which must reach the thread's start routine.
template <class F>
void run_guarded(const Shared& s, std::size_t worker, F&& f) {
  try {
    f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    log_task_fault(s, worker, e.what());
  } catch (...) {
    log_task_fault(s, worker, "unknown exception");
  }
}

// The monotonic clock and this thread's processor time, in nanoseconds.
struct TaskClocks {
  std::uint64_t wall = 0;
  std::uint64_t cpu = 0;
  static TaskClocks read() noexcept {
    timespec w{};
    timespec c{};
    clock_gettime(CLOCK_MONOTONIC, &w);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);
    return {ns(w), ns(c)};
  }
  static std::uint64_t ns(const timespec& t) noexcept {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(t.tv_nsec);
  }
};

// What running a task needs of it, whether it came from the queue, the slot
// or the lane.
struct TaskRun {
  TaskKind kind;
  std::uint8_t turn;
  std::size_t node;
  std::uint64_t generation;
};

// One task outside the pool mutex, with `held` upgraded from `weak` unless
// the worker still holds it from the task before. When timing, `end` gets the
// reading that ended the task. False when the sink is gone. Inlined into the
// worker's one call site, the task goes from task to task without a call.
[[gnu::always_inline]] inline bool run_task(Shared& s, const std::weak_ptr<TaskSink>& weak,
                                            std::shared_ptr<TaskSink>& held, const TaskRun& task,
                                            StatsClock::Reading taken, std::size_t worker, StatsClock::Reading& end) {
  if (!held) held = weak.lock();
  if (!held) return false;
  TaskSink& sink = *held;
  TaskTiming timing{taken};
  TaskTiming* timed = s.stats.timing() ? &timing : nullptr;
  t_task.in_task = true;
  t_task.claim = Claim::None;
  // One reading per task: it starts this task and ends the one before when
  // the worker went straight from that one to this.
  const std::uint64_t start = task_tick(taken);
  if (t_task_tick != 0) note_quick(s, worker, start);
  t_task_tick = start;
  const bool lock_task = task.kind == TaskKind::RunNode && s.is_lock_node(task.node);
  if (task.kind == TaskKind::RunNode) s.note_lane(task.node, worker);
  if (lock_task) take_lock_turn(s, task.turn);  // held already unless it came through the slot
  t_node = task.kind == TaskKind::RunNode ? task.node : kNoNode;
  // A lock task is timed from here: what the worker did since it took the
  // task (waking others for the tasks behind it) is not the node's.
  const std::uint64_t lock_start = lock_task ? tick() : 0;
  const bool busy_timed = lock_task && s.times_lock_task(task.node);
  TaskClocks clocks;
  if (busy_timed) clocks = TaskClocks::read();
  run_guarded(s, worker, [&] {
    if (task.kind == TaskKind::RunNode) {
      sink.run_node(task.node, timed);
    } else {
      sink.wake_source(task.node, task.generation, timed);
    }
  });
  std::optional<std::uint64_t> run_us;
  if (timed != nullptr) {
    end = !timing.finished.empty() ? timing.finished : StatsClock::read();
    run_us = taken.micros_until(end);
  }
  if (busy_timed) {
    const TaskClocks done = TaskClocks::read();
    const std::uint64_t wall = done.wall - clocks.wall;
    const std::uint32_t fake = g_fake_cpu_share.load(relaxed);
    s.note_lock_busy(wall, fake != 0 ? wall / 1000 * fake : done.cpu - clocks.cpu);
  }
  if (lock_task) s.note_lock_task(task.node, task_tick(end) - lock_start);
  t_stats_lane.record_completion(run_us);
  run_guarded(s, worker, [&] { sink.task_completed(); });
  t_task.in_task = false;
  t_node = kNoNode;
  return true;
}

void note_quick(Shared& s, std::size_t worker, std::uint64_t now) noexcept {
  std::atomic<bool>& quick = s.lane_info[worker].quick;
  const bool was_quick = within_quick_span(s, now);
  if (quick.load(std::memory_order_relaxed) != was_quick) quick.store(was_quick, std::memory_order_relaxed);
}

// Whether a ready task is open to an idle worker.
bool task_in_sight(const Shared& s, std::size_t worker) noexcept {
  return s.open_len.load(relaxed) != 0 || s.lane_info[worker].kept.load(relaxed) != 0;
}

// The second part of an idle worker's spin (see kBusyLook); returns when
// a task is open to it (true), or a delayed wake waits, the pool shuts down
// or the look is over (false).
bool look_while_busy(const Shared& s, std::size_t worker) {
  const auto until = ExecutorClock::now() + kBusyLook;
  for (std::uint32_t i = 0;; ++i) {
    if (task_in_sight(s, worker)) return true;
    if (s.delayed_len.load(relaxed) != 0 || s.shutdown.load(relaxed)) return false;
    // The running count reads every worker's lane: now and then only.
    if (i % 16 == 0 && s.stats.running() == 0) return false;
    if (ExecutorClock::now() >= until) return false;
    sched_yield();
  }
}

void worker_loop(Shared& s, const std::weak_ptr<TaskSink>& sink, std::size_t worker) {
  std::unique_lock<std::mutex> lock(s.mutex);
  // The sink, upgraded for a run of tasks taken back to back and dropped
  // (without the pool mutex: its destructor may shut the pool down) before
  // the worker idles. Upgrading once per busy spell keeps the workers off the
  // sink's shared reference count on every task.
  std::shared_ptr<TaskSink> held;
  ++s.alive;
  s.lane_info[worker].awake.store(true, std::memory_order_relaxed);
  bool in_task = false;
  struct Leave {
    Shared& s;
    std::unique_lock<std::mutex>& lock;
    const bool& in_task;
    ~Leave() {
      if (!lock.owns_lock()) lock.lock();
      --s.alive;
      give_back_lock_turn(s);
      s.lane_info[t_lane].awake.store(false, std::memory_order_relaxed);
      if (in_task) --s.in_task;
      if (t_task.claim == Claim::Claimed) s.stats.undo_direct(t_lane);
      t_task.claim = Claim::None;
      if (t_deferred != kNoNode) {
        t_deferred = kNoNode;
        const std::uint64_t v = s.lane_info[t_lane].deferred.exchange(0, std::memory_order_acq_rel);
        if (v != 0) {
          const auto at = s.stats.timing() ? StatsClock::now() : ExecutorClock::time_point{};
          s.push_ready({TaskKind::RunNode, static_cast<std::size_t>((v & 0xffffffffu) - 1), 0, at}, at);
          s.stats.undo_direct(t_lane);
        }
      }
      // A leaving worker may have been a taker: make sure the tasks it would
      // have taken (those kept for it among them) and the timer it would
      // have kept are not stranded.
      s.release_kept(t_lane);
      Wakes w;
      s.cover_ready(w);
      s.cover_timer(w);
      lock.unlock();
      s.notify(w);
    }
  } leave{s, lock, in_task};

  // Spins (each with its look) the worker may still take before it sleeps.
  // A spin that sees a task but loses it to another worker leaves the
  // worker another, up to kIdleRounds in a row: every wake-up costs its
  // waker a system call, so a worker that was just busy, or was woken for a
  // task, stays a taker while tasks keep coming rather than going back to
  // sleep and being woken for the next one.
  std::uint32_t spins_left = kIdleRounds;
  // The reading that ended the last task, taken again as the next "now" of
  // the statistics: a worker going from task to task reads the clock once
  // per task.
  StatsClock::Reading carried{};
  for (;;) {
    // Stamps and waits (timing only). The reading is placed in time only
    // for a stamp or a queue wait.
    StatsClock::Reading now{};
    if (!carried.empty()) {
      now = carried;
      carried = {};
    } else if (s.stats.timing()) {
      now = StatsClock::read();
    }
    if (!s.delayed.empty()) {
      const ExecutorClock::time_point due_now = ExecutorClock::now();
      auto due_end = s.delayed.begin();
      while (due_end != s.delayed.end() && due_end->due <= due_now) ++due_end;
      const ExecutorClock::time_point at =
          due_end != s.delayed.begin() && !now.empty() ? now.instant() : ExecutorClock::time_point{};
      for (auto it = s.delayed.begin(); it != due_end; ++it) {
        s.push_ready({TaskKind::WakeSource, it->node, it->generation, s.stats.timing() ? at : ExecutorClock::time_point{}},
                     at);
      }
      s.delayed.erase(s.delayed.begin(), due_end);
      s.delayed_len.store(s.delayed.size(), std::memory_order_release);
    }

    give_back_lock_turn(s);
    // The lanes are looked at when the queue has nothing for this worker,
    // and at least every kKeepFor while tasks are queued, so a follow-up
    // left in a lane waits a bounded time however busy the pool is. One
    // taken from a lane counted as running from its deposit: it was never
    // queued.
    std::optional<QueuedTask> taken;
    bool stolen = false;
    if (s.defer_pending) {
      const ExecutorClock::time_point at = keep_clock_now();
      if (s.ready.empty() || at - s.defer_looked_at >= kKeepFor) {
        s.defer_looked_at = at;
        taken = s.steal_deferred(worker, at);
        stolen = taken.has_value();
      }
    }
    if (!taken && !s.ready.empty()) taken = s.take_for(worker);
    if (taken) {
      const QueuedTask& task = *taken;
      if (task.kind == TaskKind::RunNode) take_lock_turn(s, task.turn);
      // Taking a task that waited its turn lets the worker queue follow-ups
      // ahead again.
      if (!task.ahead) t_ahead_left = kAheadRun;
      t_batch_node = task.yielded ? task.node : kNoNode;
      if (!stolen) {
        std::optional<std::uint64_t> wait;
        if (task.stamp != ExecutorClock::time_point{} && !now.empty()) wait = duration_micros(now.instant() - task.stamp);
        // Counted running before it leaves the queue's length (is_busy).
        s.stats.record_dequeue(wait);
        s.publish_lengths();
      }
      ++s.in_task;
      in_task = true;
      Wakes w;
      s.cover_ready(w);
      s.cover_timer(w);
      lock.unlock();
      s.notify(w);

      t_streak = 0;
      t_deferred_runs = 0;
      // The task, then what it handed to this worker's slot, and its
      // deferred follow-up once the slot is empty, without the pool mutex;
      // both count as running from the hand-over (record_direct). The
      // follow-up runs from the lane only while the queue is empty:
      // otherwise it is queued as a kept follow-up would have been (below),
      // and waits its turn with the others.
      TaskRun run{task.kind, task.turn, task.node, task.generation};
      StatsClock::Reading run_taken = now;
      bool sink_alive;
      for (;;) {
        sink_alive = run_task(s, sink, held, run, run_taken, worker, carried);
        if (!sink_alive) break;
        bool more = false;
        for (;;) {
          if (t_task.claim == Claim::Claimed) {
            run = TaskRun{TaskKind::RunNode, t_next.turn, t_next.node, 0};
            t_task.claim = Claim::None;
            ++t_streak;
            more = true;
          } else if (t_deferred != kNoNode && t_deferred_runs < kSlotStreak && !s.tasks_wait()) {
            run = TaskRun{TaskKind::RunNode, 0, t_deferred, 0};
            t_deferred = kNoNode;
            // Taken by another worker meanwhile: that one runs and counts it.
            if (s.lane_info[worker].deferred.exchange(0, std::memory_order_acq_rel) == 0) continue;
            ++t_deferred_runs;
            t_streak = 0;
            more = true;
          }
          break;
        }
        if (!more) break;
        run_taken = {};
        if (s.stats.timing()) {
          run_taken = !carried.empty() ? carried : StatsClock::read();
          carried = {};
        }
      }

      base::lock_spinning(lock);
      --s.in_task;
      in_task = false;
      if (t_task.claim == Claim::Claimed) {
        // The sink went away with a slot task left: it had nowhere to run.
        s.stats.undo_direct(worker);
      }
      t_task.claim = Claim::None;
      if (t_deferred != kNoNode) {
        const std::size_t node = t_deferred;
        t_deferred = kNoNode;
        if (s.lane_info[worker].deferred.exchange(0, std::memory_order_acq_rel) != 0) {
          if (sink_alive) {
            // Tasks wait in the queue: the follow-up joins them, kept for
            // this worker and ahead of them while the run of such lasts.
            const auto at = s.stats.timing() ? StatsClock::now() : ExecutorClock::time_point{};
            QueuedTask d{TaskKind::RunNode, node, 0, at};
            d.keeper = worker;
            d.kept_at = at != ExecutorClock::time_point{} ? at : keep_clock_now();
            if (t_ahead_left > 0) {
              d.ahead = true;
              --t_ahead_left;
            }
            s.push_ready(d, at);
          }
          s.stats.undo_direct(worker);
        }
      }
      if (!sink_alive) return;
      spins_left = kIdleRounds;
      continue;
    }

    if (held) {
      // Nothing to take at once: note how long the last task took, stop
      // keeping the sink alive, then look again.
      if (t_task_tick != 0) {
        // (When timing, `now` is the reading that ended the last task.)
        note_quick(s, worker, task_tick(now));
        t_task_tick = 0;
      }
      lock.unlock();
      held.reset();
      lock.lock();
      continue;
    }

    if (s.shutdown.load(relaxed)) return;

    if (s.spin && spins_left > 0) {
      --spins_left;
      lock.unlock();
      bool found = false;
      bool stop = false;
      for (int i = 0; i < kSpinPolls && !found && !stop; ++i) {
        found = task_in_sight(s, worker);
        stop = s.shutdown.load(relaxed);
        if (!found) base::cpu_relax();
      }
      if (!found && !stop && !s.lane_info[worker].quick.load(relaxed)) found = look_while_busy(s, worker);
      // No task came: the next round sleeps.
      if (!found) spins_left = 0;
      lock.lock();
      continue;
    }

    if ((!s.delayed.empty() || s.kept != 0 || s.defer_pending) && !s.timer_role) {
      // The timer keeper sleeps until the earliest delayed wake is due or
      // the first kept task is free for any worker, and while follow-ups
      // are deferred in the lanes, looks at them every kKeepFor.
      ExecutorClock::time_point deadline = ExecutorClock::time_point::max();
      if (!s.delayed.empty()) deadline = s.delayed.front().due;
      if (const auto keep_end = s.first_keep_end()) deadline = std::min(deadline, *keep_end);
      if (s.defer_pending) deadline = std::min(deadline, ExecutorClock::now() + kKeepFor);
      s.timer_role = true;
      s.timer_signalled = false;
      s.timer_deadline = deadline;
      if (s.defer_pending) s.deferred_watch.store(true, std::memory_order_seq_cst);
      s.lane_info[worker].awake.store(false, std::memory_order_relaxed);
      s.timer_cv.wait_until(lock, s.timer_deadline);
      s.lane_info[worker].awake.store(true, std::memory_order_relaxed);
      s.deferred_watch.store(false, std::memory_order_seq_cst);
      // Whatever was deposited before the flag was cleared is seen by the
      // look this worker takes next.
      s.defer_pending = true;
      s.timer_role = false;
      s.timer_signalled = false;
    } else {
      ++s.sleeping;
      s.lane_info[worker].awake.store(false, std::memory_order_relaxed);
      s.work_cv.wait(lock);
      s.lane_info[worker].awake.store(true, std::memory_order_relaxed);
      if (s.wake_tokens > 0) {
        --s.wake_tokens;
        // Woken for a task: if another worker took it meanwhile, this one
        // stays awake for the next (see spins_left).
        spins_left = kIdleRounds;
      } else {
        --s.sleeping;  // woke without a signal
      }
    }
  }
}

void pin_and_prioritise(std::optional<unsigned> cpu, std::optional<int> fifo) noexcept {
  // Both calls may fail (no right to pin or to raise priority, CPU absent):
  // the worker then runs unpinned or at normal priority.
  if (cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(*cpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  }
  if (fifo) {
    sched_param param{};
    param.sched_priority = *fifo;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }
}

void worker_main(std::shared_ptr<Shared> shared, std::weak_ptr<TaskSink> sink, std::size_t worker,
                 std::optional<unsigned> cpu, std::optional<int> fifo) {
  pin_and_prioritise(cpu, fifo);
  t_pool = shared.get();
  t_lane = worker;
  try {
    t_stats_lane = shared->stats.owned_lane(worker);
    worker_loop(*shared, sink, worker);
  } catch (abi::__forced_unwind&) {
    t_pool = nullptr;
    throw;
  } catch (const std::exception& e) {
    // Only the loop's own bookkeeping can get here (tasks are guarded): the
    // worker ends, the others go on.
    base::log_warn(fmt::format("thread pool `{}` worker {} stopped: {}", shared->name, worker, e.what()));
  } catch (...) {
    base::log_warn(fmt::format("thread pool `{}` worker {} stopped", shared->name, worker));
  }
  t_pool = nullptr;
}

}  // namespace

std::string worker_name(std::string_view pool, std::size_t index) {
  const std::string suffix = fmt::format("-{}", index);
  std::size_t keep = suffix.size() >= kThreadNameLimit ? 0 : kThreadNameLimit - suffix.size();
  if (keep < pool.size()) {
    // Back off to a character boundary: never leave half a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(pool[keep]) & 0xC0) == 0x80) --keep;
    pool = pool.substr(0, keep);
  }
  return fmt::format("{}{}", pool, suffix);
}

std::optional<unsigned> worker_cpu(std::span<const std::uint64_t> affinity, std::size_t index) noexcept {
  if (affinity.empty()) return std::nullopt;
  const std::uint64_t cpu = affinity[index % affinity.size()];
  if (cpu >= kCpuLimit) return std::nullopt;
  return static_cast<unsigned>(cpu);
}

std::optional<int> fifo_priority(std::int32_t priority) noexcept {
  if (priority <= 0) return std::nullopt;
  return std::min(priority, 99);
}

void insert_delayed(std::vector<DelayedTask>& delayed, const DelayedTask& task) {
  const auto at = std::upper_bound(delayed.begin(), delayed.end(), task.due,
                                   [](ExecutorClock::time_point t, const DelayedTask& e) { return t < e.due; });
  delayed.insert(at, task);
}

namespace testing {
void fail_next_spawns(std::size_t n) noexcept { g_failing_spawns.store(n); }
void count_every_task_quick(bool on) noexcept { g_all_quick.store(on); }
void report_lock_cpu_share(std::uint32_t permille) noexcept { g_fake_cpu_share.store(permille); }
}  // namespace testing

}  // namespace thread_pool

namespace {

// Moves the task the worker handed itself (its next-task slot) into the
// shared queue, under the pool mutex: queued from now on, no longer
// running, so its wait starts here.
void queue_next_task(thread_pool::Shared& s) noexcept {
  const auto now = s.stats.timing() ? StatsClock::now() : ExecutorClock::time_point{};
  thread_pool::QueuedTask task{thread_pool::TaskKind::RunNode, thread_pool::t_next.node, 0, now};
  task.turn = thread_pool::t_next.turn;
  s.push_ready(task, now);
  s.stats.undo_direct(thread_pool::t_lane);
}

// Gives up the calling worker's claim on a task it submitted, waking a
// sleeper for it when no other awake worker will take it; `after` is the
// claim state the thread is left in. With `kept`, the tasks queued for this
// worker are freed for any worker too.
void release_claim(thread_pool::Claim after, bool kept) noexcept {
  thread_pool::Shared* s = thread_pool::t_pool;
  if (s == nullptr || !thread_pool::t_task.in_task) return;
  if (kept && thread_pool::t_deferred != thread_pool::kNoNode) {
    thread_pool::t_deferred = thread_pool::kNoNode;
    const std::uint64_t v = s->lane_info[thread_pool::t_lane].deferred.exchange(0, std::memory_order_acq_rel);
    if (v != 0) {
      thread_pool::Wakes w;
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        const auto now = s->stats.timing() ? StatsClock::now() : ExecutorClock::time_point{};
        s->push_ready({thread_pool::TaskKind::RunNode, static_cast<std::size_t>((v & 0xffffffffu) - 1), 0, now},
                      now);
        s->stats.undo_direct(thread_pool::t_lane);
        s->cover_ready(w);
      }
      s->notify(w);
    }
  }
  if (kept && s->lane_info[thread_pool::t_lane].kept.load(std::memory_order_relaxed) != 0) {
    thread_pool::Wakes w;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->release_kept(thread_pool::t_lane);
      s->cover_ready(w);
    }
    s->notify(w);
  }
  if (thread_pool::t_task.claim != thread_pool::Claim::Claimed) {
    if (thread_pool::t_task.claim == thread_pool::Claim::None) thread_pool::t_task.claim = after;
    return;
  }
  thread_pool::Wakes w;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    queue_next_task(*s);
    thread_pool::t_task.claim = after;
    s->cover_ready(w);
    s->cover_timer(w);
  }
  s->notify(w);
}

}  // namespace

// A task about to wait also frees what it queued for its worker.
void task_may_block() noexcept { release_claim(thread_pool::Claim::None, true); }

bool hand_on_to_idle_worker() noexcept {
  thread_pool::Shared* s = thread_pool::t_pool;
  if (s == nullptr || !thread_pool::t_task.in_task || thread_pool::t_task.claim != thread_pool::Claim::Claimed)
    return false;
  // A lock node's task stays: its turn was settled when it took the slot.
  if (s->is_lock_node(thread_pool::t_next.node)) return false;
  thread_pool::Wakes w;
  {
    std::unique_lock<std::mutex> lock(s->mutex, std::defer_lock);
    base::lock_spinning(lock);
    if (s->shutdown.load(std::memory_order_relaxed)) return false;
    // How long the step takes is the host's (a release callback may take
    // milliseconds), and the node's next activation must not wait for it:
    // the task goes to the queue. An awake worker outside a task takes it
    // at once (each looks at the queue before it sleeps); without one, a
    // sleeper is woken for it; with every other worker in a task, the first
    // to finish takes it, this one included.
    queue_next_task(*s);
    thread_pool::t_task.claim = thread_pool::Claim::None;
    s->cover_ready(w);
  }
  s->notify(w);
  return true;
}

// A call that may block (a kernel, a callback) hands on its slot task only:
// every kernel call of a chain runs inside one, and freeing the tasks kept
// for the worker there would spread the chain over the idle workers. A
// kept task whose worker does block is free for any worker after kKeepFor
// (the timer keeper sees to it).
void thread_pool::hand_on_claim_for_block() noexcept { release_claim(thread_pool::Claim::Barred, false); }

using thread_pool::QueuedTask;
using thread_pool::Shared;
using thread_pool::TaskKind;
using thread_pool::Wakes;

ThreadPool::ThreadPool(std::string name, std::size_t workers, std::vector<std::uint64_t> affinity,
                       std::int32_t priority, StatsLevel level)
    : name_(std::move(name)),
      workers_(workers == 0 ? 1 : workers),
      affinity_(std::move(affinity)),
      priority_(priority),
      // Spinning under a real-time priority could starve the thread that is
      // about to submit.
      shared_(std::make_shared<Shared>(name_, workers_, !thread_pool::fifo_priority(priority).has_value(), level)) {}

std::unique_ptr<ThreadPool> ThreadPool::make_default(StatsLevel level) {
  return std::make_unique<ThreadPool>("default", cpu::available_processors(), std::vector<std::uint64_t>{}, 0, level);
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::start(std::weak_ptr<TaskSink> sink) {
  std::lock_guard<std::mutex> lock(worker_list_mutex_);
  if (!worker_list_.empty()) return;
  worker_list_.reserve(workers_);
  const std::optional<int> fifo = thread_pool::fifo_priority(priority_);
  for (std::size_t i = 0; i < workers_; ++i) {
    std::size_t failing = thread_pool::g_failing_spawns.load();
    while (failing > 0 && !thread_pool::g_failing_spawns.compare_exchange_weak(failing, failing - 1)) {
    }
    if (failing > 0) internal_fault("failed to create worker thread");
    try {
      worker_list_.emplace_back(thread_pool::worker_main, shared_, sink, i, thread_pool::worker_cpu(affinity_, i),
                                fifo);
    } catch (const std::system_error&) {
      internal_fault("failed to create worker thread");
    }
    // Named from here so the name is in place when `start` returns.
    (void)pthread_setname_np(worker_list_.back().native_handle(), thread_pool::worker_name(name_, i).c_str());
  }
}

namespace {

// What ThreadPool::submit does with a task that does not take the calling
// worker's slot; `own_task`, `yield` and `turn` as it found them. Out of
// line: the slot hand-over, which nearly every hop of a chain takes, then
// needs none of the registers and stack this path does.
[[gnu::noinline]] bool submit_beyond_slot(Shared& s, std::size_t node, bool own_task, bool yield,
                                          std::uint8_t turn) {
  const bool lock_node = s.is_lock_node(node);
  // A quick task of this pool's own worker that hands on more than its slot
  // takes keeps the rest for that worker: it takes them once its task ends,
  // so the cheap nodes of a chain stay on one worker instead of spreading
  // over idle workers (their state and queues moving between cores on every
  // hop). A slow task's (or a call's that may block) go to any worker, to
  // run beside it.
  // A task submitted from outside the pool's tasks goes to the worker that
  // last ran the node while that worker is awake and quick (see
  // `last_lane`).
  // A quick task's follow-up for its own node (the node has more input
  // queued, its slot went to a consumer) is queued ahead of older tasks:
  // the worker drains that node's backlog before the node's upstream hands
  // it the next packet. Queued behind, the backlog's task would still hold
  // the node claimed when that packet came, which would queue there in turn,
  // and the chain would go on with several packets in flight, each hop
  // through the queue instead of straight to its consumer. At most kAheadRun
  // follow-ups go ahead before the worker takes a task that waited its turn,
  // so none waits for ever.
  // A submission that found the slot free but did not take it (the slot
  // streak is used up, or the node yields to this worker's queued tasks) is
  // kept too, behind the tasks queued before it: the streak bounds how long
  // the queue waits, not which worker runs the chain.
  // A quick task's follow-up for its own node while its slot is taken (the
  // node has more input queued; the slot went to a consumer) is deferred in
  // the worker's lane: the worker runs it once the slot is empty, before it
  // looks at the queue, again without the pool mutex, unless tasks wait in
  // the queue by then (see worker_loop). Another worker takes it from the
  // lane once it has sat there for kKeepFor, as with a kept task, so a
  // worker that blocks without saying so strands nothing. A lock node's
  // follow-up goes through the queue, where lock turns are handed out.
  if (own_task && thread_pool::t_task.claim == thread_pool::Claim::Claimed && node == thread_pool::t_node &&
      thread_pool::t_deferred == thread_pool::kNoNode && node < 0xffffffffu && !lock_node &&
      thread_pool::quick_so_far(s) && !s.shutdown.load(std::memory_order_acquire)) {
    thread_pool::Shared::Lane& lane = s.lane_info[thread_pool::t_lane];
    thread_pool::t_deferred = node;
    s.stats.record_direct(thread_pool::t_lane);
    const std::uint64_t v = (std::uint64_t{++thread_pool::t_deposits} << 32) | (node + 1);
    lane.deferred.store(v, std::memory_order_seq_cst);
    // Nobody watches the lanes yet: make sure a worker will.
    if (s.lanes > 1 && !s.deferred_watch.load(std::memory_order_seq_cst)) {
      Wakes w;
      {
        std::unique_lock<std::mutex> lock(s.mutex, std::defer_lock);
        base::lock_spinning(lock);
        s.defer_pending = true;
        s.cover_timer_by(ExecutorClock::now() + thread_pool::kKeepFor, w);
      }
      s.notify(w);
    }
    return true;
  }
  std::size_t keeper = thread_pool::kAnyWorker;
  bool ahead = false;
  if (own_task) {
    if (thread_pool::t_task.claim != thread_pool::Claim::Barred && thread_pool::quick_so_far(s)) {
      keeper = thread_pool::t_lane;
      ahead = thread_pool::t_task.claim == thread_pool::Claim::Claimed && node == thread_pool::t_node &&
              thread_pool::t_ahead_left > 0;
    }
  } else if (const auto hinted = s.hinted_lane(node)) {
    keeper = *hinted;
  }
  Wakes w;
  {
    // Workers and submitters meet on this mutex for every queued task.
    std::unique_lock<std::mutex> lock(s.mutex, std::defer_lock);
    base::lock_spinning(lock);
    if (s.shutdown.load(std::memory_order_relaxed)) return false;
    const auto now = s.stats.timing() ? StatsClock::now() : ExecutorClock::time_point{};
    QueuedTask task{TaskKind::RunNode, node, 0, now};
    task.turn = turn;
    // The awake flag is written under the mutex: a keeper seen awake here
    // looks at the queue (and finds its task) before it can sleep.
    if (turn != thread_pool::kNoTurn &&
        s.turn_taken(turn, s.open_of(turn))) {
      // Waits for a lock turn, counting those the lock nodes' tasks queued
      // before will take. Read under the mutex, under which turns are given
      // back before the queue is looked at.
      task.keeper = thread_pool::kLockTurn;
      task.kept_at = now != ExecutorClock::time_point{} ? now : thread_pool::keep_clock_now();
    } else if (keeper != thread_pool::kAnyWorker && s.lane_info[keeper].awake.load(std::memory_order_relaxed)) {
      task.keeper = keeper;
      // The timing reading is a steady-clock instant too: close enough for
      // a bound of a millisecond.
      task.kept_at = now != ExecutorClock::time_point{} ? now : thread_pool::keep_clock_now();
      task.yielded = yield;
      if (ahead) {
        task.ahead = true;
        --thread_pool::t_ahead_left;
      }
    }
    s.push_ready(task, now);
    s.cover_ready(w);
    if (task.keeper != thread_pool::kAnyWorker) s.cover_timer(w);
  }
  s.notify(w);
  return true;
}

}  // namespace

bool ThreadPool::submit(std::size_t node) {
  Shared& s = *shared_;
  const bool own_task = thread_pool::t_pool == &s && thread_pool::t_task.in_task;
  // A quick node following itself up while tasks wait in the queue for this
  // worker lets them go first (a yielded follow-up, queued behind them):
  // they are the activations of its consumers that found the slot taken.
  // Run from the slot again and again, the node would only fill their
  // queues, and the chain would go on with a backlog in the middle, each
  // packet of it through the pool queue; drained first, they leave the
  // node's next packet a free consumer to go straight to. Once the worker
  // takes the yielded follow-up, the node's further follow-ups take the slot
  // (its backlog drains in a row): when every node of a chain has a backlog,
  // yielding each time would pass one packet round all of them per turn
  // and never drain any. A node none of whose packets can go straight to a
  // consumer (see set_nodes_without_hand_over) never yields: no consumer
  // drained first would take its next packet, and the tasks queued for the
  // worker are as often its siblings' (the branches feeding one join), with
  // which it would pass one packet round per turn.
  const bool yield = own_task && thread_pool::t_task.claim == thread_pool::Claim::None &&
                     node == thread_pool::t_node && node != thread_pool::t_batch_node && s.hands_over(node) &&
                     s.lane_info[thread_pool::t_lane].kept.load(std::memory_order_relaxed) != 0 &&
                     thread_pool::quick_so_far(s);
  // A lock node's task goes to the slot of a worker without its turn only
  // while that turn is free (see kLockTasks).
  const std::uint8_t turn = s.turn_for(node);
  if (own_task && thread_pool::t_task.claim == thread_pool::Claim::None &&
      thread_pool::t_streak < thread_pool::kSlotStreak && !yield && !s.shutdown.load(std::memory_order_acquire) &&
      (turn == thread_pool::kNoTurn || thread_pool::holds_turn(turn) || !s.turn_taken(turn))) {
    // This worker runs it next (its slot): no lock, no wake-up. A shutdown
    // after the check above still lets a running worker finish its slot.
    // Unstamped: a slot task is never queued, so it has no queue wait; it
    // is stamped if it is given back to the shared queue (release_claim).
    thread_pool::t_next = {node, turn};
    thread_pool::t_task.claim = thread_pool::Claim::Claimed;
    thread_pool::t_stats_lane.record_direct();
    return true;
  }
  return submit_beyond_slot(s, node, own_task, yield, turn);
}

bool ThreadPool::submit_source_wake(std::size_t node, std::uint64_t generation, std::chrono::nanoseconds delay) {
  if (delay.count() <= 0) {
    Shared& s = *shared_;
    Wakes w;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.shutdown.load(std::memory_order_relaxed)) return false;
      const auto now = s.stats.timing() ? StatsClock::now() : ExecutorClock::time_point{};
      s.push_ready({TaskKind::WakeSource, node, generation, now}, now);
      s.cover_ready(w);
    }
    s.notify(w);
    return true;
  }
  Shared& s = *shared_;
  Wakes w;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.shutdown.load(std::memory_order_relaxed)) return false;
    const auto now = ExecutorClock::now();
    // Halving the whole count equals halving seconds and nanoseconds apart
    // with an odd second carrying half a second.
    std::int64_t d = delay.count();
    std::optional<std::int64_t> due_ns;
    while (!(due_ns = arith::checked_add(now.time_since_epoch().count(), d))) d /= 2;
    const ExecutorClock::time_point due{ExecutorClock::duration{*due_ns}};
    thread_pool::insert_delayed(s.delayed, {due, node, generation});
    s.delayed_len.store(s.delayed.size(), std::memory_order_release);
    s.cover_timer_by(due, w);
  }
  s.notify(w);
  return true;
}

void ThreadPool::clear_delayed() {
  Shared& s = *shared_;
  Wakes w;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.delayed.clear();
    s.delayed_len.store(0, std::memory_order_release);
    // The timer keeper goes back to an untimed sleep.
    if (s.timer_asleep()) {
      s.timer_signalled = true;
      w.timer = true;
    }
  }
  s.notify(w);
}

namespace {

// Sets `flags[node]` to `value` for every listed node, growing `flags` (by
// node index, 0 for a node not listed) as needed.
void mark_nodes(std::vector<std::uint8_t>& flags, std::span<const std::size_t> nodes, std::uint8_t value) {
  for (const std::size_t node : nodes) {
    if (node >= flags.size()) flags.resize(node + 1, 0);
    flags[node] = value;
  }
}

}  // namespace

void ThreadPool::set_lock_nodes(std::span<const std::size_t> nodes, std::span<const std::size_t> one_slot_nodes) {
  // One worker runs one task at a time anyway: nothing to limit, nothing
  // to time.
  if (workers_ == 1) return;
  std::vector<std::uint8_t> flags;
  mark_nodes(flags, one_slot_nodes, thread_pool::kLockOneSlot);
  mark_nodes(flags, nodes, thread_pool::kLockSeveral);
  auto floors = std::make_unique<std::atomic<std::uint64_t>[]>(flags.size());
  for (std::size_t i = 0; i < flags.size(); ++i) floors[i].store(thread_pool::kNoFloor, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->lock_nodes = std::move(flags);
  shared_->lock_floor = std::move(floors);
}

void ThreadPool::set_nodes_without_hand_over(std::span<const std::size_t> nodes) {
  std::vector<std::uint8_t> flags;
  mark_nodes(flags, nodes, 1);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->no_hand_over_nodes = std::move(flags);
}

std::uint64_t ThreadPool::pending() const noexcept { return shared_->stats.queued(); }

bool ThreadPool::is_busy() const {
  // Without the pool mutex: graph waits ask this after every task while they
  // sleep. The queue lengths are read on both sides of the running count. A
  // task leaving the queue is counted running first, so the first reading
  // sees it queued or the count sees it running; a task that queues another
  // and then finishes published the queued one first, so a count that misses
  // the finished task leaves it running, and one that sees it finished is
  // followed by a reading that sees what it queued.
  const Shared& s = *shared_;
  if (s.tasks_wait()) return true;
  if (s.stats.running() > 0) return true;
  return s.tasks_wait();
}

std::vector<std::size_t> ThreadPool::queued_nodes() const {
  Shared& s = *shared_;
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<std::size_t> nodes;
  nodes.reserve(s.ready.size());
  for (const QueuedTask& t : s.ready) nodes.push_back(t.node);
  return nodes;
}

ExecutorStatsSnapshot ThreadPool::stats() const noexcept { return shared_->stats.snapshot(); }

void ThreadPool::reset_stats() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->stats.reset();
}

void ThreadPool::reset_run_state() {
  clear_delayed();
  reset_stats();
}

bool ThreadPool::is_own_worker() const noexcept { return thread_pool::t_pool == shared_.get(); }

void ThreadPool::shutdown() {
  Shared& s = *shared_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.shutdown.store(true, std::memory_order_relaxed);
    s.wake_tokens += s.sleeping;
    s.sleeping = 0;
    if (s.timer_role) s.timer_signalled = true;
  }
  s.work_cv.notify_all();
  s.timer_cv.notify_all();

  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(worker_list_mutex_);
    workers.swap(worker_list_);
  }
  const auto self = std::this_thread::get_id();
  for (std::thread& t : workers) {
    // A worker shutting down its own pool (a graph dropped inside a task)
    // cannot join itself; it ends on its own once the queue is empty.
    if (t.get_id() == self) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace vorlit::inline engine
