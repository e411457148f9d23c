/*
 * Keeps the state behind the C edge: an error text per thread, one log callback for the process
 * and arenas of interned strings. Error text goes through set into the calling thread's slot and
 * is read back from there by get and take. A log line reaches log_slow after the flag check, and
 * the callback pair is copied under its lock but called after release.
 */
#include "runtime.hpp"

namespace vorlit::runtime {

namespace last_error {

std::string& slot() {
  thread_local std::string cell;
  return cell;
}

void set(std::string_view message) {
  std::string& cell = slot();
  if (message.find('\0') != std::string_view::npos) {
    cell.clear();
  } else {
    cell.assign(message);
  }
}

const char* get() { return slot().c_str(); }

std::string take() { return slot(); }

}  // namespace last_error

namespace {

// Constant-initialised so that logging works from any static initialiser.
struct LogState {
  NamedMutex lock{"log lock"};
  vorlit_log_fn callback = nullptr;  // guarded by lock
  void* user_data = nullptr;         // guarded by lock
};
constinit LogState g_log;

}  // namespace

namespace detail {

constinit std::atomic<bool> g_log_enabled{false};

void log_slow(std::uint32_t level, std::string_view text) {
  vorlit_log_fn callback;
  void* user_data;
  {
    // Both fields are copied in one locked section, so a callback is not paired with another
    // installation's user_data.
    auto guard = g_log.lock.lock();
    callback = g_log.callback;
    user_data = g_log.user_data;
  }
  // The callback may have been removed since the caller read the flag.
  if (callback == nullptr) return;
  if (text.find('\0') != std::string_view::npos) return;
  std::string line(text);
  callback(user_data, level, line.c_str());
}

}  // namespace detail

void set_log_callback(vorlit_log_fn callback, void* user_data) {
  auto guard = g_log.lock.lock();
  g_log.callback = callback;
  g_log.user_data = user_data;
  detail::g_log_enabled.store(callback != nullptr, std::memory_order_release);
}

const char* CStrArena::intern(std::string_view text) {
  auto guard = lock_.lock();
  auto it = entries_.find(text);
  if (it == entries_.end()) {
    std::string value = text.find('\0') == std::string_view::npos ? std::string(text) : std::string();
    it = entries_.emplace(std::string(text), std::move(value)).first;
  }
  return it->second.c_str();
}

CStrArena& query_name_arena() {
  // The arena is not deleted, so its pointers stay valid during static destruction.
  static CStrArena* arena = new CStrArena;
  return *arena;
}
CStrArena& contract_name_arena() {
  static CStrArena* arena = new CStrArena;
  return *arena;
}
CStrArena& type_name_arena() {
  static CStrArena* arena = new CStrArena;
  return *arena;
}

}  // namespace vorlit::runtime
