// Exported buffer functions: adopting caller memory, new and copied buffers,
// and views into a packet's buffer.
#include "ffi/buffer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/buffer_pool.hpp"
#include "core/packet.hpp"
#include "ffi/boundary.hpp"
#include "ffi/packet.hpp"

namespace vorlit::inline engine::ffi::buffer {
namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// Held in 128 bits so that offsets and addresses compare against them without narrowing or a sign
// change.
constexpr i128 kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr i128 kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr i128 kU64Max = std::numeric_limits<std::uint64_t>::max();

// Decimal text of a 128-bit value (the messages show offsets that may lie
// outside the 64-bit range).
std::string i128_text(i128 v) {
  const bool negative = v < 0;
  // Negated as unsigned, because the most negative 128-bit value has no positive signed
  // counterpart.
  u128 u = negative ? u128(0) - static_cast<u128>(v) : static_cast<u128>(v);
  // A 128-bit value has at most 39 decimal digits, so 48 leaves room for the sign. Digits are
  // written from the end backwards.
  char digits[48];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  if (negative) *--p = '-';
  return std::string(p, end);
}

Error invalid(std::string message) { return Error::invalid_argument(std::move(message)); }

}  // namespace

// Checks a caller's record and derives its element and byte counts without reading the memory it
// points to. Strides count bytes, may be negative or zero, and need not describe a gapless layout.
// The first rule broken decides the message.
Result<BufferDesc> validate_buffer_desc(const VorlitBuffer& src) {
  // Must come first: the loops below index shape and strides by the unsigned copy of ndim, so a
  // negative or too large value would run past the arrays.
  if (src.ndim < 1 || src.ndim > static_cast<std::int32_t>(kMaxDims)) {
    return unexpected(invalid(fmt::format("buffer ndim must be in 1..={}, got {}", kMaxDims, src.ndim)));
  }
  if (src.device != VORLIT_DEVICE_CPU) {
    return unexpected(invalid(fmt::format(
        "buffer device {} is not supported; only VORLIT_DEVICE_CPU (0) is available", src.device)));
  }
  if ((src.flags & ~VORLIT_BUFFER_READONLY) != 0) {
    return unexpected(
        invalid(fmt::format("buffer flags contain unknown bits: 0x{:x}", src.flags & ~VORLIT_BUFFER_READONLY)));
  }
  if (src.reserved[0] != 0 || src.reserved[1] != 0) return unexpected(invalid("buffer reserved fields must be zero"));
  const auto ndim = static_cast<std::uint32_t>(src.ndim);
  for (std::uint32_t k = ndim; k < kMaxDims; ++k) {
    if (src.shape[k] != 0) return unexpected(invalid("buffer shape entries after ndim must be zero"));
  }
  for (std::uint32_t k = ndim; k < kMaxDims; ++k) {
    if (src.strides[k] != 0) return unexpected(invalid("buffer stride entries after ndim must be zero"));
  }
  // Checked before dtype_size is asked about the type.
  if (src.dtype >= kDtypeCount) {
    return unexpected(invalid(fmt::format("buffer dtype {} is unknown", static_cast<std::int32_t>(src.dtype))));
  }
  BufferDesc desc;
  desc.element_size = dtype_size(src.dtype);

  u128 count = 1;
  // Lowest and highest start of an element, in bytes relative to data. For shape {3, 4}, strides
  // {-16, 4} and 4-byte elements, the first dimension reaches -32 and the second 12, so the buffer
  // covers bytes -32 to 15.
  i128 min_offset = 0;
  i128 max_offset = 0;
  for (std::uint32_t k = 0; k < ndim; ++k) {
    const std::int64_t extent = src.shape[k];
    if (extent < 0) {
      return unexpected(invalid(fmt::format("buffer shape[{}] must not be negative, got {}", k, extent)));
    }
    // count <= 2^64 - 1 and extent < 2^63, so the product fits 128 bits.
    count *= static_cast<u128>(extent);
    // Checked after every dimension, which keeps the next product within 128 bits. The order of
    // extents therefore matters: {2^62, 2^62, 0} is refused although it holds nothing, while {0,
    // 2^62, 2^62} passes because the count stays 0.
    if (count > static_cast<u128>(kU64Max)) return unexpected(invalid("buffer element count overflow"));
    // The last index is extent - 1, so an extent of 0 needs its own case or it would step one
    // stride backwards. The product of two 64-bit values fits 128 bits; only the sums can
    // overflow.
    const i128 reach = extent == 0 ? 0 : static_cast<i128>(src.strides[k]) * (extent - 1);
    if (reach < 0) {
      if (__builtin_add_overflow(min_offset, reach, &min_offset)) {
        return unexpected(invalid("buffer minimum offset overflow"));
      }
    } else if (__builtin_add_overflow(max_offset, reach, &max_offset)) {
      return unexpected(invalid("buffer maximum offset overflow"));
    }
    desc.shape[k] = extent;
    desc.strides[k] = src.strides[k];
  }
  i128 last_byte = 0;
  // max_offset is where the furthest element starts; adding its size less one gives the last byte
  // it occupies.
  if (__builtin_add_overflow(max_offset, static_cast<i128>(desc.element_size) - 1, &last_byte)) {
    return unexpected(invalid("buffer byte extent overflow"));
  }
  // Applies to empty shapes too: a zero extent adds no reach itself, but the other dimensions
  // still count.
  if (min_offset < kI64Min || last_byte > kI64Max) {
    return unexpected(invalid(fmt::format("buffer address range [{}, {}] exceeds platform pointer offsets",
                                          i128_text(min_offset), i128_text(last_byte))));
  }
  // NULL data is accepted when some extent is 0, since there is no element to point at.
  if (count != 0 && src.data == nullptr) {
    return unexpected(invalid("buffer data must be non-null for a non-empty shape"));
  }
  // Repeats the range check with the real address. Both offsets already fit 64 bits, so adding the
  // base cannot overflow 128 bits.
  if (count != 0) {
    const auto base = static_cast<i128>(reinterpret_cast<std::uintptr_t>(src.data));
    const i128 first = base + min_offset;
    const i128 last = base + last_byte;
    if (first < 0 || last > kU64Max) {
      return unexpected(invalid(fmt::format("buffer address range [{}, {}] is outside the platform address space",
                                            i128_text(first), i128_text(last))));
    }
  }
  // Needed besides the range checks, because strides of 0 let many elements share the same bytes:
  // 2^62 elements of 8 bytes with stride 0 span 8 bytes, yet their logical size is 2^65.
  const u128 bytes = count * desc.element_size;
  if (bytes > static_cast<u128>(kU64Max)) return unexpected(invalid("buffer logical byte count overflow"));
  desc.element_count = static_cast<std::uint64_t>(count);
  desc.byte_count = static_cast<std::uint64_t>(bytes);
  return desc;
}

}  // namespace vorlit::inline engine::ffi::buffer

