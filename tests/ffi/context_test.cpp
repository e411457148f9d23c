// The C context functions over engine contexts filled by hand: what the
// kernel runner never fills (batches, input-done flags, close reasons, other
// nodes sharing a counter).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ffi/packet.hpp"
#include "kernel/context.hpp"
#include "vorlit/vorlit.h"
#include "config/records.hpp"

namespace vorlit::ffi {
namespace {

PortTableRef ports(std::vector<std::string> names) {
  auto table = PortTable::build("test ports", names);
  EXPECT_TRUE(table.has_value());
  return std::make_shared<const PortTable>(std::move(*table));
}

// Gives each test a fresh context with inputs a, b and c as 0, 1 and 2, the last two under the tag
// IMG, and outputs x and y as 0 and 1. The tests set engine state through ctx and read it through
// the C handle h, or the other way round.
class CContextTest : public ::testing::Test {
 protected:
  // The order of these members matters: they are built from top to bottom, ctx takes shared, and h
  // comes from ctx.
  GraphSharedRef shared = std::make_shared<GraphShared>(GraphConfig{});
  Context ctx{"camera", "cabi.k", ports({"a", "IMG:b", "IMG:c"}), ports({"x", "y"}), nullptr, nullptr, shared};
  VorlitContext* h = ctx.handle();
};

Packet stamped(std::int64_t v, std::int64_t ts) {
  Packet p = Packet::from_i64(v);
  p.set_timestamp(Timestamp(ts));
  return p;
}

TEST_F(CContextTest, BatchOfThreeIsReadByPositionAndNeverTaken) {
  // Values 10 to 12 carry timestamps 1 to 3, so the loop can derive both from the index.
  ctx.set_batch(0, {stamped(10, 1), stamped(11, 2), stamped(12, 3)});
  EXPECT_EQ(vorlit_ctx_input_count(h, 0), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    VorlitPacket v = vorlit_ctx_input_at(h, 0, i);
    std::int64_t out = 0;
    EXPECT_TRUE(vorlit_packet_as_i64(&v, &out));
    EXPECT_EQ(out, 10 + static_cast<std::int64_t>(i));
    EXPECT_EQ(v.timestamp, static_cast<std::int64_t>(i) + 1);
  }
  // Index 3 is one past the batch and gives an empty record instead of an error.
  EXPECT_EQ(vorlit_ctx_input_at(h, 0, 3).owner, nullptr);
  // On a port that holds a batch, the plain input call shows the first packet of it.
  EXPECT_EQ(vorlit_ctx_input(h, 0).owner, ctx.batch(0)[0].body());
  // Views take no reference.
  EXPECT_EQ(ctx.batch(0)[0].ref_count(), 1u);
  // take_input and forward work on the slot alone.
  VorlitPacket taken = vorlit_ctx_take_input(h, 0);
  // The batch does not fill the slot, so there is nothing to take, and forwarding the same port is
  // refused without emitting anything.
  EXPECT_EQ(taken.owner, nullptr);
  EXPECT_EQ(vorlit_ctx_forward(h, 0, 0), VORLIT_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(vorlit_last_error(), "invalid argument or config: node `camera`: forward input port 0 is empty or out of range");
  EXPECT_TRUE(ctx.outputs(0).empty());
}

TEST_F(CContextTest, SlotInputTakenOnceThenEmpty) {
  ctx.set_input(1, stamped(5, 9));
  EXPECT_EQ(vorlit_ctx_input_count(h, 1), 1u);
  // A packet in the slot reads like a batch of one: index 0 is the same body and index 1 is empty.
  EXPECT_EQ(vorlit_ctx_input_at(h, 1, 0).owner, vorlit_ctx_input(h, 1).owner);
  EXPECT_EQ(vorlit_ctx_input_at(h, 1, 1).owner, nullptr);
  EXPECT_FALSE(vorlit_ctx_input_is_empty(h, 1));
  // Taking moves the packet out, so the port reads as empty from here on and a forward of it
  // fails.
  VorlitPacket owned = vorlit_ctx_take_input(h, 1);
  EXPECT_EQ(owned.timestamp, 9);
  EXPECT_TRUE(vorlit_ctx_input_is_empty(h, 1));
  EXPECT_EQ(vorlit_ctx_input(h, 1).owner, nullptr);
  vorlit_ctx_forward(h, 1, 0);
  EXPECT_STREQ(ctx.error()->c_str(),
               "invalid argument or config: node `camera`: forward input port 1 is empty or out of range");
  // The owned packet can be emitted: it keeps its timestamp.
  ctx.set_input_timestamp(Timestamp(40));
  vorlit_ctx_emit(h, 1, owned);
  ASSERT_EQ(ctx.outputs(1).size(), 1u);
  EXPECT_EQ(ctx.outputs(1)[0].timestamp(), Timestamp(9));
  // An empty payload counts as empty input.
  ctx.set_input(2, Packet());
  EXPECT_TRUE(vorlit_ctx_input_is_empty(h, 2));
  EXPECT_EQ(vorlit_ctx_input_payload(h, 2), nullptr);
}

TEST_F(CContextTest, EmitStampsUnsetAndRefusesABadPortIntoTheErrorSlot) {
  ctx.set_input_timestamp(Timestamp(77));
  // The unset timestamp is replaced by the input's, 77. The next packet already carries 5 and
  // keeps it.
  EXPECT_EQ(vorlit_ctx_emit(h, 0, vorlit_packet_from_i64(1, Timestamp::Unset().value())), VORLIT_OK);
  vorlit_ctx_emit(h, 0, vorlit_packet_from_i64(2, 5));
  ASSERT_EQ(ctx.outputs(0).size(), 2u);
  EXPECT_EQ(ctx.outputs(0)[0].timestamp(), Timestamp(77));
  EXPECT_EQ(ctx.outputs(0)[1].timestamp(), Timestamp(5));

  // Static, because the release function is a plain function pointer and its lambda cannot
  // capture. The count is set back below since statics survive a repeated run of the test.
  static int released = 0;
  static int word = 0;
  released = 0;
  VorlitPacket built{&word, 99, 0, nullptr, [](void*) { ++released; }};
  // Outputs are 0 and 1, so 2 is the first bad index. Emit takes over the record even when it
  // refuses it: release runs once, and the caller must not release again.
  EXPECT_EQ(vorlit_ctx_emit(h, 2, built), VORLIT_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(released, 1);
  const char* text = "invalid argument or config: node `camera`: emit output port index 2 out of range (of 2 total)";
  EXPECT_STREQ(vorlit_last_error(), text);
  // The refusal is stored twice, as the thread's last error and as the context's error, so it is
  // kept even if a kernel ignores the status.
  EXPECT_EQ(ctx.error(), std::optional<std::string>(text));
  // A message set by the kernel itself replaces the stored one.
  vorlit_ctx_set_error(h, "mine");
  EXPECT_EQ(ctx.error(), std::optional<std::string>("mine"));
  EXPECT_EQ(ctx.outputs(1).size(), 0u);
}

TEST_F(CContextTest, InputDoneFlagsAndCloseReasons) {
  ctx.set_input_done(2, true);
  EXPECT_TRUE(vorlit_ctx_input_is_done(h, 2));
  EXPECT_FALSE(vorlit_ctx_input_is_done(h, 0));
  // Port 7 does not exist and reads as not done.
  EXPECT_FALSE(vorlit_ctx_input_is_done(h, 7));
  for (std::uint32_t reason : {VORLIT_CLOSE_ERROR, VORLIT_CLOSE_CANCELLED, VORLIT_CLOSE_NORMAL}) {
    ctx.set_close_reason(reason);
    EXPECT_EQ(vorlit_ctx_close_reason(h), reason);
  }
  ctx.reset();
  EXPECT_FALSE(vorlit_ctx_input_is_done(h, 2));
}

TEST_F(CContextTest, TwoContextsAddToOneGraphCounter) {
  Context other{"sink", "cabi.k", ports({}), ports({}), nullptr, nullptr, shared};
  vorlit_ctx_counter_add(h, "sink.packets", 2);
  vorlit_ctx_counter_add(other.handle(), "sink.packets", 3);
  vorlit_ctx_counter_add(other.handle(), nullptr, 100);
  // The sum stands at 5, as the null name added nothing. INT64_MAX + 1 wraps to INT64_MIN, so
  // adding INT64_MAX to 5 ends at INT64_MIN + 4.
  vorlit_ctx_counter_add(other.handle(), "sink.packets", INT64_MAX);  // wraps
  EXPECT_EQ(shared->counter_value("sink.packets"), std::optional<std::int64_t>(INT64_MIN + 4));
}

TEST_F(CContextTest, SourceControlsBoundsAndTaggedPorts) {
  vorlit_ctx_source_yield(h, 1500);
  // The argument is in milliseconds and is split into seconds and nanoseconds: 1500 becomes 1 s
  // and 500000000 ns.
  EXPECT_EQ(ctx.source_yield(), (SourceYield{1, 500000000}));
  vorlit_ctx_source_yield(h, 0);
  EXPECT_EQ(ctx.source_yield(), (SourceYield{0, 0}));
  vorlit_ctx_source_done(h);
  EXPECT_TRUE(ctx.source_done());
  vorlit_ctx_set_next_ts_bound(h, 1, 12);
  // The later bound replaces the 12 set before it, and the call for port 9, which does not exist,
  // has no effect on it.
  vorlit_ctx_set_next_ts_bound(h, 1, 13);
  vorlit_ctx_set_next_ts_bound(h, 9, 13);
  EXPECT_EQ(ctx.next_ts_bound(1), std::optional<Timestamp>(Timestamp(13)));
  // The index counts within the tag: IMG holds b and c, so its entry 1 is c, which is input 2
  // overall. A null tag means the untagged ports; a is the only one, so index 1 gives SIZE_MAX.
  EXPECT_EQ(vorlit_ctx_input_id(h, "IMG", 1), 2u);
  EXPECT_EQ(vorlit_ctx_input_id(h, nullptr, 0), 0u);
  EXPECT_EQ(vorlit_ctx_input_id(h, nullptr, 1), SIZE_MAX);
  EXPECT_EQ(vorlit_ctx_input_index(h, "b"), 1u);
  EXPECT_STREQ(vorlit_ctx_input_name(h, 2), "c");
  // Repeated calls return the same pointer, not a new copy of the name.
  EXPECT_EQ(vorlit_ctx_input_name(h, 2), vorlit_ctx_input_name(h, 2));
}

TEST_F(CContextTest, SidePacketViewsTakeNoReference) {
  auto sides = std::make_shared<SidePacketMap>();
  (*sides)["calib"] = Packet::from_f64(0.5);
  ctx.set_side_packets(sides);
  VorlitPacket v = vorlit_ctx_side_packet(h, "calib");
  double d = 0;
  EXPECT_TRUE(vorlit_packet_as_f64(&v, &d));
  EXPECT_EQ(d, 0.5);
  // The one reference is the map's own, so the view is good only while the map keeps the packet.
  EXPECT_EQ(sides->at("calib").ref_count(), 1u);
  // The byte FF cannot occur in UTF-8, so the name is treated as missing and the record is empty.
  EXPECT_EQ(vorlit_ctx_side_packet(h, "calib\xFF").owner, nullptr);
}

}  // namespace
}  // namespace vorlit::ffi
