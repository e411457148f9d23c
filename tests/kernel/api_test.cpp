/*
 * Checks the wrappers a kernel calls, KernelCtx and KernelContract, against the Context and
 * Contract underneath them. The fixture ties one KernelCtx to a Context with two inputs, one
 * output, a parsed option tree and a shared graph state. Tests set inputs on `ctx` and read them
 * through `kc`; outputs, errors and counters go in through `kc` and are read back from `ctx` or
 * `shared`. The contract test builds its own Contract and watches its type lists and its error.
 */
#include "kernel/api.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "port_tables.hpp"
#include "config/records.hpp"

namespace vorlit {
namespace {

using testing::ports;

// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns a
// value.
OptionsRef options_of(std::string_view yaml_text) {
  auto tree = yaml::parse(yaml_text);
  EXPECT_TRUE(tree.has_value());
  return std::make_shared<const Options>(std::move(*tree));
}

// Members are built in the order declared: `shared` goes into `ctx`, and `ctx` into `kc`, so they
// must not be reordered. GoogleTest makes a new fixture for each test, so nothing staged or
// counted carries over.
class KernelCtxTest : public ::testing::Test {
 protected:
  GraphSharedRef shared = std::make_shared<GraphShared>(GraphConfig{});
  Context ctx{"n",
              "k",
              ports({"a", "b"}),
              ports({"out"}),
              options_of("{scale: 2.5, count: 3, flag: true, name: abc, roi: {x: 4}, nothing: ~}"),
              nullptr,
              shared};
  KernelCtx kc{ctx};
};

TEST_F(KernelCtxTest, InputAtGivesTheSlotOnlyAtPositionZeroWithoutABatch) {
  Packet slot = Packet::from_i64(1);
  ctx.set_input(0, slot);
  EXPECT_EQ(kc.input_at(0, 0)->body(), slot.body());
  EXPECT_EQ(kc.input_at(0, 0), kc.input(0));
  EXPECT_EQ(kc.input_at(0, 1), nullptr);
  EXPECT_EQ(kc.input_count(0), 1u);

  // Port 1 never gets a slot, so both packets come from the batch: positions 0 and 1 exist and 2
  // is past the end. Port 2 does not exist and also reads as null.
  ctx.set_batch(1, {Packet::from_i64(2), Packet::from_i64(3)});
  EXPECT_EQ(*kc.input_at(1, 1)->payload()->builtin()->as_i64(), 3);
  EXPECT_EQ(kc.input_at(1, 2), nullptr);
  EXPECT_EQ(kc.input_count(1), 2u);
  EXPECT_EQ(kc.input_at(2, 0), nullptr);
}

// A dot in the name steps into a nested map, so `roi.x` finds 4. Integers widen to float (3 reads
// as 3.0), but 2.5 is not cut down to an integer.
TEST_F(KernelCtxTest, OptionGettersFallBackToTheDefaultForMissingOrMistypedValues) {
  EXPECT_EQ(kc.option_i64("scale", 7), 7) << "a float is not an integer";
  EXPECT_EQ(kc.option_i64("count", 7), 3);
  EXPECT_EQ(kc.option_f64("count", 0.0), 3.0);
  EXPECT_EQ(kc.option_f64("roi.x", 0.0), 4.0);
  EXPECT_EQ(kc.option_f64("missing", 1.5), 1.5);
  EXPECT_EQ(kc.option_bool("flag", false), true);
  EXPECT_EQ(kc.option_bool("name", false), false);
  EXPECT_EQ(kc.option_str("name", "def"), "abc");
  EXPECT_EQ(kc.option_str("count", "def"), "def") << "a number is not a string";
  EXPECT_TRUE(kc.has_option("roi"));
  EXPECT_TRUE(kc.has_option("nothing")) << "a null value is present";
  EXPECT_FALSE(kc.has_option("roi.y"));
}

TEST_F(KernelCtxTest, FailBuildsTheBareTextAndLeavesTheErrorSlotAlone) {
  Error e = kc.fail("sensor offline");
  EXPECT_EQ(e.kind(), ErrorKind::KernelFailed);
  EXPECT_EQ(e.message(), "sensor offline");
  EXPECT_FALSE(ctx.error().has_value());

  // Unlike fail, set_error stores the text in the context; take_error then uses it in place of the
  // status code 1 and adds the node name.
  kc.set_error("stored");
  EXPECT_EQ(ctx.take_error(1).message(), "[n] stored");
}

TEST_F(KernelCtxTest, OperationsPassThroughToTheContextAndSharedState) {
  ctx.set_side_packets(std::make_shared<const SidePacketMap>(SidePacketMap{{"calibration", Packet::from_f64(2.0)}}));
  EXPECT_TRUE(kc.has_side_packet("calibration"));
  EXPECT_EQ(*kc.side_packet("calibration")->payload()->builtin()->as_f64(), 2.0);
  EXPECT_EQ(kc.side_packet("other"), nullptr);

  ctx.set_input(0, Packet::from_i64(5));
  ctx.set_input_timestamp(Timestamp(11));
  ASSERT_TRUE(kc.forward(0, 0));
  ASSERT_TRUE(kc.emit(0, Packet::from_i64(6)));
  // The node has one output, so port 1 is refused; the forward after it fails because input 1 was
  // never set. Neither stages anything, which leaves the two packets counted below.
  EXPECT_FALSE(kc.emit(1, Packet::from_i64(7)));
  EXPECT_FALSE(kc.forward(1, 0));
  ASSERT_EQ(ctx.outputs(0).size(), 2u);
  EXPECT_EQ(ctx.outputs(0)[1].timestamp(), Timestamp(11));

  kc.counter_add("c", 4);
  kc.counter_add("c", -1);
  EXPECT_EQ(shared->counter_value("c"), 3);
  EXPECT_EQ(kc.log_enabled(), base::log_enabled());
}

TEST(KernelContractTest, TheFirstRecordedErrorWins) {
  Contract contract(ports({"a", "b"}), ports({"x"}));
  KernelContract kc(contract);
  kc.input_type(1, VORLIT_TYPE_F64);
  kc.output_type(0, VORLIT_TYPE_STR);
  kc.require_side_packet("calibration");
  kc.require_side_packet("calibration");
  EXPECT_FALSE(contract.error().has_value());
  // Type 0 stands for no particular type: input 0 was never declared and still holds it, and
  // input_any and output_any below put it back.
  EXPECT_EQ(contract.input_types(), (std::vector<std::uint64_t>{0, VORLIT_TYPE_F64}));
  EXPECT_EQ(contract.output_types(), std::vector<std::uint64_t>{VORLIT_TYPE_STR});
  EXPECT_EQ(contract.required_side_packets(), (std::vector<std::string>{"calibration", "calibration"}));

  // Three bad declarations in a row; the text stays that of the first, the empty name.
  kc.require_side_packet("");
  kc.input_type(3, VORLIT_TYPE_I64);
  kc.output_any(5);
  EXPECT_EQ(contract.error(), "required side packet name must not be empty");

  // A recorded error does not stop later valid declarations from taking effect.
  kc.input_any(1);
  kc.output_any(0);
  EXPECT_EQ(contract.input_types(), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(contract.output_types(), std::vector<std::uint64_t>{0});

  struct Case {
    void (*declare)(KernelContract&);
    const char* error;
  };
  const Case cases[] = {
      {[](KernelContract& k) { k.input_type(2, VORLIT_TYPE_I64); }, "input port index 2 is out of range (num_inputs=2)"},
      {[](KernelContract& k) { k.input_any(2); }, "input port index 2 is out of range (num_inputs=2)"},
      {[](KernelContract& k) { k.output_type(1, VORLIT_TYPE_I64); },
       "output port index 1 is out of range (num_outputs=1)"},
      {[](KernelContract& k) { k.output_any(1); }, "output port index 1 is out of range (num_outputs=1)"},
  };
  for (const Case& c : cases) {
    // A new contract for each case, since the first error sticks and would hide the next one.
    Contract fresh(ports({"a", "b"}), ports({"x"}));
    KernelContract k(fresh);
    c.declare(k);
    EXPECT_EQ(fresh.error(), c.error);
  }
}

}  // namespace
}  // namespace vorlit
