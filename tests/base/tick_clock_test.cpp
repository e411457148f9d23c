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

}  // namespace
}  // namespace vorlit
