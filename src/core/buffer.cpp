#include "core/buffer.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/fault.hpp"
#include "base/log.hpp"

namespace vorlit::inline engine {
namespace {

struct DtypeInfo {
  std::string_view name;
  std::uint32_t size;
};

constexpr DtypeInfo kDtypes[kDtypeCount] = {
    {"u8", 1}, {"i8", 1}, {"u16", 2}, {"i16", 2}, {"i32", 4}, {"i64", 8}, {"f16", 2}, {"f32", 4}, {"f64", 8},
};

// Aligned for every dtype, so a view over it is a well-formed (empty) array.
alignas(64) constexpr unsigned char kEmptyStorage[1] = {0};

using i128 = __int128;
constexpr i128 kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr i128 kI64Max = std::numeric_limits<std::int64_t>::max();

void append_dims(std::string& out, std::span<const std::int64_t> dims) {
  out += '[';
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += fmt::to_string(dims[i]);
  }
  out += ']';
}

// Copies `count` elements of N bytes spaced `stride` apart, starting at `src`.
// The fixed size lets each copy compile to a single load and store.
template <std::size_t N>
void gather_row(std::uint8_t* dst, std::uintptr_t src, std::int64_t stride, std::int64_t count) {
  for (std::int64_t j = 0; j < count; ++j) {
    std::memcpy(dst, reinterpret_cast<const void*>(src), N);
    dst += N;
    // Wraps like the address it is: the step after the last element may leave
    // the checked range, and it is never read.
    src += static_cast<std::uintptr_t>(stride);
  }
}

std::span<const std::int64_t> first_dims(const Dims& dims, std::uint32_t ndim) {
  if (ndim > kMaxDims) internal_fault(fmt::format("buffer ndim {} is above {}", ndim, kMaxDims));
  return {dims.data(), ndim};
}

}  // namespace

std::uint32_t dtype_size(std::uint32_t dtype) noexcept { return dtype < kDtypeCount ? kDtypes[dtype].size : 0; }

std::string_view dtype_name(std::uint32_t dtype) noexcept { return dtype < kDtypeCount ? kDtypes[dtype].name : ""; }

std::optional<std::uint32_t> dtype_from_name(std::string_view name) noexcept {
  for (std::uint32_t i = 0; i < kDtypeCount; ++i) {
    if (kDtypes[i].name == name) return i;
  }
  return std::nullopt;
}

const void* empty_payload_address() noexcept { return kEmptyStorage; }

void call_release(vorlit_release_fn release, void* arg) {
  try {
    release(arg);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    base::log_warn("a release callback threw an exception; ignored");
  }
}

namespace packet {

Result<BufferLayout> contiguous_layout(std::span<const std::int64_t> shape, std::uint32_t dtype) {
  const std::size_t ndim = shape.size();
  if (ndim < 1 || ndim > kMaxDims) {
    return unexpected(Error::invalid_argument(fmt::format("ndim must be in 1..={}, got {}", kMaxDims, ndim)));
  }
  if (dtype >= kDtypeCount) {
    // Printed as the signed 32-bit value callers of the C interface may have meant.
    return unexpected(Error::invalid_argument(fmt::format("unknown dtype {}", static_cast<std::int32_t>(dtype))));
  }

  BufferLayout layout;
  std::int64_t count = 1;
  for (std::size_t k = 0; k < ndim; ++k) {
    if (shape[k] < 0) return unexpected(Error::invalid_argument("shape must not be negative"));
    if (__builtin_mul_overflow(count, shape[k], &count)) {
      return unexpected(Error::invalid_argument("shape product overflow"));
    }
    layout.shape[k] = shape[k];
  }
  const std::uint64_t elem = kDtypes[dtype].size;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(count), elem, &layout.byte_count)) {
    return unexpected(Error::invalid_argument("buffer byte count overflow"));
  }
  // Innermost outwards; the outermost product is computed only to be checked,
  // which refuses byte counts above the signed 64-bit range even when a zero
  // extent makes the count 0.
  std::int64_t stride = static_cast<std::int64_t>(elem);
  for (std::size_t k = ndim; k-- > 0;) {
    layout.strides[k] = stride;
    if (__builtin_mul_overflow(stride, shape[k], &stride)) {
      return unexpected(Error::invalid_argument("buffer stride overflow"));
    }
  }
  layout.element_count = static_cast<std::uint64_t>(count);
  return layout;
}

}  // namespace packet

Result<BufferData> BufferData::create(std::span<const std::int64_t> shape, std::uint32_t dtype) {
  BufferLayout layout = VORLIT_TRY(packet::contiguous_layout(shape, dtype));
  BufferData out;
  if (layout.byte_count != 0) {
    try {
      out.bytes.assign(static_cast<std::size_t>(layout.byte_count), 0);
    } catch (const std::bad_alloc&) {
      return unexpected(Error::invalid_argument(fmt::format("cannot allocate {} buffer bytes", layout.byte_count)));
    } catch (const std::length_error&) {
      return unexpected(Error::invalid_argument(fmt::format("cannot allocate {} buffer bytes", layout.byte_count)));
    }
  }
  out.shape = layout.shape;
  out.strides = layout.strides;
  out.ndim = static_cast<std::uint32_t>(shape.size());
  out.dtype = dtype;
  return out;
}

Result<BufferData> BufferData::copy_from_external(const ExternalBuffer& src) { return copy_from_view(src.view()); }

