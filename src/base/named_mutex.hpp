// A mutex with a name that poisons itself when its holder unwinds through a
// fault: every later lock() is then an InternalFault "<name> poisoned".
// Locks whose data stays usable after a fault use plain std::mutex instead.
//
// Two forms hold the lock. `run_locked(f)` runs a critical section inside a
// try whose handler poisons and rethrows: its normal path costs one poison
// flag load on top of a plain mutex, so it is the form for per-packet paths.
// `lock()` returns a guard for sections that do not fit in one call; it asks
// the runtime for the number of exceptions in flight at lock and unlock, which
// costs roughly three times a plain mutex.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

namespace vorlit::inline engine {

class NamedMutex {
 public:
  constexpr explicit NamedMutex(const char* name) noexcept : name_(name) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Holds the mutex; marks it poisoned if destroyed during unwinding that
  // started after the lock was taken.
  class Guard {
   public:
    explicit Guard(NamedMutex& m);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // For waiting on a std::condition_variable.
    std::unique_lock<std::mutex>& native() noexcept { return lock_; }

   private:
    NamedMutex& mutex_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  [[nodiscard]] Guard lock() { return Guard(*this); }

  // Runs `f` with the mutex held and returns what it returns. `f` takes no
  // argument, or the held std::unique_lock (to wait on a condition variable).
  // A poisoned mutex throws before `f` runs; anything `f` throws poisons the
  // mutex (while it is still held) and propagates.
  template <class F>
  decltype(auto) run_locked(F&& f) {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) [[unlikely]]
      lock_contended(held);
    if (poisoned()) [[unlikely]] {
      held.unlock();
      throw_poisoned();
    }
    try {
      if constexpr (std::is_invocable_v<F, std::unique_lock<std::mutex>&>) {
        return std::forward<F>(f)(held);
      } else {
        return std::forward<F>(f)();
      }
    } catch (...) {
      set_poisoned(true);
      throw;
    }
  }

  const char* name() const noexcept { return name_; }
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  // Test hook and recovery aid: poison or clear by hand.
  void set_poisoned(bool p) noexcept { poisoned_.store(p, std::memory_order_release); }

 private:
  [[noreturn]] void throw_poisoned() const;
  // The lock was held by another thread: retries for a moment before
  // sleeping (base::lock_spinning).
  static void lock_contended(std::unique_lock<std::mutex>& held);

  const char* name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace vorlit::inline engine
