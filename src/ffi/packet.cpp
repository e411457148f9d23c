#include "ffi/packet.hpp"

#include <cstdint>

namespace vorlit::inline engine::ffi::packet {
namespace {

// An external buffer over a null pointer still carries a payload, so its
// data word must not read as "no payload".
const void* data_word(const Payload& payload) noexcept {
  const void* data = payload.data_ptr();
  return data != nullptr ? data : reinterpret_cast<const void*>(std::uintptr_t{1});
}

VorlitPacket record_of(const PacketBody* body, Timestamp ts) noexcept {
  if (body == nullptr) return empty_record(ts);
  const Payload& payload = *body->payload;
  return VorlitPacket{data_word(payload), payload.type_id(), ts.value(), const_cast<PacketBody*>(body), nullptr};
}

}  // namespace

VorlitPacket own_packet(Packet p) noexcept {
  const Timestamp ts = p.timestamp();
  return record_of(p.take_body().release(), ts);
}

VorlitPacket borrow_packet(const Packet& p) noexcept { return record_of(p.body(), p.timestamp()); }

Packet take_packet(VorlitPacket record) {
  const Timestamp ts(record.timestamp);
  if (record.owner != nullptr) {
    return Packet(RefPtr<PacketBody>::adopt(static_cast<PacketBody*>(record.owner)), ts);
  }
  if (record.data != nullptr) {
    Packet p = Packet::from_foreign(const_cast<void*>(record.data), record.type_id, record.release);
    p.set_timestamp(ts);
    return p;
  }
  return Packet(nullptr, ts);
}

}  // namespace vorlit::inline engine::ffi::packet
