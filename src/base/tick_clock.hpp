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
//
// `read()` takes a `Reading`: while the counter is in use, the raw counter,
// converted into an instant only when one is asked for. Most spans the
// statistics measure (a cheap call, a task) are a fraction of a
// microsecond, which two raw readings tell without any conversion
// (`Reading::micros_until`).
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

  class Reading;
  // A reading kept raw where the counter is in use (see Reading). Takes the
  // next anchor when the current one is stale, as now() does.
  static Reading read() noexcept;

 private:
  // The instant of a raw counter reading taken earlier: what now() gave at
  // that moment while the anchor it used is still the current one, else the
  // current anchor carried back (or forward) at its rate.
  static time_point at_ticks(std::uint64_t ticks) noexcept;
  // Spans of fewer ticks than this last under a microsecond at the current
  // rate (by a nanosecond's margin); 0 until the counter is in use.
  static std::uint64_t ticks_under_us() noexcept {
#if defined(__x86_64__)
    return anchor_.under_us.load(std::memory_order_relaxed);
#else
    return 0;
#endif
  }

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
    // See ticks_under_us (only the rate: a reader may take it from either
    // side of a renewal).
    std::atomic<std::uint64_t> under_us{0};
  };

  static time_point slow_now() noexcept;

  static Anchor anchor_;
};

// A clock reading in one word: the raw counter (tagged with the top bit)
// where the counter is in use, else the instant itself (`steady_clock`
// nanoseconds); 0 for no reading. The instant of a raw reading is within
// a small fraction of a microsecond of what now() gave at that moment.
class TickClock::Reading {
 public:
  constexpr Reading() noexcept = default;
  // A reading of the instant `t`.
  static constexpr Reading of(time_point t) noexcept {
    const rep ns = t.time_since_epoch().count();
    return Reading(ns > 0 ? static_cast<std::uint64_t>(ns) & ~kRaw : 1);
  }
  // The word as stored elsewhere (a counter's atomic), and back.
  constexpr std::uint64_t bits() const noexcept { return bits_; }
  static constexpr Reading from_bits(std::uint64_t bits) noexcept { return Reading(bits); }

  constexpr bool empty() const noexcept { return bits_ == 0; }
  // A raw counter reading, and its ticks.
  constexpr bool raw() const noexcept { return (bits_ & kRaw) != 0; }
  constexpr std::uint64_t ticks() const noexcept { return bits_ & ~kRaw; }

  // The reading's instant (the clock's epoch for an empty reading).
  time_point instant() const noexcept {
    if (raw()) return at_ticks(ticks());
    return time_point(duration(static_cast<rep>(bits_)));
  }
  // Whether the span to `later` certainly lasts under a microsecond
  // (decided on raw readings only, without converting them).
  bool under_us_until(Reading later) const noexcept {
    if ((bits_ & later.bits_ & kRaw) == 0) return false;
    // Both tagged: the tags cancel. A later reading that comes out before
    // this one (the counters of two processors) wraps to a huge span.
    return later.bits_ - bits_ < ticks_under_us();
  }
  // Whole microseconds from this reading to `later`, 0 when `later` comes
  // first: the difference of the two instants, truncated.
  std::uint64_t micros_until(Reading later) const noexcept {
    if (under_us_until(later)) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(later.instant() - instant()).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) / 1000 : 0;
  }

  friend constexpr bool operator==(Reading, Reading) noexcept = default;

 private:
  friend class TickClock;
  static constexpr std::uint64_t kRaw = std::uint64_t{1} << 63;
  constexpr explicit Reading(std::uint64_t bits) noexcept : bits_(bits) {}

  std::uint64_t bits_ = 0;
};

inline TickClock::Reading TickClock::read() noexcept {
#if defined(__x86_64__)
  // now() without the conversion: the anchor is read only to see whether
  // it is stale, so a torn pair of its fields (a renewal under way) does no
  // harm, and no sequence count is checked. Before the first anchor, and
  // while none is in force, `stale_after` is 0.
  const Anchor& a = anchor_;
  const std::uint64_t base_ticks = a.ticks.load(std::memory_order_relaxed);
  const std::uint64_t stale_after = a.stale_after.load(std::memory_order_relaxed);
  const std::uint64_t t = __rdtsc();
  // (A reading before the anchor wraps to a huge span. A counter that
  // reached the tag bit would be some centuries old.)
  if (t - base_ticks < stale_after && (t & Reading::kRaw) == 0) return Reading(t | Reading::kRaw);
#endif
  return Reading::of(slow_now());
}

}  // namespace vorlit::inline engine
