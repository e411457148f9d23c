// Shared pieces of the extension module `_vorlit`: the status mapping, the
// module's own kernel-failure exception and the registration function of each
// binding source. The module reaches the engine only through vorlit.h.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "vorlit/vorlit.h"

namespace vorlit_python {

namespace py = pybind11;

// A failed kernel; leaves every bound function as the Python `KernelError`.
class KernelFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Maps a C status to the module's exception, with `op` and the calling
// thread's last error in the text. Returns only for status 0. Must run on the
// thread that made the failing call (the last error is per thread) with the
// interpreter lock held.
void raise_for_status(int32_t status, const char* op);

// The error text of a Python exception raised by a kernel: its type, its
// message and its traceback, each bounded, so that a deep recursion does not
// make a message of tens of thousands of characters. Needs the interpreter
// lock.
std::string kernel_error_text(py::error_already_set& error);

// Keeps the exception a Python kernel raised, with the text its call failed
// with, so that the KernelError raised for that failure can carry it as its
// cause. Only the last few are kept. Needs the interpreter lock.
void remember_kernel_exception(const std::string& text, py::handle exception);

// The KernelError type, once the module made it.
void set_kernel_error_type(py::handle type) noexcept;

// "<prefix>" followed by the calling thread's last error, for C functions
// that report failure with a null handle or an empty packet.
std::string failure_text(const char* prefix);

// One per binding source, called by the module body in attribute order
// (register_kernel_function from register_functions, right after abi_version).
void register_functions(py::module_& m);
void register_kernel_function(py::module_& m);
void register_packet(py::module_& m);
void register_contract(py::module_& m);
void register_context(py::module_& m);
void register_input(py::module_& m);
void register_poller(py::module_& m);
void register_kernel_runner(py::module_& m);
void register_graph(py::module_& m);

}  // namespace vorlit_python
