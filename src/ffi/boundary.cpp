#include "ffi/boundary.hpp"

#include <array>

#include "base/utf8.hpp"

namespace vorlit::inline engine::ffi {

std::uint32_t status_from_error(Error error) {
  base::last_error::set(error.display());
  return error.status_code();
}

std::optional<std::string_view> cstr_arg(const char* text) noexcept {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  if (!utf8::is_valid(view)) return std::nullopt;
  return view;
}

void store_panic() noexcept { base::last_error::set(kPanicText); }

const char* returned_cstr_slot(ReturnedSlot slot, std::string text) {
  thread_local std::array<std::string, static_cast<std::size_t>(ReturnedSlot::Count)> slots;
  std::string& cell = slots[static_cast<std::size_t>(slot)];
  if (text.find('\0') != std::string::npos) text.clear();
  cell = std::move(text);
  return cell.c_str();
}

}  // namespace vorlit::inline engine::ffi
