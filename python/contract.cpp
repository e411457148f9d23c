// `Contract`: the port declarations of a Python kernel.
#include "module.hpp"

namespace vorlit_python {

void register_contract(py::module_&) {}

}  // namespace vorlit_python
