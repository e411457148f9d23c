// The extension module `_vorlit`. It reaches the engine only through the
// exported C interface, like any other host. The body adds the module's
// attributes in a fixed order: docstring, `KernelError`, constants, functions,
// classes; each binding source registers its own part.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>

#include "callback.hpp"
#include "module.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_vorlit, m) {
  using vorlit_python::KernelFailure;
  m.doc() = "Python bindings for the vorlit engine (pybind11)";
  // Made once per process: pybind11 keeps the type and the translator alive
  // until the process ends.
  vorlit_python::set_kernel_error_type(py::register_exception<KernelFailure>(m, "KernelError", PyExc_RuntimeError));

  constexpr int64_t ts_min = std::numeric_limits<int64_t>::min();
  constexpr int64_t ts_max = std::numeric_limits<int64_t>::max();
  m.attr("ABI_VERSION") = py::int_(VORLIT_ABI_VERSION);
  m.attr("TS_UNSET") = py::int_(ts_min);
  m.attr("TS_PRE_STREAM") = py::int_(ts_min + 2);
  m.attr("TS_POST_STREAM") = py::int_(ts_max - 2);
  m.attr("TS_DONE") = py::int_(ts_max);
  m.attr("INVALID_ID") = py::int_(std::numeric_limits<uint64_t>::max());
  m.attr("CLOSE_NORMAL") = py::int_(0);
  m.attr("CLOSE_ERROR") = py::int_(1);
  m.attr("CLOSE_CANCELLED") = py::int_(2);

  vorlit_python::watch_interpreter_lock();
  vorlit_python::register_functions(m);
  vorlit_python::register_packet(m);
  vorlit_python::register_contract(m);
  vorlit_python::register_context(m);
  vorlit_python::register_input(m);
  vorlit_python::register_poller(m);
  vorlit_python::register_kernel_runner(m);
  vorlit_python::register_graph(m);
}
