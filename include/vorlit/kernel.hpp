// The kernel SDK: a thin C++ layer over the C interface for kernels written
// as classes.
//
// The SDK is C++20: compile code that includes this header or
// vorlit/adapter.hpp with -std=c++20 or later (vorlit/vorlit.h alone is C11).
//
// A kernel derives from vorlit::Kernel, defines Process (and Open and Close
// where it needs them) against a vorlit::Context, handles packets through
// vorlit::Packet, declares its ports in a static GetContract(VorlitContract*)
// and reports failures with VORLIT_CHECK. vorlit/adapter.hpp turns such a
// class into the six-entry C table and registers it.
//
// Every method of Context and Packet is one call of the C function of the
// same name, so a kernel built with this header talks to the engine only
// through the exported C interface. The SDK itself throws nothing: failures
// come back as status codes and false results. An exception thrown by the
// kernel's own code is caught by the adapter at the C boundary.
//
// This header includes only vorlit/vorlit.h and the standard library. It
// must never share a translation unit with the engine's own headers: the
// engine has its own Packet and Context, and a file that sees both fails to
// compile instead of mixing them up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "vorlit/vorlit.h"

namespace vorlit {

// Timestamp sentinels as the C interface carries them. A packet emitted with
// kTimestampUnset takes the timestamp of the input set being processed.
inline constexpr std::int64_t kTimestampUnset = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kTimestampPostStream = std::numeric_limits<std::int64_t>::max() - 2;
inline constexpr std::int64_t kTimestampDone = std::numeric_limits<std::int64_t>::max();

// Close reasons as vorlit::Context::CloseReason reports them.
inline constexpr std::uint32_t kCloseNormal = 0;
inline constexpr std::uint32_t kCloseError = 1;
inline constexpr std::uint32_t kCloseCancelled = 2;

class Context;

// One packet value with what the wrapper owns of it.
//
// kNone: nothing to release (a borrowed input view, an empty or moved-from
// wrapper); kForeign: a caller-built packet whose release callback is called
// with its data pointer; kEngine: one engine reference, given back with
// vorlit_packet_drop. A wrapper releases what it holds exactly once: in
// reset, in its destructor, or never when it was handed to Context::Emit.
// Wrappers move and never copy; a move leaves the source kNone and empty.
class VORLIT_EXPORT Packet {
 public:
  enum Ownership : std::int32_t { kNone = 0, kForeign = 1, kEngine = 2 };

  static constexpr VorlitPacket kEmptyValue{nullptr, 0, kTimestampUnset, nullptr, nullptr};

  Packet() noexcept = default;
  Packet(const VorlitPacket& value, Ownership ownership) noexcept : value_(value), ownership_(ownership) {}
  Packet(Packet&& other) noexcept : value_(other.value_), ownership_(other.ownership_) { other.forget(); }
  Packet& operator=(Packet&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.value_;
      ownership_ = other.ownership_;
      other.forget();
    }
    return *this;
  }
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  ~Packet() { reset(); }

  // A wrapper owning a caller-built packet: `release(data)` runs once, when
  // the wrapper is reset or, after Emit, when the engine drops its last
  // reference. `release` may be null.
  static Packet Foreign(const void* data, std::uint64_t type_id, vorlit_release_fn release,
                        std::int64_t timestamp = kTimestampUnset) noexcept {
    return Packet(VorlitPacket{data, type_id, timestamp, nullptr, release}, kForeign);
  }

  // New engine packets, timestamp Unset, tag kEngine; the empty packet when
  // the engine cannot make one.
  static Packet FromI64(std::int64_t value) noexcept {
    return Packet(vorlit_packet_from_i64(value, kTimestampUnset), kEngine);
  }
  static Packet FromF64(double value) noexcept {
    return Packet(vorlit_packet_from_f64(value, kTimestampUnset), kEngine);
  }
  static Packet FromStr(const char* text) noexcept {
    return Packet(vorlit_packet_from_str(text, kTimestampUnset), kEngine);
  }
  // A zero-filled dense buffer. The caller zeroes *view first; on success it
  // receives a writable view, on failure the packet is empty and the view's
  // data stays null.
  static Packet NewBuffer(std::uint32_t ndim, const std::int64_t* shape, std::uint32_t dtype,
                          VorlitBuffer* view) noexcept {
    return Packet(vorlit_packet_new_buffer(ndim, shape, dtype, kTimestampUnset, view), kEngine);
  }

  // Releases by tag, then holds the empty packet with tag kNone. Safe to
  // call any number of times.
  VORLIT_EXPORT void reset() noexcept {
    if (ownership_ == kEngine) {
      vorlit_packet_drop(&value_);
    } else if (ownership_ == kForeign && value_.data != nullptr && value_.release != nullptr) {
      value_.release(const_cast<void*>(value_.data));
    }
    forget();
  }

