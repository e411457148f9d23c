/*
 * Drives a Context directly, without a running graph, through the steps of a kernel call: inputs
 * are set, outputs staged, errors and source hints recorded, and everything is cleared for the
 * next call. An input port has two stores, a single slot and a batch, and several tests pin down
 * which of them a method looks at. Others cover what outlives a call or is shared between
 * contexts, such as counters in GraphShared, the side packet map and the staging list's storage.
 * Most build their context through make_context.
 */
#include "kernel/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port_tables.hpp"
#include "config/records.hpp"

namespace vorlit {
namespace {

using testing::ports;

// Returns a separate state on each call, so counters add up across contexts only when a test
// passes the same one to both.
GraphSharedRef new_shared() { return std::make_shared<GraphShared>(GraphConfig{}); }

// Ports are named in0, in1 and out0, out1 by index, and the options are null. The default state is
// made anew for each call, as C++ evaluates a default argument every time it is used.
std::unique_ptr<Context> make_context(std::size_t n_in, std::size_t n_out, GraphSharedRef shared = new_shared(),
                                      SidePacketsRef side_packets = nullptr) {
  std::vector<std::string> in, out;
  for (std::size_t i = 0; i < n_in; ++i) in.push_back("in" + std::to_string(i));
  for (std::size_t i = 0; i < n_out; ++i) out.push_back("out" + std::to_string(i));
  return std::make_unique<Context>("n", "SomeKernel", ports(in), ports(out), nullptr, std::move(side_packets),
                                   std::move(shared));
}

TEST(ContextTest, EmitStagesInOrderStampsUnsetAndRefusesPortsOutOfRange) {
  auto ctx = make_context(1, 2);
  ctx->set_input_timestamp(Timestamp(7));

  // Carries its own timestamp 5, which emit must leave alone; the packets without one take the
  // input timestamp 7.
  Packet explicit_ts = Packet::from_i64(1);
  explicit_ts.set_timestamp(Timestamp(5));
  ASSERT_TRUE(ctx->emit(0, Packet::from_i64(0)));
  ASSERT_TRUE(ctx->emit(0, explicit_ts));
  ASSERT_TRUE(ctx->emit(1, Packet()));  // an empty packet is staged like any other

  // With two outputs the valid indexes are 0 and 1, so 2 is the first one refused. The list sizes
  // below show that the refusal staged nothing.
  Status refused = ctx->emit(2, Packet::from_i64(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid argument or config: node `n`: emit output port index 2 out of range (of 2 total)");

  ASSERT_EQ(ctx->outputs(0).size(), 2u);
  EXPECT_EQ(ctx->outputs(0)[0].timestamp(), Timestamp(7));
  EXPECT_EQ(ctx->outputs(0)[1].timestamp(), Timestamp(5));
  ASSERT_EQ(ctx->outputs(1).size(), 1u);
  EXPECT_TRUE(ctx->outputs(1)[0].empty());
  EXPECT_EQ(ctx->outputs(1)[0].timestamp(), Timestamp(7));
}

// Port 0 holds both a slot (10) and a batch (1, 2, 3), so each result shows which store was read:
// input gives 1 and the count is 3, while forward and take give the 10.
TEST(ContextTest, BatchWinsOverTheSlotForInputAndCountButNotForTakeOrForward) {
  auto ctx = make_context(2, 1);
  Packet slot = Packet::from_i64(10);
  ctx->set_input(0, slot);
  ctx->set_batch(0, {Packet::from_i64(1), Packet::from_i64(2), Packet::from_i64(3)});
  ctx->set_input(1, Packet::from_i64(20));

  ASSERT_NE(ctx->input(0), nullptr);
  EXPECT_EQ(*ctx->input(0)->payload()->builtin()->as_i64(), 1);
  EXPECT_EQ(ctx->input_count(0), 3u);
  EXPECT_EQ(*ctx->input_at(0, 2)->payload()->builtin()->as_i64(), 3);
  EXPECT_EQ(ctx->input_at(0, 3), nullptr);

  // Port 1 has a slot only: position 0 is the slot, nothing beyond.
  EXPECT_EQ(ctx->input_count(1), 1u);
  EXPECT_EQ(ctx->input_at(1, 0), ctx->input(1));
  EXPECT_EQ(ctx->input_at(1, 1), nullptr);

  // Out of range reads as nothing.
  EXPECT_EQ(ctx->input(2), nullptr);
  EXPECT_EQ(ctx->input_count(2), 0u);
  EXPECT_EQ(ctx->input_at(2, 0), nullptr);

  // Forward and take look at the slot alone.
  ASSERT_TRUE(ctx->forward(0, 0));
  ASSERT_EQ(ctx->outputs(0).size(), 1u);
  EXPECT_EQ(ctx->outputs(0)[0].body(), slot.body()) << "forward shares the slot's body";
  // Taking moves the packet out of the slot, so a second take finds it empty.
  Packet taken = ctx->take_input(0);
  EXPECT_EQ(taken.body(), slot.body());
  EXPECT_TRUE(ctx->take_input(0).empty());
  EXPECT_EQ(ctx->input_count(0), 3u) << "the batch is untouched by take";

  // Drops slots and batches alike, but not what is staged, which is why the forwarded packet still
  // counts as an owner below.
  ctx->clear_inputs();
  EXPECT_EQ(ctx->input(0), nullptr);
  EXPECT_EQ(ctx->input_count(0), 0u);
  EXPECT_EQ(ctx->input_count(1), 0u);
  EXPECT_EQ(slot.ref_count(), 3u) << "held here, by `taken` and by the staged forward";
}

TEST(ContextTest, ForwardKeepsTheSlotTimestampAndRefusesEmptyOrMissingSlots) {
  auto ctx = make_context(2, 1);
  ctx->set_input_timestamp(Timestamp(9));
  Packet in = Packet::from_i64(1);
  in.set_timestamp(Timestamp(4));
  ctx->set_input(0, in);
  // Port 1 gets a batch and no slot, so forward treats it as empty although it has a packet to
  // read.
  ctx->set_batch(1, {Packet::from_i64(2)});

  ASSERT_TRUE(ctx->forward(0, 0));
  EXPECT_EQ(ctx->outputs(0)[0].timestamp(), Timestamp(4));

  // Port 1 has an empty slot and port 2 does not exist; both give the same message, differing only
  // in the number.
  for (std::size_t port : {std::size_t{1}, std::size_t{2}}) {
    Status s = ctx->forward(port, 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "node `n`: forward input port " + std::to_string(port) + " is empty or out of range");
  }
  // A valid slot forwarded to a missing output fails with the emit text.
  Status s = ctx->forward(0, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "node `n`: emit output port index 1 out of range (of 1 total)");
}

// The status code appears in the message only when no text was stored. Setting an error again
// replaces the earlier text, unlike a Contract, which keeps its first.
TEST(ContextTest, TakeErrorPrefixesTheNodeAndEmptiesTheSlot) {
  auto ctx = make_context(0, 0);
  Error no_text = ctx->take_error(3);
  EXPECT_EQ(no_text.kind(), ErrorKind::KernelFailed);
  EXPECT_EQ(no_text.message(), "[n] returned status code 3");
  EXPECT_EQ(ctx->take_error(-7).message(), "[n] returned status code -7");

  ctx->set_error("first");
  ctx->set_error("bad input");
  EXPECT_EQ(ctx->take_error(1).display(), "kernel failed: [n] bad input");
  EXPECT_FALSE(ctx->error().has_value());
  // The take above emptied the slot, so the same status code now gives the fallback text.
  EXPECT_EQ(ctx->take_error(1).message(), "[n] returned status code 1");

  ctx->set_error("");
  EXPECT_EQ(ctx->take_error(2).message(), "[n] ") << "an empty text is still a text";
}

TEST(ContextTest, ResetClearsEveryPerCallFieldAndKeepsStagingCapacity) {
  // Every field is first moved off its default, so that a reset which forgets one fails a check
  // below.
  auto ctx = make_context(1, 1);
  ctx->set_input(0, Packet::from_i64(1));
  ctx->set_input_done(0, true);
  ctx->set_input_timestamp(Timestamp::Done());
  ctx->set_close_reason(CLOSE_CANCELLED);
  ctx->set_error("x");
  ctx->set_source_done();
  ctx->set_source_yield_ms(1500);
  ctx->set_next_ts_bound(0, Timestamp(3));
  ctx->set_next_ts_bound(5, Timestamp(3));  // out of range: ignored
  ASSERT_TRUE(ctx->emit(0, Packet::from_i64(2)));

  // 1500 ms splits into 1 second and 500,000,000 nanoseconds.
  EXPECT_EQ(ctx->source_yield(), (SourceYield{1, 500'000'000}));
  ctx->set_source_yield_ms(0);
  EXPECT_EQ(ctx->source_yield(), (SourceYield{0, 0})) << "zero is a set delay";
  EXPECT_EQ(ctx->next_ts_bound(0), Timestamp(3));
  EXPECT_EQ(ctx->next_ts_bound(5), std::nullopt);

  // Remembered to compare after the reset: the list must be emptied without giving up its storage,
  // so the next emit lands at the same address. The pointer is only compared, not read through.
  const Packet* staged_data = ctx->outputs(0).data();
  ctx->reset();
  EXPECT_EQ(ctx->input(0), nullptr);
  EXPECT_FALSE(ctx->input_done(0));
  EXPECT_EQ(ctx->input_timestamp(), Timestamp::Unset());
  EXPECT_EQ(ctx->close_reason(), CLOSE_NORMAL);
  EXPECT_FALSE(ctx->error().has_value());
  EXPECT_FALSE(ctx->source_done());
  EXPECT_FALSE(ctx->source_yield().has_value());
  EXPECT_EQ(ctx->next_ts_bound(0), std::nullopt);
  EXPECT_TRUE(ctx->outputs(0).empty());

  ASSERT_TRUE(ctx->emit(0, Packet::from_i64(3)));
  EXPECT_EQ(ctx->outputs(0).data(), staged_data) << "clearing keeps the list's storage";
}

// The clears skip what nothing was written to since the last clear: every
// way of writing inputs, staging or done flags, made alone on a context that
// was cleared already, must still be undone by the next clear.
TEST(ContextTest, EveryWriterIsUndoneByTheClearsAfterAnEarlierClear) {
  // A captureless lambda converts to a plain function pointer, so a new way of writing to the
  // context needs just one more row here.
  struct Case {
    const char* name;
    void (*write)(Context&);
  };
  const Case cases[] = {
      {"set_input", [](Context& c) { c.set_input(0, Packet::from_i64(1)); }},
      {"set_batch", [](Context& c) { c.set_batch(0, {Packet::from_i64(1)}); }},
      {"batch()", [](Context& c) { c.batch(0).push_back(Packet::from_i64(1)); }},
      {"slot()", [](Context& c) { c.slot(0) = Packet::from_i64(1); }},
      {"emit", [](Context& c) { ASSERT_TRUE(c.emit(0, Packet::from_i64(1))); }},
      {"outputs()", [](Context& c) { c.outputs(0).push_back(Packet::from_i64(1)); }},
      {"set_next_ts_bound", [](Context& c) { c.set_next_ts_bound(0, Timestamp(4)); }},
      {"set_input_done", [](Context& c) { c.set_input_done(0, true); }},
  };
  // Looks at inputs, staging, bounds and done flags together, so that a clear which misses what
  // one writer touched shows up whichever field it is.
  auto clean = [](const Context& c) {
    return c.input(0) == nullptr && c.input_count(0) == 0 && c.outputs(0).empty() &&
           c.next_ts_bound(0) == std::nullopt && !c.input_done(0);
  };
  for (const Case& k : cases) {
    // Each writer runs against both ways of clearing, on a new context each time so that no
    // earlier write can hide a missed one.
    for (int how = 0; how < 2; ++how) {
      auto ctx = make_context(1, 1);
      // Puts the context in the already cleared state first. Without this, a writer that fails to
      // mark its change could pass, because the first clear might still do its full work.
      ctx->reset();
      ctx->clear_inputs();
      ctx->discard_staging();
      k.write(*ctx);
      if (how == 0) {
        ctx->reset();
      } else {
        // What an activation's end does; input_done is left to the claim.
        ctx->clear_inputs();
        ctx->discard_staging();
        ctx->set_input_done(0, false);
      }
      EXPECT_TRUE(clean(*ctx)) << k.name << (how == 0 ? " then reset" : " then clear_inputs and discard_staging");
    }
  }
}

// Both contexts are given the same state, so 2 and 3 are summed under one name.
TEST(ContextTest, CountersGoToTheSharedStateSoContextsOfOneGraphAddUp) {
  auto shared = new_shared();
  auto a = make_context(0, 0, shared);
  auto b = make_context(0, 0, shared);
  a->counter_add("sink.packets", 2);
  b->counter_add("sink.packets", 3);
  EXPECT_EQ(shared->counter_value("sink.packets"), 5);
}

// Two contexts start from one map. Writing through `a` must give it a copy of its own, for an
// added name as well as a replaced one, while `b` still reads 1.5 and sees no `extra`.
TEST(ContextTest, SettingASidePacketCopiesASharedMap) {
  auto original = std::make_shared<SidePacketMap>();
  original->emplace("calibration", Packet::from_f64(1.5));
  SidePacketsRef map = original;
  auto a = make_context(0, 0, new_shared(), map);
  auto b = make_context(0, 0, new_shared(), map);

  a->set_side_packet("extra", Packet::from_i64(1));
  a->set_side_packet("calibration", Packet::from_f64(2.5));
  EXPECT_TRUE(a->has_side_packet("extra"));
  EXPECT_EQ(*a->side_packet("calibration")->payload()->builtin()->as_f64(), 2.5);
  EXPECT_FALSE(b->has_side_packet("extra"));
  EXPECT_EQ(*b->side_packet("calibration")->payload()->builtin()->as_f64(), 1.5);
  EXPECT_EQ(b->side_packet("Calibration"), nullptr) << "names compare exactly";
}

// The handle converts back to the same object. Repeated calls for the node name or an interned
// text return the same pointer, not merely equal text, and null options read as an empty object.
TEST(ContextTest, HandleNamesAndInterning) {
  auto ctx = make_context(0, 0);
  EXPECT_EQ(Context::from_handle(ctx->handle()), ctx.get());
  const char* name = ctx->node_name_cstr();
  EXPECT_STREQ(name, "n");
  EXPECT_EQ(ctx->node_name_cstr(), name);
  EXPECT_STREQ(ctx->kernel_name_cstr(), "SomeKernel");
  EXPECT_EQ(ctx->intern("out0"), ctx->intern("out0"));
  EXPECT_EQ(ctx->options().json(), "{}");
}

// Collects log lines through the callback's user pointer, since a static function has no object of
// its own. Each text is copied into a std::string, so it need not outlive the call.
struct LogLines {
  std::vector<std::pair<std::uint32_t, std::string>> lines;
  static void on_log(void* self, std::uint32_t level, const char* text) {
    static_cast<LogLines*>(self)->lines.emplace_back(level, text);
  }
};

TEST(ContextTest, LogPrefixesTheNodeNameOnlyWhenACallbackIsInstalled) {
  auto ctx = make_context(0, 0);
  ctx->log(2, "dropped");  // no callback: nothing happens
  LogLines log;
  base::set_log_callback(&LogLines::on_log, &log);
  ctx->log(3, "detail");
  // The callback is global and holds a pointer to the local `log`, so it is removed before the
  // checks: a failed ASSERT returns early and would otherwise leave it dangling for later tests.
  base::set_log_callback(nullptr, nullptr);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, 3u);
  EXPECT_EQ(log.lines[0].second, "[n] detail");
}

}  // namespace
}  // namespace vorlit
