/*
 * Drives a Node's input selection, queue bookkeeping and slot records without a running graph.
 * Each test builds a bare node through NodeFixture, sets its queues, bounds and closed flags by
 * hand, then calls select, which runs the policy under the node's scheduler lock and yields a
 * chosen timestamp or nothing. Queues and bounds are separate state: pushing a packet through the
 * helper does not raise the port's bound, so tests raise it themselves whenever an empty port is
 * meant to stop holding a set back. Selected packets are taken by popping the queues in the test.
 * One test repeats this with a second thread delivering while selections run.
 */
#include "graph/node.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "graph_fixture.hpp"

namespace vorlit::engine::graph {
namespace {

using testing::stamped;
// The largest timestamp value, which is also the value of Timestamp::Done(): a packet stamped kMax
// is selected as Done below.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A node built by hand over ports a, b, c, ... with one slot, so a test can
// fill queues, bounds and closed flags directly and ask for a selection.
struct NodeFixture {
  // Nodes made by one fixture share this state, since make hands the same reference to each slot
  // context.
  GraphSharedRef shared = std::make_shared<GraphShared>(GraphConfig{});

  // Port i is named by the letter 'a' + i, so three inputs are a, b and c, and zero inputs make a
  // source. back_edges holds one flag per port in the same order; left empty, every port is an
  // ordinary one.
  std::unique_ptr<Node> make(std::size_t inputs, InputPolicy policy, std::vector<bool> back_edges = {}) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < inputs; ++i) names.push_back(std::string(1, static_cast<char>('a' + i)));
    auto in_table = PortTable::build("test", names);
    EXPECT_TRUE(in_table.has_value());
    auto in = std::make_shared<const PortTable>(std::move(*in_table));
    auto out = std::make_shared<const PortTable>();
    NodeInit init;
    init.name = "n";
    init.kernel_name = "k";
    init.input_edges.assign(inputs, 0);
    init.input_table = in;
    init.output_table = out;
    init.policy = std::move(policy);
    init.back_edges = std::move(back_edges);
    auto contexts = SlotContexts::allocate(1);
    EXPECT_TRUE(contexts.has_value());
    // One emplace fills the one slot allocated above. init took copies of in and out, so both
    // pointers still hold their tables here and the node and its slot context share them.
    contexts->emplace("n", "k", in, out, nullptr, nullptr, shared);
    return std::make_unique<Node>(std::move(init), KernelInstance::create_route(RouteConfig{}),
                                  std::move(*contexts));
  }
};

// Appends under the queue's own hold and leaves the bound alone, as a producer does before it
// announces how far it has got.
void push(Node& n, std::size_t port, std::int64_t ts) {
  n.with_queue(port, [&](PacketQueue& q) { q.push_back(stamped(ts)); });
}
// Closing takes both steps: the flag says nothing more will come, and the Done bound lifts the
// port past earlier timestamps. The bound alone is not enough when the waiting packet is itself
// stamped Done.
void close_port(Node& n, std::size_t port) {
  n.port(port).closed.store(true);
  n.raise_input_bound(port, Timestamp::Done());
}
// Gives the choice only. A test that wants to go on to the next timestamp has to pop the chosen
// packets itself.
std::optional<InputSelection> select(Node& n) {
  return n.with_sched([&](NodeSchedState& s) { return n.select_ready_inputs(s); });
}
// Returns a copy of the (port, packet count) pairs that the last batch selection left in the
// scheduler state, so select has to run first.
std::vector<std::pair<std::size_t, std::size_t>> batch_counts(Node& n) {
  return n.with_sched([](NodeSchedState& s) { return s.batch_counts; });
}

