#include "callback.hpp"

#include <Python.h>

namespace vorlit_python {

namespace {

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
    // After finalization began, taking the lock on this thread would end it
    // inside engine frames; the state is left to the interpreter's teardown.
    if (!Py_IsInitialized() || _Py_IsFinalizing()) {
      return;
    }
    PyEval_RestoreThread(state);
    PyGILState_Release(outer);  // count reaches zero: clears and deletes the state
  }
};

thread_local KeptThreadState kept_thread_state;
thread_local int depth = 0;

}  // namespace

CallbackLock::CallbackLock() noexcept {
  if (!Py_IsInitialized()) {
    return;
  }
  if (_Py_IsFinalizing() && !PyGILState_Check()) {
    return;
  }
  if (PyGILState_GetThisThreadState() == nullptr) {
    KeptThreadState& kept = kept_thread_state;
    kept.outer = PyGILState_Ensure();
    kept.state = PyEval_SaveThread();
  }
  state_ = PyGILState_Ensure();
  held_ = true;
}

CallbackLock::~CallbackLock() {
  if (held_) {
    PyGILState_Release(state_);
  }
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
