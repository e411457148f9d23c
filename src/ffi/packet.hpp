// Conversions between the C packet record and engine packets.
//
// A record's `owner` word is the address of the engine's PacketBody; an owned
// record carries one body reference in it, a borrowed record none. The engine
// turns the word back into its reference in constant time and never reads it
// for anything else.
#pragma once

#include "core/packet.hpp"  // the engine packet, not this header
#include "vorlit/vorlit.h"

namespace vorlit::inline engine::ffi::packet {

// The record of the empty packet with the given timestamp.
inline VorlitPacket empty_record(Timestamp ts = Timestamp::Unset()) noexcept {
  return VorlitPacket{nullptr, 0, ts.value(), nullptr, nullptr};
}

// The record of `p`, carrying p's one body reference in `owner`. The holder
// gives it back once: by the drop function or by passing the record to a
// function that consumes it.
VorlitPacket own_packet(Packet p) noexcept;

// The same words without a reference: valid only while the engine keeps `p`
// alive, for the length of the call it is lent to.
VorlitPacket borrow_packet(const Packet& p) noexcept;

// Consumes a record passed in by value: an engine record gives back its body
// reference; a caller-built one (data set, owner null) becomes a foreign
// payload that calls release(data) once; anything else the empty packet. The
// record's timestamp is the packet's. Only an allocation failure can throw,
// and even then a caller's data is released.
Packet take_packet(VorlitPacket record);

// The body an engine record refers to (owned or borrowed), or null.
inline const PacketBody* body_of(const VorlitPacket& record) noexcept {
  return static_cast<const PacketBody*>(record.owner);
}

}  // namespace vorlit::inline engine::ffi::packet
