/*
 * Builds, reads and changes the values passed through a graph, with copy-on-write so that many
 * packets can share one body. Construction wraps data in a Payload, then a PacketBody, then a
 * Packet with an unset timestamp; reading goes down the same chain and finds nothing in an empty
 * packet. Metadata edits and writable views go through exclusive_body, and must also split off the
 * part they write, since a new body still shares its parts with the old one. Payload copies made
 * for writable views are counted in the top record of the calling thread's counter stack.
 */
#include "core/packet.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "base/arith.hpp"
#include "base/fault.hpp"
#include "base/number_text.hpp"
#include "base/utf8.hpp"

namespace vorlit::inline engine {
namespace {

// "2x3" from the first ndim extents.
std::string join_extents(std::span<const std::int64_t> shape) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A shape without extents gives an empty string, which debug_string shows as Buffer[].
    if (i) out += 'x';
    text::append_int(out, shape[i]);
  }
  return out;
}

// The text of a Str payload in double quotes: invalid UTF-8 replaced, and the
// quote, the backslash and control characters (C0, DEL and C1) escaped.
std::string quote_text(std::string_view raw) {
  const std::string text = utf8::sanitize(raw);
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The range tests need the unsigned value: where char is signed, bytes from 0x80 up would be
    // negative and pass as less than 0x20.
    const auto u = static_cast<unsigned char>(c);
    // The text is valid UTF-8 here, so U+0080..U+009F is exactly the pair
    // C2 80..C2 9F.
    if (u == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Zero in ingress_us means "not stamped", so a time of 0 must become 1 to count as a stamp.
// Negative times also become 1 instead of wrapping to a huge unsigned value.
std::uint64_t stamp_value(std::int64_t us) noexcept {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(us, 1));
}


}  // namespace

// ---- Foreign ----

Foreign::~Foreign() {
  // A moved-from object holds null in both fields, so its destructor releases nothing and the
  // pointer is given back by the last owner alone.
  void* p = std::exchange(ptr, nullptr);
  vorlit_release_fn fn = std::exchange(release, nullptr);
  if (p != nullptr && fn != nullptr) call_release(fn, p);
}

std::string Foreign::debug_string() const {
  return fmt::format("Foreign{{ptr:{}, type_id:{}}}", fmt::ptr(ptr), type_id);
}

// ---- BuiltinPayload ----

BuiltinPayload BuiltinPayload::Str(std::string v) {
  // data_ptr hands the text out as a C string, which would end at an interior NUL while byte_size
  // counted the full length. The whole text is dropped, not cut: "ab", NUL, "cd" becomes "", not
  // "ab".
  if (v.find('\0') != std::string::npos) v.clear();
  return BuiltinPayload(Variant(std::in_place_index<4>, std::move(v)));
}

const void* BuiltinPayload::data_ptr() const noexcept {
  switch (kind()) {
    case Kind::Bytes: {
      const auto& b = std::get<0>(v_);
      // An empty vector may return null from data(), so a fixed address stands in to keep the
      // result non-null.
      return b.empty() ? empty_payload_address() : b.data();
    }
    case Kind::I64: return &std::get<1>(v_);
    case Kind::F64: return &std::get<2>(v_);
    case Kind::Bool: return &std::get<3>(v_);
    case Kind::Str: return std::get<4>(v_).c_str();
    case Kind::Buffer: {
      const auto& b = std::get<5>(v_).bytes;
      return b.empty() ? empty_payload_address() : b.data();
    }
  }
  return empty_payload_address();
}

std::string BuiltinPayload::debug_string() const {
  switch (kind()) {
    case Kind::Bytes: {
      const auto& b = std::get<0>(v_);
      return fmt::format("Bytes([{}])", fmt::join(b, ", "));
    }
    case Kind::I64: return fmt::format("I64({})", std::get<1>(v_));
    case Kind::F64: return fmt::format("F64({})", text::float_to_string(std::get<2>(v_)));
    case Kind::Bool: return fmt::format("Bool({})", std::get<3>(v_));
    case Kind::Str: return fmt::format("Str({})", quote_text(std::get<4>(v_)));
    case Kind::Buffer: return fmt::format("Buffer({})", std::get<5>(v_).debug_string());
  }
  return {};
}

