// The rules every exported C function follows: the fault barrier, the mapping
// of engine errors to status codes and last-error texts, C string arguments
// and the per-thread slots of functions that return freshly made texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/last_error.hpp"
#include "base/status.hpp"

namespace vorlit::inline engine::ffi {

inline constexpr std::string_view kPanicText = "internal engine panic (caught at the FFI boundary)";

// Stores the error's display text as the thread's last error and returns its
// status code.
std::uint32_t status_from_error(Error error);

// For value functions: stores a message alone (no kind text).
inline void set_message(std::string_view message) { base::last_error::set(message); }
// For value functions whose engine operation failed: the full display text.
inline void set_error_text(const Error& error) { base::last_error::set(error.display()); }

// A nullable C string argument as UTF-8 text: none for NULL or invalid UTF-8.
std::optional<std::string_view> cstr_arg(const char* text) noexcept;

void store_panic() noexcept;

// The deadline of a timeout argument in milliseconds, read when the call
// starts: a negative count is 0, and a deadline beyond the clock's range
// saturates at its maximum, which is never reached (the call waits without
// end). `now` is the call's start.
std::chrono::steady_clock::time_point deadline_after_ms(std::chrono::steady_clock::time_point now,
                                                        std::int64_t timeout_ms) noexcept;
inline std::chrono::steady_clock::time_point deadline_after_ms(std::int64_t timeout_ms) noexcept {
  return deadline_after_ms(std::chrono::steady_clock::now(), timeout_ms);
}

// Runs `body` and returns its result; an exception escaping the body is an
// internal fault: the panic text is stored and `neutral` returned. A failure
// while storing the text ends the process (the function is noexcept), and so
// does a thread-cancellation unwind, which must never cross into C.
template <class R, class F>
R ffi_boundary(R neutral, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    store_panic();
    return neutral;
  }
}

// The barrier for void functions.
template <class F>
void ffi_boundary_void(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    store_panic();
  }
}

// The barrier for status functions: the body returns a Status or a status
// code; an engine error goes through status_from_error.
template <class F>
std::uint32_t ffi_status(F&& body) noexcept {
  return ffi_boundary<std::uint32_t>(VORLIT_ERR_INTERNAL_PANIC, [&]() -> std::uint32_t {
    auto result = std::forward<F>(body)();
    if constexpr (std::is_same_v<decltype(result), Status>) {
      if (!result) return status_from_error(std::move(result).error());
      return VORLIT_OK;
    } else {
      return result;
    }
  });
}

// The six functions that hand out a freshly made text, each with one slot
// per thread.
enum class ReturnedSlot : std::uint8_t {
  PacketDebugString,
  PacketMetadataStr,
  PacketMetadataKeyAt,
  GraphDump,
  GraphDotView,
  GraphChromeTrace,
  Count,
};

// Stores `text` in this thread's slot for `slot` (a text with a NUL byte
// becomes "") and returns its C string, valid until the next store into the
// same slot on this thread.
const char* returned_cstr_slot(ReturnedSlot slot, std::string text);

}  // namespace vorlit::inline engine::ffi
