// The one mapping from a C status to a Python exception.
#include <Python.h>

#include <string>

#include "module.hpp"

namespace vorlit_python {

std::string failure_text(const char* prefix) {
  std::string text(prefix);
  text += vorlit_last_error();
  return text;
}

void raise_for_status(int32_t status, const char* op) {
  if (status == VORLIT_OK) {
    return;
  }
  std::string message(op);
  message += " failed (code=";
  message += std::to_string(status);
  message += ")";
  // The last error is read right here, before anything else can run a C
  // function on this thread and replace it.
  const char* last = vorlit_last_error();
  if (last != nullptr && *last != '\0') {
    message += ": ";
    message += last;
  }
  switch (status) {
    case VORLIT_ERR_INVALID_ARGUMENT:
    case VORLIT_ERR_UNSUPPORTED:
      throw py::value_error(message);
    case VORLIT_ERR_NOT_FOUND:
      throw py::key_error(message);
    case VORLIT_ERR_KERNEL_FAILED:
      throw KernelFailure(message);
    case VORLIT_ERR_TIMEOUT:
      PyErr_SetString(PyExc_TimeoutError, message.c_str());
      throw py::error_already_set();
    default:
      throw std::runtime_error(message);
  }
}

}  // namespace vorlit_python