// ---- Payload ----

ExternalBuffer* Payload::external_buffer() noexcept {
  // An external buffer is not an alternative of the variant itself. It sits boxed inside Native
  // and is recognised by its run-time type.
  Native* n = native();
  return n ? n->get_if<ExternalBuffer>() : nullptr;
}

const ExternalBuffer* Payload::external_buffer() const noexcept {
  const Native* n = native();
  return n ? n->get_if<ExternalBuffer>() : nullptr;
}

std::uint64_t Payload::other_type_id() const noexcept {
  if (const Foreign* f = foreign()) return f->type_id;
  // An external buffer reports the same id as an engine buffer, so a check on the id alone cannot
  // tell them apart.
  return external_buffer() ? kTypeBuffer : kTypeNone;
}

std::uint64_t Payload::other_byte_size() const noexcept {
  if (const Foreign* f = foreign()) return f->size;
  if (const ExternalBuffer* e = external_buffer()) return e->byte_length;
  return 0;
}

const void* Payload::data_ptr() const noexcept {
  if (const BuiltinPayload* b = builtin()) return b->data_ptr();
  if (const Foreign* f = foreign()) return f->ptr;
  if (const ExternalBuffer* e = external_buffer()) return e->data;
  // The other two alternatives have returned by now, so the variant holds a Native and native() is
  // not null.
  return native()->address();
}

std::optional<BufferView> Payload::buffer_view() const {
  if (const BuiltinPayload* b = builtin()) {
    if (const BufferData* d = b->as_buffer()) return d->view();
    return std::nullopt;
  }
  if (const ExternalBuffer* e = external_buffer()) return e->view();
  return std::nullopt;
}

std::string Payload::debug_string() const {
  if (const BuiltinPayload* b = builtin()) return b->debug_string();
  if (const Foreign* f = foreign()) return f->debug_string();
  if (const ExternalBuffer* e = external_buffer()) return e->debug_string();
  return "Native";
}

// ---- PacketBody ----

RefPtr<PacketBody> PacketBody::create(Payload payload, MetadataEntries metadata) {
  PayloadRef p = make_ref<Payload>(std::move(payload));
  MetadataMapRef m;
  if (!metadata.empty()) m = make_ref<MetadataMap>(std::move(metadata));
  return make_ref<PacketBody>(std::move(p), std::move(m));
}

const MetadataEntries& PacketBody::metadata_entries() const noexcept {
  // The reference points into the map this body holds now. exclusive_metadata may put another map
  // in its place, so fetch the entries again after a change.
  return metadata ? metadata->entries : empty_metadata_entries();
}

// ---- Packet: construction ----

Packet Packet::from_builtin(BuiltinPayload payload) {
  return Packet(PacketBody::create(Payload(std::move(payload))), Timestamp::Unset());
}

Packet Packet::from_bytes(std::vector<std::uint8_t> bytes) { return from_builtin(BuiltinPayload::Bytes(std::move(bytes))); }
Packet Packet::from_i64(std::int64_t v) { return from_builtin(BuiltinPayload::I64(v)); }
Packet Packet::from_f64(double v) { return from_builtin(BuiltinPayload::F64(v)); }
Packet Packet::from_bool(bool v) { return from_builtin(BuiltinPayload::Bool(v)); }
Packet Packet::from_string(std::string_view text) { return from_builtin(BuiltinPayload::Str(std::string(text))); }

