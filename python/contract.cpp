// `Contract`: port types and required side packets, declared by a Python
// kernel class in get_contract(c).
#include "contract.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "module.hpp"

namespace vorlit_python {

// Each member bound below calls this anew instead of keeping the pointer, so a Contract that
// Python code stored beyond get_contract raises once expire() has nulled handle_, and the engine
// is never called with the old handle.
VorlitContract* Contract::handle() const {
  if (handle_ == nullptr) {
    // pybind11 turns std::runtime_error into Python's RuntimeError, so the bindings need no
    // handling of their own.
    throw std::runtime_error("Contract used after its kernel call returned");
  }
  return handle_;
}

// Must run before the first Contract is handed to Python, since pybind11 can't convert an object
// of an unregistered class. The setters can take a const Contract& because they change the
// engine's contract behind the handle, not the wrapper.
void register_contract(py::module_& m) {
  // No constructor: only the kernel adapter makes these, one per call.
  py::class_<Contract>(m, "Contract",
                       "Kernel port contract; declare port types and required side packets in get_contract(c).")
      .def_property_readonly("num_inputs",
                             [](const Contract& c) { return vorlit_contract_num_inputs(c.handle()); },
          "The number of input ports of the node whose contract this is.")
      .def_property_readonly("num_outputs",
                             [](const Contract& c) { return vorlit_contract_num_outputs(c.handle()); },
          "The number of output ports of the node whose contract this is.")
      .def(
          "input_id",
          [](const Contract& c, const std::string& tag, uint64_t index) {
            // With the default index, input_id("IMAGE") asks for index 0 within that tag. A
            // negative index fails in pybind11's conversion to uint64_t, before this body runs.
            // INVALID_ID is returned like any other number, so the kernel has to compare before
            // using the result as a port.
            return vorlit_contract_input_id(c.handle(), tag.c_str(), index);
          },
          py::arg("tag"), py::arg("index") = 0,
          "The index of the input port with this tag and index within the tag (a port declared "
          "\"TAG:index:name\"), or INVALID_ID when the node has none.")
      .def(
          "output_id",
          [](const Contract& c, const std::string& tag, uint64_t index) {
            // The result counts among the output ports, so it belongs with the output_ members and
            // not the input_ ones.
            return vorlit_contract_output_id(c.handle(), tag.c_str(), index);
          },
          py::arg("tag"), py::arg("index") = 0,
          "The index of the output port with this tag and index within the tag, or INVALID_ID when the node has "
          "none.")
      .def("input_name",
           [](const Contract& c, uint64_t port) { return py::str(vorlit_contract_input_name(c.handle(), port)); },
           py::arg("port"),
          "The name of the input port at this index (\"\" for an index out of range).")
      .def("output_name",
           [](const Contract& c, uint64_t port) { return py::str(vorlit_contract_output_name(c.handle(), port)); },
           py::arg("port"),
          "The name of the output port at this index (\"\" for an index out of range).")
      .def(
          "input_set_any", [](const Contract& c, uint64_t port) { vorlit_contract_input_set_any(c.handle(), port); },
          "Declare an input port accepts any type.", py::arg("port"))
      .def(
          "output_set_any", [](const Contract& c, uint64_t port) { vorlit_contract_output_set_any(c.handle(), port); },
          "Declare an output port emits any type.", py::arg("port"))
      .def(
          "input_set_type",
          [](const Contract& c, uint64_t port, uint64_t type_id) {
            // Port and type id are both uint64_t, so swapped arguments would still convert; keep
            // this order in step with the py::arg names below.
            vorlit_contract_input_set_type(c.handle(), port, type_id);
          },
          "Declare an input port's type constraint.", py::arg("port"), py::arg("type_id"))
      .def(
          "output_set_type",
          [](const Contract& c, uint64_t port, uint64_t type_id) {
            vorlit_contract_output_set_type(c.handle(), port, type_id);
          },
          "Declare an output port's type.", py::arg("port"), py::arg("type_id"))
      .def(
          "require_side_packet",
          [](const Contract& c, const std::string& name) {
            // The text belongs to this call's argument, so the pointer is valid only until the
            // lambda returns.
            vorlit_contract_require_side_packet(c.handle(), name.c_str());
          },
          "Declare a required side-packet name.", py::arg("name"));
}

}  // namespace vorlit_python
