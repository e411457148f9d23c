#include "executor/executor_stats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace vorlit {
namespace {

using namespace std::chrono_literals;

TEST(ExecutorStatsTest, DurationsBecomeTruncatedMicroseconds) {
  EXPECT_EQ(duration_micros(0ns), 0u);
  EXPECT_EQ(duration_micros(999ns), 0u);
  EXPECT_EQ(duration_micros(1999ns), 1u);
  EXPECT_EQ(duration_micros(3s + 5us), 3'000'005u);
  EXPECT_EQ(duration_micros(-5us), 0u);
  EXPECT_EQ(duration_micros(std::chrono::nanoseconds::max()), 9'223'372'036'854'775u);
}

TEST(ExecutorStatsTest, QueueCountersPeakWaitAndCompletionWithTiming) {
  ExecutorStats s(StatsLevel::Full, 3);
  const auto t = s.started_at();
  s.record_enqueue(t);
  s.record_enqueue(t);
  s.record_enqueue(t);
  s.record_dequeue(40);
  s.record_dequeue(std::nullopt);  // unstamped: no wait added
  s.record_enqueue(t);
  s.record_completion(0, 100);
  s.record_completion(2, std::nullopt);  // untimed: counted, no run time
  s.record_completion(7, 5);             // a lane beyond the count wraps round
  const ExecutorStatsSnapshot snap = s.snapshot();
  EXPECT_EQ(snap.queued, 2u);
  EXPECT_EQ(snap.peak_queued, 3u);
  EXPECT_EQ(snap.total_wait_us, 40u);
  EXPECT_EQ(snap.completed, 3u);
  EXPECT_EQ(snap.total_busy_us, 105u);
  EXPECT_EQ(snap.running, 0u);  // two dequeued, three completed: floored
}

TEST(ExecutorStatsTest, BacklogAgeCountsFromWhenTheQueueLastBecameNonEmpty) {
  ExecutorStats s(StatsLevel::Full);
  const auto t0 = s.started_at();
  EXPECT_EQ(s.snapshot().backlog_age_us, 0u);
  s.record_enqueue(t0);
  s.record_enqueue(t0 + 1h);  // not the first: the backlog began earlier
  s.record_dequeue(std::nullopt);
  // Still non-empty: the age is the time since t0, bracketed by clock reads.
  const auto lo = duration_micros(ExecutorClock::now() - t0);
  const auto age = s.snapshot().backlog_age_us;
  const auto hi = duration_micros(ExecutorClock::now() - t0);
  EXPECT_GE(age, lo);
  EXPECT_LE(age, hi);
  s.record_dequeue(std::nullopt);
  EXPECT_EQ(s.snapshot().backlog_age_us, 0u);  // emptied
  // A backlog stamped in the future reads as age 0, not as a huge number.
  s.record_enqueue(ExecutorClock::now() + 1h);
  EXPECT_EQ(s.snapshot().backlog_age_us, 0u);
}

TEST(ExecutorStatsTest, ForgettingFloorsAtZeroAndEndsTheBacklog) {
  ExecutorStats s(StatsLevel::Full);
  for (int i = 0; i < 3; ++i) s.record_enqueue(s.started_at());
  s.forget_queued(1);
  EXPECT_EQ(s.snapshot().queued, 2u);
  s.forget_queued(5);
  EXPECT_EQ(s.snapshot().queued, 0u);
  EXPECT_EQ(s.snapshot().backlog_age_us, 0u);
  // A dequeue after a reset that left tasks queued does not wrap.
  s.record_enqueue(s.started_at());
  s.reset();
  s.record_dequeue(std::nullopt);
  EXPECT_EQ(s.snapshot().queued, 0u);
  EXPECT_EQ(s.snapshot().running, 1u);
}

TEST(ExecutorStatsTest, WithoutTimingOnlyQueuedAndRunningMove) {
  ExecutorStats s(StatsLevel::Basic, 2);
  EXPECT_FALSE(s.timing());
  s.record_enqueue();
  s.record_enqueue();
  s.record_dequeue(std::nullopt);
  EXPECT_EQ(s.snapshot().running, 1u);
  s.record_completion(1, std::nullopt);
  const ExecutorStatsSnapshot snap = s.snapshot();
  EXPECT_EQ(snap.queued, 1u);
  EXPECT_EQ(snap.running, 0u);
  EXPECT_EQ(snap.peak_queued, 0u);
  EXPECT_EQ(snap.completed, 0u);
  EXPECT_EQ(snap.total_wait_us, 0u);
  EXPECT_EQ(snap.total_busy_us, 0u);
  EXPECT_EQ(snap.backlog_age_us, 0u);
  EXPECT_TRUE(ExecutorStats().timing());
}

TEST(ExecutorStatsTest, CompletionsFromManyThreadsAreAllCounted) {
  constexpr std::size_t kThreads = 4;
  constexpr std::uint64_t kEach = 10'000;
  ExecutorStats s(StatsLevel::Full, kThreads);
  for (std::uint64_t i = 0; i < kThreads * kEach; ++i) s.record_dequeue(std::nullopt);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < kEach; ++i) s.record_completion(t, 2);
    });
  }
  for (auto& t : threads) t.join();
  const auto snap = s.snapshot();
  EXPECT_EQ(snap.completed, kThreads * kEach);
  EXPECT_EQ(snap.total_busy_us, 2 * kThreads * kEach);
  EXPECT_EQ(snap.running, 0u);
}

