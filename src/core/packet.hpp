// Packets: the values that travel through a graph.
//
// A Packet is a timestamp plus an optional shared PacketBody; a body holds a
// shared Payload and a shared metadata map. Copying a packet is one atomic
// increment and never copies data. Shared parts are never written: a packet
// that wants to change one first makes its own copy of whatever others still
// hold (copy-on-write), deciding on the reference counts alone, which is exact
// because a count of 1 read with acquire ordering means no other holder can
// exist. The only parts of a shared body that change are the two atomic
// stamps (ingress time and the end-to-end flag), and only by compare-and-swap.
//
// Copy-on-write copies are counted in a per-thread stack of CowCopyCounters
// that the scheduler pushes and pops around kernel calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "core/buffer.hpp"
#include "core/metadata.hpp"
#include "base/block_cache.hpp"
#include "base/ref_counted.hpp"
#include "base/status.hpp"
#include "base/timestamp.hpp"
#include "core/type_registry.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::inline engine {

// An owned engine-side object of any type, kept with its run-time type
// identity. The engine interprets exactly one such type, ExternalBuffer.
class Native {
 public:
  template <class T>
  static Native make(T value) {
    Native n;
    n.box_ = std::make_unique<BoxOf<T>>(std::move(value));
    return n;
  }

  const std::type_info& type() const noexcept { return box_ ? box_->type() : typeid(void); }
  template <class T>
  T* get_if() noexcept {
    return box_ && box_->type() == typeid(T) ? static_cast<T*>(box_->get()) : nullptr;
  }
  template <class T>
  const T* get_if() const noexcept {
    return box_ && box_->type() == typeid(T) ? static_cast<const T*>(box_->get()) : nullptr;
  }
  // The object's address (opaque to the engine).
  const void* address() const noexcept { return box_ ? box_->get() : nullptr; }

 private:
  struct Box {
    virtual ~Box() = default;
    virtual const std::type_info& type() const noexcept = 0;
    virtual void* get() noexcept = 0;
  };
  template <class T>
  struct BoxOf final : Box {
    explicit BoxOf(T v) : value(std::move(v)) {}
    const std::type_info& type() const noexcept override { return typeid(T); }
    void* get() noexcept override { return &value; }
    T value;
  };
  Native() = default;
  std::unique_ptr<Box> box_;
};

// A caller's object that the engine carries but never reads. Move-only: the
// one owner calls release(ptr) once when destroyed, if both are non-null.
class Foreign {
 public:
  Foreign(void* ptr, vorlit_release_fn release, std::uint64_t type_id, std::uint64_t size) noexcept
      : ptr(ptr), release(release), type_id(type_id), size(size) {}
  Foreign(Foreign&& o) noexcept
      : ptr(std::exchange(o.ptr, nullptr)),
        release(std::exchange(o.release, nullptr)),
        type_id(o.type_id),
        size(o.size) {}
  Foreign& operator=(Foreign&&) = delete;
  Foreign(const Foreign&) = delete;
  ~Foreign();

  std::string debug_string() const;

  void* ptr;
  vorlit_release_fn release;
  std::uint64_t type_id;
  std::uint64_t size;  // the registered size of type_id at creation, 0 when unregistered
};

// The payloads the engine knows: bytes, i64, f64, bool, text (NUL-terminated,
// no interior NUL) or an engine buffer. Copying it is a deep copy.
class BuiltinPayload {
 public:
  enum class Kind : std::uint8_t { Bytes, I64, F64, Bool, Str, Buffer };
  using Variant = std::variant<std::vector<std::uint8_t>, std::int64_t, double, bool, std::string, BufferData>;

