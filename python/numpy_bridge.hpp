// The NumPy bridge: engine buffers seen as arrays over their own memory, and
// arrays adopted as engine buffers, both without copying an element.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "packet.hpp"
#include "vorlit/vorlit.h"

namespace vorlit_python {

namespace py = pybind11;

// Loads NumPy's array interface (once per process; later calls are cheap).
void ensure_numpy();

// Makes `array` read-only. Clearing the flag always succeeds (only setting it
// checks the base chain), so it is done on the array record directly, as
// NumPy's own flag macros do, without a Python method call.
inline void clear_writeable(py::handle array) noexcept {
  py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
}

// Gives back a flag that clear_writeable took, the same way, to an array
// that was writeable when it was cleared. Raises ValueError, leaving it
// read-only, when an array it is a view of has been made read-only since, as
// NumPy's setflags would; bases that are no arrays (the buffer holders of
// as_strided views) are not asked again, since NumPy's setflags refuses those
// although their memory was writeable all along.
void restore_writeable(py::handle array);

py::dtype dtype_to_numpy(uint32_t code);
uint32_t dtype_from_numpy(const py::dtype& descr);

// An array over a filled buffer view, keeping `base` alive as its NumPy base.
py::array buffer_to_ndarray(const VorlitBuffer& view, py::handle base, bool writable);

// A new zero-filled engine buffer: (Packet, writable array over it).
py::tuple new_buffer_pair(const std::vector<int64_t>& shape, const py::object& dtype);

// Adopts `array` (an ndarray or subclass instance) without copying: returns
// the owned words of the new packet. The array stays read-only until the
// engine's last reference to its memory goes.
VorlitPacket adopt_ndarray(py::handle array, int64_t ts);

// The array views of a Packet; `self` is the Python object of `packet`.
py::array packet_as_numpy(Packet& packet, py::handle self);
py::array packet_make_mutable(Packet& packet, py::handle self);

}  // namespace vorlit_python
