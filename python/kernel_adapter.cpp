// Python classes registered as kernels.
#include "module.hpp"

namespace vorlit_python {

void register_kernel_function(py::module_&) {}

}  // namespace vorlit_python