Packet Packet::from_foreign(void* ptr, std::uint64_t type_id, vorlit_release_fn release) {
  // The record owns the caller's pointer from here on, so a failure below
  // still gives it back exactly once.
  Foreign f(ptr, release, type_id, 0);
  if (const TypeDescriptor* d = packet::find_type_descriptor(type_id)) f.size = d->size;
  return Packet(PacketBody::create(Payload(std::move(f))), Timestamp::Unset());
}

Packet Packet::from_external_buffer(ExternalBuffer buffer) {
  return Packet(PacketBody::create(Payload(Native::make(std::move(buffer)))), Timestamp::Unset());
}

// ---- Packet: reading ----

std::optional<std::string_view> Packet::as_str() const {
  const Payload* p = payload();
  if (!p || !p->builtin()) return std::nullopt;
  const std::string* s = p->builtin()->as_str();
  // Building a Str payload checks for NUL but not for valid UTF-8, so the encoding is tested on
  // each read. The view returned points into the payload and must not outlive it.
  if (!s || !utf8::is_valid(*s)) return std::nullopt;
  return std::string_view(*s);
}

const MetadataEntries& Packet::metadata() const noexcept { return body_ ? body_->metadata_entries() : empty_metadata_entries(); }

bool Packet::has_metadata(std::string_view key) const { return metadata_value(key) != nullptr; }

