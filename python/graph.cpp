// `Graph`: a graph built, run and read from Python.
#include "module.hpp"

namespace vorlit_python {

void register_graph(py::module_&) {}

}  // namespace vorlit_python
