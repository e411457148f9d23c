#include "callback.hpp"

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

extern "C" const int* vorlitpy_interpreter_lock_word(void);
extern "C" const int* vorlitpy_interpreter_lock_mutex_word(void);

namespace vorlit_python {

namespace {

// Taking the interpreter lock while another thread holds it puts the taker
// to sleep on the lock's condition variable; the holder's release then pays
// a futex wake-up, and the taker a trip through the scheduler, both far
// longer than a Python kernel call holds the lock. With several workers
// running Python kernels nearly every hand-over went that way, and a chain
// of Python pass-throughs ran several times slower on four workers than on
// one. So a thread about to take the lock first watches the lock's state
// word, without sleeping, and asks for the lock once it reads free. Of
// several watchers only the one holding the ticket goes to take it; the
// others keep watching rather than queue up asleep behind it. The ticket is
// given back as soon as its holder has the lock. The watch gives up after
// kWatchLimit (a long Python call, or NumPy code that keeps the lock), and
// the thread then takes the lock as it would have anyway: the watch only
// decides when to ask, never who may enter.
//
// The limit is several times a hand-over. Python kernels that call into
// NumPy let the lock go and take it back a few times per call, so on a pool
// of four the lock is free often but seldom for long, and a short watch
// ended in a sleep on the lock, and a wake-up, all the same: frames through
// three such kernels of a few hundred microseconds ran 10-20% slower with a
// watch of 20 us than with one of 100 us. Past kWatchPause the watcher
// yields its core between looks, so that on a busy machine it does not keep
// a runnable thread (the lock's holder, perhaps) off that core.
constexpr std::chrono::microseconds kWatchPause{20};
constexpr std::chrono::microseconds kWatchLimit{100};

// The lock's state word (1 held, 0 free), or null where it cannot be read;
// set once at module initialisation.
std::atomic<const int*> lock_word{nullptr};
// The word of the mutex guarding the lock's hand-over (0 free), or null
// where it cannot be read. A thread giving the lock up marks it free while it
// still holds this mutex, then signals and unlocks: a watcher that asked for
// the lock as soon as the state word read free found the mutex held, slept
// on it and cost the releasing thread a futex wake-up, on most hand-overs.
// So a watcher asks only once both read free.
std::atomic<const int*> mutex_word{nullptr};
std::atomic<bool> lock_ticket{false};

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Watches the lock until it looks free and this thread holds the ticket, or
// until the limit passes. Destroy it once the lock is taken.
class LockWatch {
 public:
  LockWatch() noexcept {
    const int* word = lock_word.load(std::memory_order_relaxed);
    if (word == nullptr) {
      return;
    }
    const int* mutex = mutex_word.load(std::memory_order_relaxed);
    std::chrono::steady_clock::time_point pause_until{};
    std::chrono::steady_clock::time_point until{};
    bool yielding = false;
    for (unsigned round = 0;; ++round) {
      if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0 &&
          (mutex == nullptr || __atomic_load_n(mutex, __ATOMIC_RELAXED) == 0) &&
          !lock_ticket.load(std::memory_order_relaxed) &&
          !lock_ticket.exchange(true, std::memory_order_acquire)) {
        ticket_ = true;
        return;
      }
      if (yielding) {
        std::this_thread::yield();
      } else {
        cpu_pause();
      }
      // A clock read costs as much as many pauses, and little beside a yield.
      if (yielding || round % 32 == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (round == 0) {
          pause_until = now + kWatchPause;
          until = now + kWatchLimit;
        } else if (now >= until) {
          return;
        } else {
          yielding = now >= pause_until;
        }
      }
    }
  }
  ~LockWatch() {
    if (ticket_) {
      lock_ticket.store(false, std::memory_order_release);
    }
  }
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

