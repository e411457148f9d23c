#include "base/named_mutex.hpp"
#include "base/named_lock.hpp"

#include <fmt/format.h>

#include <exception>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/fault.hpp"
#include "base/parking.hpp"

namespace vorlit::inline engine {

void internal_fault(const std::string& message) { throw InternalFault(message); }

void NamedMutex::lock_contended(std::unique_lock<std::mutex>& held) { base::lock_spinning(held); }

void NamedMutex::throw_poisoned() const { throw InternalFault(fmt::format("{} poisoned", name_)); }

NamedMutex::Guard::Guard(NamedMutex& m)
    : mutex_(m), lock_(m.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {
  if (m.poisoned()) {
    lock_.unlock();
    m.throw_poisoned();
  }
}

NamedMutex::Guard::~Guard() {
  if (std::uncaught_exceptions() > exceptions_at_lock_) mutex_.set_poisoned(true);
}

NamedLock::Guard::Guard(NamedLock& l) : lock_(l), exceptions_at_lock_(std::uncaught_exceptions()) {
  l.acquire();
  if (l.poisoned()) {
    l.release();
    l.throw_poisoned();
  }
}

NamedLock::Guard::~Guard() {
  if (std::uncaught_exceptions() > exceptions_at_lock_) lock_.set_poisoned(true);
  lock_.release();
}

void NamedLock::throw_poisoned() const { throw InternalFault(fmt::format("{} poisoned", name_)); }

void NamedLock::lock_contended() noexcept {
  // Retried as base::lock_spinning does, reading before each try so the
  // holder's line is not written while it is held.
  for (int i = 0; i < base::kLockSpinTries; ++i) {
    for (int j = 0; j < base::kLockSpinPauses; ++j) base::cpu_relax();
    std::uint32_t expected = 0;
    if (word_.load(std::memory_order_relaxed) == 0 &&
        word_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
  // Then sleep. Whoever takes the lock from here on marks it 2, so the
  // holder that releases it wakes a sleeper (perhaps needlessly, never
  // missing one): a sleeper sleeps only while the word is 2, and every
  // release of a 2 wakes one.
  while (word_.exchange(2, std::memory_order_acquire) != 0) futex(FUTEX_WAIT_PRIVATE, 2);
}

void NamedLock::wake_one() noexcept { futex(FUTEX_WAKE_PRIVATE, 1); }

void NamedLock::futex(int op, std::uint32_t value) noexcept {
  // The word is a lone 32-bit atomic: the kernel compares and wakes on it
  // directly. A wait returns at once when the word is no longer `value`, and
  // may return spuriously: the caller's loop looks again either way.
  static_assert(sizeof(word_) == sizeof(std::uint32_t));
  (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), op, value, nullptr, nullptr, 0);
}

}  // namespace vorlit::inline engine