const MetadataValue* Packet::metadata_value(std::string_view key) const {
  const MetadataEntries& m = metadata();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::vector<std::string> Packet::metadata_keys() const {
  std::vector<std::string> keys;
  const MetadataEntries& m = metadata();
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

std::string Packet::debug_string() const {
  std::string type;
  if (const Payload* p = payload()) {
    if (const BuiltinPayload* b = p->builtin()) {
      switch (b->kind()) {
        // Only the length is shown here, whereas BuiltinPayload::debug_string writes out every
        // byte.
        case BuiltinPayload::Kind::Bytes: type = fmt::format("Bytes[{}]", b->as_bytes()->size()); break;
        case BuiltinPayload::Kind::I64: type = fmt::format("I64({})", *b->as_i64()); break;
        case BuiltinPayload::Kind::F64:
          type = fmt::format("F64({})", text::float_to_string(*b->as_f64()));
          break;
        case BuiltinPayload::Kind::Bool: type = *b->as_bool() ? "Bool(true)" : "Bool(false)"; break;
        case BuiltinPayload::Kind::Str: type = fmt::format("Str({})", quote_text(*b->as_str())); break;
        case BuiltinPayload::Kind::Buffer: {
          const BufferData& d = *b->as_buffer();
          type = fmt::format("Buffer[{}] dtype={}", join_extents(d.shape_slice()), d.dtype);
          break;
        }
      }
    } else if (const Foreign* f = p->foreign()) {
      type = fmt::format("Foreign(type#{})", f->type_id);
    } else if (const ExternalBuffer* e = p->external_buffer()) {
      type = fmt::format("Buffer[{}] dtype={} external", join_extents(e->shape_slice()), e->dtype);
    } else {
      type = "Native";
    }
  } else {
    type = "Empty";
  }
  return fmt::format("Packet{{type={}, ts={}}}", type, timestamp_.to_string());
}

// ---- Packet: changing ----

PacketBody& Packet::exclusive_body() {
  // The caller must have ruled out an empty packet, as body_ is used unchecked. The stamps are
  // carried over so that a packet split off for writing keeps its ingress time and its end-to-end
  // flag; from then on the two bodies are stamped separately.
  if (!body_->is_exclusive()) {
    // Shares payload and metadata; copies only the stamps.
    body_ = make_ref<PacketBody>(body_->payload, body_->metadata, body_->ingress_us.load(std::memory_order_acquire),
                                 body_->e2e_recorded.load(std::memory_order_acquire));
  }
  return *body_;
}

MetadataEntries& Packet::exclusive_metadata() {
  // The body has to be made exclusive first. The map's count is of bodies, not packets: two
  // packets on one body see a map count of 1, and writing on that evidence would change the other
  // packet's metadata. Once the body is separate, the old body's reference shows up in the count
  // and forces the copy below.
  PacketBody& body = exclusive_body();
  if (!body.metadata) {
    body.metadata = make_ref<MetadataMap>();
  } else if (!body.metadata.is_exclusive()) {
    body.metadata = make_ref<MetadataMap>(body.metadata->entries);
  }
  return body.metadata->entries;
}

void Packet::set_metadata(std::string key, MetadataValue value) {
  if (!body_) return;
  MetadataEntries& m = exclusive_metadata();
  m.insert_or_assign(std::move(key), std::move(value));
}

std::optional<MetadataValue> Packet::remove_metadata(std::string_view key) {
  if (!body_) return std::nullopt;
  MetadataEntries& m = exclusive_metadata();
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  // The value is moved out before erase destroys the entry. Moving is allowed because the map is
  // this packet's own by now.
  MetadataValue v = std::move(it->second);
  m.erase(it);
  return v;
}

void Packet::stamp_ingress(std::int64_t us) {
  if (!body_) return;
  // A new body is made even for a sole holder. Passing false lets mark_e2e_recorded succeed again
  // for this packet, whatever the old body's flag says.
  body_ = make_ref<PacketBody>(body_->payload, body_->metadata, stamp_value(us), false);
}

void Packet::stamp_ingress_if_unset(std::int64_t us) noexcept {
  if (!body_) return;
  // A forwarded body is already stamped: a plain load settles it without a
  // locked compare-and-swap per hop.
  if (body_->ingress_us.load(std::memory_order_acquire) != 0) return;
  std::uint64_t expected = 0;
  // If two threads get past the load together, the exchange succeeds for only one of them. The
  // loser's time is dropped, which is why the result is not looked at.
  body_->ingress_us.compare_exchange_strong(expected, stamp_value(us), std::memory_order_acq_rel,
                                            std::memory_order_acquire);
}

bool Packet::mark_e2e_recorded() noexcept {
  if (!body_) return false;
  // A body no other packet holds cannot be marked by another thread
  // meanwhile (a new holder could only copy it from this one): no locked
  // compare-and-swap for the usual packet at a graph output.
  if (body_->is_exclusive()) {
    if (body_->e2e_recorded.load(std::memory_order_relaxed)) return false;
    body_->e2e_recorded.store(true, std::memory_order_release);
    return true;
  }
  bool expected = false;
  // Of several packets sharing this body, one gets true and the others false, so the latency is
  // recorded once per body. A body split off before the flag was set has its own flag and can
  // still give true.
  return body_->e2e_recorded.compare_exchange_strong(expected, true, std::memory_order_acq_rel,
                                                     std::memory_order_acquire);
}

// Both writable views check everything that can refuse the call before the
// body is made this packet's own: a refused call leaves the packet sharing
// its body (and so its end-to-end flag) with the other holders.

Result<BuiltinPayload*> Packet::make_mutable_builtin() {
  if (!body_) return unexpected(Error::invalid_argument("cannot get a writable view of an empty packet"));
  // Once the body is this packet's own, the payload is shared exactly when
  // another body holds it too; a shared body shares its payload with itself.
  const bool payload_shared = !body_->is_exclusive() || !body_->payload.is_exclusive();
  const BuiltinPayload* current = body_->payload->builtin();
  // Foreign and native payloads, external buffers included, are refused even when this packet is
  // the sole holder; sharing only selects the message.
  if (!current) {
    if (payload_shared) {
      return unexpected(
          Error::invalid_argument("custom payload cannot be copied by the engine (only builtin types support CoW)"));
    }
    return unexpected(Error::invalid_argument("this packet is not a builtin payload; CoW not supported"));
  }
  PayloadRef copy;
  if (payload_shared) {
    // Counted before it is made, so a copy that fails still shows.
    packet::record_cow_copy(current->byte_size());
    // Copied while body_ still holds the source, since current points into that payload. The
    // packet has not been altered yet if making the copy fails.
    copy = make_ref<Payload>(BuiltinPayload(*current));
  }
  PacketBody& body = exclusive_body();
  // The new body still refers to the shared payload until this line swaps in the copy. The copy
  // has the same kind, so the body's known_type and known_size stay right.
  if (copy) body.payload = std::move(copy);
  VORLIT_INVARIANT(body.payload.is_exclusive());
  return body.payload->builtin();
}

Result<BufferView> Packet::make_mutable_buffer() {
  if (!body_) return unexpected(Error::invalid_argument("cannot get a writable view of an empty packet"));
  const bool payload_shared = !body_->is_exclusive() || !body_->payload.is_exclusive();
  const ExternalBuffer* external = body_->payload->external_buffer();
  const BuiltinPayload* builtin = body_->payload->builtin();
  const BufferData* owned = builtin ? builtin->as_buffer() : nullptr;
  if (!external && !owned) return unexpected(Error::invalid_argument("this packet is not an VorlitBuffer"));
  PayloadRef copy;
  // A read-only external buffer is copied even for a sole holder. The result is an engine buffer,
  // so a second call on the unshared packet finds it writable and copies nothing.
  if (payload_shared || (external && external->readonly)) {
    BufferData data;
    if (external) {
      packet::record_cow_copy(external->byte_length);
      // A failed copy returns from here, before the body is touched, though it has already been
      // counted.
      data = VORLIT_TRY(BufferData::copy_from_external(*external));
    } else {
      packet::record_cow_copy(builtin->byte_size());
      data = *owned;
    }
    copy = make_ref<Payload>(BuiltinPayload::Buffer(std::move(data)));
  }
  // Swapping an external payload for an engine buffer leaves known_type at 0, the value it got
  // from the external one. Zero means "ask the payload", so the type is still answered correctly.
  PacketBody& body = exclusive_body();
  // Other holders keep the source; an external buffer held by nobody else
  // is released right here.
  if (copy) body.payload = std::move(copy);
  VORLIT_INVARIANT(body.payload.is_exclusive());
  // A copy or an engine buffer is found here. The next line serves the one case left as it was: a
  // writable external buffer with no other holder.
  if (BuiltinPayload* b = body.payload->builtin(); b && b->as_buffer()) return b->as_buffer()->view();
  if (ExternalBuffer* e = body.payload->external_buffer()) return e->view();
  return unexpected(Error::invalid_argument("this packet is not an VorlitBuffer"));
}

// ---- copy counters ----

namespace packet {

void push_cow_counters() {
  auto* frame = new CowFrame;
  // The flag tells pop_cow_counters to delete this record. It survives the push because
  // enter_cow_frame resets only the counts and the outer link.
  frame->allocated = true;
  enter_cow_frame(*frame);
}

void record_cow_copy(std::uint64_t bytes) noexcept {
  CowFrame* const top = t_cow_top;
  if (top == nullptr) return;
  // Only the top record is charged, and popping it does not add its counts to the one below, so
  // copies in a nested call are missing from the outer record. One shared Bytes payload of 1000
  // bytes adds 1 to copies and 1000 to bytes.
  top->counts.copies = arith::sat_add<std::uint64_t>(top->counts.copies, 1);
  top->counts.bytes = arith::sat_add(top->counts.bytes, bytes);
}

CowCopyCounters pop_cow_counters() noexcept {
  CowFrame* const top = t_cow_top;
  if (top == nullptr) return {};
  // The counts are returned by value, so they outlive the record, which may be deleted next.
  const CowCopyCounters counts = leave_cow_frame(*top);
  // A record kept by its pusher is unlinked here; its pusher's own
  // leave_cow_frame then changes nothing further.
  if (top->allocated) delete top;
  return counts;
}

}  // namespace packet
}  // namespace vorlit::inline engine
