// The module's own functions.
#include "module.hpp"

namespace vorlit_python {

void register_functions(py::module_& m) { m.def("abi_version", [] { return vorlit_abi_version(); }); }

}  // namespace vorlit_python
