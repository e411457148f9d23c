// Exported type-registry and dtype functions.
#include "base/cstr_arena.hpp"
#include "core/buffer.hpp"
#include "core/type_registry.hpp"
#include "ffi/boundary.hpp"
#include "vorlit/vorlit.h"

using namespace vorlit::engine;
using namespace vorlit::engine::ffi;

extern "C" {

// Answers C callers' questions about payload types and dtypes: a name becomes an id, a descriptor
// is registered under an id, and the name, size and alignment are read back by id. Except for the
// dtype lookup, the bodies run inside the boundary helpers, where ffi_boundary's first argument is
// the value returned when the body throws.
VORLIT_EXPORT uint64_t vorlit_type_id(const char* stable_name) noexcept {
  return ffi_boundary<std::uint64_t>(0, [&]() -> std::uint64_t {
    const std::optional<std::string_view> name = cstr_arg(stable_name);
    if (!name) {
      set_message("type name is empty or not UTF-8");
      return 0;
    }
    // An empty name that gets past cstr_arg stops here, so stable_id is not run on it.
    if (name->empty()) {
      set_message("type name must not be empty");
      return 0;
    }
    return packet::stable_id(*name);
  });
}

VORLIT_EXPORT uint32_t vorlit_register_type_descriptor(uint64_t type_id, const char* name, size_t size,
                                                       size_t align) noexcept {
  return ffi_status([&]() -> Status {
    const std::optional<std::string_view> text = cstr_arg(name);
    if (!text) return unexpected(Error::invalid_argument("type name is empty or not UTF-8"));
    return packet::register_type_descriptor(type_id, *text, size, align);
  });
}

VORLIT_EXPORT const char* vorlit_type_name(uint64_t type_id) noexcept {
  return ffi_boundary<const char*>("", [&] { return base::type_name_arena().intern(packet::type_name(type_id)); });
}

VORLIT_EXPORT size_t vorlit_type_size(uint64_t type_id) noexcept {
  return ffi_boundary<std::size_t>(0, [&]() -> std::size_t {
    const std::optional<TypeDescriptor> d = packet::type_descriptor(type_id);
    // An id without a descriptor gives 0, the same value as a lookup that threw.
    return d ? static_cast<std::size_t>(d->size) : 0;
  });
}

VORLIT_EXPORT size_t vorlit_type_align(uint64_t type_id) noexcept {
  return ffi_boundary<std::size_t>(0, [&]() -> std::size_t {
    const std::optional<TypeDescriptor> d = packet::type_descriptor(type_id);
    return d ? static_cast<std::size_t>(d->align) : 0;
  });
}

// Runs without the barrier, so dtype_size must not throw: an exception leaving a noexcept function
// ends the process.
VORLIT_EXPORT size_t vorlit_dtype_size(uint32_t dtype) noexcept { return dtype_size(dtype); }

}  // extern "C"
