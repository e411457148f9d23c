// The process-wide log callback.
//
// Locks: "log lock" guards the callback pair and is never held during the
// callback, nor while taking any other engine lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "vorlit/vorlit.h"

namespace vorlit::inline engine::base {

void set_log_callback(vorlit_log_fn callback, void* user_data);

// A function run on the logging thread just before the host's callback is
// called (none by default). The graph runtime sets one: the time a callback
// takes must not count in a kernel call's timing.
void set_before_log_callback(void (*hook)() noexcept) noexcept;

namespace detail {
extern constinit std::atomic<bool> g_log_enabled;
void log_slow(std::uint32_t level, std::string_view text);
}  // namespace detail

inline bool log_enabled() noexcept { return detail::g_log_enabled.load(std::memory_order_acquire); }

// With no callback installed this is one flag read. An exception thrown by
// the callback (or by making the line) is dropped; only a thread's
// cancellation unwind leaves this function.
inline void log(std::uint32_t level, std::string_view text) {
  if (!log_enabled()) return;
  detail::log_slow(level, text);
}
inline void log_warn(std::string_view text) { log(1, text); }
inline void log_info(std::string_view text) { log(2, text); }

}  // namespace vorlit::inline engine::base