// An ordinary t gives t + 1. Unset and Unstarted both lead to the first value after PreStream,
// while PreStream itself has no ordinary successor and goes straight to OneOverPostStream.
TEST(SuccessorTest, RaisesToTheNextTimestampAndJumpsPastTheEndsOfTheRange) {
  struct Case {
    Timestamp in;
    Timestamp out;
  };
  // The upper edge lies between two neighbouring rows: kMax - 4 still steps to kMax - 3, but kMax
  // - 3 jumps to OneOverPostStream instead of stepping onto a special value.
  const Case cases[] = {
      {Timestamp(5), Timestamp(6)},
      {Timestamp(-7), Timestamp(-6)},
      {Timestamp::Unset(), Timestamp(Timestamp::PreStream().value() + 1)},
      {Timestamp::Unstarted(), Timestamp(Timestamp::PreStream().value() + 1)},
      {Timestamp::PreStream(), Timestamp::OneOverPostStream()},
      {Timestamp(Timestamp::PreStream().value() + 1), Timestamp(Timestamp::PreStream().value() + 2)},
      {Timestamp(kMax - 4), Timestamp(kMax - 3)},
      {Timestamp(kMax - 3), Timestamp::OneOverPostStream()},
      {Timestamp::PostStream(), Timestamp::OneOverPostStream()},
      {Timestamp::Done(), Timestamp::OneOverPostStream()},
  };
  for (const Case& c : cases) EXPECT_EQ(successor(c.in), c.out) << c.in.to_string();
}

TEST(RaiseInputBoundTest, OnlyEverGrows) {
  NodeFixture f;
  // Two ports: a selection over them reads the bounds (a lone port's
  // selection is its oldest packet, and its bound is not kept).
  auto n = f.make(2, InputPolicy::sync());
  // A new port starts at PreStream, so until something raises the bound an empty port promises
  // nothing about ordinary timestamps.
  EXPECT_EQ(n->input_bound(0), Timestamp::PreStream());
  n->raise_input_bound(0, Timestamp(10));
  // The late, lower raise to 3 has to be ignored. Letting it through would withdraw a promise on
  // which a selection may already have relied.
  n->raise_input_bound(0, Timestamp(3));
  EXPECT_EQ(n->input_bound(0), Timestamp(10));
}

// The candidate is the smallest queued front, and an empty open port lets it pass only if it is
// strictly below that port's bound. With 5 queued on a, bound 5 on b still holds it and bound 6
// releases it.
TEST(SyncSelectionTest, WaitsForAnEmptyPortsBoundToPassTheFront) {
  NodeFixture f;
  auto n = f.make(2, InputPolicy::sync());
  EXPECT_FALSE(select(*n)) << "nothing queued";
  push(*n, 0, 5);
  EXPECT_FALSE(select(*n)) << "b may still bring something earlier (bound PreStream)";
  n->raise_input_bound(1, Timestamp(5));
  EXPECT_FALSE(select(*n)) << "5 < 5 fails: b may still bring 5";
  n->raise_input_bound(1, Timestamp(6));
  auto sel = select(*n);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->t, Timestamp(5));
  // Plain sync leaves group and batch unset; the sync_set and batch tests below see them filled.
  EXPECT_FALSE(sel->group);
  EXPECT_FALSE(sel->batch);
}

// Port b still has its initial bound, yet it does not delay 5: its front of 7 already shows that
// nothing earlier is to come there.
TEST(SyncSelectionTest, LaterPacketsOnAnotherPortDoNotHoldTheSetBack) {
  NodeFixture f;
  auto n = f.make(2, InputPolicy::sync());
  push(*n, 0, 5);
  push(*n, 1, 7);
  auto sel = select(*n);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->t, Timestamp(5));
}