namespace {

using namespace vorlit::engine;
using namespace vorlit::engine::ffi;
using vorlit::engine::ffi::packet::empty_record;
using vorlit::engine::ffi::packet::own_packet;
using vorlit::engine::ffi::packet::take_packet;

// The record borrows the view's data pointer and owns nothing. The flags come from the caller:
// read-only for plain access, 0 after a packet was made mutable.
VorlitBuffer view_record(const BufferView& view, std::uint32_t flags) {
  VorlitBuffer out{};
  out.data = view.data;
  std::copy(view.shape.begin(), view.shape.end(), out.shape);
  std::copy(view.strides.begin(), view.strides.end(), out.strides);
  out.ndim = static_cast<std::int32_t>(view.ndim);
  out.dtype = view.dtype;
  out.flags = flags;
  return out;
}

// Validation and wrapping shared by adoption and the new-buffer functions.
// The release pair is attached only once the packet exists, so no failure on
// the way (validation, or an allocation that throws) ever calls it: the
// memory stays the caller's.
Result<Packet> adopt(const VorlitBuffer& src, vorlit_release_fn release_fn, void* user_data) {
  const buffer::BufferDesc desc = VORLIT_TRY(buffer::validate_buffer_desc(src));
  ExternalBuffer external(nullptr, nullptr);
  external.data = src.data;
  // Whole arrays are copied, not just ndim entries; validation has made sure that the entries
  // after ndim are zero.
  std::copy(std::begin(src.shape), std::end(src.shape), external.shape.begin());
  std::copy(std::begin(src.strides), std::end(src.strides), external.strides.begin());
  external.element_count = desc.element_count;
  external.byte_length = desc.byte_count;
  external.ndim = static_cast<std::uint32_t>(src.ndim);
  external.dtype = src.dtype;
  external.readonly = (src.flags & VORLIT_BUFFER_READONLY) != 0;
  Packet p = Packet::from_external_buffer(std::move(external));
  // Fetched again from the packet, because `external` has been moved from and the release pair
  // must sit in the copy that the packet keeps.
  ExternalBuffer* held = p.body()->payload->external_buffer();
  held->release = release_fn;
  held->user_data = user_data;
  return p;
}

// Lays out the shape without gaps, takes a pooled block for it and adopts that block like foreign
// memory, with free_pooled as its release function. Failures store a message and return the empty
// record.
VorlitPacket new_buffer(std::string_view fn, bool zero, std::uint32_t ndim, const std::int64_t* shape,
                        std::uint32_t dtype, std::int64_t ts, VorlitBuffer* view) {
  if (ndim == 0 || ndim > kMaxDims || shape == nullptr) {
    set_message(fmt::format("{}: ndim must be in 1..={}, and shape must be non-null", fn, kMaxDims));
    return empty_record();
  }
  Result<BufferLayout> layout = vorlit::engine::packet::contiguous_layout(std::span<const std::int64_t>(shape, ndim), dtype);
  if (!layout) {
    set_error_text(layout.error());
    return empty_record();
  }
  // The layout refuses byte counts above the signed 64-bit range, so the
  // size fits size_t.
  const std::size_t size = layout->byte_count == 0 ? 1 : static_cast<std::size_t>(layout->byte_count);
  // An empty shape still requests one byte, so the block has an address, while the packet's byte
  // length stays 0 because adoption derives it from the shape.
  std::unique_ptr<buffer_pool::PooledAllocation> block = buffer_pool::alloc_pooled(1, size, zero);
  if (!block) {
    set_message(fmt::format("{}: cannot allocate {} buffer bytes", fn, layout->byte_count));
    return empty_record();
  }

  VorlitBuffer desc{};
  desc.data = block->block.ptr;
  std::copy(layout->shape.begin(), layout->shape.end(), desc.shape);
  std::copy(layout->strides.begin(), layout->strides.end(), desc.strides);
  desc.ndim = static_cast<std::int32_t>(ndim);
  desc.dtype = dtype;
  // On failure `block` still owns the memory and gives it back here.
  Result<Packet> p = adopt(desc, buffer_pool::free_pooled, block.get());
  if (!p) {
    set_message(fmt::format("{}: {}", fn, p.error().display()));
    return empty_record();
  }
  (void)block.release();  // now the packet's, returned by free_pooled
  // Filled in only after adoption succeeded, so the failures above leave the caller's record
  // untouched. Its flags are 0, and its data pointer refers to the memory the packet now owns.
  if (view != nullptr) *view = desc;
  p->set_timestamp(Timestamp(ts));
  return own_packet(std::move(*p));
}

}  // namespace

