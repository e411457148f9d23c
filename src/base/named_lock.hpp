// A lean named lock for the sections every packet passes through (a node's
// scheduler lock, an input queue's lock, a poller's lock): the same
// poisoning as NamedMutex
// (an unwinding holder poisons it; every later hold is an InternalFault
// "<name> poisoned"), without a std::mutex underneath, so it cannot be waited
// on with a condition variable.
//
// The lock is one 32-bit word: 0 free, 1 held, 2 held with sleepers
// possible. Taking it is one compare-and-swap and giving it back one
// exchange, inline; a sleeper is woken only when the word says one may wait.
// A held lock is retried for some twenty microseconds (base::kLockSpinTries)
// before the thread sleeps on the word with a futex (the sections are short:
// a holder found holding that long was interrupted, and a sleep and a wake-up
// cost more).
// Taking it acquires and giving it back releases, like any mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace vorlit::inline engine {

class NamedLock {
 public:
  constexpr explicit NamedLock(const char* name) noexcept : name_(name) {}
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Holds the lock; marks it poisoned if destroyed during unwinding that
  // started after the lock was taken.
  class Guard {
   public:
    explicit Guard(NamedLock& l);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    NamedLock& lock_;
    int exceptions_at_lock_;
  };

  [[nodiscard]] Guard lock() { return Guard(*this); }

  // Holds the lock and gives it back on every path, an unwinding one
  // included, without looking at or setting the poison mark: for a holder
  // whose faults leave the guarded state usable.
  class Hold {
   public:
    explicit Hold(NamedLock& l) noexcept : lock_(l) { lock_.acquire(); }
    ~Hold() { lock_.release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    NamedLock& lock_;
  };

  // Runs `f` with the lock held and returns what it returns. A poisoned
  // lock throws before `f` runs; anything `f` throws poisons the lock (while
  // it is still held) and propagates.
  template <class F>
  decltype(auto) run_locked(F&& f) {
    const Hold hold(*this);
    if (poisoned()) [[unlikely]]
      throw_poisoned();
    try {
      return std::forward<F>(f)();
    } catch (...) {
      set_poisoned(true);
      throw;
    }
  }

  void acquire() noexcept {
    std::uint32_t expected = 0;
    if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        [[unlikely]]
      lock_contended();
  }
  void release() noexcept {
    if (word_.exchange(0, std::memory_order_release) == 2) [[unlikely]]
      wake_one();
  }

  const char* name() const noexcept { return name_; }
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  // Test hook and recovery aid: poison or clear by hand.
  void set_poisoned(bool p) noexcept { poisoned_.store(p, std::memory_order_release); }

 private:
  [[noreturn]] void throw_poisoned() const;
  void lock_contended() noexcept;
  void wake_one() noexcept;
  void futex(int op, std::uint32_t value) noexcept;

  std::atomic<std::uint32_t> word_{0};
  std::atomic<bool> poisoned_{false};
  const char* name_;
};

}  // namespace vorlit::inline engine