  // True, with the value written when `out` is not null, for a 64-bit
  // integer payload; false otherwise (also for an empty packet).
  bool AsI64(std::int64_t* out) const noexcept { return vorlit_packet_as_i64(&value_, out); }
  bool AsF64(double* out) const noexcept { return vorlit_packet_as_f64(&value_, out); }
  // True, with a read-only view written, for a buffer payload. The caller
  // passes a zeroed record.
  bool AsBuffer(VorlitBuffer* out) const noexcept { return vorlit_packet_as_buffer(&value_, out); }

  // Copy-on-write: rewrites the wrapped value to an exclusively held,
  // writable buffer and fills the view; the C status unchanged. Only an
  // owned engine reference may be rewritten: any other wrapper answers
  // VORLIT_ERR_INVALID_ARGUMENT without calling the engine, which would
  // otherwise take over a reference the wrapper does not hold.
  std::int32_t MakeMutableBuffer(VorlitBuffer* out) noexcept {
    if (ownership_ != kEngine) return VORLIT_ERR_INVALID_ARGUMENT;
    return static_cast<std::int32_t>(vorlit_packet_make_mutable_buffer(&value_, out));
  }

  void SetTimestamp(std::int64_t timestamp) noexcept { value_.timestamp = timestamp; }
  std::int64_t Timestamp() const noexcept { return value_.timestamp; }
  std::uint64_t TypeId() const noexcept { return value_.type_id; }
  bool IsEmpty() const noexcept { return value_.data == nullptr; }

  const VorlitPacket& value() const noexcept { return value_; }
  Ownership ownership() const noexcept { return ownership_; }

  // Hands the value and its ownership to the caller; the wrapper is left
  // kNone and empty.
  VorlitPacket Release(Ownership* ownership = nullptr) noexcept {
    VorlitPacket out = value_;
    if (ownership != nullptr) *ownership = ownership_;
    forget();
    return out;
  }

 private:
  void forget() noexcept {
    value_ = kEmptyValue;
    ownership_ = kNone;
  }

  VorlitPacket value_ = kEmptyValue;
  Ownership ownership_ = kNone;
};

// The context of one call of Open, Process or Close: the C handle, not
// owned, valid only during that call, as is every kNone wrapper obtained
// from it. Every method is one call of its C function; a null handle gives
// the C functions' neutral results.
class Context {
 public:
  explicit Context(VorlitContext* handle) noexcept : handle_(handle) {}

  VorlitContext* handle() const noexcept { return handle_; }

  // ---- inputs ----
  // Borrowed view of the port's current packet (kNone); empty when the port
  // has none or is out of range.
  Packet Input(std::size_t port) const noexcept { return Packet(vorlit_ctx_input(handle_, port), Packet::kNone); }
  Packet InputAt(std::size_t port, std::size_t position) const noexcept {
    return Packet(vorlit_ctx_input_at(handle_, port, position), Packet::kNone);
  }
  std::size_t InputCount(std::size_t port) const noexcept { return vorlit_ctx_input_count(handle_, port); }
  // The slot's packet, owned (kEngine); the slot is left empty.
  Packet TakeInput(std::size_t port) const noexcept {
    return Packet(vorlit_ctx_take_input(handle_, port), Packet::kEngine);
  }
  std::int64_t InputTimestamp() const noexcept { return vorlit_ctx_input_timestamp(handle_); }
  // The index of the input port declared with that tag and tag index, or
  // SIZE_MAX.
  std::size_t InputId(const char* tag, std::size_t index) const noexcept {
    return vorlit_ctx_input_id(handle_, tag, index);
  }
  std::size_t NumInputs() const noexcept { return vorlit_ctx_num_inputs(handle_); }
  std::size_t NumOutputs() const noexcept { return vorlit_ctx_num_outputs(handle_); }

  // ---- outputs ----
  // Stages the packet on the port; the engine takes it over in every case,
  // also when the emit fails (the failure's text then sits in the context's
  // error slot). A borrowed (kNone) view is cloned first: the engine must be
  // given a reference of its own, never the context's. Answers 0 or the
  // failure's status code; a kernel that ignores it loses the packet silently.
  std::int32_t Emit(std::size_t port, Packet packet) const noexcept {
    Packet::Ownership ownership = Packet::kNone;
    VorlitPacket value = packet.Release(&ownership);
    if (ownership == Packet::kNone) {
      value = value.owner != nullptr ? vorlit_packet_clone(&value)
                                     : VorlitPacket{nullptr, 0, value.timestamp, nullptr, nullptr};
    }
    return static_cast<std::int32_t>(vorlit_ctx_emit(handle_, port, value));
  }
  // Stages a shared copy of the input slot's packet with its own timestamp;
  // answers as Emit does (an empty slot fails too).
  std::int32_t Forward(std::size_t input_port, std::size_t output_port) const noexcept {
    return static_cast<std::int32_t>(vorlit_ctx_forward(handle_, input_port, output_port));
  }
  void SetNextTimestampBound(std::size_t port, std::int64_t timestamp) const noexcept {
    vorlit_ctx_set_next_ts_bound(handle_, port, timestamp);
  }
  void SourceDone() const noexcept { vorlit_ctx_source_done(handle_); }
  // 0 normal, 1 error, 2 cancelled; meaningful during Close.
  std::uint32_t CloseReason() const noexcept { return vorlit_ctx_close_reason(handle_); }