// A pool worker records through its own lane's handle, looked up once;
// what it records must read back exactly as the indexed records would,
// with timing on and off.
TEST(ExecutorStatsTest, AnOwnedLaneHandleRecordsAsTheIndexedRecords) {
  struct Case {
    StatsLevel level;
    // As the snapshot reports them: timing counts completions, and the
    // busy time of the timed ones only.
    std::uint64_t completed;
    std::uint64_t busy_us;
  };
  for (const Case& c : {Case{StatsLevel::Full, 3, 12}, Case{StatsLevel::Basic, 0, 0}}) {
    SCOPED_TRACE(c.level == StatsLevel::Full ? "timing" : "no timing");
    ExecutorStats by_handle(c.level, 3, LaneWriters::Owned);
    ExecutorStats by_index(c.level, 3, LaneWriters::Owned);
    ExecutorStats::OwnedLane lane = by_handle.owned_lane(2);
    for (ExecutorStats* s : {&by_handle, &by_index}) {
      const bool handle = s == &by_handle;
      // Three hand-overs; two finish timed (5 and 7 us), one untimed, and a
      // fourth hand-over is still running.
      for (int i = 0; i < 4; ++i) handle ? lane.record_direct() : s->record_direct(2);
      for (const std::optional<std::uint64_t> run_us : {std::optional<std::uint64_t>(5), std::optional<std::uint64_t>(7),
                                                         std::optional<std::uint64_t>()})
        handle ? lane.record_completion(run_us) : s->record_completion(2, run_us);
    }
    for (const ExecutorStats* s : {&by_handle, &by_index}) {
      const ExecutorStatsSnapshot snap = s->snapshot();
      EXPECT_EQ(snap.running, 1u);
      EXPECT_EQ(snap.completed, c.completed);
      EXPECT_EQ(snap.total_busy_us, c.busy_us);
    }
    // A reset counts from there, for the handle's writes as for the others.
    by_handle.reset();
    lane.record_completion(4);
    EXPECT_EQ(by_handle.snapshot().running, 0u);
    EXPECT_EQ(by_handle.snapshot().total_busy_us, c.level == StatsLevel::Full ? 4u : 0u);
  }
}

// Owned lanes are written with a plain load and store; a reset made while
// the lane's worker keeps completing must still take: after each reset the
// snapshot counts only the completions made after it (give or take the one
// in progress). Once the worker stops, nothing it did across the resets may
// leave a task counted as running (which would keep the executor busy).
TEST(ExecutorStatsTest, ResetsWhileAnOwnedLaneCompletesAreNeverLost) {
  ExecutorStats s(StatsLevel::Full, 2, LaneWriters::Owned);
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  // Lane 1's worker: hands itself a task, completes it, over and over.
  std::thread worker([&] {
    while (!stop.load(std::memory_order_acquire)) {
      s.record_direct(1);
      s.record_completion(1, 3);
      done.fetch_add(1, std::memory_order_release);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool stalled = false;
  for (int round = 0; round < 300 && !stalled; ++round) {
    const std::uint64_t before = done.load(std::memory_order_acquire);
    s.reset();
    const std::uint64_t after = done.load(std::memory_order_acquire);
    while (done.load(std::memory_order_acquire) < after + 50 && !stalled) {
      stalled = std::chrono::steady_clock::now() > deadline;
      std::this_thread::yield();
    }
    const std::uint64_t lo = done.load(std::memory_order_acquire);
    const ExecutorStatsSnapshot snap = s.snapshot();
    const std::uint64_t hi = done.load(std::memory_order_acquire);
    // At least the completions made after the reset returned, less the one
    // that may have straddled it; at most every one since just before it,
    // plus the one in progress. The run time is read a moment apart.
    EXPECT_GE(snap.completed + 1, lo - after) << "round " << round;
    EXPECT_LE(snap.completed, hi - before + 1) << "round " << round;
    EXPECT_GE(snap.total_busy_us + 3, 3 * (lo - after)) << "round " << round;
    EXPECT_LE(snap.total_busy_us, 3 * (hi - before + 2)) << "round " << round;
    if (::testing::Test::HasFailure()) break;
  }
  stop.store(true, std::memory_order_release);
  worker.join();
  EXPECT_FALSE(stalled) << "the worker stopped completing";
  EXPECT_EQ(s.snapshot().running, 0u);
  s.reset();
  const ExecutorStatsSnapshot idle = s.snapshot();
  EXPECT_EQ(idle.completed, 0u);
  EXPECT_EQ(idle.total_busy_us, 0u);
  EXPECT_EQ(idle.running, 0u);
}

}  // namespace
}  // namespace vorlit
