// The process-wide kernel registry: kernel name -> the six entry points, the
// user data handed back to create and get_contract, and the implementation
// language code.
//
// Registrations are permanent: nothing removes or replaces one, and the table
// lives until the process exits. All access goes through "registry lock",
// which is held only for one map operation and the copying of one record or
// of the name list; no kernel entry point is ever called while it is held.
// Lookups return copies, so nothing outside holds a reference into the map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::inline engine::kernel {

// Implementation-language codes. The C interface refuses codes above
// kLanguageMax before the registry is reached; the registry stores whatever
// it is given, and no engine behaviour depends on the code.
inline constexpr std::uint32_t kLanguageC = 0;       // vorlit_register_kernel
inline constexpr std::uint32_t kLanguageRoute = 1;   // the engine's route kernel; never registered
inline constexpr std::uint32_t kLanguageSdk = 2;     // the kernel SDK (built-in kernels)
inline constexpr std::uint32_t kLanguagePython = 3;  // Python classes
inline constexpr std::uint32_t kLanguageMax = 4;     // accepted, no registering party

struct KernelRegistration {
  vorlit_kernel_vtable vtable{};
  void* user_data = nullptr;
  std::uint32_t language = kLanguageC;
};

// Adds a registration. Refuses, in this order and with InvalidArgument: an
// empty name, a table without process, a name already registered (even with
// an identical table; the first registration stays untouched).
Status register_with_language(std::string_view name, const vorlit_kernel_vtable& vtable, void* user_data,
                              std::uint32_t language);

// register_with_language with kLanguageC.
Status register_kernel(std::string_view name, const vorlit_kernel_vtable& vtable, void* user_data);

// A copy of the name's registration, or none.
std::optional<KernelRegistration> lookup(std::string_view name);

// Every registered name in ascending byte order.
std::vector<std::string> registered_names();

// Every registered name in the order the registrations were made (the
// built-in kernels first, in load order).
std::vector<std::string> names_in_registration_order();

// The NotFound error for a failed lookup, with a did-you-mean suffix and the
// full sorted list of registered names.
Error not_registered_error(std::string_view name);

}  // namespace vorlit::inline engine::kernel
