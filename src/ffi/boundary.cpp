/*
 * Carries failures, strings and timeouts between C callers and the engine. Failures end up in the
 * thread's last-error text, written either from an engine error or, for an escaped exception, from
 * a fixed panic text. Freshly made texts are parked in thread-local slots, so the pointer handed
 * to C outlives the call without the caller owning it.
 */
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

std::chrono::steady_clock::time_point deadline_after_ms(std::chrono::steady_clock::time_point now,
                                                        std::int64_t timeout_ms) noexcept {
  using Clock = std::chrono::steady_clock;
  if (timeout_ms <= 0) return now;
  const std::int64_t secs = timeout_ms / 1000;
  const std::int64_t rest_ms = timeout_ms % 1000;
  // Both parts in the clock's own ticks, checked against the room left
  // before the clock's maximum, so no sum can overflow.
  const auto room = Clock::time_point::max() - now;
  const auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  // Compared in whole seconds first, because turning a huge second count into the clock's finer
  // ticks could itself overflow; 1500 ms splits into 1 s and 500 ms.
  if (secs > max_secs) return Clock::time_point::max();
  const Clock::duration whole = std::chrono::seconds(secs);
  const Clock::duration part = std::chrono::milliseconds(rest_ms);
  if (part > room - whole) return Clock::time_point::max();
  return now + whole + part;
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
