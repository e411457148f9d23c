#include "kernel/registry.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "base/suggest.hpp"
#include "base/named_mutex.hpp"
#include "yaml/value.hpp"

namespace vorlit::inline engine::kernel {

namespace {

struct Registry {
  NamedMutex lock{"registry lock"};
  std::map<std::string, KernelRegistration, std::less<>> entries;  // guarded by lock
  std::vector<std::string> order;                                    // guarded by lock; names as registered
};

// Leaked on purpose: built-in kernels register from static initialisers and
// graphs may look kernels up while other statics are being destroyed.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Status register_with_language(std::string_view name, const vorlit_kernel_vtable& vtable, void* user_data,
                              std::uint32_t language) {
  if (name.empty()) return unexpected(Error::invalid_argument("kernel name must not be empty"));
  if (vtable.process == nullptr) {
    return unexpected(Error::invalid_argument(
        fmt::format("kernel `{}` vtable is missing process (the only required callback)", yaml::name_excerpt(name))));
  }
  KernelRegistration record{vtable, user_data, language};
  Registry& r = registry();
  auto guard = r.lock.lock();
  if (r.entries.find(name) != r.entries.end()) {
    return unexpected(Error::invalid_argument(fmt::format("kernel `{}` already registered", yaml::name_excerpt(name))));
  }
  r.entries.emplace(std::string(name), record);
  r.order.emplace_back(name);
  return {};
}

Status register_kernel(std::string_view name, const vorlit_kernel_vtable& vtable, void* user_data) {
  return register_with_language(name, vtable, user_data, kLanguageC);
}

std::optional<KernelRegistration> lookup(std::string_view name) {
  Registry& r = registry();
  auto guard = r.lock.lock();
  auto it = r.entries.find(name);
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> registered_names() {
  Registry& r = registry();
  std::vector<std::string> names;
  auto guard = r.lock.lock();
  names.reserve(r.entries.size());
  for (const auto& entry : r.entries) names.push_back(entry.first);
  return names;
}

std::vector<std::string> names_in_registration_order() {
  Registry& r = registry();
  auto guard = r.lock.lock();
  return r.order;
}

Error not_registered_error(std::string_view name) {
  std::vector<std::string> names = registered_names();
  std::string suggestion = diagnostic::did_you_mean(name, names);
  // A host may register any non-empty text as a name, so every name is
  // escaped and cut like the one looked up.
  for (std::string& registered : names) registered = yaml::name_excerpt(registered);
  return Error::not_found(fmt::format("kernel `{}` not registered{} registered: [{}]", yaml::name_excerpt(name),
                                      suggestion.empty() ? "." : suggestion, fmt::join(names, ", ")));
}

}  // namespace vorlit::inline engine::kernel
