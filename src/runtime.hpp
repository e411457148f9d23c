// Process-level facilities at the engine's C edge: the per-thread last error,
// the process-wide log callback and arenas of interned C strings.
//
// Locks: "log lock" guards the callback pair and is never held during the
// callback; each arena has its own "string pool lock". Neither is held while
// taking any other engine lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "named_mutex.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::runtime {

namespace last_error {
// The calling thread's cell; created as "" on first use.
std::string& slot();
// Stores the text; a text with a NUL byte is stored as "".
void set(std::string_view message);
// The current C string; valid until the next set on this thread.
const char* get();
// A copy of the current text; the slot is unchanged.
std::string take();
}  // namespace last_error

void set_log_callback(vorlit_log_fn callback, void* user_data);

namespace detail {
extern constinit std::atomic<bool> g_log_enabled;
void log_slow(std::uint32_t level, std::string_view text);
}  // namespace detail

inline bool log_enabled() noexcept { return detail::g_log_enabled.load(std::memory_order_acquire); }

// With no callback installed this is one flag read.
inline void log(std::uint32_t level, std::string_view text) {
  if (!log_enabled()) return;
  detail::log_slow(level, text);
}
inline void log_warn(std::string_view text) { log(1, text); }
inline void log_info(std::string_view text) { log(2, text); }

// Maps texts to C strings that stay valid as long as the arena.
class CStrArena {
 public:
  CStrArena() = default;
  CStrArena(const CStrArena&) = delete;
  CStrArena& operator=(const CStrArena&) = delete;

  // The same text always gives the same pointer; a text with a NUL byte gets
  // "" under its own entry. A known text is found without allocating.
  const char* intern(std::string_view text);

 private:
  NamedMutex lock_{"string pool lock"};
  // guarded by lock_; map nodes never move, so the values' C strings are stable.
  std::map<std::string, std::string, std::less<>> entries_;
};

// Process-wide arenas, created on first use and never destroyed.
CStrArena& query_name_arena();     // names returned by the graph queries
CStrArena& contract_name_arena();  // contract port names
CStrArena& type_name_arena();      // type names

}  // namespace vorlit::runtime
