#include "base/log.hpp"

#include <cxxabi.h>

#include <string>

#include "base/named_mutex.hpp"

namespace vorlit::inline engine::base {

namespace {

// Constant-initialised so that logging works from any static initialiser.
struct LogState {
  NamedMutex lock{"log lock"};
  vorlit_log_fn callback = nullptr;  // guarded by lock
  void* user_data = nullptr;         // guarded by lock
};
constinit LogState g_log;
constinit std::atomic<void (*)() noexcept> g_before_callback{nullptr};

}  // namespace

namespace detail {

constinit std::atomic<bool> g_log_enabled{false};

void log_slow(std::uint32_t level, std::string_view text) {
  vorlit_log_fn callback;
  void* user_data;
  {
    auto guard = g_log.lock.lock();
    callback = g_log.callback;
    user_data = g_log.user_data;
  }
  if (callback == nullptr) return;
  if (text.find('\0') != std::string_view::npos) return;
  // Logging happens on error paths and in destructors: nothing a host's
  // callback throws may turn a reported error into a fault or end the
  // process. The callback cannot be told about its own failure, so what it
  // throws is dropped here; only a thread's cancellation passes through.
  if (auto* before = g_before_callback.load(std::memory_order_acquire)) before();
  try {
    std::string line(text);
    callback(user_data, level, line.c_str());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace detail

void set_before_log_callback(void (*hook)() noexcept) noexcept {
  g_before_callback.store(hook, std::memory_order_release);
}

void set_log_callback(vorlit_log_fn callback, void* user_data) {
  auto guard = g_log.lock.lock();
  g_log.callback = callback;
  g_log.user_data = user_data;
  detail::g_log_enabled.store(callback != nullptr, std::memory_order_release);
}

}  // namespace vorlit::inline engine::base
