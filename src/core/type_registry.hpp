// Payload type ids and the process-wide registry of custom payload types.
//
// Ids 0 to 15 are the engine's (0 to 6 in use, 7 reserved for host objects,
// 8 to 15 reserved); a custom id is the stable-name id of its name, so two
// processes that agree on a name agree on the id.
//
// Locks: one process-wide registry mutex, taken once per operation for the
// map work only (a lookup a thread has made before takes none). It ignores poisoning: an entry is inserted in one step, so
// the maps are consistent whatever a previous holder did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::inline engine {

inline constexpr std::uint64_t kTypeNone = VORLIT_TYPE_NONE;
inline constexpr std::uint64_t kTypeBytes = VORLIT_TYPE_BYTES;
inline constexpr std::uint64_t kTypeI64 = VORLIT_TYPE_I64;
inline constexpr std::uint64_t kTypeF64 = VORLIT_TYPE_F64;
inline constexpr std::uint64_t kTypeBool = VORLIT_TYPE_BOOL;
inline constexpr std::uint64_t kTypeStr = VORLIT_TYPE_STR;
inline constexpr std::uint64_t kTypeBuffer = VORLIT_TYPE_BUFFER;
inline constexpr std::uint64_t kTypeHostObject = VORLIT_TYPE_HOST_OBJECT;
inline constexpr std::uint64_t kFirstCustomTypeId = 16;

// One registered custom payload type.
struct TypeDescriptor {
  std::string name;         // the stable name
  std::uint64_t size = 0;   // bytes, above 0
  std::uint64_t align = 0;  // a power of two

  friend bool operator==(const TypeDescriptor&, const TypeDescriptor&) = default;
};

namespace packet {

// 64-bit FNV-1a of the name's bytes, OR 16 when the hash falls below 16.
constexpr std::uint64_t stable_id(std::string_view name) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h >= kFirstCustomTypeId ? h : (h | kFirstCustomTypeId);
}

// Registers a custom type; registering exactly the same type again succeeds
// and changes nothing. Every refusal is InvalidArgument and leaves the
// registry unchanged.
Status register_type_descriptor(std::uint64_t id, std::string_view name, std::uint64_t size, std::uint64_t align);

// The registered descriptor of `id`, or null. A registered descriptor lives,
// unchanged and at one address, until the process ends. After a thread's
// first lookup of an id this takes no lock and allocates nothing.
const TypeDescriptor* find_type_descriptor(std::uint64_t id);

// A copy of the registered descriptor of `id`, or none.
std::optional<TypeDescriptor> type_descriptor(std::uint64_t id);

// The display name of a type id: fixed names for 0 to 7, the registered name
// of a custom id, else "type#{id}".
std::string type_name(std::uint64_t id);

// Accepts ids usable as port or packet types: 0 to 6 and registered custom ids.
Status validate_type_id(std::uint64_t id);

}  // namespace packet
}  // namespace vorlit::inline engine
