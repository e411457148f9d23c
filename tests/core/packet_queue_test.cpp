#include "core/packet_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace vorlit {
namespace {

std::vector<std::int64_t> timestamps_of(const PacketQueue& q) {
  std::vector<std::int64_t> out;
  for (const Packet& p : q) out.push_back(p.timestamp().value());
  return out;
}

Packet stamped(const Packet& body, std::int64_t t) {
  Packet p = body;
  p.set_timestamp(Timestamp(t));
  return p;
}

// Random pushes, pops and clears against a std::deque of the same
// timestamps: order, indexing and iteration agree through growth across a
// wrapped head, and every reference the queue took is given back.
TEST(PacketQueueTest, MatchesADequeThroughWrapsGrowthAndClears) {
  const Packet body = Packet::from_i64(7);
  std::mt19937 random(12345);
  PacketQueue q;
  std::deque<std::int64_t> model;
  std::int64_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    const unsigned roll = random() % 100;
    if (roll < 55) {
      q.push_back(stamped(body, next));
      model.push_back(next++);
    } else if (roll < 99) {
      if (model.empty()) continue;
      ASSERT_EQ(q.front().timestamp().value(), model.front());
      q.pop_front();
      model.pop_front();
    } else {
      q.clear();
      model.clear();
    }
    ASSERT_EQ(q.size(), model.size());
    ASSERT_EQ(q.empty(), model.empty());
    ASSERT_EQ(body.ref_count(), 1 + model.size());
    if (!model.empty()) {
      const std::size_t i = random() % model.size();
      ASSERT_EQ(q[i].timestamp().value(), model[i]);
    }
    if (step % 997 == 0) {
      ASSERT_EQ(timestamps_of(q), std::vector<std::int64_t>(model.begin(), model.end()));
    }
  }
  q.clear();
  EXPECT_EQ(body.ref_count(), 1u);
}

TEST(PacketQueueTest, GrowingWithAWrappedHeadKeepsArrivalOrder) {
  PacketQueue q;
  for (std::int64_t t = 0; t < 8; ++t) q.push_back(stamped(Packet::from_i64(t), t));
  ASSERT_EQ(q.capacity(), 8u);
  // The head moves to slot 5, the tail wraps to the front of the slots, then
  // a ninth packet doubles the ring.
  for (int i = 0; i < 5; ++i) q.pop_front();
  for (std::int64_t t = 8; t < 14; ++t) q.push_back(stamped(Packet::from_i64(t), t));
  EXPECT_EQ(q.capacity(), 16u);
  EXPECT_EQ(timestamps_of(q), (std::vector<std::int64_t>{5, 6, 7, 8, 9, 10, 11, 12, 13}));
}

TEST(PacketQueueTest, ADrainedQueueGivesBackABurstsSlotsButKeepsASmallRing) {
  const Packet body = Packet::from_i64(1);
  PacketQueue q;
  for (std::size_t i = 0; i < PacketQueue::kKeepSlots; ++i) q.push_back(body);
  EXPECT_EQ(q.capacity(), PacketQueue::kKeepSlots);
  while (!q.empty()) q.pop_front();
  EXPECT_EQ(q.capacity(), PacketQueue::kKeepSlots);

  for (std::size_t i = 0; i <= PacketQueue::kKeepSlots; ++i) q.push_back(body);
  EXPECT_EQ(q.capacity(), 2 * PacketQueue::kKeepSlots);
  while (!q.empty()) q.pop_front();
  EXPECT_EQ(q.capacity(), 0u);
  EXPECT_EQ(body.ref_count(), 1u);
  // Usable again after giving its slots back.
  q.push_back(stamped(body, 3));
  EXPECT_EQ(timestamps_of(q), (std::vector<std::int64_t>{3}));
}

TEST(PacketQueueTest, MovingHandsOverThePacketsAndLeavesAnEmptyQueue) {
  const Packet body = Packet::from_i64(1);
  PacketQueue a;
  for (std::int64_t t = 0; t < 3; ++t) a.push_back(stamped(body, t));
  PacketQueue b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(timestamps_of(b), (std::vector<std::int64_t>{0, 1, 2}));

  PacketQueue c;
  c.push_back(stamped(body, 9));
  c = std::move(b);  // c's own packet is released
  EXPECT_EQ(timestamps_of(c), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(body.ref_count(), 4u);
  a.push_back(stamped(body, 5));  // a moved-from queue takes packets again
  EXPECT_EQ(timestamps_of(a), (std::vector<std::int64_t>{5}));
}

}  // namespace
}  // namespace vorlit
