#include "numpy_bridge.hpp"

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "callback.hpp"
#include "module.hpp"

namespace vorlit_python {

namespace {

using npy = py::detail::npy_api;
constexpr int kNpyHalf = 23;  // NPY_HALF; pybind11 names no constant for it
constexpr int kMaxDims = 8;

constexpr const char* kUnsupportedDtype =
    "unsupported numpy dtype; supported: uint8/int8/uint16/int16/int32/int64/float16/float32/float64";

// One adopted array, shared by every adoption of it still held by the engine
// (the usual capture loop refills one array and sends it again while the
// previous send is queued). The flag found by the first adoption is the one
// given back, and only when the last adoption is released: each adoption
// recording its own would let the first release make the array writable
// while the engine still holds the later one.
//
// Releases come on engine threads. One that leaves other adoptions behind
// only counts down, without the interpreter lock (taking it on a worker
// costs a hand-over of the lock per frame, and the frames of a capture loop
// that cycles through a few arrays are mostly released so). The one that
// counts the last adoption down becomes a finisher and takes the lock to give
// the flag and the reference back. Meanwhile the array may be adopted again
// (under the lock) and released again, making a second finisher: the count
// of finishers under way lets only the one that leaves no adoption and no
// other finisher behind touch the array and free the record. Both counts
// share one word, so a release moves an adoption to a finisher in one step.
struct AdoptedArray {
  static constexpr uint64_t kFinisher = uint64_t{1} << 32;
  PyObject* array;    // strong reference to the adopted base-class array
  // Adoptions held by the engine (low half) and finishers under way (high
  // half).
  std::atomic<uint64_t> state;
  bool restore;       // it was writeable when first adopted
};

// The records of arrays adopted and not yet released, by array. Guarded by
// the interpreter lock; leaked, since releases may still come by at exit.
std::unordered_map<PyObject*, AdoptedArray*>& adopted_arrays() {
  static auto* arrays = new std::unordered_map<PyObject*, AdoptedArray*>;
  return *arrays;
}

// Counts one more adoption of `array`, locking it on the first. Needs the
// interpreter lock.
AdoptedArray* begin_adoption(const py::array& array) {
  auto [it, inserted] = adopted_arrays().try_emplace(array.ptr(), nullptr);
  if (!inserted) {
    it->second->state.fetch_add(1, std::memory_order_relaxed);
    return it->second;
  }
  const bool restore = array.writeable();
  try {
    it->second = new AdoptedArray{array.inc_ref().ptr(), 1, restore};
  } catch (...) {
    adopted_arrays().erase(it);
    throw;
  }
  if (restore) {
    clear_writeable(array);
  }
  return it->second;
}

// Counts one adoption of the record's array gone, on any thread, without the
// interpreter lock; true when it was the last one, and the caller a finisher
// who must call finish_adoption.
bool drop_adoption(AdoptedArray* record) noexcept {
  uint64_t seen = record->state.load(std::memory_order_relaxed);
  for (;;) {
    const bool last = (seen & (AdoptedArray::kFinisher - 1)) == 1;
    const uint64_t next = last ? seen - 1 + AdoptedArray::kFinisher : seen - 1;
    // Acquire and release: the finisher sees every use of the array made
    // under the adoptions counted down before it.
    if (record->state.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return last;
    }
  }
}

// A finisher's part (see AdoptedArray): unless the array was adopted again or
// another finisher is under way, gives the flag back (which may raise) and the
// reference, and frees the record. Needs the interpreter lock.
void finish_adoption(AdoptedArray* record) {
  if (record->state.fetch_sub(AdoptedArray::kFinisher, std::memory_order_acq_rel) != AdoptedArray::kFinisher) {
    return;  // adopted again, or another finisher comes after this one
  }
  adopted_arrays().erase(record->array);
  // Taking the reference over first releases it even when the restore raises.
  auto array = py::reinterpret_steal<py::object>(record->array);
  const bool restore = record->restore;
  delete record;
  if (restore) {
    restore_writeable(array);
  }
}

}  // namespace

void restore_writeable(py::handle array) {
  using npy = py::detail::npy_api;
  for (PyObject* base = py::detail::array_proxy(array.ptr())->base; base != nullptr && py::isinstance<py::array>(base);
       base = py::detail::array_proxy(base)->base) {
    if ((py::detail::array_proxy(base)->flags & npy::NPY_ARRAY_WRITEABLE_) == 0) {
      PyErr_SetString(PyExc_ValueError,
                      "cannot make the array writeable again: an array it views was made read-only meanwhile");
      throw py::error_already_set();
    }
  }
  py::detail::array_proxy(array.ptr())->flags |= npy::NPY_ARRAY_WRITEABLE_;
}

namespace {

void release_adopted_array(void* user_data) noexcept {
  auto* record = static_cast<AdoptedArray*>(user_data);
  if (!drop_adoption(record)) {
    return;
  }
  // Without the interpreter the array cannot be touched: the record and its
  // reference are left behind rather than freed from a thread Python ended.
  call_python("vorlit: failed to restore adopted numpy array writability", [record] { finish_adoption(record); });
}

// From this many bytes on, a new buffer is allocated with the interpreter
// lock released: below it, handing the lock over costs more than it frees.
constexpr uint64_t kReleaseLockBytes = 64 * 1024;

// Whether the buffer new_buffer_pair is about to make is large enough to be
// made without the interpreter lock. Shapes the engine will refuse (negative
// extents, products out of range) answer false and fail with the lock held.
bool allocate_without_python(const std::vector<int64_t>& shape, uint64_t item_size) {
  if (shape.empty() || shape.size() > kMaxDims) {
    return false;
  }
  uint64_t bytes = item_size;
  for (const int64_t extent : shape) {
    if (extent < 0 || __builtin_mul_overflow(bytes, static_cast<uint64_t>(extent), &bytes)) {
      return false;
    }
  }
  return bytes >= kReleaseLockBytes;
}

[[gnu::tls_model("initial-exec")]] thread_local PreparedBuffer* t_prepared = nullptr;

bool native_order(char byteorder) {
  constexpr char native = std::endian::native == std::endian::little ? '<' : '>';
  return byteorder == '=' || byteorder == '|' || byteorder == native;
}

}  // namespace

void ensure_numpy() { (void)npy::get(); }

py::dtype dtype_to_numpy(uint32_t code) {
  static constexpr int kTypeNums[] = {npy::NPY_UBYTE_, npy::NPY_BYTE_, npy::NPY_USHORT_,
                                      npy::NPY_SHORT_, npy::NPY_INT_,  npy::NPY_LONG_,
                                      kNpyHalf,        npy::NPY_FLOAT_, npy::NPY_DOUBLE_};
  if (code >= std::size(kTypeNums)) {
    throw py::value_error("unknown VORLIT_DTYPE");
  }
  return py::dtype(kTypeNums[code]);
}

uint32_t dtype_from_numpy(const py::dtype& descr) {
  // Matched by type number, so an equal descriptor that is not NumPy's
  // singleton (one that came through pickle or a deep copy) is accepted; the
  // engine reads elements in native order, so any other order is refused,
  // float16 included. NumPy's long long stays refused though it is 64 bits:
  // int64 is C long here.
  if (!native_order(descr.byteorder())) {
    throw py::value_error(kUnsupportedDtype);
  }
  switch (descr.num()) {
    case npy::NPY_UBYTE_:
      return VORLIT_DTYPE_U8;
    case npy::NPY_BYTE_:
      return VORLIT_DTYPE_I8;
    case npy::NPY_USHORT_:
      return VORLIT_DTYPE_U16;
    case npy::NPY_SHORT_:
      return VORLIT_DTYPE_I16;
    case npy::NPY_INT_:
      return VORLIT_DTYPE_I32;
    case npy::NPY_LONG_:
      return VORLIT_DTYPE_I64;
    case kNpyHalf:
      return VORLIT_DTYPE_F16;
    case npy::NPY_FLOAT_:
      return VORLIT_DTYPE_F32;
    case npy::NPY_DOUBLE_:
      return VORLIT_DTYPE_F64;
    default:
      throw py::value_error(kUnsupportedDtype);
  }
}

py::array buffer_to_ndarray(const VorlitBuffer& view, py::handle base, bool writable) {
  py::dtype dt = dtype_to_numpy(view.dtype);
  const auto ndim = static_cast<size_t>(view.ndim);
  std::vector<py::ssize_t> shape(view.shape, view.shape + ndim);
  std::vector<py::ssize_t> strides(view.strides, view.strides + ndim);
  // Created writeable over the engine's memory with `base` as its base;
  // a view with no elements may carry a null data word, and NumPy then gives
  // the empty array memory of its own.
  py::array array(dt, std::move(shape), std::move(strides), view.data, base);
  if (!writable) {
    clear_writeable(array);
  }
  return array;
}

bool BufferRequest::matches(const std::vector<int64_t>& other_shape, uint32_t other_dtype) const noexcept {
  return ndim == other_shape.size() && dtype == other_dtype && std::equal(shape, shape + ndim, other_shape.begin());
}

PreparedBuffer::PreparedBuffer(const BufferRequest& request) noexcept
    : packet_(empty_packet()), previous_(std::exchange(t_prepared, this)) {
  if (request.empty()) {
    return;
  }
  packet_ = vorlit_packet_new_buffer(request.ndim, request.shape, request.dtype, kTsUnset, &view_);
  if (packet_.data != nullptr) {
    made_ = request;
  }
}

PreparedBuffer::~PreparedBuffer() {
  t_prepared = previous_;
  if (!made_.empty()) {
    vorlit_packet_drop(&packet_);
  }
}

bool PreparedBuffer::take(const std::vector<int64_t>& shape, uint32_t dtype, VorlitPacket& packet,
                          VorlitBuffer& view) noexcept {
  PreparedBuffer* prepared = t_prepared;
  if (prepared == nullptr) {
    return false;
  }
  if (prepared->asked_.empty()) {
    prepared->asked_.ndim = static_cast<uint32_t>(shape.size());
    std::copy(shape.begin(), shape.end(), prepared->asked_.shape);
    prepared->asked_.dtype = dtype;
  }
  if (prepared->made_.empty() || !prepared->made_.matches(shape, dtype)) {
    return false;
  }
  packet = std::exchange(prepared->packet_, empty_packet());
  view = prepared->view_;
  prepared->made_ = BufferRequest{};
  return true;
}

py::tuple new_buffer_pair(const std::vector<int64_t>& shape, const py::object& dtype) {
  ensure_numpy();
  const py::dtype descr = py::dtype::from_args(dtype);
  const uint32_t code = dtype_from_numpy(descr);
  VorlitBuffer view{};
  const auto ndim = static_cast<uint32_t>(shape.size());
  VorlitPacket value;
  const bool large = allocate_without_python(shape, static_cast<uint64_t>(descr.itemsize()));
  if (large && PreparedBuffer::take(shape, code, value, view)) {
    // Made before this kernel call took the interpreter lock.
  } else if (large) {
    // Allocating and zeroing a large buffer (fresh pages fault in one by one)
    // takes long enough to hold up every other Python thread, among them the
    // kernels on the other workers; the engine needs no Python for it.
    ReleasedLock released;
    value = vorlit_packet_new_buffer(ndim, shape.data(), code, kTsUnset, &view);
  } else {
    value = vorlit_packet_new_buffer(ndim, shape.data(), code, kTsUnset, &view);
  }
  if (value.data == nullptr) {
    throw std::runtime_error(failure_text("new_buffer failed: "));
  }
  py::object owner = wrap_owned(value);
  Packet& packet = owner.cast<Packet&>();
  py::array array = buffer_to_ndarray(view, owner, true);
  packet.track_array(array, true);
  packet.set_buffer_own_writable(true);
  return py::make_tuple(owner, array);
}

VorlitPacket adopt_ndarray(py::handle source, int64_t ts) {
  ensure_numpy();
  // For an instance of a subclass this is a new base-class view, which alone
  // is locked: the caller's object keeps its own flags.
  py::array array = py::array::ensure(source);
  if (!array) {
    throw py::value_error("not a valid numpy array");
  }
  const py::ssize_t ndim = array.ndim();
  if (ndim < 1 || ndim > kMaxDims) {
    throw py::value_error("ndim must be in 1..=8");
  }
  VorlitBuffer view{};
  view.data = const_cast<void*>(array.data());
  for (py::ssize_t i = 0; i < ndim; ++i) {
    view.shape[i] = array.shape(i);
    view.strides[i] = array.strides(i);
  }
  view.ndim = static_cast<int32_t>(ndim);
  view.dtype = dtype_from_numpy(array.dtype());
  view.flags = VORLIT_BUFFER_READONLY;  // the engine never writes adopted memory

  AdoptedArray* record = begin_adoption(array);
  VorlitPacket value = vorlit_packet_adopt_buffer(&view, ts, release_adopted_array, record);
  if (value.data == nullptr) {
    // Refused: the engine kept nothing and never calls the release hook.
    std::string text = failure_text("from_numpy failed: ");
    if (drop_adoption(record)) {
      finish_adoption(record);
    }
    throw std::runtime_error(text);
  }
  return value;
}

py::array packet_as_numpy(Packet& packet, py::handle self) {
  const VorlitPacket& words = packet.readable();
  VorlitBuffer view{};
  if (!vorlit_packet_as_buffer(&words, &view)) {
    throw py::value_error("this packet is not an VorlitBuffer (construct it with new_buffer or from_numpy)");
  }
  py::array array = buffer_to_ndarray(view, self, false);
  packet.track_array(array, false);
  return array;
}

py::array packet_make_mutable(Packet& packet, py::handle self) {
  VorlitPacket& words = packet.rewritable();
  // A copy-on-write gives back the reference behind the arrays already made
  // (and may free the memory at once); keep one of our own across the call.
  // A buffer this object made writable is exclusive, so it stays in place and
  // needs no such reference (which would force a copy).
  VorlitPacket before = empty_packet();
  const bool guard = !packet.buffer_is_own_writable() && packet.has_live_arrays();
  if (guard) {
    before = vorlit_packet_clone(&words);
  }
  const void* old_data = words.data;
  VorlitBuffer view{};
  const auto status = static_cast<int32_t>(vorlit_packet_make_mutable_buffer(&words, &view));
  if (guard) {
    if (status == VORLIT_OK && words.data != old_data) {
      packet.fence_arrays(before);
    } else {
      vorlit_packet_drop(&before);
    }
  }
  raise_for_status(status, "make_mutable");
  py::array array = buffer_to_ndarray(view, self, true);
  packet.track_array(array, true);
  packet.set_buffer_own_writable(true);
  return array;
}

}  // namespace vorlit_python
