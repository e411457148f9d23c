// Calls from the engine into Python. Every engine callback that reaches Python
// code (log lines, the release of adopted arrays, and later kernels, observers
// and wake-ups) goes through `call_python`, on whichever thread the engine
// calls it: a pool worker, a host thread inside a C call, or a Python thread
// that already holds the interpreter lock.
//
// Thread states: a thread Python has never seen gets one thread state at its
// first callback, kept for the thread's life and deleted when the thread ends
// (while the interpreter still lives), so a callback costs one lock hand-over
// rather than making and deleting a thread state every time.
//
// Finalization: once the interpreter is finalizing, only a thread that holds
// the interpreter lock may still enter Python; any other thread trying to take
// the lock would be ended by the interpreter inside engine frames. The
// module's exit hook therefore closes Python to such threads
// (`close_python_entries`) before the interpreter finalizes; later callbacks
// are skipped and `call_python` returns false.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <utility>

namespace vorlit_python {

namespace py = pybind11;

// Holds the interpreter lock for one callback, on any thread.
class CallbackLock {
 public:
  CallbackLock() noexcept;
  ~CallbackLock();
  CallbackLock(const CallbackLock&) = delete;
  CallbackLock& operator=(const CallbackLock&) = delete;

  // False when Python must not be entered (the interpreter is gone or
  // finalizing and this thread does not hold its lock).
  bool held() const noexcept { return held_; }

 private:
  bool held_ = false;
  bool holding_ = false;  // the thread held the lock already (a Python caller)
  bool gated_ = false;  // counted among the entries the exit hook waits for
  PyGILState_STATE state_{};
};

// Releases the interpreter lock for the length of an engine call and takes it
// back afterwards; the module's only way to release the lock (pybind11's
// gil_scoped_release re-takes it in a destructor the interpreter may end).
// Re-taking goes through the same exit gate as a callback: once the exit hook
// closed Python, a thread other than the one that finalizes would be ended by
// the interpreter while it waits for the lock, unwinding frames that must not
// unwind. Such a thread is parked for good instead: it never returns to
// Python, holds no lock of the module's, and the process exits around it.
class ReleasedLock {
 public:
  // Needs the interpreter lock.
  ReleasedLock() noexcept;
  ~ReleasedLock() { reacquire(); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

  // Takes the lock back now (once); returns only on a thread that may still
  // run Python.
  void reacquire() noexcept;

 private:
  PyThreadState* state_;
  PyObject* stale_ = nullptr;  // a pending interrupt no call reported
};

// From the exit hook, with the interpreter lock held: waits (lock released)
// until the callbacks entering Python from other threads have left, and
// refuses every later one, so no thread waits for the lock while the
// interpreter finalizes.
void close_python_entries() noexcept;

// In a child made by os.fork, with the interpreter lock held: forgets the
// entries into Python of the parent's other threads (which do not exist
// here, and which the exit hook would otherwise wait for) and whatever lock
// watch one of them had under way.
void reset_python_entries_after_fork() noexcept;

// From module initialisation, with the interpreter lock held: lets threads
// about to take the lock see whether it is free first, where this
// interpreter's lock can be read.
void watch_interpreter_lock() noexcept;

// Number of engine callbacks into Python running on this thread, nested ones
// counted each.
int callback_depth() noexcept;

// Whether Python code on this thread is waiting for the engine call that
// runs the current callback (a host thread inside a pump, wait, send or
// runner call) rather than the thread being the engine's own worker.
bool python_caller_below() noexcept;

// A KeyboardInterrupt that a kernel call raised on a thread whose Python
// caller is waiting below it: the caller raises it in place of the kernel
// failure it is reported as. Guarded by the interpreter lock; per thread.
void set_pending_interrupt(py::object interrupt) noexcept;
// Takes the pending interrupt of this thread (None when there is none).
py::object take_pending_interrupt() noexcept;

// Hands the pending Python exception to the interpreter's unraisable hook,
// with `context` as the object it reports.
void report_unraisable(const char* context) noexcept;

namespace detail {
class DepthGuard {
 public:
  DepthGuard() noexcept;
  ~DepthGuard();
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// Keeps an exception that was already pending on this thread (a callback
// entered while the thread unwinds a Python error) out of the callback's way.
class SavedError {
 public:
  SavedError() noexcept : saved_(PyErr_GetRaisedException()) {}
  ~SavedError() { PyErr_SetRaisedException(saved_); }
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;

 private:
  PyObject* saved_;
};
}  // namespace detail

// Runs `body` with the interpreter lock held. An exception leaving `body` is
// reported through the unraisable hook with `context` and goes no further.
// Returns false when Python could not be entered (body not run).
template <class Body>
bool call_python(const char* context, Body&& body) {
  CallbackLock lock;
  if (!lock.held()) {
    return false;
  }
  detail::DepthGuard depth;
  detail::SavedError saved;
  try {
    std::forward<Body>(body)();
  } catch (py::error_already_set& e) {
    e.restore();
    report_unraisable(context);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    report_unraisable(context);
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    report_unraisable(context);
  }
  return true;
}

}  // namespace vorlit_python
