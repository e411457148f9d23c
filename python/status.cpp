// The one mapping from a C status to a Python exception.
#include <Python.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "callback.hpp"

#include "module.hpp"

namespace vorlit_python {

namespace {

// Bounds of a kernel's error text: its first line, each traceback line, and
// the traceback lines kept from each end of a long traceback.
constexpr size_t kMaxHeadBytes = 2000;
constexpr size_t kMaxLineBytes = 300;
constexpr size_t kFramesKept = 10;
constexpr size_t kExceptionsKept = 4;

// The leading `limit` bytes of `text`, not cutting a UTF-8 sequence, with
// "..." when anything was cut.
std::string cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  std::string out(text.substr(0, end));
  out += "...";
  return out;
}

PyObject* kernel_error = nullptr;

struct KeptException {
  std::string text;
  py::object exception;
};

// Guarded by the interpreter lock; leaked, as exceptions may be kept at exit.
std::deque<KeptException>& kept_exceptions() {
  static auto* kept = new std::deque<KeptException>;
  return *kept;
}

// The exception of the kernel failure that `message` reports, if it was kept.
py::object cause_of(std::string_view message) {
  for (auto it = kept_exceptions().rbegin(); it != kept_exceptions().rend(); ++it) {
    if (message.size() >= it->text.size() + 2 && message.ends_with(it->text) &&
        message.substr(message.size() - it->text.size() - 2, 2) == "] ") {
      return it->exception;
    }
  }
  return py::object();
}

}  // namespace

void set_kernel_error_type(py::handle type) noexcept { kernel_error = type.ptr(); }

std::string kernel_error_text(py::error_already_set& error) {
  const std::string_view full = error.what();
  constexpr std::string_view marker = "\n\nAt:\n";
  const size_t at = full.find(marker);
  std::string text = cut(full.substr(0, at), kMaxHeadBytes);
  if (at == std::string_view::npos) {
    return text;
  }
  std::vector<std::string_view> lines;
  std::string_view rest = full.substr(at + marker.size());
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  text += marker;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines.size() > 2 * kFramesKept && i == kFramesKept) {
      text += "  ... ";
      text += std::to_string(lines.size() - 2 * kFramesKept);
      text += " frames omitted ...\n";
      i = lines.size() - kFramesKept - 1;
      continue;
    }
    text += cut(lines[i], kMaxLineBytes);
    text += '\n';
  }
  if (!full.ends_with('\n') && !text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

void remember_kernel_exception(const std::string& text, py::handle exception) {
  auto& kept = kept_exceptions();
  kept.push_back({text, py::reinterpret_borrow<py::object>(exception)});
  if (kept.size() > kExceptionsKept) {
    kept.pop_front();
  }
}

std::string failure_text(const char* prefix) {
  std::string text(prefix);
  text += vorlit_last_error();
  return text;
}

void raise_for_status(int32_t status, const char* op) {
  if (status == VORLIT_OK) {
    return;
  }
  // A Ctrl-C inside a kernel this call ran on this thread: the caller gets
  // KeyboardInterrupt, not the kernel failure it became.
  if (py::object interrupt = take_pending_interrupt(); !interrupt.is_none()) {
    PyErr_SetRaisedException(interrupt.release().ptr());
    throw py::error_already_set();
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
    case VORLIT_ERR_KERNEL_FAILED: {
      py::object cause = cause_of(message);
      if (!cause || kernel_error == nullptr) {
        throw KernelFailure(message);
      }
      PyErr_SetString(kernel_error, message.c_str());
      PyObject* raised = PyErr_GetRaisedException();
      PyException_SetCause(raised, cause.release().ptr());
      PyErr_SetRaisedException(raised);
      throw py::error_already_set();
    }
    case VORLIT_ERR_TIMEOUT:
      PyErr_SetString(PyExc_TimeoutError, message.c_str());
      throw py::error_already_set();
    default:
      throw std::runtime_error(message);
  }
}

}  // namespace vorlit_python