// Selection reads each port's front as of the last change of its queue:
// after every take and every drop of the oldest packet it must see the new
// front, not the one taken.
TEST(SyncSelectionTest, EachSelectionSeesTheFrontLeftByTheLastTakeOrDrop) {
  NodeFixture f;
  auto pop = [](Node& n, std::size_t port) { n.with_queue(port, [](PacketQueue& q) { q.pop_front(); }); };
  for (InputPolicy policy : {InputPolicy::sync(), InputPolicy::immediate(), InputPolicy::fixed_size(3)}) {
    auto n = f.make(2, policy);
    // Both queues are non-empty at each of the three selections, so no bound needs raising: 1
    // comes from a alone, then 2 and 3 from both ports.
    for (std::int64_t t : {1, 2, 3}) push(*n, 0, t);
    for (std::int64_t t : {2, 3}) push(*n, 1, t);
    std::vector<std::int64_t> seen;
    // Four attempts are enough, three hits and one empty answer. The cap stops a stale front from
    // keeping the loop going forever.
    for (int attempts = 0; attempts < 10; ++attempts) {
      auto sel = select(*n);
      if (!sel) break;
      seen.push_back(sel->t.value());
      // Only ports whose front equals the chosen timestamp give up a packet. At t = 1 that is a,
      // and b keeps its 2.
      for (std::size_t p = 0; p < 2; ++p)
        if (n->input_front_timestamp(p) == sel->t) pop(*n, p);
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
    // A drop of the oldest on arrival (a fixed-size port) moves the front in
    // the same hold that pushes.
    push(*n, 0, 5);
    n->with_queue(0, [](PacketQueue& q) {
      q.pop_front();
      q.push_back(stamped(6));
    });
    push(*n, 1, 6);
    // Packet 5 came and went before this selection, so both fronts are 6. A front remembered from
    // the push of 5 would give 5 here.
    auto sel = select(*n);
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->t, Timestamp(6));
  }
}

TEST(SyncSelectionTest, BackEdgesNeverDelayAndNeverFireAlone) {
  NodeFixture f;
  // Port a is the back edge. Its 3 is older than b's 9, but the set's timestamp is taken from the
  // ordinary port alone, so 9 is chosen.
  auto n = f.make(2, InputPolicy::sync(), {true, false});
  push(*n, 0, 3);
  EXPECT_FALSE(select(*n)) << "a back edge alone never fires a set";
  push(*n, 1, 9);
  auto sel = select(*n);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->t, Timestamp(9));

  // With no ordinary port there is nothing that could fire the node, whatever its back edge holds.
  auto only_back = f.make(1, InputPolicy::sync(), {true});
  push(*only_back, 0, 1);
  EXPECT_FALSE(select(*only_back));
}

// A packet stamped Done (a host may send one; a close with Unset emits one)
// is a packet like any other.
TEST(SyncSelectionTest, ADonePacketIsSelectedAtOnceOnItsOwn) {
  NodeFixture f;
  auto n = f.make(1, InputPolicy::sync());
  push(*n, 0, kMax);
  auto sel = select(*n);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->t, Timestamp::Done());
}

// The strict test "t below the bound" can never pass for Done, because no bound is larger than
// kMax. Only the closed flag of the empty port can release such a packet.
TEST(SyncSelectionTest, ADonePacketBesideAnOpenEmptyPortWaitsForThatPortToClose) {
  NodeFixture f;
  auto n = f.make(2, InputPolicy::sync());
  push(*n, 0, kMax);
  n->raise_input_bound(1, Timestamp(100));
  EXPECT_FALSE(select(*n));
  n->raise_input_bound(1, Timestamp::OneOverPostStream());
  EXPECT_FALSE(select(*n)) << "an open port may still bring something stamped Done";
  close_port(*n, 1);
  auto sel = select(*n);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->t, Timestamp::Done());
}

// The size in fixed_size limits the queue and does not change the choice: an empty open port still
// holds 4 back, and once closed it no longer counts.
TEST(SyncSelectionTest, FixedSizeSelectsLikeSync) {
  NodeFixture f;
  auto n = f.make(2, InputPolicy::fixed_size(2));
  push(*n, 0, 4);
  EXPECT_FALSE(select(*n));
  close_port(*n, 1);
  auto sel = select(*n);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->t, Timestamp(4));
}

// Port a is empty with its initial bound, which would stop sync, yet 3 is chosen at once. When 2
// then arrives on a, the smaller front wins.
TEST(ImmediateSelectionTest, FiresOnTheOldestFrontWithoutConsultingBounds) {
  NodeFixture f;
  auto n = f.make(2, InputPolicy::immediate());
  EXPECT_FALSE(select(*n));
  push(*n, 1, 3);
  auto sel = select(*n);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->t, Timestamp(3));
  push(*n, 0, 2);
  EXPECT_EQ(select(*n)->t, Timestamp(2));
}

