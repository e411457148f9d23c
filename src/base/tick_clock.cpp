#include "base/tick_clock.hpp"

#include <fstream>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vorlit::inline engine {

TickClock::Anchor TickClock::anchor_{};

namespace {

#if defined(__x86_64__)

// The shortest span a rate is measured over (the first one is measured over
// the first 20 ms of readings), and the longest an anchor is used before it
// is renewed.
constexpr std::int64_t kMinSpanNs = 20'000'000;
constexpr std::int64_t kAnchorLifeNs = 50'000'000;
// A paired reading whose counter readings lie further apart than this (a
// fraction of a microsecond at any usual rate) is not used: the clock's own
// reading could lie anywhere between them. At the shortest span this keeps
// a rate within 10 parts per million.
constexpr std::uint64_t kLoosestPairTicks = 1000;

// The counter runs at a constant rate through every power state (the
// invariant bit), and the kernel keeps its monotonic clock with it, which it
// does only after checking that the processors' counters agree.
bool counter_usable() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0x80000000, nullptr) < 0x80000007) return false;
  __cpuid(0x80000007, a, b, c, d);
  if ((d & (1u << 8)) == 0) return false;
  try {
    std::ifstream in("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    std::string source;
    return static_cast<bool>(in >> source) && source == "tsc";
  } catch (...) {
    return false;
  }
}

// State of the one thread renewing the anchor (`renewing` claimed).
struct Renewal {
  std::atomic<bool> renewing{false};
  // The paired reading the next rate is measured from.
  std::uint64_t ticks = 0;   // guarded by renewing
  std::int64_t ns = 0;       // guarded by renewing
  bool have_base = false;    // guarded by renewing
};

Renewal g_renewal;

std::int64_t steady_ns(std::chrono::steady_clock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

#endif

}  // namespace

bool TickClock::ticking() noexcept {
  const std::uint64_t seq = anchor_.seq.load(std::memory_order_acquire);
  return seq != 0 && (seq & 1) == 0;
}

TickClock::time_point TickClock::slow_now() noexcept {
#if defined(__x86_64__)
  // now() multiplies in 64 bits ticks below an anchor's life by the rate,
  // which stays below the life in nanoseconds shifted by the fraction bits.
  static_assert(kAnchorLifeNs < (std::int64_t{1} << (63 - kFractionBits)));
  static const bool usable = counter_usable();
  if (usable && !g_renewal.renewing.load(std::memory_order_relaxed) &&
      !g_renewal.renewing.exchange(true, std::memory_order_acquire)) {
    // A paired reading: the counter on both sides of the clock, the middle
    // taken as the clock's tick.
    const std::uint64_t before = __rdtsc();
    const time_point now = std::chrono::steady_clock::now();
    const std::uint64_t after = __rdtsc();
    const std::uint64_t ticks = before + (after - before) / 2;
    const std::int64_t ns = steady_ns(now);
    Renewal& r = g_renewal;
    const std::int64_t span_ns = ns - r.ns;
    if (after - before > kLoosestPairTicks) {
      // Interrupted between its readings: the pair says too little.
    } else if (!r.have_base || ticks <= r.ticks || span_ns <= 0) {
      // First reading, or the counter went back (a migrated machine): start
      // measuring again, with `steady_clock` meanwhile.
      // (Odd: readers stop using the anchor; the count only grows, so a
      // reader can never mistake a later anchor for the one it began with.)
      const std::uint64_t seq = anchor_.seq.load(std::memory_order_relaxed);
      if (seq != 0 && (seq & 1) == 0) anchor_.seq.store(seq + 1, std::memory_order_release);
      r.ticks = ticks;
      r.ns = ns;
      r.have_base = true;
    } else if (span_ns >= kMinSpanNs) {
      // (A shorter span comes from a reader that raced a renewal: the rate
      // would be measured too coarsely.)
      const std::uint64_t span_ticks = ticks - r.ticks;
      const auto per_tick = static_cast<std::uint64_t>(
          (static_cast<unsigned __int128>(span_ns) << kFractionBits) / span_ticks);
      if (per_tick != 0) {
        const auto life = static_cast<std::uint64_t>(
            (static_cast<unsigned __int128>(kAnchorLifeNs) << kFractionBits) / per_tick);
        // Sequence-count write: odd, the fields, even again.
        std::uint64_t seq = anchor_.seq.load(std::memory_order_relaxed);
        if ((seq & 1) == 0) {
          anchor_.seq.store(++seq, std::memory_order_relaxed);
          std::atomic_thread_fence(std::memory_order_release);
        }
        anchor_.ticks.store(ticks, std::memory_order_relaxed);
        anchor_.ns.store(ns, std::memory_order_relaxed);
        anchor_.ns_per_tick.store(per_tick, std::memory_order_relaxed);
        anchor_.stale_after.store(life, std::memory_order_relaxed);
        anchor_.seq.store(seq + 1, std::memory_order_release);
      }
      r.ticks = ticks;
      r.ns = ns;
    }
    g_renewal.renewing.store(false, std::memory_order_release);
    return now;
  }
#endif
  return std::chrono::steady_clock::now();
}

}  // namespace vorlit::inline engine
