#include "callback.hpp"

#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace vorlit_python {

namespace {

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
struct EntryGate {
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;           // guarded by mutex
  bool closed = false;      // guarded by mutex
  std::thread::id closer;   // guarded by mutex
};

enum class Entry { Refused, Counted, Free };

EntryGate& entry_gate() {
  static auto* gate = new EntryGate;
  return *gate;
}

Entry enter_gate() noexcept {
  EntryGate& g = entry_gate();
  std::lock_guard held(g.mutex);
  if (!g.closed) {
    ++g.active;
    return Entry::Counted;
  }
  return std::this_thread::get_id() == g.closer ? Entry::Free : Entry::Refused;
}

void leave_gate() noexcept {
  EntryGate& g = entry_gate();
  bool last = false;
  {
    std::lock_guard held(g.mutex);
    last = --g.active == 0;
  }
  if (last) {
    g.idle.notify_all();
  }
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
  if (!PyGILState_Check()) {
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
  state_ = PyGILState_Ensure();
  held_ = true;
}

CallbackLock::~CallbackLock() {
  if (held_) {
    PyGILState_Release(state_);
  }
  if (gated_) {
    --counted_here;
    leave_gate();
  }
}

ReleasedLock::ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}

void ReleasedLock::reacquire() noexcept {
  PyThreadState* state = std::exchange(state_, nullptr);
  if (state == nullptr) {
    return;
  }
  // Inside a callback the gate counts this thread already: the exit hook
  // waits for it to leave, so the interpreter cannot finalize meanwhile.
  if (counted_here > 0) {
    PyEval_RestoreThread(state);
    return;
  }
  const Entry entry = enter_gate();
  if (entry == Entry::Refused) {
    park_for_good();
  }
  // Counted while it waits for the lock, so the exit hook waits for it to get
  // the lock rather than finalize under it.
  PyEval_RestoreThread(state);
  if (entry == Entry::Counted) {
    leave_gate();
  }
}

void close_python_entries() noexcept {
  EntryGate& g = entry_gate();
  // Entries under way may be waiting for the lock this thread holds.
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::unique_lock held(g.mutex);
    g.closed = true;
    g.closer = std::this_thread::get_id();
    g.idle.wait(held, [&g] { return g.active == 0; });
  }
  PyEval_RestoreThread(saved);
}

int callback_depth() noexcept { return depth; }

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