// Each port is a group of its own and both are ready, so the timestamps 9 and 4 decide for group
// 1. With 4 on both, list order decides for group 0.
TEST(SyncSetSelectionTest, TheGroupReadyAtTheSmallestTimestampWinsAndTiesGoToTheFirstListed) {
  NodeFixture f;
  auto n = f.make(2, InputPolicy::sync_set({{0}, {1}}));
  push(*n, 0, 9);
  push(*n, 1, 4);
  auto sel = select(*n);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->group, 1u);
  EXPECT_EQ(sel->t, Timestamp(4));

  auto tie = f.make(2, InputPolicy::sync_set({{0}, {1}}));
  push(*tie, 0, 4);
  push(*tie, 1, 4);
  sel = select(*tie);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->group, 0u);
}

// Group 0 holds the older packet, 2, but is not ready because b is empty. Group 1 needs only c and
// goes ahead at 8.
TEST(SyncSetSelectionTest, AGroupWaitsOnlyForItsOwnPorts) {
  NodeFixture f;
  auto n = f.make(3, InputPolicy::sync_set({{0, 1}, {2}}));
  push(*n, 0, 2);  // group 0 waits for b
  EXPECT_FALSE(select(*n));
  push(*n, 2, 8);
  auto sel = select(*n);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->group, 1u);
  EXPECT_EQ(sel->t, Timestamp(8));
}

// t and last are the first and last timestamps of the batch, here 1 and 2. Two packets fall short
// of the size of three, so they wait until closing proves no third can come.
TEST(BatchSelectionTest, AShortBatchIsFlushedOnlyOnceItsPortsClose) {
  NodeFixture f;
  auto n = f.make(1, InputPolicy::batch(3));
  push(*n, 0, 1);
  push(*n, 0, 2);
  EXPECT_FALSE(select(*n));
  close_port(*n, 0);
  auto sel = select(*n);
  ASSERT_TRUE(sel);
  EXPECT_TRUE(sel->batch);
  EXPECT_EQ(sel->t, Timestamp(1));
  EXPECT_EQ(sel->last, Timestamp(2));
  EXPECT_EQ(batch_counts(*n), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}}));
}

// The size counts timestamps, not packets. Timestamp 1 takes a packet from each port and 2 takes
// one from a only, since b's next is 3; that is three packets in a batch of two.
TEST(BatchSelectionTest, TakesAlignedTimestampsAcrossPortsUpToTheSize) {
  NodeFixture f;
  auto n = f.make(2, InputPolicy::batch(2));
  for (int ts : {1, 2, 3}) push(*n, 0, ts);
  for (int ts : {1, 3}) push(*n, 1, ts);
  n->raise_input_bound(1, Timestamp(4));
  auto sel = select(*n);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->t, Timestamp(1));
  EXPECT_EQ(sel->last, Timestamp(2));
  EXPECT_EQ(batch_counts(*n), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {1, 1}}));
}

TEST(BatchSelectionTest, AnExhaustedOpenPortHoldsTheBatchAtItsBound) {
  NodeFixture f;
  auto n = f.make(2, InputPolicy::batch(3));
  for (int ts : {1, 2, 3}) push(*n, 0, ts);
  push(*n, 1, 1);
  n->raise_input_bound(1, Timestamp(2));
  // t=1 is taken; then b is exhausted with bound 2, and 2 is not below 2.
  EXPECT_FALSE(select(*n)) << "one timestamp is a short batch while b is open";
  // With bound 10 on b, both 2 and 3 are below it, so the batch fills to three timestamps: three
  // packets from a and one from b.
  n->raise_input_bound(1, Timestamp(10));
  auto sel = select(*n);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->last, Timestamp(3));
  EXPECT_EQ(batch_counts(*n), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {1, 1}}));
}

// The rest of the queue, 9996 packets, must not leak into the counts.
TEST(BatchSelectionTest, ALongQueueYieldsExactlyTheBatchSize) {
  NodeFixture f;
  auto n = f.make(1, InputPolicy::batch(4));
  for (int ts = 0; ts < 10000; ++ts) push(*n, 0, ts);
  auto sel = select(*n);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->t, Timestamp(0));
  EXPECT_EQ(sel->last, Timestamp(3));
  EXPECT_EQ(batch_counts(*n), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 4}}));
}

