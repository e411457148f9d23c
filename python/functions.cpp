// The module's own functions: the ABI version, the log route, type ids and
// type names.
#include <Python.h>

#include <cstring>
#include <string>

#include "callback.hpp"
#include "module.hpp"

namespace vorlit_python {

namespace {

// The callable last given to set_log_callback (None or null: silent). Written
// and read only under the interpreter lock. A raw pointer on purpose: it is
// never released at exit, when the interpreter may already be gone.
PyObject* log_callable = nullptr;

void log_trampoline(void*, uint32_t level, const char* text) {
  call_python("vorlit: log callback raised an exception", [level, text] {
    if (log_callable == nullptr || log_callable == Py_None) {
      return;
    }
    // Our own reference: the callable may replace itself while it runs.
    auto callable = py::reinterpret_borrow<py::object>(log_callable);
    const char* bytes = text != nullptr ? text : "";
    auto message = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(std::strlen(bytes)), "strict"));
    if (!message) {
      throw py::error_already_set();
    }
    callable(py::int_(static_cast<int32_t>(level)), message);
  });
}

}  // namespace

void register_functions(py::module_& m) {
  m.def("abi_version", [] { return vorlit_abi_version(); },
        "The version of the engine's C interface in this library (ABI_VERSION is the one the module was built "
        "against; Graph() refuses to work when they differ).");
  register_kernel_function(m);
  m.def(
      "set_log_callback",
      [](const py::object& callable) {
        PyObject* previous = log_callable;
        if (callable.ptr() != previous) {
          log_callable = callable.inc_ref().ptr();
          Py_XDECREF(previous);
        }
        vorlit_set_log_callback(callable.is_none() ? nullptr : log_trampoline, nullptr);
      },
      py::arg("cb"), "Set the log callback fn(level, msg); pass None to go silent");
  m.def(
      "type_id",
      [](const std::string& stable_name) {
        const uint64_t id = vorlit_type_id(stable_name.c_str());
        if (id == 0) {
          raise_for_status(VORLIT_ERR_INVALID_ARGUMENT, "type_id");
        }
        return id;
      },
      py::arg("stable_name"), "Compute the canonical id for a stable custom type name.");
  m.def("type_name", [](uint64_t type_id) { return py::str(vorlit_type_name(type_id)); },
        "The name of a payload type id: a built-in type's name, the stable name a custom type was registered "
        "under, or a placeholder for an unknown id.");
}

}  // namespace vorlit_python
