#include "base/tick_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace vorlit {
namespace {

using std::chrono::steady_clock;

// Several threads read both clocks for longer than the first rate
// measurement and a few anchor lifetimes, so the readings cross the switch
// to the counter and several renewals racing with readers. Every reading
// must lie between the steady_clock readings taken around it (give or take
// a few microseconds), and no thread may see time go back by more than that:
// a wrong rate drifts away, a torn anchor jumps.
TEST(TickClockTest, ReadingsFollowTheSteadyClockAcrossRenewalsOnEveryThread) {
  static constexpr auto kTolerance = std::chrono::microseconds(20);
  constexpr auto kRun = std::chrono::milliseconds(180);
  struct Result {
    long readings = 0;
    long early = 0;
    long late = 0;
    long backwards = 0;
    steady_clock::duration worst{};
  };
  std::vector<Result> results(4);
  std::vector<std::thread> threads;
  const auto until = steady_clock::now() + kRun;
  for (Result& r : results) {
    threads.emplace_back([&r, until] {
      TickClock::time_point last{};
      for (;;) {
        const auto before = steady_clock::now();
        const auto t = TickClock::now();
        const auto after = steady_clock::now();
        ++r.readings;
        if (t + kTolerance < before) {
          ++r.early;
          r.worst = std::max(r.worst, before - t);
        }
        if (t > after + kTolerance) {
          ++r.late;
          r.worst = std::max(r.worst, t - after);
        }
        if (t + kTolerance < last) ++r.backwards;
        last = t;
        if (after >= until) break;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const Result& r : results) {
    EXPECT_GT(r.readings, 0);
    EXPECT_EQ(r.early, 0) << "worst " << r.worst.count() << " ns";
    EXPECT_EQ(r.late, 0) << "worst " << r.worst.count() << " ns";
    EXPECT_EQ(r.backwards, 0);
  }
}

// Raw readings are placed in time long after they were taken (after the
// switch to the counter and several renewals), and spans are measured
// between them: every placed reading must lie between the steady_clock
// readings taken around it, and every measured span between the shortest
// and the longest the steady readings allow. A span told under a
// microsecond without conversion must be one. Readings taken before the
// counter was in use (instants) mix with raw ones.
TEST(TickClockTest, ReadingsArePlacedAndMeasuredLongAfterTheyAreTaken) {
  static constexpr auto kTolerance = std::chrono::microseconds(20);
  constexpr auto kRun = std::chrono::milliseconds(180);
  struct Sample {
    steady_clock::time_point before, after;
    TickClock::Reading reading;
  };
  // Per thread: every 64th reading together with the one right after it.
  std::vector<std::vector<Sample>> samples(3);
  std::vector<std::thread> threads;
  const auto until = steady_clock::now() + kRun;
  for (auto& mine : samples) {
    threads.emplace_back([&mine, until] {
      Sample last{};
      for (std::uint64_t i = 0;; ++i) {
        Sample s;
        s.before = steady_clock::now();
        s.reading = TickClock::read();
        s.after = steady_clock::now();
        if (i % 64 == 1) {
          mine.push_back(last);
          mine.push_back(s);
        }
        last = s;
        if (s.after >= until) break;
      }
    });
  }
  for (auto& t : threads) t.join();

  auto micros = [](steady_clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
  };
  const auto tolerance_us = static_cast<std::uint64_t>(kTolerance.count());
  for (const auto& mine : samples) {
    ASSERT_GE(mine.size(), 4u);
    long raw = 0, misplaced = 0, too_short = 0, too_long = 0, told_wrongly = 0;
    auto check_span = [&](const Sample& a, const Sample& b) {
      const std::uint64_t m = a.reading.micros_until(b.reading);
      // At least the span between the inner steady readings, at most the
      // one between the outer ones.
      if (m + tolerance_us < micros(b.before - a.after)) ++too_short;
      if (m > micros(b.after - a.before) + 1 + tolerance_us) ++too_long;
      // (The inner steady readings lie within the span between the two
      // readings, which are told apart with no placement: only the two
      // clocks' own small disagreement is allowed for.)
      if (a.reading.under_us_until(b.reading) && b.before - a.after >= std::chrono::nanoseconds(1200)) ++told_wrongly;
    };
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const Sample& s = mine[i];
      ASSERT_FALSE(s.reading.empty());
      if (s.reading.raw()) ++raw;
      const auto t = s.reading.instant();
      if (t + kTolerance < s.before || t > s.after + kTolerance) ++misplaced;
      // A pair of successive readings (usually under a microsecond apart),
      // the next pair (tens of microseconds later), and the span from the
      // first reading (up to the whole run, across every renewal).
      if (i % 2 == 1) check_span(mine[i - 1], s);
      if (i + 2 < mine.size()) check_span(s, mine[i + 2]);
      check_span(mine.front(), s);
    }
#if defined(__x86_64__)
    if (TickClock::ticking()) {
      EXPECT_GT(raw, 0) << "the counter is in use, but no reading was raw";
    }
#endif
    EXPECT_EQ(misplaced, 0);
    EXPECT_EQ(too_short, 0);
    EXPECT_EQ(too_long, 0);
    EXPECT_EQ(told_wrongly, 0);
  }
}

// Readings of instants keep them; an empty reading is none, and a later
// reading coming first measures 0.
TEST(TickClockTest, InstantReadingsKeepTheirInstantAndBackwardSpansAreZero) {
  const auto t = steady_clock::now();
  const TickClock::Reading r = TickClock::Reading::of(t);
  EXPECT_FALSE(r.empty());
  EXPECT_FALSE(r.raw());
  EXPECT_EQ(r.instant(), t);
  EXPECT_EQ(TickClock::Reading::from_bits(r.bits()), r);
  EXPECT_TRUE(TickClock::Reading().empty());
  const TickClock::Reading later = TickClock::Reading::of(t + std::chrono::nanoseconds(2500));
  EXPECT_EQ(r.micros_until(later), 2u);
  EXPECT_EQ(later.micros_until(r), 0u);
  EXPECT_FALSE(r.under_us_until(later)) << "only raw readings are told without conversion";
  const TickClock::Reading a = TickClock::read();
  const TickClock::Reading b = TickClock::read();
  EXPECT_EQ(b.micros_until(a), 0u);
}

}  // namespace
}  // namespace vorlit