// Done counts as a normal member of the batch: 7 and Done make two packets, flushed short of five
// because the port closed.
TEST(BatchSelectionTest, ADonePacketEndsABatchOnceTheStreamCloses) {
  NodeFixture f;
  auto n = f.make(1, InputPolicy::batch(5));
  push(*n, 0, 7);
  push(*n, 0, kMax);
  EXPECT_FALSE(select(*n));
  close_port(*n, 0);
  auto sel = select(*n);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->last, Timestamp::Done());
  EXPECT_EQ(batch_counts(*n), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}}));
}

// A producer delivers into an empty port while the node selects: it pushes
// its packets and only then raises the port's bound past them. A selection
// that found the queue empty and read the bound a moment later must not
// take that bound for a promise about the packets just pushed: port a gets
// 2r (then 2r+2, bound 2r+3) while port b holds 2r+1, so 2r+1 may never be
// selected ahead of a's 2r. Each round races one delivery against a run of
// selections, under every policy that holds a set back at an empty port's
// bound.
TEST(SelectionRaceTest, AnEmptyPortFilledDuringASelectionNeverLetsALaterFrontThrough) {
  const std::pair<const char*, InputPolicy> policies[] = {
      {"sync", InputPolicy::sync()},
      {"sync_set", InputPolicy::sync_set({{0, 1}})},
      {"batch", InputPolicy::batch(1)},
  };
  constexpr std::int64_t kRounds = 20000;
  for (const auto& [name, policy] : policies) {
    SCOPED_TRACE(name);
    NodeFixture f;
    auto n = f.make(2, policy);
    // go opens round r for the producer and delivered reports that its four steps are finished; -1
    // stands for no round yet. The release stores and acquire loads also carry the queue setup
    // across the threads.
    std::atomic<std::int64_t> go{-1};
    std::atomic<std::int64_t> delivered{-1};
    std::thread producer([&] {
      for (std::int64_t r = 0; r < kRounds; ++r) {
        while (go.load(std::memory_order_acquire) != r) std::this_thread::yield();
        push(*n, 0, 2 * r);
        n->raise_input_bound(0, Timestamp(2 * r + 1));
        push(*n, 0, 2 * r + 2);
        n->raise_input_bound(0, Timestamp(2 * r + 3));
        delivered.store(r, std::memory_order_release);
      }
    });
    std::int64_t wrong = 0;
    for (std::int64_t r = 0; r < kRounds; ++r) {
      // Clearing and refilling here cannot mix with the producer, which has finished the previous
      // round and waits for go to reach r.
      n->with_queue(0, [](PacketQueue& q) { q.clear(); });
      n->with_queue(1, [](PacketQueue& q) { q.clear(); });
      // The previous round left the bound at 2r + 1, and raise_input_bound never lowers it, so the
      // field is stored directly. For r = 5, a starts at bound 10 and b's 11 is held back; at the
      // end a holds 10 and 12 with bound 13. Pairing a stale "empty" with that 13 would let 11
      // through.
      n->port(0).bound.store(2 * r, std::memory_order_release);
      push(*n, 1, 2 * r + 1);
      go.store(r, std::memory_order_release);
      bool last = false;
      for (std::uint32_t looks = 1; !last; ++looks) {
        // Read before the selection, not after, so that the last look of a round is sure to run
        // with both packets delivered.
        last = delivered.load(std::memory_order_acquire) == r;
        const auto sel = select(*n);
        // Nothing is popped during a round, so once a's 2r is in, it stays the smallest front, and
        // 2r + 1 is wrong at every look.
        if (sel && sel->t == Timestamp(2 * r + 1)) ++wrong;
        // On one processor the producer runs only when this thread lets it.
        if (looks % 64 == 0) std::this_thread::yield();
      }
    }
    producer.join();
    EXPECT_EQ(wrong, 0) << "selections of b's 2r+1 while a held 2r";
  }
}