extern "C" {

VORLIT_EXPORT VorlitPacket vorlit_packet_adopt_buffer(const VorlitBuffer* src, int64_t ts, vorlit_release_fn release_fn,
                                                      void* user_data) noexcept {
  return ffi_boundary(empty_record(), [&] {
    if (src == nullptr) {
      set_message("vorlit_packet_adopt_buffer: src is null");
      return empty_record();
    }
    // A release function is mandatory; a caller with nothing to free has to pass one that does
    // nothing.
    if (release_fn == nullptr) {
      set_message("vorlit_packet_adopt_buffer: release_fn is null");
      return empty_record();
    }
    Result<Packet> p = adopt(*src, release_fn, user_data);
    if (!p) {
      set_message(fmt::format("vorlit_packet_adopt_buffer: {}", p.error().display()));
      return empty_record();
    }
    p->set_timestamp(Timestamp(ts));
    return own_packet(std::move(*p));
  });
}

VORLIT_EXPORT VorlitPacket vorlit_packet_new_buffer(uint32_t ndim, const int64_t* shape, uint32_t dtype, int64_t ts,
                                                    VorlitBuffer* view) noexcept {
  return ffi_boundary(empty_record(),
                      [&] { return new_buffer("vorlit_packet_new_buffer", true, ndim, shape, dtype, ts, view); });
}

// Differs from vorlit_packet_new_buffer only in not asking the pool for zeroed memory, so the
// caller must write the elements before relying on them.
VORLIT_EXPORT VorlitPacket vorlit_packet_new_buffer_uninit(uint32_t ndim, const int64_t* shape, uint32_t dtype,
                                                           int64_t ts, VorlitBuffer* view) noexcept {
  return ffi_boundary(empty_record(), [&] {
    return new_buffer("vorlit_packet_new_buffer_uninit", false, ndim, shape, dtype, ts, view);
  });
}

// Copies the elements into an engine buffer instead of adopting the memory, so no release function
// is involved and the source stays the caller's.
VORLIT_EXPORT VorlitPacket vorlit_packet_from_buffer(const VorlitBuffer* src, int64_t ts) noexcept {
  return ffi_boundary(empty_record(), [&] {
    if (src == nullptr) {
      set_message("vorlit_packet_from_buffer: src is null");
      return empty_record();
    }
    Result<buffer::BufferDesc> desc = buffer::validate_buffer_desc(*src);
    if (!desc) {
      set_message(fmt::format("vorlit_packet_from_buffer: {}", desc.error().display()));
      return empty_record();
    }
    // Borrows the source just for the copy. The strides go along, so sources with gaps or negative
    // strides are read by their own layout.
    BufferView view;
    view.data = src->data;
    view.shape = desc->shape;
    view.strides = desc->strides;
    view.ndim = static_cast<std::uint32_t>(src->ndim);
    view.dtype = src->dtype;
    // Validation keeps every offset inside the signed 64-bit range, so the
    // copy fails only when the engine buffer cannot be made.
    Result<BufferData> copy = BufferData::copy_from_view(view);
    if (!copy) {
      set_message("vorlit_packet_from_buffer: invalid shape/dtype");
      return empty_record();
    }
    Packet p = Packet::from_builtin(BuiltinPayload::Buffer(std::move(*copy)));
    p.set_timestamp(Timestamp(ts));
    return own_packet(std::move(p));
  });
}

// Passing NULL for `out` merely asks whether the packet has a buffer view. A false result from
// these checks stores no last error, and `out` is then left as it was.
VORLIT_EXPORT bool vorlit_packet_as_buffer(const VorlitPacket* pkt, VorlitBuffer* out) noexcept {
  return ffi_boundary(false, [&] {
    if (pkt == nullptr || pkt->owner == nullptr) return false;
    const std::optional<BufferView> view = vorlit::engine::ffi::packet::body_of(*pkt)->payload->buffer_view();
    if (!view) return false;
    // Marked read-only whatever the payload is; write access goes through
    // vorlit_packet_make_mutable_buffer.
    if (out != nullptr) *out = view_record(*view, VORLIT_BUFFER_READONLY);
    return true;
  });
}

// The record is rewritten on success and on an engine error alike, so callers must go on with *pkt
// and not with a copy made before the call.
VORLIT_EXPORT uint32_t vorlit_packet_make_mutable_buffer(VorlitPacket* pkt, VorlitBuffer* out) noexcept {
  return ffi_status([&]() -> std::uint32_t {
    if (pkt == nullptr) return status_from_error(Error::invalid_argument("pkt is null"));
    if (pkt->owner == nullptr) {
      return status_from_error(Error::invalid_argument(
          "make_mutable requires a caller-owned packet (owner non-null); for a borrowed input packet, take_input "
          "first"));
    }
    // The caller's record is emptied before its packet is taken over, so the two never both claim
    // ownership. If an exception escaped before the packet is put back, the caller would hold an
    // empty record instead of a dangling one.
    Packet p = take_packet(std::exchange(*pkt, empty_record()));
    Result<BufferView> view = p.make_mutable_buffer();
    // Kept in a variable instead of returned at once, because the packet must go back into *pkt
    // even when it could not be made mutable.
    std::uint32_t status = VORLIT_OK;
    if (!view) {
      status = status_from_error(std::move(view).error());
    } else if (out != nullptr) {
      *out = view_record(*view, 0);
    }
    *pkt = own_packet(std::move(p));
    return status;
  });
}

}  // extern "C"
