// A cheap reading of the monotonic clock for the timing statistics.
//
// A statistics reading is taken several times per packet hop, and a call to
// the monotonic clock costs about twice what reading the processor's time
// stamp counter does. Where the counter runs at a constant rate, never stops
// and is what the kernel keeps its own clock with (so it is synchronised
// across processors), `TickClock::now()` converts the counter into a
// `steady_clock` instant: instant = anchor instant + (ticks - anchor ticks) x
// nanoseconds per tick. The anchor is taken anew from a paired reading of
// both clocks at least every 50 ms, and the rate is measured over the span
// between two anchors, so a reading stays within a small fraction of a
// microsecond of `steady_clock::now()` and the two may be compared. At an
// anchor the clock steps to `steady_clock` exactly, which may set it back by
// that small error; every duration built from its readings is floored at 0.
//
// Anywhere else, and until the first rate is known (the first 20 ms after the
// first reading), `now()` is `steady_clock::now()`.
//
// Readers never block or write: the anchor is published under a sequence
// count, and a reader that sees it change, or finds it stale, reads
// `steady_clock` instead (and may take the next anchor).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace vorlit::inline engine {

class TickClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
#if defined(__x86_64__)
    const Anchor& a = anchor_;
    const std::uint64_t seq = a.seq.load(std::memory_order_acquire);
    if ((seq & 1) == 0 && seq != 0) {
      const std::uint64_t base_ticks = a.ticks.load(std::memory_order_relaxed);
      const std::int64_t base_ns = a.ns.load(std::memory_order_relaxed);
      const std::uint64_t ns_per_tick = a.ns_per_tick.load(std::memory_order_relaxed);
      const std::uint64_t stale_after = a.stale_after.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (a.seq.load(std::memory_order_relaxed) == seq) {
        // A reading taken a moment before another thread's anchor comes out
        // "before" it (signed); it goes the slow way like a stale one.
        const auto since = static_cast<std::int64_t>(__rdtsc() - base_ticks);
        if (since >= 0 && static_cast<std::uint64_t>(since) < stale_after) {
          // The product fits 64 bits: `stale_after` ticks are one anchor's
          // life, so it stays below that life in nanoseconds shifted by the
          // fraction bits (below 2^58, see slow_now).
          const auto ns = static_cast<std::int64_t>((static_cast<std::uint64_t>(since) * ns_per_tick) >> kFractionBits);
          return time_point(duration(base_ns + ns));
        }
      }
    }
#endif
    return slow_now();
  }

  // Whether readings come from the time stamp counter at the moment (false
  // on platforms without a usable counter and while the rate is measured).
  static bool ticking() noexcept;

 private:
  // Nanoseconds per tick in fixed point with this many fraction bits.
  static constexpr int kFractionBits = 32;

  struct alignas(64) Anchor {
    // Odd while the anchor is rewritten; 0 until the first one.
    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<std::int64_t> ns{0};  // steady_clock nanoseconds at `ticks`
    std::atomic<std::uint64_t> ns_per_tick{0};
    // Ticks after `ticks` from which the anchor is renewed.
    std::atomic<std::uint64_t> stale_after{0};
  };

  static time_point slow_now() noexcept;

  static Anchor anchor_;
};

}  // namespace vorlit::inline engine
