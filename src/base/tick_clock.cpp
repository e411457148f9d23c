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
      if (seq != 0 && (seq & 1) == 0) {
        anchor_.seq.store(seq + 1, std::memory_order_release);
        // read() looks at no sequence count: no anchor means no life.
        anchor_.stale_after.store(0, std::memory_order_relaxed);
      }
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
        // n ticks last (n x per_tick) >> kFractionBits nanoseconds, give or
        // take one for where the span starts: under 999 of them, under a
        // microsecond.
        anchor_.under_us.store(
            static_cast<std::uint64_t>((static_cast<unsigned __int128>(999) << kFractionBits) / per_tick),
            std::memory_order_relaxed);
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

TickClock::time_point TickClock::at_ticks(std::uint64_t ticks) noexcept {
#if defined(__x86_64__)
  const Anchor& a = anchor_;
  // A renewal in progress is over within a few stores.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::uint64_t seq = a.seq.load(std::memory_order_acquire);
    if (seq == 0) break;
    if ((seq & 1) != 0) continue;
    const std::uint64_t base_ticks = a.ticks.load(std::memory_order_relaxed);
    const std::int64_t base_ns = a.ns.load(std::memory_order_relaxed);
    const std::uint64_t ns_per_tick = a.ns_per_tick.load(std::memory_order_relaxed);
    const std::uint64_t stale_after = a.stale_after.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (a.seq.load(std::memory_order_relaxed) != seq) continue;
    const auto since = static_cast<std::int64_t>(ticks - base_ticks);
    if (since >= 0 && static_cast<std::uint64_t>(since) < stale_after) {
      // The anchor the reading was taken under: what now() gave then.
      return time_point(duration(
          base_ns + static_cast<std::int64_t>((static_cast<std::uint64_t>(since) * ns_per_tick) >> kFractionBits)));
    }
    // Taken under an earlier anchor (or converted after this one went
    // stale): within its span's share of the rate's small error.
    const auto ns = static_cast<__int128>(since) * static_cast<__int128>(ns_per_tick);
    return time_point(duration(base_ns + static_cast<std::int64_t>(ns >> kFractionBits)));
  }
#endif
  // The counter is no longer in use (it went back): the reading cannot be
  // placed any more, and is taken as now.
  (void)ticks;
  return std::chrono::steady_clock::now();
}

}  // namespace vorlit::inline engine
