// `Input`: a graph input port held by Python.
#include "module.hpp"

namespace vorlit_python {

void register_input(py::module_&) {}

}  // namespace vorlit_python
