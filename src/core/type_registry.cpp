#include "core/type_registry.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace vorlit::inline engine::packet {
namespace {

struct Registry {
  std::mutex lock;
  std::map<std::uint64_t, TypeDescriptor> by_id;            // guarded by lock
  std::map<std::string, std::uint64_t, std::less<>> by_name;  // guarded by lock
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

Status register_type_descriptor(std::uint64_t id, std::string_view name, std::uint64_t size, std::uint64_t align) {
  if (id < kFirstCustomTypeId) {
    return unexpected(
        Error::invalid_argument(fmt::format("custom type id {} is reserved; custom ids must be >= 16", id)));
  }
  if (name.empty()) return unexpected(Error::invalid_argument("custom type name must not be empty"));
  if (size == 0 || !is_power_of_two(align)) {
    return unexpected(Error::invalid_argument(
        fmt::format("custom type `{}` has invalid layout: size={}, align={}", name, size, align)));
  }
  const std::uint64_t expected = stable_id(name);
  if (id != expected) {
    return unexpected(Error::invalid_argument(
        fmt::format("custom type `{}` must use its stable-name id {}, got {}", name, expected, id)));
  }

  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (auto it = r.by_name.find(name); it != r.by_name.end() && it->second != id) {
    return unexpected(Error::invalid_argument(fmt::format(
        "custom type name `{}` is already registered with id {}, cannot reuse it with id {}", name, it->second, id)));
  }
  if (auto it = r.by_id.find(id); it != r.by_id.end()) {
    const TypeDescriptor& d = it->second;
    if (d.name == name && d.size == size && d.align == align) return {};
    return unexpected(Error::invalid_argument(
        fmt::format("custom type id {} is already registered as `{}` (size={}, align={}), cannot register `{}` "
                    "(size={}, align={})",
                    id, d.name, d.size, d.align, name, size, align)));
  }
  // The two maps change together or not at all, so a later holder finds them
  // consistent even after an allocation failure here.
  auto inserted = r.by_id.emplace(id, TypeDescriptor{std::string(name), size, align}).first;
  try {
    r.by_name.emplace(std::string(name), id);
  } catch (...) {
    r.by_id.erase(inserted);
    throw;
  }
  return {};
}

const TypeDescriptor* find_type_descriptor(std::uint64_t id) {
  // Only custom ids are ever registered: the fixed ones skip the lock.
  if (id < kFirstCustomTypeId) return nullptr;
  // Entries are never moved or removed (map nodes keep their address), so a
  // pointer found once stays valid; each thread remembers the last few it
  // found and the per-packet path takes no lock. A miss is not remembered:
  // the type may be registered later.
  struct Cached {
    std::uint64_t id = 0;
    const TypeDescriptor* descriptor = nullptr;
  };
  constexpr std::size_t kSlots = 16;
  static constinit thread_local Cached t_cache[kSlots] = {};
  Cached& slot = t_cache[(id ^ (id >> 32)) % kSlots];
  if (slot.id == id) return slot.descriptor;
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.by_id.find(id);
  if (it == r.by_id.end()) return nullptr;
  slot = Cached{id, &it->second};
  return slot.descriptor;
}

std::optional<TypeDescriptor> type_descriptor(std::uint64_t id) {
  if (const TypeDescriptor* d = find_type_descriptor(id)) return *d;
  return std::nullopt;
}

std::string type_name(std::uint64_t id) {
  static constexpr std::string_view kFixed[] = {"any/undeclared", "Bytes", "I64", "F64",
                                                "Bool",           "Str",   "Buffer", "HostObject"};
  if (id <= kTypeHostObject) return std::string(kFixed[id]);
  if (const TypeDescriptor* d = find_type_descriptor(id)) return d->name;
  return fmt::format("type#{}", id);
}

Status validate_type_id(std::uint64_t id) {
  if (id <= kTypeBuffer) return {};
  if (id == kTypeHostObject) {
    return unexpected(Error::invalid_argument(
        "VORLIT_TYPE_HOST_OBJECT is reserved and not enabled; use VORLIT_TYPE_BUFFER for numeric collections, or "
        "VORLIT_TYPE_STR carrying JSON for arbitrary metadata"));
  }
  if (id < kFirstCustomTypeId) {
    return unexpected(Error::invalid_argument(fmt::format(
        "type id {} is reserved; built-in ids currently end at VORLIT_TYPE_HOST_OBJECT (7), and custom type ids "
        "must be >= 16",
        id)));
  }
  if (find_type_descriptor(id) != nullptr) return {};
  return unexpected(Error::invalid_argument(
      fmt::format("unregistered custom type id {}; register its stable name, size, and alignment with "
                  "vorlit_register_type_descriptor before using it in a graph",
                  id)));
}

}  // namespace vorlit::inline engine::packet