 private:
  bool ticket_ = false;
};

// Entries into Python by threads that do not hold the interpreter lock.
// Once the interpreter finalizes, a thread waiting for the lock is ended
// where it waits, inside engine frames that cannot unwind; checking for
// finalization before waiting leaves a window, since finalization may begin
// while the thread waits. So the exit hook closes this gate before the
// interpreter finalizes and waits, with the lock released, until every entry
// under way has left; later entries are refused and never wait for the lock.
// The thread that closed it is the one that finalizes, which the interpreter
// never ends, so it alone still passes. Never destroyed: threads may still
// come by while the process exits.
//
// Every callback passes the gate twice, on whichever worker runs it, so the
// count and the closed mark share one atomic word: entering is one add that
// also reads the mark, leaving one subtract, and no thread ever waits on the
// way in or out. Only the exit hook waits, for the count to reach zero.
struct EntryGate {
  static constexpr std::uint32_t kClosed = 1U << 31;
  // kClosed once the exit hook closed the gate; below it, the entries under
  // way (refused ones included, for the moment they take to back out).
  std::atomic<std::uint32_t> word{0};
  // Written before kClosed is set and read only after kClosed was seen.
  std::thread::id closer;
};

enum class Entry { Refused, Counted, Free };

EntryGate& entry_gate() {
  static auto* gate = new EntryGate;
  return *gate;
}

void leave_gate() noexcept {
  EntryGate& g = entry_gate();
  // The last entry to leave a closed gate wakes the exit hook.
  if (g.word.fetch_sub(1, std::memory_order_acq_rel) == (EntryGate::kClosed | 1U)) {
    g.word.notify_all();
  }
}

Entry enter_gate() noexcept {
  EntryGate& g = entry_gate();
  // One read-modify-write both counts the entry and reads the mark, so the
  // exit hook either sees this entry counted or this entry sees the mark.
  if ((g.word.fetch_add(1, std::memory_order_acq_rel) & EntryGate::kClosed) == 0) {
    return Entry::Counted;
  }
  leave_gate();  // backs the count out again
  return std::this_thread::get_id() == g.closer ? Entry::Free : Entry::Refused;
}

// The thread state made for a thread Python has never seen. It is created
// with an outer PyGILState_Ensure that is only released at thread end, so the
// per-callback Ensure/Release pairs never drop the count to zero (which would
// delete the state each time).
struct KeptThreadState {
  PyThreadState* state = nullptr;
  PyGILState_STATE outer{};

  ~KeptThreadState() {
    if (state == nullptr) {
      return;
    }
    // Once the interpreter is past its exit hook, taking the lock on this
    // thread could end it here; the state is left to the interpreter's
    // teardown.
    const Entry entry = enter_gate();
    if (entry == Entry::Refused) {
      return;
    }
    if (Py_IsInitialized() && !_Py_IsFinalizing()) {
      PyEval_RestoreThread(state);
      PyGILState_Release(outer);  // count reaches zero: clears and deletes the state
    }
    if (entry == Entry::Counted) {
      leave_gate();
    }
  }
};

thread_local KeptThreadState kept_thread_state;
thread_local int depth = 0;
// Engine calls of this thread made by Python code that waits for them: with
// the interpreter lock released, or holding it (a callback then finds the
// lock already held).
thread_local int python_callers = 0;
thread_local PyObject* pending_interrupt = nullptr;
// Entries of this thread counted by the gate and not yet left. While one is
// open the exit hook waits for this thread, so it may take the lock again.
thread_local int counted_here = 0;

// Where a thread that may no longer enter Python stays until the process ends.
[[noreturn]] void park_for_good() noexcept {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(24));
  }
}

}  // namespace

CallbackLock::CallbackLock() noexcept {
  if (!Py_IsInitialized()) {
    return;
  }
  // A thread that holds the lock already (a Python thread calling the engine
  // without releasing it) only counts one more use of it.
  const bool holding = PyGILState_Check() != 0;
  if (!holding) {
    const Entry entry = enter_gate();
    if (entry == Entry::Refused) {
      return;
    }
    gated_ = entry == Entry::Counted;
    if (gated_) {
      ++counted_here;
    }
    if (_Py_IsFinalizing() && entry != Entry::Free) {
      return;  // the destructor leaves the gate
    }
    if (PyGILState_GetThisThreadState() == nullptr) {
      KeptThreadState& kept = kept_thread_state;
      kept.outer = PyGILState_Ensure();
      kept.state = PyEval_SaveThread();
    }
  }
  if (holding) {
    // The lock word reads held while this thread holds the lock: watching it
    // would only spin out the watch's limit.
    state_ = PyGILState_Ensure();
    holding_ = true;
    ++python_callers;
  } else {
    const LockWatch watch;
    state_ = PyGILState_Ensure();
  }
  held_ = true;
}

