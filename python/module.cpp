// The extension module `_vorlit`. It reaches the engine only through the
// exported C interface, like any other host.
#include <pybind11/pybind11.h>

#include "vorlit/vorlit.h"

namespace py = pybind11;

PYBIND11_MODULE(_vorlit, m) {
  m.doc() = "Python bindings for the vorlit engine (pybind11)";
  m.def("abi_version", []() { return vorlit_abi_version(); });
}
