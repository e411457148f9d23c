/*
 * Converts between engine packets and the flat C record, and exports the functions that build,
 * read, annotate, clone and release such records. The owner word holds a raw pointer to a counted
 * body: own_packet moves one reference into it, take_packet moves it out again, and borrow_packet
 * writes the pointer without a reference. Readers follow the owner word and leave the count alone.
 * Functions that change a packet empty the caller's record, work on the packet and write the
 * record anew. An owned record stands for one reference, so it must be dropped or handed over
 * exactly once.
 */
#include "ffi/packet.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "ffi/boundary.hpp"

namespace vorlit::inline engine::ffi::packet {
namespace {

// An external buffer over a null pointer still carries a payload, so its
// data word must not read as "no payload".
const void* data_word(const Payload& payload) noexcept {
  // The value 1 is a marker, not an address to read. It matters to vorlit_packet_debug_string,
  // which takes a null data word to mean an empty packet.
  const void* data = payload.data_ptr();
  return data != nullptr ? data : reinterpret_cast<const void*>(std::uintptr_t{1});
}

// Takes no reference itself; own_packet and borrow_packet decide whether the record owns one. The
// data word points into the payload, so it is good only while the body lives. The release word
// stays null because engine packets are given back through the owner word. A missing body still
// keeps its timestamp.
VorlitPacket record_of(const PacketBody* body, Timestamp ts) noexcept {
  if (body == nullptr) return empty_record(ts);
  const Payload& payload = *body->payload;
  return VorlitPacket{data_word(payload), payload.type_id(), ts.value(), const_cast<PacketBody*>(body), nullptr};
}

}  // namespace

VorlitPacket own_packet(Packet p) noexcept {
  // Read before take_body empties the packet. release() then gives up the pointer without lowering
  // the count, and that count now belongs to the record.
  const Timestamp ts = p.timestamp();
  return record_of(p.take_body().release(), ts);
}

// The record is valid only while `p` keeps the body alive. It looks the same as an owned one, so
// passing it to take_packet or vorlit_packet_drop would give back a reference nobody took.
VorlitPacket borrow_packet(const Packet& p) noexcept { return record_of(p.body(), p.timestamp()); }

Packet take_packet(VorlitPacket record) {
  const Timestamp ts(record.timestamp);
  // The owner is tested first because an engine record has its data word set as well. adopt takes
  // over the reference the record already counts, without adding one, so the record and its copies
  // are spent afterwards.
  if (record.owner != nullptr) {
    return Packet(RefPtr<PacketBody>::adopt(static_cast<PacketBody*>(record.owner)), ts);
  }
  // Data without an owner is a record the caller built: the packet wraps the caller's pointer
  // together with its release function.
  if (record.data != nullptr) {
    Packet p = Packet::from_foreign(const_cast<void*>(record.data), record.type_id, record.release);
    p.set_timestamp(ts);
    return p;
  }
  // Neither owner nor data: an empty packet that still carries its timestamp.
  return Packet(nullptr, ts);
}

}  // namespace vorlit::inline engine::ffi::packet

// ---- The exported packet functions ----------------------------------------