// With no input ports there are no queues to ask, and two flags decide instead. A pending wake
// only pauses the source, while source_done also makes its inputs count as finished.
TEST(SourceSelectionTest, ASourceIsReadyUnlessDoneOrWaitingForAWake) {
  NodeFixture f;
  auto n = f.make(0, InputPolicy::sync());
  EXPECT_TRUE(select(*n));
  n->wake_pending = true;
  EXPECT_FALSE(select(*n));
  n->wake_pending = false;
  n->source_done = true;
  EXPECT_FALSE(select(*n));
  EXPECT_TRUE(n->inputs_finished());
}

TEST(InputsFinishedTest, EveryNonBackEdgePortMustBeClosedAndEmpty) {
  NodeFixture f;
  auto n = f.make(2, InputPolicy::sync(), {false, true});
  push(*n, 1, 1);  // a back edge holding a packet is abandoned, not waited for
  EXPECT_FALSE(n->inputs_finished());
  push(*n, 0, 1);
  close_port(*n, 0);
  // Closed and empty are both needed: packets queued before the close are still to be processed.
  EXPECT_FALSE(n->inputs_finished()) << "a closed port with a packet queued";
  n->with_queue(0, [](PacketQueue& q) { q.clear(); });
  EXPECT_TRUE(n->inputs_finished());
}

TEST(SnapshotQueueTimestampsTest, CopiesEachListedPortOldestFirst) {
  NodeFixture f;
  auto n = f.make(3, InputPolicy::sync());
  push(*n, 0, 1);
  push(*n, 0, 2);
  push(*n, 2, 5);
  // The result follows the order of the request, not of the ports: snap[0] belongs to port 2, and
  // the empty last entry to port 1.
  auto snap = n->snapshot_queue_timestamps({2, 0, 1});
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0], std::vector<Timestamp>{Timestamp(5)});
  EXPECT_EQ(snap[1], (std::vector<Timestamp>{Timestamp(1), Timestamp(2)}));
  EXPECT_TRUE(snap[2].empty());
  EXPECT_EQ(n->non_back_edge_ports(), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(SlotRecordsTest, RingAndReorderBufferKeepTheirOrderAcrossWrapAround) {
  // Ten pushes go through three places, two at a time, so the ends of the ring wrap at a different
  // spot from round to round.
  Ring<int> ring(3);
  for (int round = 0; round < 5; ++round) {
    EXPECT_TRUE(ring.push_back(round));
    EXPECT_TRUE(ring.push_back(round + 100));
    EXPECT_EQ(ring.pop_front(), round);
    EXPECT_EQ(ring.pop_front(), round + 100);
  }
  EXPECT_TRUE(ring.push_back(1) && ring.push_back(2) && ring.push_back(3));
  EXPECT_FALSE(ring.push_back(4)) << "capacity is fixed";

  ReorderBuffer reorder(3);
  // Sequences 7 and 10 share index 1 in a buffer of three, so take has to compare the stored
  // sequence as well. The two refused takes remove nothing: of the two entries, only 8 is left
  // after 7 is taken.
  reorder.insert(7, {2, true});
  reorder.insert(8, {0, false});
  EXPECT_FALSE(reorder.take(6));
  EXPECT_FALSE(reorder.take(10)) << "same index as 7, different sequence";
  auto e = reorder.take(7);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->slot, 2u);
  EXPECT_TRUE(e->success);
  EXPECT_EQ(reorder.size(), 1u);
}

TEST(SlotRecordsTest, ASchedulerBlockStartsWithEverySlotFree) {
  NodeSchedState s(4);
  EXPECT_EQ(s.free_slots, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // Slots in flight plus free slots add up to the slot count; a fresh block has none in flight.
  EXPECT_EQ(s.in_flight + s.free_slots.size(), 4u);
  // The size_t operand keeps the shift in 64 bits, where an int would overflow.
  EXPECT_FALSE(SlotContexts::allocate(std::size_t{1} << 50)) << "refused at once, not slot by slot";
}

}  // namespace
}  // namespace vorlit::engine::graph
