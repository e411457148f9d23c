// The C buffer record: validation of caller-supplied descriptions and the
// views the engine writes.
#pragma once

#include <cstdint>

#include "base/status.hpp"
#include "core/buffer.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::inline engine::ffi::buffer {

// What a valid description amounts to.
struct BufferDesc {
  Dims shape{};
  Dims strides{};
  std::uint32_t element_size = 0;
  std::uint64_t element_count = 0;
  std::uint64_t byte_count = 0;  // element_count * element_size
};

// Checks a caller's record: the fields in order (ndim, device, flags,
// reserved words, entries beyond ndim, dtype), then the extents and the
// address range the strides reach, all in 128-bit arithmetic so that no
// record, however extreme, overflows unnoticed. Failures are InvalidArgument.
Result<BufferDesc> validate_buffer_desc(const VorlitBuffer& src);

}  // namespace vorlit::inline engine::ffi::buffer