CallbackLock::~CallbackLock() {
  if (holding_) {
    --python_callers;
  }
  if (held_) {
    PyGILState_Release(state_);
  }
  if (gated_) {
    --counted_here;
    leave_gate();
  }
}

ReleasedLock::ReleasedLock() noexcept : state_(PyEval_SaveThread()) {
  if (python_callers++ == 0 && pending_interrupt != nullptr) {
    // Left by a call that did not report it: a new call does not inherit it.
    // Dropped later, with the lock held.
    stale_ = std::exchange(pending_interrupt, nullptr);
  }
}

void ReleasedLock::reacquire() noexcept {
  PyThreadState* state = std::exchange(state_, nullptr);
  if (state == nullptr) {
    return;
  }
  --python_callers;
  struct DropStale {
    PyObject* stale;
    ~DropStale() { Py_XDECREF(stale); }
  } drop{std::exchange(stale_, nullptr)};
  // Inside a callback the gate counts this thread already: the exit hook
  // waits for it to leave, so the interpreter cannot finalize meanwhile.
  if (counted_here > 0) {
    const LockWatch watch;
    PyEval_RestoreThread(state);
    return;
  }
  const Entry entry = enter_gate();
  if (entry == Entry::Refused) {
    park_for_good();
  }
  // Counted while it waits for the lock, so the exit hook waits for it to get
  // the lock rather than finalize under it.
  {
    const LockWatch watch;
    PyEval_RestoreThread(state);
  }
  if (entry == Entry::Counted) {
    leave_gate();
  }
}

void close_python_entries() noexcept {
  EntryGate& g = entry_gate();
  // Entries under way may be waiting for the lock this thread holds.
  PyThreadState* saved = PyEval_SaveThread();
  // Closed once, by the exit hook; the closer is set before the mark that
  // publishes it.
  if ((g.word.load(std::memory_order_relaxed) & EntryGate::kClosed) == 0) {
    g.closer = std::this_thread::get_id();
  }
  std::uint32_t seen = g.word.fetch_or(EntryGate::kClosed, std::memory_order_acq_rel) | EntryGate::kClosed;
  while (seen != EntryGate::kClosed) {
    g.word.wait(seen, std::memory_order_acquire);
    seen = g.word.load(std::memory_order_acquire);
  }
  PyEval_RestoreThread(saved);
}

void reset_python_entries_after_fork() noexcept {
  EntryGate& g = entry_gate();
  // Only this thread came through the fork: its own open entries stay.
  const std::uint32_t closed = g.word.load(std::memory_order_relaxed) & EntryGate::kClosed;
  g.word.store(closed | static_cast<std::uint32_t>(counted_here), std::memory_order_relaxed);
  lock_ticket.store(false, std::memory_order_relaxed);
}

void watch_interpreter_lock() noexcept {
  lock_word.store(vorlitpy_interpreter_lock_word(), std::memory_order_relaxed);
  mutex_word.store(vorlitpy_interpreter_lock_mutex_word(), std::memory_order_relaxed);
}

int callback_depth() noexcept { return depth; }

bool python_caller_below() noexcept { return python_callers > 0; }

void set_pending_interrupt(py::object interrupt) noexcept {
  Py_XSETREF(pending_interrupt, interrupt.release().ptr());
}

py::object take_pending_interrupt() noexcept {
  if (pending_interrupt == nullptr) {
    return py::none();
  }
  return py::reinterpret_steal<py::object>(std::exchange(pending_interrupt, nullptr));
}

void report_unraisable(const char* context) noexcept {
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* text = PyUnicode_FromString(context);
  if (text == nullptr) {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(pending);
  PyErr_WriteUnraisable(text);  // reports and clears the pending exception
  Py_XDECREF(text);
}

namespace detail {
DepthGuard::DepthGuard() noexcept { ++depth; }
DepthGuard::~DepthGuard() { --depth; }
}  // namespace detail

}  // namespace vorlit_python
