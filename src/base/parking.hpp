// A place where threads wait for one kind of event.
//
// The event is an epoch counter: a waiter reads it, checks what it waits
// for, and then spins briefly and parks until the epoch moves; a signaller
// changes what the waiter checks and then moves the epoch. Signalling costs
// one atomic add, plus a lock and a broadcast only for a sleep that no
// signal has answered yet: the events that follow a wake-up, before the woken
// thread is back on a processor (tens of microseconds on a virtual machine),
// cost their signallers no more than the first did, and do not take the mutex
// the woken thread needs on its way out.
//
// Memory order. The count of unanswered sleeps and the epoch are
// sequentially consistent: a waiter adds itself to the count and then (under
// the mutex) reads the epoch before every sleep; a signaller moves the epoch
// and then takes the count. Either the waiter reads the moved epoch, or some
// signaller takes a count that includes it, and that signaller takes the
// mutex, which it cannot get between the waiter's read and its sleep. No
// wake-up is lost. A waiter that leaves without a signal (a deadline) leaves
// its count behind, which costs the next signaller one broadcast nobody needs.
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

// Tries of a lock held by another thread before the taker sleeps in the
// kernel, each a few pauses (a pause is about ten nanoseconds here, so this
// is some twenty microseconds). The sections under the engine's locks are
// short: a lock found held that long is nearly always one whose holder was
// interrupted, and it is back within about that time, while a sleep and the
// wake-up after it cost a thread in a virtual machine tens of microseconds.
// With 64 tries (a few microseconds) the worker of the bounded chain on one
// worker (bench/graph_bench, BoundedChainPaired/1) slept on node and poller
// locks some hundred times per 20,000 packets, each time for 20 to 100
// microseconds.
inline constexpr int kLockSpinTries = 512;
inline constexpr int kLockSpinPauses = 4;

// Takes `lock` (a std::unique_lock that does not own its mutex yet),
// retrying a held lock kLockSpinTries times before sleeping, each try one
// compare-and-swap on the holder's line.
template <class Lock>
void lock_spinning(Lock& lock) {
  if (lock.try_lock()) return;
  for (int i = 0; i < kLockSpinTries; ++i) {
    for (int j = 0; j < kLockSpinPauses; ++j) cpu_relax();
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
    // The load keeps the line shared while nobody sleeps; the exchange
    // makes one signaller the one that answers the sleeps counted so far.
    if (unanswered_.load(std::memory_order_seq_cst) == 0) return;
    if (unanswered_.exchange(0, std::memory_order_seq_cst) == 0) return;
    {
      // A waiter holds the mutex only between its count and its sleep: the
      // signaller spins for it rather than sleeping behind it.
      std::unique_lock<std::mutex> held(mutex_, std::defer_lock);
      lock_spinning(held);
    }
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
      for (;;) {
        // Counted again before every sleep: a spurious wake-up, or one
        // answered for a sleep before this one, leaves it uncounted.
        unanswered_.fetch_add(1, std::memory_order_seq_cst);
        if (epoch_.load(std::memory_order_seq_cst) != seen) break;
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
  // Sleeps begun since the last signal that woke anyone (see signal).
  std::atomic<std::uint32_t> unanswered_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace vorlit::inline engine::base
