// The output step shared by the buffer kernels that write a new buffer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vorlit/kernel.hpp"

namespace vorlit_kernels {

// A new dense buffer of the input's shape and `dtype`, its writable view in
// *out. Its bytes are not cleared: every caller writes every element before
// the packet leaves the kernel, so zeroing first would only be a second pass
// over the memory. When the engine cannot make one, the call's error says
// why and the packet is empty: the caller returns VORLIT_ERR_KERNEL_FAILED
// and never writes through the view.
inline vorlit::Packet new_output_buffer(const vorlit::Context& cc, const VorlitBuffer& in, std::int32_t dtype,
                                        VorlitBuffer* out) {
  *out = VorlitBuffer{};
  vorlit::Packet packet(vorlit_packet_new_buffer_uninit(static_cast<std::uint32_t>(in.ndim), in.shape,
                                                        static_cast<std::uint32_t>(dtype),
                                                        vorlit::kTimestampUnset, out),
                        vorlit::Packet::kEngine);
  if (packet.IsEmpty() || out->data == nullptr) {
    char text[256];
    const int n = std::snprintf(text, sizeof text, "cannot make the output buffer: %s", vorlit_last_error());
    if (n >= static_cast<int>(sizeof text)) text[vorlit::detail::utf8_boundary(text, sizeof text - 1)] = '\0';
    cc.SetError(text);
    packet.reset();
  }
  return packet;
}

}  // namespace vorlit_kernels
