// `Context`: what a Python kernel sees of one call.
#include "module.hpp"

namespace vorlit_python {

void register_context(py::module_&) {}

}  // namespace vorlit_python