Result<BufferData> BufferData::copy_from_view(const BufferView& src) {
  const std::span<const std::int64_t> shape = first_dims(src.shape, src.ndim);
  BufferData out = VORLIT_TRY(create(shape, src.dtype));
  if (out.bytes.empty()) return out;

  const std::uint32_t ndim = src.ndim;
  const std::size_t elem = dtype_size(src.dtype);
  // The smallest and largest source offsets over all elements, exactly. Every
  // element's offset lies between them, so checking the two up front refuses
  // any description that reaches outside the signed 64-bit range before a
  // single byte is read.
  i128 lo = 0, hi = 0;
  for (std::uint32_t k = 0; k < ndim; ++k) {
    const i128 reach = static_cast<i128>(src.strides[k]) * (shape[k] - 1);
    (reach < 0 ? lo : hi) += reach;
  }
  if (lo < kI64Min || hi > kI64Max) return unexpected(Error::invalid_argument("buffer element offset overflow"));

  // Addresses are formed in uintptr_t: negative strides legitimately point
  // below `data`, and this keeps the arithmetic defined.
  const auto base = reinterpret_cast<std::uintptr_t>(src.data);
  if (std::equal(out.strides.begin(), out.strides.begin() + ndim, src.strides.begin())) {
    std::memcpy(out.bytes.data(), reinterpret_cast<const void*>(base), out.bytes.size());
    return out;
  }
  const std::int64_t inner_extent = shape[ndim - 1];
  const std::int64_t inner_stride = src.strides[ndim - 1];
  const bool rows_dense = inner_stride == static_cast<std::int64_t>(elem);
  const std::size_t row_bytes = static_cast<std::size_t>(inner_extent) * elem;

  std::uint8_t* dst = out.bytes.data();
  Dims index{};
  std::int64_t row_offset = 0;  // offset of the current row's first element
  for (;;) {
    const std::uintptr_t row = base + static_cast<std::uintptr_t>(row_offset);
    if (rows_dense) {
      std::memcpy(dst, reinterpret_cast<const void*>(row), row_bytes);
    } else {
      switch (elem) {
        case 1: gather_row<1>(dst, row, inner_stride, inner_extent); break;
        case 2: gather_row<2>(dst, row, inner_stride, inner_extent); break;
        case 4: gather_row<4>(dst, row, inner_stride, inner_extent); break;
        default: gather_row<8>(dst, row, inner_stride, inner_extent); break;
      }
    }
    dst += row_bytes;
    // Advance the outer index in row-major order, carrying outwards.
    std::uint32_t k = ndim - 1;
    for (;;) {
      if (k == 0) return out;
      --k;
      if (++index[k] < shape[k]) {
        row_offset += src.strides[k];
        break;
      }
      row_offset -= src.strides[k] * (shape[k] - 1);
      index[k] = 0;
    }
  }
}

std::span<const std::int64_t> BufferData::shape_slice() const { return first_dims(shape, ndim); }

BufferView BufferData::view() const {
  BufferView v;
  v.data = bytes.empty() ? const_cast<void*>(empty_payload_address()) : const_cast<std::uint8_t*>(bytes.data());
  v.shape = shape;
  v.strides = strides;
  v.ndim = ndim;
  v.dtype = dtype;
  return v;
}

std::string BufferData::debug_string() const {
  std::string out = fmt::format("BufferData {{ bytes: [{} bytes], shape: ", bytes.size());
  append_dims(out, shape);
  out += ", strides: ";
  append_dims(out, strides);
  out += fmt::format(", ndim: {}, dtype: {} }}", ndim, dtype);
  return out;
}

ExternalBuffer::ExternalBuffer(ExternalBuffer&& o) noexcept
    : data(std::exchange(o.data, nullptr)),
      shape(o.shape),
      strides(o.strides),
      element_count(o.element_count),
      byte_length(o.byte_length),
      release(std::exchange(o.release, nullptr)),
      user_data(std::exchange(o.user_data, nullptr)),
      ndim(o.ndim),
      dtype(o.dtype),
      readonly(o.readonly) {}

ExternalBuffer& ExternalBuffer::operator=(ExternalBuffer&& o) noexcept {
  if (this != &o) {
    release_now();
    data = std::exchange(o.data, nullptr);
    shape = o.shape;
    strides = o.strides;
    element_count = o.element_count;
    byte_length = o.byte_length;
    release = std::exchange(o.release, nullptr);
    user_data = std::exchange(o.user_data, nullptr);
    ndim = o.ndim;
    dtype = o.dtype;
    readonly = o.readonly;
  }
  return *this;
}

ExternalBuffer::~ExternalBuffer() { release_now(); }

void ExternalBuffer::release_now() noexcept {
  vorlit_release_fn fn = std::exchange(release, nullptr);
  void* arg = std::exchange(user_data, nullptr);
  data = nullptr;
  if (fn != nullptr) call_release(fn, arg);
}

std::span<const std::int64_t> ExternalBuffer::shape_slice() const { return first_dims(shape, ndim); }

BufferView ExternalBuffer::view() const {
  BufferView v;
  v.data = data;
  v.shape = shape;
  v.strides = strides;
  v.ndim = ndim;
  v.dtype = dtype;
  return v;
}

std::string ExternalBuffer::debug_string() const {
  std::string out = fmt::format("ExternalBuffer {{ data: {}, shape: ", fmt::ptr(data));
  append_dims(out, shape_slice());
  out += ", strides: ";
  append_dims(out, first_dims(strides, ndim));
  out += fmt::format(", dtype: {}, readonly: {} }}", dtype, readonly);
  return out;
}

}  // namespace vorlit::inline engine