namespace vorlit::inline engine::ffi::packet {
namespace {

// The payload behind a record's owner word, or null for an empty or
// caller-built record.
const Payload* payload_of(const VorlitPacket* pkt) noexcept {
  if (pkt == nullptr || pkt->owner == nullptr) return nullptr;
  return body_of(*pkt)->payload.get();
}

// Folds a missing record, body or built-in payload into one null, which the typed readers answer
// with false.
const BuiltinPayload* builtin_of(const VorlitPacket* pkt) noexcept {
  const Payload* payload = payload_of(pkt);
  return payload != nullptr ? payload->builtin() : nullptr;
}

// The metadata value under `key` of the record's body; null for a missing
// key, a null or non-UTF-8 key, a null record or a record without a body.
// The key is read first, as every metadata reader does.
const MetadataValue* metadata_of(const VorlitPacket* pkt, const char* key) {
  // The value returned lies inside the body's own entries, so it must be used before the packet is
  // changed or dropped.
  const std::optional<std::string_view> k = cstr_arg(key);
  if (!k || pkt == nullptr || pkt->owner == nullptr) return nullptr;
  const MetadataEntries& entries = body_of(*pkt)->metadata_entries();
  auto it = entries.find(*k);
  return it == entries.end() ? nullptr : &it->second;
}

// The Packet factories take no timestamp, so it is set here before the reference moves into the
// record.
VorlitPacket make_record(Packet p, std::int64_t ts) {
  p.set_timestamp(Timestamp(ts));
  return own_packet(std::move(p));
}

// The shared path of the four setters once the value is checked: the
// caller's reference is taken out of `*pkt` for the call (so a fault leaves
// `*pkt` empty with the reference given back) and the record is rewritten
// from the packet, whose body may be new.
std::uint32_t set_metadata(VorlitPacket* pkt, const char* key, MetadataValue value) {
  // Every check comes before the record is taken apart, so a rejected call leaves `*pkt` as it
  // was. A caller-built record has no body to hold metadata and is refused.
  if (pkt == nullptr) return status_from_error(Error::invalid_argument("packet must not be null"));
  const std::optional<std::string_view> k = cstr_arg(key);
  if (!k || k->empty()) return status_from_error(Error::invalid_argument("metadata key must not be empty"));
  if (pkt->owner == nullptr) {
    return status_from_error(Error::invalid_argument("metadata can only be set on an owned engine packet"));
  }
  Packet p = take_packet(std::exchange(*pkt, empty_record()));
  // The key is copied because the view refers to the caller's memory, which need not last beyond
  // the call.
  p.set_metadata(std::string(*k), std::move(value));
  *pkt = own_packet(std::move(p));
  return VORLIT_OK;
}

}  // namespace
}  // namespace vorlit::inline engine::ffi::packet

using namespace vorlit::engine;
using namespace vorlit::engine::ffi;
using namespace vorlit::engine::ffi::packet;

