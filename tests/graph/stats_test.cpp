/*
 * Checks the building blocks of the graph statistics with hand-picked microsecond values, so no
 * test sleeps or reads a clock. The histogram tests pin down how a duration maps to a bucket and
 * what recording and resetting leave behind. The meter tests pass in the times at which blocked
 * intervals open and close, and the watchdog test covers the limit and wording of slow-call
 * warnings. The tests share no objects.
 */
#include "graph/stats.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "graph/graph.hpp"

namespace vorlit::engine::graph {
namespace {

TEST(LatencyHistogramTest, BucketsAreLogarithmicInMicroseconds) {
  struct Case {
    std::uint64_t us;
    std::size_t bucket;
  };
  // Bucket i ends at 2^i inclusive: 4 falls into bucket 2, 5 into bucket 3. Bucket 31 also takes
  // everything larger.
  const Case cases[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1024, 10}, {1025, 11},
      {std::uint64_t{1} << 30, 30}, {(std::uint64_t{1} << 30) + 1, 31},
      {3'600'000'000ull, 31}, {UINT64_MAX, 31},
  };
  for (const Case& c : cases) EXPECT_EQ(latency_bucket(c.us), c.bucket) << c.us;
  EXPECT_EQ(LatencyHistogram::bucket_upper_us(0), 1u);
  EXPECT_EQ(LatencyHistogram::bucket_upper_us(31), std::uint64_t{1} << 31);
}

TEST(LatencyHistogramTest, RecordKeepsCountSumMaximumAndBucket) {
  LatencyHistogram h;
  h.record(5);
  h.record(2);
  h.record(5);
  EXPECT_EQ(h.count.load(), 3u);
  EXPECT_EQ(h.sum_us.load(), 12u);
  EXPECT_EQ(h.max_us.load(), 5u);
  EXPECT_EQ(h.buckets[3].load(), 2u);
  EXPECT_EQ(h.buckets[1].load(), 1u);
  h.reset();
  EXPECT_EQ(h.count.load() + h.sum_us.load() + h.max_us.load() + h.buckets[3].load(), 0u);
}

TEST(BlockedMeterTest, MeasuresIntervalsWhileAtLeastOneWaiterIsBlocked) {
  BlockedMeter m;
  EXPECT_EQ(m.enter(100), (std::pair<bool, std::uint64_t>{true, 1}));
  EXPECT_EQ(m.enter(150), (std::pair<bool, std::uint64_t>{false, 0})) << "second waiter joins the open interval";
  // The interval counts from the first waiter: 130 - 100 = 30, however many wait.
  auto snap = m.snapshot(130);
  EXPECT_EQ(snap.waiters, 2u);
  EXPECT_EQ(snap.current_us, 30u);
  EXPECT_EQ(snap.total_us, 30u);
  EXPECT_TRUE(snap.blocked);
  EXPECT_FALSE(m.leave(160)) << "one waiter still blocked";
  auto closed = m.leave(200);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, (std::pair<std::uint64_t, std::uint64_t>{1, 100}));
  snap = m.snapshot(1000);
  EXPECT_EQ(snap.current_us, 0u);
  EXPECT_EQ(snap.total_us, 100u);
  EXPECT_FALSE(snap.blocked);
  EXPECT_EQ(m.enter(0).second, 2u) << "an interval opened at time 0 is still open (since = 1)";
  // Returns the number of waiters still inside.
  EXPECT_EQ(m.reset(), 1u);
  EXPECT_EQ(m.snapshot(5).events, 0u);
}

TEST(QueueMeterTest, FoldClosesTheOpenIntervalOnce) {
  QueueMeter q;
  EXPECT_FALSE(q.fold(50));
  // The field holds the start plus one, so fold(25) yields 25 - 10 = 15.
  q.blocked_since_us = 11;  // opened at 10
  EXPECT_EQ(q.fold(25), 15u);
  EXPECT_FALSE(q.fold(30));
  EXPECT_EQ(q.blocked_total_us.load(), 15u);
}

TEST(WatchdogTest, WarnsOnlyAboveTheLimitWithTheExactText) {
  EXPECT_FALSE(watchdog_warning("cam", KernelCallKind::Process, 10'000, 10)) << "exactly the limit is silent";
  // Compared in microseconds but printed in whole milliseconds, so 10'001 exceeds the limit and
  // still reads 10 ms.
  EXPECT_EQ(watchdog_warning("cam", KernelCallKind::Process, 10'001, 10),
            "node `cam`: one Process took 10 ms, exceeding watchdog 10 ms");
  EXPECT_EQ(watchdog_warning("cam", KernelCallKind::Open, 250'999, 100),
            "node `cam`: one Open took 250 ms, exceeding watchdog 100 ms");
  EXPECT_FALSE(watchdog_warning("cam", KernelCallKind::Close, 1'000'000'000, 0)) << "0 turns it off";
  EXPECT_FALSE(watchdog_warning("cam", KernelCallKind::Close, UINT64_MAX, UINT64_MAX / 10))
      << "the limit saturates instead of wrapping to a small number";
}

}  // namespace
}  // namespace vorlit::engine::graph
