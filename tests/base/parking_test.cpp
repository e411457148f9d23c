#include "base/parking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace vorlit {
namespace {

using namespace std::chrono_literals;

// Long enough that a wake-up only a deadline ended was a lost one.
constexpr auto kLostAfter = 10s;

// Parks until the epoch moves from `seen`; false when only the deadline
// ended the wait.
bool park_until_moved(base::ParkingSpot& spot, std::uint64_t seen) {
  spot.park(seen, std::chrono::steady_clock::now() + kLostAfter);
  return spot.epoch() != seen;
}

// Two threads hand a turn back and forth, each sleeping on its own spot
// until the other signals it, so every round has a sleep and a signal race
// each other. A signal only answers the sleeps begun before it: a lost one
// leaves its sleeper to the deadline.
TEST(ParkingSpotTest, EverySleepIsEndedByTheSignalThatFollowsIt) {
  constexpr int kRounds = 20000;
  base::ParkingSpot ping;
  base::ParkingSpot pong;
  std::atomic<int> turn{0};  // even: the first thread's, odd: the second's
  std::atomic<int> lost{0};
  auto player = [&](int parity, base::ParkingSpot& mine, base::ParkingSpot& theirs) {
    for (int i = 0; i < kRounds; ++i) {
      for (;;) {
        const std::uint64_t seen = mine.epoch();
        if (turn.load() % 2 == parity) break;
        // Half the rounds skip the spin, so that sleeps are common.
        if (i % 2 == 0 && mine.spin(seen, 16)) continue;
        if (!park_until_moved(mine, seen)) {
          ++lost;
          return;
        }
      }
      turn.fetch_add(1);
      theirs.signal();
    }
  };
  std::thread second([&] { player(1, pong, ping); });
  player(0, ping, pong);
  second.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(turn.load(), 2 * kRounds);
}

// Several threads asleep on one spot are all woken by one signal, also in
// the rounds where signals follow each other while the woken threads are
// still on their way out, and a sleep that only its deadline ended (leaving
// its count unanswered) does not hold up the next sleeper's wake-up.
TEST(ParkingSpotTest, OneSignalWakesEverySleeperAndLaterSignalsStillWakeLaterSleeps) {
  constexpr int kSleepers = 4;
  constexpr int kRounds = 500;
  base::ParkingSpot spot;
  std::atomic<int> round{0};
  std::atomic<int> arrived{0};
  std::atomic<int> lost{0};
  std::vector<std::thread> sleepers;
  for (int s = 0; s < kSleepers; ++s) {
    sleepers.emplace_back([&] {
      for (int r = 1; r <= kRounds; ++r) {
        for (;;) {
          const std::uint64_t seen = spot.epoch();
          if (round.load() >= r) break;
          if (!park_until_moved(spot, seen)) {
            ++lost;
            return;
          }
        }
        arrived.fetch_add(1);
      }
    });
  }
  // A sleep ended by its deadline, before any of the rounds.
  spot.park(spot.epoch(), std::chrono::steady_clock::now() + 1ms);
  for (int r = 1; r <= kRounds; ++r) {
    round.store(r);
    spot.signal();
    // More events while the sleepers wake: none of them may be needed.
    spot.signal();
    spot.signal();
    const auto until = std::chrono::steady_clock::now() + kLostAfter;
    while (arrived.load() < r * kSleepers && lost.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    if (arrived.load() < r * kSleepers) break;
  }
  // Releases any sleeper of a round that failed.
  round.store(kRounds);
  spot.signal();
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(arrived.load(), kRounds * kSleepers);
}

}  // namespace
}  // namespace vorlit
