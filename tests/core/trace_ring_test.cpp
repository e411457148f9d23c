/*
 * Checks a fixed-capacity event ring: which events survive once it wraps, what one event holds,
 * how extreme capacities are treated, and how recording threads are numbered. Each test builds its
 * own ring, fills it through record and reads it back through snapshot, so no state passes between
 * tests.
 */
#include "core/trace_ring.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace vorlit {
namespace {

std::vector<std::uint32_t> nodes_of(const std::vector<TraceEvent>& events) {
  std::vector<std::uint32_t> nodes;
  for (const TraceEvent& e : events) nodes.push_back(e.node);
  return nodes;
}

TEST(TraceRingTest, KeepsTheNewestEventsOldestFirst) {
  TraceRing ring(3);
  // With room for three, records 4 and 5 push out 1 and 2, leaving 3, 4, 5.
  for (std::uint32_t i = 1; i <= 5; ++i) ring.record(i, 1, 100 * i, i, Timestamp(i));
  EXPECT_EQ(nodes_of(ring.snapshot()), (std::vector<std::uint32_t>{3, 4, 5}));
  // Wrapping more than once keeps the order.
  for (std::uint32_t i = 6; i <= 10; ++i) ring.record(i, 1, 100 * i, i, Timestamp(i));
  EXPECT_EQ(nodes_of(ring.snapshot()), (std::vector<std::uint32_t>{8, 9, 10}));
  // Snapshots leave the ring unchanged.
  EXPECT_EQ(ring.snapshot().size(), 3u);
}

TEST(TraceRingTest, RecordsEveryField) {
  TraceRing ring(4);
  ring.record(7, 2, -5, 12, Timestamp::Done());
  auto events = ring.snapshot();
  ASSERT_EQ(events.size(), 1u);
  // TraceEvent's field order differs from record's argument order: 7 is the node, the final 2 is
  // record's second argument, and the 0 between them is the number of the first thread to record.
  EXPECT_EQ(events[0], (TraceEvent{-5, 12, Timestamp::Done(), 7, 0, 2}));
}

TEST(TraceRingTest, CapacityZeroBehavesAsOne) {
  for (std::size_t capacity : {0u, 1u}) {
    TraceRing ring(capacity);
    EXPECT_EQ(ring.capacity(), 1u);
    ring.record(1, 0, 0, 0, Timestamp::Unset());
    ring.record(2, 1, 0, 0, Timestamp(0));
    EXPECT_EQ(nodes_of(ring.snapshot()), (std::vector<std::uint32_t>{2}));
  }
}

TEST(TraceRingTest, HugeCapacityDoesNotReserveItUpFront) {
  // The shift is done in size_t because 40 exceeds the width of a 32-bit int.
  TraceRing ring(std::size_t{1} << 40);
  ring.record(1, 1, 0, 0, Timestamp(0));
  EXPECT_EQ(ring.snapshot().size(), 1u);
}

TEST(TraceRingTest, ThreadsAreNumberedInOrderOfFirstRecordAndRestartAfterClear) {
  TraceRing ring(16);
  // Threads stay alive until the end, so no two of them share an identity.
  std::latch finish(1);
  std::vector<std::thread> threads;
  auto record_on_new_thread = [&](std::uint32_t node) {
    std::latch recorded(1);
    threads.emplace_back([&ring, &finish, &recorded, node] {
      ring.record(node, 1, 0, 0, Timestamp(0));
      recorded.count_down();
      finish.wait();
    });
    // Waiting here fixes the order of first records, on which the expected numbers depend.
    recorded.wait();
  };
  auto tids = [&] {
    std::vector<std::uint32_t> out;
    for (const TraceEvent& e : ring.snapshot()) out.push_back(e.tid);
    return out;
  };

  record_on_new_thread(0);
  ring.record(1, 1, 0, 0, Timestamp(0));  // this thread second
  record_on_new_thread(2);
  ring.record(3, 1, 0, 0, Timestamp(0));  // a known thread keeps its number
  EXPECT_EQ(tids(), (std::vector<std::uint32_t>{0, 1, 2, 1}));

  ring.clear();
  EXPECT_TRUE(ring.snapshot().empty());
  // Numbers 0 to 2 were taken before the clear, so a new thread would get 3 if numbering carried
  // on; it gets 0 instead.
  record_on_new_thread(4);
  ring.record(5, 1, 0, 0, Timestamp(0));
  EXPECT_EQ(tids(), (std::vector<std::uint32_t>{0, 1}));

  // Must precede the joins, because the threads block on this latch.
  finish.count_down();
  for (auto& th : threads) th.join();
}

TEST(TraceRingTest, ConcurrentWritersKeepCapacityAndDistinctNumbers) {
  constexpr int kThreads = 4, kEach = 500;
  TraceRing ring(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ring, t] {
      for (int i = 0; i < kEach; ++i) ring.record(static_cast<std::uint32_t>(t), 1, i, 1, Timestamp(i));
    });
  }
  for (auto& th : threads) th.join();
  auto events = ring.snapshot();
  ASSERT_EQ(events.size(), 64u);
  // Each writer kept one number throughout, and the numbers are 0..3.
  std::vector<int> tid_of_node(kThreads, -1);
  for (const TraceEvent& e : events) {
    ASSERT_LT(e.tid, static_cast<std::uint32_t>(kThreads));
    // -1 marks a writer not yet seen; its first event sets the number its later ones must match.
    // With 2000 records through 64 slots, a writer may be missing from the snapshot.
    if (tid_of_node[e.node] < 0) tid_of_node[e.node] = static_cast<int>(e.tid);
    EXPECT_EQ(tid_of_node[e.node], static_cast<int>(e.tid));
  }
}

}  // namespace
}  // namespace vorlit
