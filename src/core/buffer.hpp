// Numeric n-dimensional buffers: the dtype table, the dense row-major layout,
// engine-owned buffers (BufferData), buffers over somebody else's memory
// (ExternalBuffer) and the view through which elements are read or written.
//
// Both buffer kinds carry type id 6. An ExternalBuffer's memory belongs to a
// host or a buffer pool and goes back through its release callback exactly
// once, on whichever thread drops the last reference; the callback must
// therefore accept any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::inline engine {

inline constexpr std::uint32_t kMaxDims = 8;
inline constexpr std::uint32_t kDtypeCount = 9;

using Dims = std::array<std::int64_t, kMaxDims>;

// Element size in bytes of a dtype code, 0 for a code that is no dtype.
std::uint32_t dtype_size(std::uint32_t dtype) noexcept;
// The dtype's text name ("u8", ..., "f64"), "" for a code that is no dtype.
std::string_view dtype_name(std::uint32_t dtype) noexcept;
// The code of a dtype name, none for an unknown name.
std::optional<std::uint32_t> dtype_from_name(std::string_view name) noexcept;

// Where a payload without storage (empty bytes, a buffer of zero bytes) points:
// a fixed non-null address that must never be read or written, so that a null
// data pointer keeps meaning "no payload".
const void* empty_payload_address() noexcept;

// malloc-backed storage, so that an allocation that cannot be made is reported
// by a null pointer (and turned into an error) instead of ending the process.
template <class T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() noexcept = default;
  template <class U>
  MallocAllocator(const MallocAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_array_new_length();
    void* p = std::malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  template <class U>
  friend bool operator==(const MallocAllocator&, const MallocAllocator<U>&) noexcept {
    return true;
  }
};

using BufferBytes = std::vector<std::uint8_t, MallocAllocator<std::uint8_t>>;

// The dense row-major layout of a shape: extents and strides (zeros beyond
// ndim), the element count and the byte count.
struct BufferLayout {
  Dims shape{};
  Dims strides{};
  std::uint64_t element_count = 0;
  std::uint64_t byte_count = 0;
};

// A view of buffer elements: element (i0, ..., in-1) is at data + sum(ik *
// strides[k]). Writable only when obtained through Packet::make_mutable_buffer;
// valid while the packet holding the payload is alive and unchanged.
struct BufferView {
  void* data = nullptr;
  Dims shape{};
  Dims strides{};
  std::uint32_t ndim = 0;
  std::uint32_t dtype = 0;
};

class ExternalBuffer;

// An engine-owned buffer. Every BufferData the engine makes is dense
// row-major; ndim is 1 to 8 and dtype 0 to 8.
struct BufferData {
  BufferBytes bytes;
  Dims shape{};
  Dims strides{};
  std::uint32_t ndim = 0;
  std::uint32_t dtype = 0;

  // A zero-filled dense buffer of the given extents (ndim = shape.size()).
  static Result<BufferData> create(std::span<const std::int64_t> shape, std::uint32_t dtype);
  // A dense copy of the external buffer's elements in row-major order.
  static Result<BufferData> copy_from_external(const ExternalBuffer& src);
  // A dense copy, in row-major order, of the elements a strided view
  // describes: one block when the view is already dense, else row by row.
  // The view's offsets must address readable memory; a view reaching outside
  // the signed 64-bit offset range is refused before anything is read.
  static Result<BufferData> copy_from_view(const BufferView& src);

  // The first ndim extents.
  std::span<const std::int64_t> shape_slice() const;
  // A view over the element bytes (a fixed non-null address when there are none).
  BufferView view() const;
  std::string debug_string() const;
};

// A buffer over memory that is not the engine's. Move-only: exactly one
// object owns the release, which runs release(user_data) once when that
// object is destroyed and then forgets both.
//
// A pool or host fills the fields after constructing it with its release
// pair; the layout is checked by whoever creates it (the engine only reads
// shapes, strides and counts that were validated on the way in).
class ExternalBuffer {
 public:
  ExternalBuffer(vorlit_release_fn release, void* user_data) noexcept : release(release), user_data(user_data) {}
  ExternalBuffer(ExternalBuffer&& o) noexcept;
  ExternalBuffer& operator=(ExternalBuffer&& o) noexcept;
  ExternalBuffer(const ExternalBuffer&) = delete;
  ExternalBuffer& operator=(const ExternalBuffer&) = delete;
  ~ExternalBuffer();

  // The first ndim extents.
  std::span<const std::int64_t> shape_slice() const;
  // The buffer's own memory and strides.
  BufferView view() const;
  std::string debug_string() const;

  void* data = nullptr;
  Dims shape{};
  Dims strides{};
  std::uint64_t element_count = 0;  // product of the ndim extents
  std::uint64_t byte_length = 0;    // element_count * element size (logical, not the strided span)
  vorlit_release_fn release;
  void* user_data;
  std::uint32_t ndim = 0;
  std::uint32_t dtype = 0;
  bool readonly = false;

 private:
  void release_now() noexcept;
};

namespace packet {

// The dense row-major layout of `shape` (ndim = shape.size()), checked in
// this order: ndim, dtype, each extent (sign, then product), byte count,
// strides. Failures are InvalidArgument.
Result<BufferLayout> contiguous_layout(std::span<const std::int64_t> shape, std::uint32_t dtype);

}  // namespace packet

// Calls a host's release callback. Releases run from destructors, so an
// exception escaping the callback is logged and dropped; only a thread's
// forced unwinding passes through, and since the destructors above it are
// noexcept, a cancellation inside a release callback ends the process:
// release callbacks must not be cancelled.
void call_release(vorlit_release_fn release, void* arg);

}  // namespace vorlit::inline engine
