// `Packet`: the module's one representation of an engine packet, and
// `to_packet`, the one conversion of a Python value into a packet the engine
// takes over.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "vorlit/vorlit.h"

namespace vorlit_python {

namespace py = pybind11;

inline constexpr int64_t kTsUnset = std::numeric_limits<int64_t>::min();

// The empty packet: no payload, timestamp unset.
inline VorlitPacket empty_packet() noexcept {
  VorlitPacket p{};
  p.timestamp = kTsUnset;
  return p;
}

// One C packet value and what this object may do with it.
//
// Ownership: an owned Packet holds one engine reference and drops it when
// deallocated; a borrowed one holds none (its words are lent by the engine
// for the length of a call); a handed-over one gave its reference to the
// engine and keeps only its words, enough for `timestamp`, `type_id`,
// `type_name`, `is_empty` and `repr`; everything else refuses it. An expired
// one was borrowed for a call that has returned: its words may already name
// memory the engine reused, so every member refuses it. An empty packet (null
// data word) carries no reference in any state and is passed on as it is.
//
// Arrays over the buffer: every array this object makes (`as_numpy`,
// `make_mutable`, a new buffer's array) has it as its NumPy base and is
// tracked here through a weak reference. Before the object gives up or
// replaces the reference behind live arrays, it takes a reference of its own
// (kept until it is deallocated) and turns the writable arrays read-only, so
// no array ever reaches memory the engine freed or data already in flight.
// With no array alive nothing is kept.
class Packet {
 public:
  enum class State : uint8_t { Owned, Borrowed, HandedOver, Expired };

  Packet() noexcept : value_(empty_packet()), state_(State::Owned) {}
  ~Packet();
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // A Packet holding `value`'s reference.
  static std::unique_ptr<Packet> owning(VorlitPacket value);
  // A Packet over words lent for the length of a call.
  static std::unique_ptr<Packet> borrowing(VorlitPacket value);

  // The held words, read without an engine call; refuses an expired packet.
  const VorlitPacket& words() const;
  State state() const noexcept { return state_; }
  bool is_empty() const noexcept { return value_.data == nullptr; }
  void set_timestamp(int64_t ts);

  // The words for a payload or metadata read; refuses a handed-over packet.
  const VorlitPacket& readable() const;
  // The words for a C function that rewrites them in place; a borrowed packet
  // first takes a reference of its own. Refuses a handed-over packet.
  VorlitPacket& rewritable();

  // The words whose reference passes to the engine (to_packet's first step).
  // `ts` other than unset is written into this object first.
  VorlitPacket hand_over(int64_t ts);

  // Ends a borrowed packet's loan when the call that lent its words returns;
  // a packet in any other state is left as it is. Arrays made over the
  // borrowed buffer and still alive keep a reference of their own first.
  void expire();

  // Records an array made over this packet's current buffer.
  void track_array(const py::handle& array, bool writable);
  // Whether any array made over this packet is still alive.
  bool has_live_arrays();
  // Whether this object made its current buffer writable and exclusive
  // itself (so a further make_mutable works in place).
  bool buffer_is_own_writable() const noexcept { return own_writable_; }
  void set_buffer_own_writable(bool v) noexcept { own_writable_ = v; }
  // Keeps `reference` (an owned reference to the buffer behind the tracked
  // arrays) until this object goes, turns the writable arrays read-only and
  // stops tracking them.
  void fence_arrays(VorlitPacket reference);

 private:
  struct TrackedArray {
    py::weakref ref;
    bool writable;
  };

  VorlitPacket value_;
  State state_;
  bool own_writable_ = false;
  std::vector<TrackedArray> arrays_;
  std::vector<VorlitPacket> kept_;
};

// Converts `value` into a packet value whose reference the caller passes on
// to exactly one consuming C function; `arg` names the argument in the
// errors. Needs the interpreter lock.
VorlitPacket to_packet(py::handle value, int64_t ts, const char* arg = "value");

// The int `value` as a signed 64-bit integer; OverflowError naming `arg` and
// the accepted range when it does not fit. Needs the interpreter lock.
int64_t int64_of(py::handle value, const char* arg);

// Wraps an owned packet value in a new Python `Packet`.
py::object wrap_owned(VorlitPacket value);

// A Python object that holds a Packet, for members that return one made
// elsewhere (a lent input), so that their signatures name the type.
class PacketObject : public py::object {
 public:
  PacketObject() = default;
  PacketObject(py::object&& object) noexcept : py::object(std::move(object)) {}  // NOLINT: implicit on purpose
};

}  // namespace vorlit_python

namespace pybind11::detail {
template <>
struct handle_type_name<vorlit_python::PacketObject> {
  static constexpr auto name = const_name("_vorlit.Packet");
};
}  // namespace pybind11::detail