  static BuiltinPayload Bytes(std::vector<std::uint8_t> v) {
    return BuiltinPayload(Variant(std::in_place_index<0>, std::move(v)));
  }
  static BuiltinPayload I64(std::int64_t v) { return BuiltinPayload(Variant(std::in_place_index<1>, v)); }
  static BuiltinPayload F64(double v) { return BuiltinPayload(Variant(std::in_place_index<2>, v)); }
  static BuiltinPayload Bool(bool v) { return BuiltinPayload(Variant(std::in_place_index<3>, v)); }
  // A text with a NUL byte becomes the empty text.
  static BuiltinPayload Str(std::string v);
  static BuiltinPayload Buffer(BufferData v) {
    return BuiltinPayload(Variant(std::in_place_index<5>, std::move(v)));
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  std::vector<std::uint8_t>* as_bytes() noexcept { return std::get_if<0>(&v_); }
  const std::vector<std::uint8_t>* as_bytes() const noexcept { return std::get_if<0>(&v_); }
  std::int64_t* as_i64() noexcept { return std::get_if<1>(&v_); }
  const std::int64_t* as_i64() const noexcept { return std::get_if<1>(&v_); }
  double* as_f64() noexcept { return std::get_if<2>(&v_); }
  const double* as_f64() const noexcept { return std::get_if<2>(&v_); }
  bool* as_bool() noexcept { return std::get_if<3>(&v_); }
  const bool* as_bool() const noexcept { return std::get_if<3>(&v_); }
  std::string* as_str() noexcept { return std::get_if<4>(&v_); }
  const std::string* as_str() const noexcept { return std::get_if<4>(&v_); }
  BufferData* as_buffer() noexcept { return std::get_if<5>(&v_); }
  const BufferData* as_buffer() const noexcept { return std::get_if<5>(&v_); }
  Variant& variant() noexcept { return v_; }
  const Variant& variant() const noexcept { return v_; }

  std::uint64_t type_id() const noexcept { return static_cast<std::uint64_t>(v_.index()) + kTypeBytes; }
  // Bytes: length; I64/F64: 8; Bool: 1; Str: length without the terminator;
  // Buffer: element bytes. Inline: queues and stages ask for it per packet.
  std::uint64_t byte_size() const noexcept {
    switch (kind()) {
      case Kind::Bytes: return std::get_if<0>(&v_)->size();
      case Kind::I64: return 8;
      case Kind::F64: return 8;
      case Kind::Bool: return 1;
      case Kind::Str: return std::get_if<4>(&v_)->size();
      case Kind::Buffer: return std::get_if<5>(&v_)->bytes.size();
    }
    return 0;
  }
  // Never null: payloads without storage give empty_payload_address().
  const void* data_ptr() const noexcept;
  std::string debug_string() const;

 private:
  explicit BuiltinPayload(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// The data of a packet, shared between bodies and released with the last one.
class Payload final : public RefCounted {
 public:
  using Variant = std::variant<Native, BuiltinPayload, Foreign>;
  VORLIT_BLOCK_CACHED(Payload)

  explicit Payload(Native v) : v_(std::in_place_index<0>, std::move(v)) {}
  explicit Payload(BuiltinPayload v) : v_(std::in_place_index<1>, std::move(v)) {}
  explicit Payload(Foreign v) : v_(std::in_place_index<2>, std::move(v)) {}

  Native* native() noexcept { return std::get_if<0>(&v_); }
  const Native* native() const noexcept { return std::get_if<0>(&v_); }
  BuiltinPayload* builtin() noexcept { return std::get_if<1>(&v_); }
  const BuiltinPayload* builtin() const noexcept { return std::get_if<1>(&v_); }
  Foreign* foreign() noexcept { return std::get_if<2>(&v_); }
  const Foreign* foreign() const noexcept { return std::get_if<2>(&v_); }
  ExternalBuffer* external_buffer() noexcept;
  const ExternalBuffer* external_buffer() const noexcept;

  // The type id: 1..6 for builtins, 6 for an external buffer, 0 for any other
  // native object, the caller's id for a foreign payload. Both are asked per
  // packet on every hop (type checks, queue byte counts): the built-in case,
  // the common one, is answered inline.
  std::uint64_t type_id() const noexcept {
    if (const BuiltinPayload* b = builtin()) [[likely]]
      return b->type_id();
    return other_type_id();
  }
  std::uint64_t byte_size() const noexcept {
    if (const BuiltinPayload* b = builtin()) [[likely]]
      return b->byte_size();
    return other_byte_size();
  }
  // The content's address. An external buffer gives its own data pointer,
  // which may be null for a buffer without elements; every other kind is
  // non-null.
  const void* data_ptr() const noexcept;
  // The view of an engine or external buffer; none for other payloads.
  std::optional<BufferView> buffer_view() const;
  std::string debug_string() const;

 private:
  std::uint64_t other_type_id() const noexcept;
  std::uint64_t other_byte_size() const noexcept;
  Variant v_;
};

using PayloadRef = RefPtr<Payload>;

// What packets share. `payload` is never null; a null `metadata` stands for
// the empty map (so that packets without metadata allocate none).
class PacketBody final : public RefCounted {
 public:
  VORLIT_BLOCK_CACHED(PacketBody)
  PacketBody(PayloadRef payload, MetadataMapRef metadata, std::uint64_t ingress_us = 0,
             bool e2e_recorded = false) noexcept
      : payload(std::move(payload)),
        metadata(std::move(metadata)),
        ingress_us(ingress_us),
        e2e_recorded(e2e_recorded),
        known_type(known_type_of(*this->payload)),
        known_size(known_size_of(*this->payload)) {}

  // A new body over new shared references to both parts.
  static RefPtr<PacketBody> create(Payload payload, MetadataEntries metadata = {});

  const MetadataEntries& metadata_entries() const noexcept;

  PayloadRef payload;
  MetadataMapRef metadata;
  // Microseconds since the graph started at which the packet entered it; 0
  // when not stamped.
  std::atomic<std::uint64_t> ingress_us;
  // Set once, when the packet's end-to-end latency has been recorded.
  std::atomic<bool> e2e_recorded;
  // The payload's type id and byte size where they follow from its kind,
  // which no change of the payload alters (0: ask the payload). Queues,
  // type checks and stages ask for both on every hop, and the payload's
  // kind lies lines away from its count: answered here, a packet made on
  // one thread and passed on by another costs the passing thread the
  // body's line alone.
  const std::uint8_t known_type;
  const std::uint8_t known_size;

 private:
  static std::uint8_t known_type_of(const Payload& p) noexcept {
    const BuiltinPayload* b = p.builtin();
    return b != nullptr ? static_cast<std::uint8_t>(b->type_id()) : 0;
  }
  static std::uint8_t known_size_of(const Payload& p) noexcept {
    const BuiltinPayload* b = p.builtin();
    if (b == nullptr) return 0;
    switch (b->kind()) {
      case BuiltinPayload::Kind::I64:
      case BuiltinPayload::Kind::F64:
      case BuiltinPayload::Kind::Bool:
        return static_cast<std::uint8_t>(b->byte_size());
      default:
        return 0;
    }
  }
};

// Saturating counts of copy-on-write copies.
struct CowCopyCounters {
  std::uint64_t copies = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const CowCopyCounters&, const CowCopyCounters&) = default;
};

class Packet {
 public:
  // The empty packet: no body, timestamp Unset.
  Packet() noexcept = default;
  Packet(RefPtr<PacketBody> body, Timestamp timestamp) noexcept : body_(std::move(body)), timestamp_(timestamp) {}

  // Every constructor makes a new body (empty metadata, not stamped) and
  // gives timestamp Unset.
  static Packet from_builtin(BuiltinPayload payload);
  static Packet from_bytes(std::vector<std::uint8_t> bytes);
  static Packet from_i64(std::int64_t v);
  static Packet from_f64(double v);
  static Packet from_bool(bool v);
  // A text with a NUL byte becomes the empty text.
  static Packet from_string(std::string_view text);
  // The size comes from the type registry (0 for an unregistered id).
  // release(ptr) runs once when the last reference goes, if both are non-null.
  static Packet from_foreign(void* ptr, std::uint64_t type_id, vorlit_release_fn release);
  static Packet from_external_buffer(ExternalBuffer buffer);
  // Any other engine-side object: type id 0, opaque to the engine.
  template <class T>
  static Packet from_native(T value) {
    return Packet(PacketBody::create(Payload(Native::make(std::move(value)))), Timestamp::Unset());
  }

  bool empty() const noexcept { return !body_; }
  PacketBody* body() const noexcept { return body_.get(); }
  const RefPtr<PacketBody>& body_ref() const noexcept { return body_; }
  // Gives up the body reference (the packet becomes empty).
  RefPtr<PacketBody> take_body() noexcept { return std::move(body_); }
  const Payload* payload() const noexcept { return body_ ? body_->payload.get() : nullptr; }

  Timestamp timestamp() const noexcept { return timestamp_; }
  void set_timestamp(Timestamp ts) noexcept { timestamp_ = ts; }

  std::uint64_t type_id() const noexcept {
    if (!body_) return kTypeNone;
    return body_->known_type != 0 ? body_->known_type : body_->payload->type_id();
  }
  std::uint64_t byte_size() const noexcept {
    if (!body_) return 0;
    return body_->known_size != 0 ? body_->known_size : body_->payload->byte_size();
  }
  // The text of a Str payload when it is valid UTF-8; none otherwise.
  std::optional<std::string_view> as_str() const;
  // The body's reference count; 0 for an empty packet.
  std::uint64_t ref_count() const noexcept { return body_ ? body_->ref_count() : 0; }
  std::uint64_t ingress_us() const noexcept {
    return body_ ? body_->ingress_us.load(std::memory_order_acquire) : 0;
  }

  // Metadata; an empty packet has none.
  const MetadataEntries& metadata() const noexcept;
  bool has_metadata(std::string_view key) const;
  // The stored value, or null.
  const MetadataValue* metadata_value(std::string_view key) const;
  std::vector<std::string> metadata_keys() const;

  // Inserts or replaces one entry in this packet's own copy of the map; other
  // packets sharing the body keep theirs. An empty packet drops the value.
  void set_metadata(std::string key, MetadataValue value);
  // Removes the key from this packet's own copy of the map (copying shared
  // parts even when the key is absent); the removed value or none.
  std::optional<MetadataValue> remove_metadata(std::string_view key);

  // Moves this packet to a new body sharing the payload and metadata, with
  // ingress_us = max(us, 1) and the end-to-end flag cleared. Other holders
  // keep the old body. An empty packet is left unchanged.
  void stamp_ingress(std::int64_t us);
  // On the shared body itself: ingress_us goes from 0 to max(us, 1); a body
  // already stamped keeps its value.
  void stamp_ingress_if_unset(std::int64_t us) noexcept;
  // True only for the call that sets the body's end-to-end flag.
  bool mark_e2e_recorded() noexcept;

  // Exclusive, writable access to the builtin payload, copying shared parts
  // first. The pointer is valid while this packet is alive and unchanged.
  Result<BuiltinPayload*> make_mutable_builtin();
  // A writable view of the buffer, copying first when the payload is shared
  // or is a read-only external buffer.
  Result<BufferView> make_mutable_buffer();

  // "Packet{type=..., ts=...}".
  std::string debug_string() const;

 private:
  // Makes the body this packet's alone, sharing payload and metadata.
  PacketBody& exclusive_body();
  MetadataEntries& exclusive_metadata();

  RefPtr<PacketBody> body_;
  Timestamp timestamp_ = Timestamp::Unset();
};

namespace packet {

// One record of the per-thread copy counter stack. The stack is linked
// through its records, which live where their pusher keeps them: the
// kernel-call wrapper keeps its record on its own stack frame, so a push and
// a pop around every call are a few instructions, no allocation.
struct CowFrame {
  CowCopyCounters counts;
  CowFrame* outer = nullptr;
  bool allocated = false;  // pushed by push_cow_counters
};
[[gnu::tls_model("initial-exec")]] inline constinit thread_local CowFrame* t_cow_top = nullptr;

// Pushes `frame` (zeroed); it must stay alive until its leave_cow_frame,
// which pops it and everything pushed after it and not popped.
inline void enter_cow_frame(CowFrame& frame) noexcept {
  frame.counts = {};
  frame.outer = t_cow_top;
  t_cow_top = &frame;
}
inline CowCopyCounters leave_cow_frame(CowFrame& frame) noexcept {
  t_cow_top = frame.outer;
  return frame.counts;
}

// Pushes a zeroed record of the stack's own.
void push_cow_counters();
// Adds one copy of `bytes` to the top record (saturating); nothing when the
// stack is empty.
void record_cow_copy(std::uint64_t bytes) noexcept;
// Removes and returns the top record; zeros when the stack is empty.
CowCopyCounters pop_cow_counters() noexcept;

}  // namespace packet
}  // namespace vorlit::inline engine