extern "C" {

// As with the other constructors, the caller owns the result and must drop it or hand it over. If
// building the packet throws, the boundary returns an empty record.
VORLIT_EXPORT VorlitPacket vorlit_packet_from_i64(int64_t value, int64_t ts) noexcept {
  return ffi_boundary(empty_record(), [&] { return make_record(Packet::from_i64(value), ts); });
}

VORLIT_EXPORT VorlitPacket vorlit_packet_from_f64(double value, int64_t ts) noexcept {
  return ffi_boundary(empty_record(), [&] { return make_record(Packet::from_f64(value), ts); });
}

VORLIT_EXPORT VorlitPacket vorlit_packet_from_bool(bool value, int64_t ts) noexcept {
  return ffi_boundary(empty_record(), [&] { return make_record(Packet::from_bool(value), ts); });
}

VORLIT_EXPORT VorlitPacket vorlit_packet_from_str(const char* text, int64_t ts) noexcept {
  return ffi_boundary(empty_record(), [&] {
    // A null text makes a packet holding an empty string, not an error.
    return make_record(Packet::from_string(cstr_arg(text).value_or(std::string_view())), ts);
  });
}

VORLIT_EXPORT VorlitPacket vorlit_packet_from_bytes(const void* data, size_t len, int64_t ts) noexcept {
  return ffi_boundary(empty_record(), [&] {
    std::vector<std::uint8_t> bytes;
    // Null data or a zero length leaves the vector empty and gives a packet with no bytes.
    if (data != nullptr && len != 0) {
      // Stops an impossible length before it is used to compute the end pointer below.
      if (len > static_cast<std::size_t>(INT64_MAX)) internal_fault("byte payload length above the signed range");
      const auto* first = static_cast<const std::uint8_t*>(data);
      // The bytes are copied, so the caller may reuse its buffer once the call returns.
      bytes.assign(first, first + len);
    }
    return make_record(Packet::from_bytes(std::move(bytes)), ts);
  });
}

// The readers run without the barrier: they only read the body and cannot
// throw.

VORLIT_EXPORT bool vorlit_packet_as_i64(const VorlitPacket* pkt, int64_t* out) noexcept {
  // No conversion is attempted: the result is true only if the payload itself holds this type.
  // `out` may be null to test the type alone, and it is left untouched on false. The f64 and bool
  // readers work the same way.
  const BuiltinPayload* b = builtin_of(pkt);
  const std::int64_t* v = b != nullptr ? b->as_i64() : nullptr;
  if (v == nullptr) return false;
  if (out != nullptr) *out = *v;
  return true;
}

VORLIT_EXPORT bool vorlit_packet_as_f64(const VorlitPacket* pkt, double* out) noexcept {
  const BuiltinPayload* b = builtin_of(pkt);
  const double* v = b != nullptr ? b->as_f64() : nullptr;
  if (v == nullptr) return false;
  if (out != nullptr) *out = *v;
  return true;
}

VORLIT_EXPORT bool vorlit_packet_as_bool(const VorlitPacket* pkt, bool* out) noexcept {
  const BuiltinPayload* b = builtin_of(pkt);
  const bool* v = b != nullptr ? b->as_bool() : nullptr;
  if (v == nullptr) return false;
  if (out != nullptr) *out = *v;
  return true;
}

VORLIT_EXPORT bool vorlit_packet_as_str(const VorlitPacket* pkt, const char** out) noexcept {
  const BuiltinPayload* b = builtin_of(pkt);
  const std::string* v = b != nullptr ? b->as_str() : nullptr;
  if (v == nullptr) return false;
  // Points into the payload's own string without copying, so the text lasts only as long as the
  // packet is held.
  if (out != nullptr) *out = v->c_str();
  return true;
}

VORLIT_EXPORT bool vorlit_packet_as_bytes(const VorlitPacket* pkt, const uint8_t** data, size_t* len) noexcept {
  const BuiltinPayload* b = builtin_of(pkt);
  if (b == nullptr || b->as_bytes() == nullptr) return false;
  // The two outputs are independent and either may be null. An empty payload still returns true
  // with a length of 0, so the caller should judge by the result and the length, not by the
  // pointer.
  if (data != nullptr) *data = static_cast<const std::uint8_t*>(b->data_ptr());
  if (len != nullptr) *len = b->as_bytes()->size();
  return true;
}

VORLIT_EXPORT bool vorlit_packet_has_metadata(const VorlitPacket* pkt, const char* key) noexcept {
  // True for an entry of whatever type; the typed readers below also require the type to match.
  return ffi_boundary(false, [&] { return metadata_of(pkt, key) != nullptr; });
}

VORLIT_EXPORT bool vorlit_packet_metadata_i64(const VorlitPacket* pkt, const char* key, int64_t* out) noexcept {
  return ffi_boundary(false, [&] {
    const MetadataValue* v = metadata_of(pkt, key);
    // A value of another type counts as absent and is not converted, so an f64 entry gives false
    // here.
    if (v == nullptr || !v->is_i64()) return false;
    if (out != nullptr) *out = v->as_i64();
    return true;
  });
}

VORLIT_EXPORT bool vorlit_packet_metadata_f64(const VorlitPacket* pkt, const char* key, double* out) noexcept {
  return ffi_boundary(false, [&] {
    const MetadataValue* v = metadata_of(pkt, key);
    if (v == nullptr || !v->is_f64()) return false;
    if (out != nullptr) *out = v->as_f64();
    return true;
  });
}

VORLIT_EXPORT bool vorlit_packet_metadata_bool(const VorlitPacket* pkt, const char* key, bool* out) noexcept {
  return ffi_boundary(false, [&] {
    const MetadataValue* v = metadata_of(pkt, key);
    if (v == nullptr || !v->is_bool()) return false;
    if (out != nullptr) *out = v->as_bool();
    return true;
  });
}

VORLIT_EXPORT bool vorlit_packet_metadata_str(const VorlitPacket* pkt, const char* key, const char** out) noexcept {
  return ffi_boundary(false, [&] {
    const MetadataValue* v = metadata_of(pkt, key);
    if (v == nullptr || !v->is_str()) return false;
    // Unlike vorlit_packet_as_str, the text goes through a returned slot instead of pointing into
    // the packet. The slot is used for every string value read, so copy the text before reading
    // the next.
    const char* text = returned_cstr_slot(ReturnedSlot::PacketMetadataStr, v->as_str());
    if (out != nullptr) *out = text;
    return true;
  });
}

VORLIT_EXPORT size_t vorlit_packet_metadata_count(const VorlitPacket* pkt) noexcept {
  // A caller-built record has no metadata and counts 0.
  if (pkt == nullptr || pkt->owner == nullptr) return 0;
  return body_of(*pkt)->metadata_entries().size();
}

VORLIT_EXPORT const char* vorlit_packet_metadata_key_at(const VorlitPacket* pkt, size_t index) noexcept {
  return ffi_boundary<const char*>(nullptr, [&]() -> const char* {
    if (pkt == nullptr || pkt->owner == nullptr) return nullptr;
    const MetadataEntries& entries = body_of(*pkt)->metadata_entries();
    // Valid indexes run from 0 to the count minus 1, and null marks the end of a walk. Adding or
    // removing an entry may shift the others, so do not change the metadata while walking it.
    if (index >= entries.size()) return nullptr;
    return returned_cstr_slot(ReturnedSlot::PacketMetadataKeyAt, std::next(entries.begin(), index)->first);
  });
}

VORLIT_EXPORT uint32_t vorlit_packet_set_metadata_i64(VorlitPacket* pkt, const char* key, int64_t value) noexcept {
  return ffi_status([&] { return set_metadata(pkt, key, MetadataValue::I64(value)); });
}

VORLIT_EXPORT uint32_t vorlit_packet_set_metadata_f64(VorlitPacket* pkt, const char* key, double value) noexcept {
  return ffi_status([&] { return set_metadata(pkt, key, MetadataValue::F64(value)); });
}

VORLIT_EXPORT uint32_t vorlit_packet_set_metadata_bool(VorlitPacket* pkt, const char* key, bool value) noexcept {
  return ffi_status([&] { return set_metadata(pkt, key, MetadataValue::Bool(value)); });
}

VORLIT_EXPORT uint32_t vorlit_packet_set_metadata_str(VorlitPacket* pkt, const char* key, const char* value) noexcept {
  return ffi_status([&] {
    const std::optional<std::string_view> v = cstr_arg(value);
    // The value is checked before the packet and key, so a null string is the error reported when
    // several arguments are wrong.
    if (!v) return status_from_error(Error::invalid_argument("metadata string must be valid UTF-8"));
    return set_metadata(pkt, key, MetadataValue::Str(std::string(*v)));
  });
}

VORLIT_EXPORT bool vorlit_packet_remove_metadata(VorlitPacket* pkt, const char* key) noexcept {
  return ffi_boundary(false, [&] {
    const std::optional<std::string_view> k = cstr_arg(key);
    if (pkt == nullptr || !k) return false;
    // Of the cases that return false, this one leaves a message; a key that is simply not there
    // does not.
    if (pkt->owner == nullptr) {
      set_message("metadata can only be removed from an owned engine packet");
      return false;
    }
    // The record is emptied while the packet is worked on, then rewritten below whether or not
    // anything was removed, so the caller keeps its reference either way.
    Packet p = take_packet(std::exchange(*pkt, empty_record()));
    const bool removed = p.remove_metadata(*k).has_value();
    *pkt = own_packet(std::move(p));
    return removed;
  });
}

VORLIT_EXPORT uint32_t vorlit_packet_make_mutable_bytes(VorlitPacket* pkt, uint8_t** data, size_t* len) noexcept {
  return ffi_status([&]() -> std::uint32_t {
    if (pkt == nullptr) return status_from_error(Error::invalid_argument("pkt is null"));
    if (pkt->owner == nullptr) {
      return status_from_error(Error::invalid_argument("make_mutable requires a caller-owned packet"));
    }
    Packet p = take_packet(std::exchange(*pkt, empty_record()));
    Result<BuiltinPayload*> builtin = p.make_mutable_builtin();
    // Failures are held here instead of being returned at once. The caller's record is empty at
    // this point, and an early return would destroy `p` and lose the packet; falling through puts
    // it back in `*pkt` on every ordinary path.
    std::uint32_t status = VORLIT_OK;
    if (!builtin) {
      status = status_from_error(std::move(builtin).error());
    } else if (std::vector<std::uint8_t>* bytes = (*builtin)->as_bytes()) {
      // Stays good after the packet moves back into the record, because that moves the reference
      // and not the bytes.
      if (data != nullptr) *data = static_cast<std::uint8_t*>(const_cast<void*>((*builtin)->data_ptr()));
      if (len != nullptr) *len = bytes->size();
    } else {
      status = status_from_error(Error::invalid_argument("this packet is not BYTES"));
    }
    *pkt = own_packet(std::move(p));
    return status;
  });
}

VORLIT_EXPORT VorlitPacket vorlit_packet_clone(const VorlitPacket* pkt) noexcept {
  return ffi_boundary(empty_record(), [&] {
    if (pkt == nullptr) return empty_record();
    // A caller-built record has no reference count to share, so it cannot be cloned.
    if (pkt->owner == nullptr) {
      set_message("vorlit_packet_clone can only be used on engine-held packets (owner non-null)");
      return empty_record();
    }
    auto* body = static_cast<PacketBody*>(pkt->owner);
    // share adds a reference where adopt would take over the existing one: a body with a count of
    // 1 goes to 2, and both records must be dropped. The payload is not copied. The timestamp
    // comes from the record, so the clone repeats the one the caller sees there.
    return own_packet(Packet(RefPtr<PacketBody>::share(body), Timestamp(pkt->timestamp)));
  });
}

VORLIT_EXPORT void vorlit_packet_drop(VorlitPacket* pkt) noexcept {
  ffi_boundary_void([&] {
    if (pkt == nullptr) return;
    // The record is emptied first, so a release callback that looks at it
    // (or a fault while releasing) never sees a reference already given back.
    const VorlitPacket record = std::exchange(*pkt, empty_record());
    if (record.owner != nullptr) {
      // Adopting and then resetting gives back exactly the one reference this record stood for;
      // the body goes when it was the last.
      RefPtr<PacketBody>::adopt(static_cast<PacketBody*>(record.owner)).reset();
    } else if (record.data != nullptr && record.release != nullptr) {
      // Reached only for caller-built data with a release function. Without one there is nothing
      // to call, and the record has simply been emptied.
      call_release(record.release, const_cast<void*>(record.data));
    }
  });
}

VORLIT_EXPORT const char* vorlit_packet_debug_string(const VorlitPacket* pkt) noexcept {
  return ffi_boundary<const char*>("", [&] {
    if (pkt == nullptr) return returned_cstr_slot(ReturnedSlot::PacketDebugString, "Packet{null}");
    // Uses only the record's own words and does not follow the owner, so caller-built records
    // print too. A type id of 7 prints as type#7, and a null data word as Empty.
    std::string type = pkt->data == nullptr ? std::string("Empty") : fmt::format("type#{}", pkt->type_id);
    return returned_cstr_slot(ReturnedSlot::PacketDebugString,
                              fmt::format("Packet{{type={}, ts={}}}", type, Timestamp(pkt->timestamp).to_string()));
  });
}

}  // extern "C"