  // ---- options (dotted paths) ----
  std::int64_t OptionI64(const char* path, std::int64_t fallback) const noexcept {
    return vorlit_ctx_option_i64(handle_, path, fallback);
  }
  double OptionF64(const char* path, double fallback) const noexcept {
    return vorlit_ctx_option_f64(handle_, path, fallback);
  }
  // Owned by the node's options, or `fallback` as given.
  const char* OptionStr(const char* path, const char* fallback) const noexcept {
    return vorlit_ctx_option_str(handle_, path, fallback);
  }
  // The sequence's full length; at most `capacity` items written.
  std::size_t OptionF64Array(const char* path, double* out, std::size_t capacity) const noexcept {
    return vorlit_ctx_option_f64_array(handle_, path, out, capacity);
  }
  // 0, or 1 when the option is missing or not a number.
  std::int32_t RequireOption(const char* path, double* out) const noexcept {
    return static_cast<std::int32_t>(vorlit_ctx_require_option_f64(handle_, path, out));
  }
  bool HasSidePacket(const char* name) const noexcept { return vorlit_ctx_has_side_packet(handle_, name); }

  // ---- reporting ----
  // The engine prefixes the node name; nothing happens without a log
  // callback.
  void Log(std::uint32_t level, const char* text) const noexcept { vorlit_ctx_log(handle_, level, text); }
  void CounterAdd(const char* name, std::int64_t delta) const noexcept {
    vorlit_ctx_counter_add(handle_, name, delta);
  }
  // The text of the current call's failure; replaces an earlier one.
  void SetError(const char* text) const noexcept { vorlit_ctx_set_error(handle_, text); }

 private:
  VorlitContext* handle_;
};

// The polymorphic base of every SDK kernel. Open and Close default to doing
// nothing; Process has no default. Each returns a C status (0 success).
class VORLIT_EXPORT Kernel {
 public:
  Kernel() noexcept = default;
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;
  virtual ~Kernel() = default;
  VORLIT_EXPORT virtual std::int32_t Open(Context&) { return VORLIT_OK; }
  virtual std::int32_t Process(Context& cc) = 0;
  VORLIT_EXPORT virtual std::int32_t Close(Context&) { return VORLIT_OK; }
};

namespace detail {

// Number of bytes of `text[0, length)` that end on a UTF-8 character
// boundary: a lead byte whose sequence would run past `length` is dropped
// together with its continuation bytes.
inline std::size_t utf8_boundary(const char* text, std::size_t length) noexcept {
  std::size_t lead = length;
  for (int back = 0; back < 4 && lead > 0; ++back) {
    --lead;
    const auto byte = static_cast<unsigned char>(text[lead]);
    if ((byte & 0xC0u) != 0x80u) {
      std::size_t need = 1;
      if ((byte & 0xE0u) == 0xC0u) {
        need = 2;
      } else if ((byte & 0xF0u) == 0xE0u) {
        need = 3;
      } else if ((byte & 0xF8u) == 0xF0u) {
        need = 4;
      }
      return lead + need > length ? lead : length;
    }
  }
  return length;
}

// The failure path of VORLIT_CHECK: formats the text into 256 bytes (cut to
// 255 bytes, backed off to a character boundary so the context accepts it),
// stores it as the call's error and answers VORLIT_ERR_KERNEL_FAILED.
[[gnu::cold]] inline std::int32_t check_failed(const Context& cc, const char* message, const char* condition,
                                               const char* file, int line) noexcept {
  char text[256];
  const int n = std::snprintf(text, sizeof text, "%s (check failed: %s at %s:%d)", message, condition, file, line);
  if (n < 0) {
    text[0] = '\0';
  } else if (static_cast<std::size_t>(n) >= sizeof text) {
    text[utf8_boundary(text, sizeof text - 1)] = '\0';
  }
  cc.SetError(text);
  return VORLIT_ERR_KERNEL_FAILED;
}

}  // namespace detail

}  // namespace vorlit

// Fails the enclosing Open, Process or Close when `condition` is false: the
// text "<message> (check failed: <condition> at <file>:<line>)" becomes the
// call's error through the context `cc`, and the operation returns
// VORLIT_ERR_KERNEL_FAILED. The condition is spelled out exactly as written.
#define VORLIT_CHECK(cc, condition, message)                                                      \
  do {                                                                                            \
    if (!(condition)) return ::vorlit::detail::check_failed((cc), (message), #condition, __FILE__, __LINE__); \
  } while (0)
