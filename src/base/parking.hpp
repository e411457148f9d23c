// A place where threads wait for one kind of event.
//
// The event is an epoch counter: a waiter reads it, checks what it waits
// for, and then spins briefly and parks until the epoch moves; a signaller
// changes what the waiter checks and then moves the epoch. Signalling costs
// one atomic add, plus a lock and a broadcast only while somebody is parked.
//
// Memory order. The parked count and the epoch are sequentially consistent:
// a waiter counts itself parked and then (under the mutex) reads the epoch; a
// signaller moves the epoch and then reads the parked count. Either the waiter
// reads the moved epoch, or the signaller sees it parked and takes the mutex,
// which it cannot get between the waiter's read and its sleep. No wake-up is
// lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vorlit::inline engine::base {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Takes `lock` (a std::unique_lock that does not own its mutex yet). The
// sections under the engine's locks are short, so a lock held by another
// thread is retried for a few microseconds (a pause is tens of cycles, each
// try one compare-and-swap on the holder's line) before this thread sleeps
// in the kernel: a sleep and a wake-up cost far more than the section.
template <class Lock>
void lock_spinning(Lock& lock) {
  if (lock.try_lock()) return;
  constexpr int kTries = 64;
  for (int i = 0; i < kTries; ++i) {
    for (int j = 0; j < 4; ++j) cpu_relax();
    if (lock.try_lock()) return;
  }
  lock.lock();
}

class ParkingSpot {
 public:
  // Polls of the epoch before a waiter parks: a pause takes tens of cycles,
  // so this is some tens of microseconds, about what a sleep and a wake-up
  // would cost, and long enough to catch the next event of a steady stream.
  static constexpr int kSpinPolls = 1024;

  std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_seq_cst); }

  // Announces the event.
  void signal() noexcept {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (parked_.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard<std::mutex> held(mutex_); }
    cv_.notify_all();
  }

  // Spins until the epoch moves from `seen`; false when it did not within
  // `polls` polls.
  bool spin(std::uint64_t seen, int polls = kSpinPolls) const noexcept {
    for (int i = 0; i < polls; ++i) {
      if (epoch_.load(std::memory_order_relaxed) != seen) return true;
      cpu_relax();
    }
    return epoch_.load(std::memory_order_seq_cst) != seen;
  }

  // Sleeps until the epoch moves from `seen` or the deadline (none: no
  // deadline) passes.
  void park(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline) {
    parked_.fetch_add(1, std::memory_order_seq_cst);
    {
      std::unique_lock<std::mutex> held(mutex_);
      while (epoch_.load(std::memory_order_seq_cst) == seen) {
        if (!deadline) {
          cv_.wait(held);
        } else if (cv_.wait_until(held, *deadline) == std::cv_status::timeout) {
          break;
        }
      }
    }
    parked_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // Threads parked now (a hint).
  std::uint32_t parked() const noexcept { return parked_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::uint32_t> parked_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace vorlit::inline engine::base
