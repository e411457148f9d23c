// `Poller`: the packets of a graph output port, taken by Python.
#include "module.hpp"

namespace vorlit_python {

void register_poller(py::module_&) {}

}  // namespace vorlit_python
