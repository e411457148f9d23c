// The NumPy bridge: engine buffers seen as arrays over their own memory, and
// arrays adopted as engine buffers, both without copying an element.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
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

// The shape and dtype code of a buffer request; ndim 0 means none.
struct BufferRequest {
  uint32_t ndim = 0;
  int64_t shape[8] = {};
  uint32_t dtype = 0;

  bool empty() const noexcept { return ndim == 0; }
  bool matches(const std::vector<int64_t>& other_shape, uint32_t other_dtype) const noexcept;
  bool operator==(const BufferRequest& other) const noexcept {
    return ndim == other.ndim && dtype == other.dtype && std::equal(shape, shape + ndim, other.shape);
  }
};

// A large buffer made for a kernel call before the call takes the
// interpreter lock, so that the call's first large new_buffer of that shape
// and dtype is handed it without giving the lock up and taking it back (and
// its zeroing happens while other threads run Python). What the call asked
// for is noted, so that the kernel's next call can be prepared for the same.
//
// Installed for one callback on its thread (nested callbacks install their
// own and put the outer one back); it only ever hands out a buffer made on
// this thread inside the same kernel call, so with the same current buffer
// pool as the request itself would use.
class PreparedBuffer {
 public:
  // Makes a zero-filled buffer for `request` (when not empty) and installs
  // this record as the calling thread's. Needs no interpreter lock.
  explicit PreparedBuffer(const BufferRequest& request) noexcept;
  // Puts the previous record back and drops the buffer when nobody took it.
  // Needs no interpreter lock.
  ~PreparedBuffer();
  PreparedBuffer(const PreparedBuffer&) = delete;
  PreparedBuffer& operator=(const PreparedBuffer&) = delete;

  // The first large request of the call (empty when it made none).
  const BufferRequest& asked() const noexcept { return asked_; }

  // For new_buffer_pair: the calling thread's prepared buffer when it is for
  // this request (its packet's reference passes to the caller), else false;
  // notes the request when it is the call's first large one.
  static bool take(const std::vector<int64_t>& shape, uint32_t dtype, VorlitPacket& packet, VorlitBuffer& view) noexcept;

 private:
  BufferRequest made_;
  BufferRequest asked_;
  VorlitPacket packet_;
  VorlitBuffer view_{};
  PreparedBuffer* previous_;
};

// Adopts `array` (an ndarray or subclass instance) without copying: returns
// the owned words of the new packet. The array stays read-only until the
// engine's last reference to its memory goes.
VorlitPacket adopt_ndarray(py::handle array, int64_t ts);

// The array views of a Packet; `self` is the Python object of `packet`.
py::array packet_as_numpy(Packet& packet, py::handle self);
py::array packet_make_mutable(Packet& packet, py::handle self);

}  // namespace vorlit_python
