// vorlit::Packet and vorlit::Context through the kernel runner: wrapper
// ownership, moves, emits of each kind of wrapper, and copy-on-write in place.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "../support/c_runner.hpp"
#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

using vorlit_test::CRunner;
using vorlit_test::OwnedPacket;

int released = 0;
void count_release(void*) { ++released; }

// An adopted one-byte buffer whose release callback counts.
unsigned char adopted_byte[1] = {7};
VorlitPacket adopted_packet() {
  VorlitBuffer desc{};
  desc.data = adopted_byte;
  desc.shape[0] = 1;
  desc.strides[0] = 1;
  desc.ndim = 1;
  desc.dtype = VORLIT_DTYPE_U8;
  return vorlit_packet_adopt_buffer(&desc, 0, &count_release, nullptr);
}

// What the probe kernels saw during their last call.
struct Seen {
  vorlit::Packet::Ownership ownership = vorlit::Packet::kForeign;
  bool empty = false;
  bool as_i64 = true;
  std::int32_t status = -1;
  const void* data_before = nullptr;
  const void* data_after = nullptr;
} seen;

// Reads an input port out of range.
class SdkInputOutOfRangeKernel final : public vorlit::Kernel {
 public:
  std::int32_t Process(vorlit::Context& cc) override {
    vorlit::Packet p = cc.Input(5);
    std::int64_t v = 0;
    seen.ownership = p.ownership();
    seen.empty = p.IsEmpty();
    seen.as_i64 = p.AsI64(&v);
    return VORLIT_OK;
  }
};

// Emits a caller-built packet on output 3 of a one-output runner.
class SdkForeignEmitKernel final : public vorlit::Kernel {
 public:
  std::int32_t Process(vorlit::Context& cc) override {
    static int token = 0;
    cc.Emit(3, vorlit::Packet::Foreign(&token, 4242, &count_release));
    return VORLIT_OK;
  }
};

// Takes input 0, makes it writable, writes 42 into element 0, emits it.
class SdkInPlaceKernel final : public vorlit::Kernel {
 public:
  std::int32_t Process(vorlit::Context& cc) override {
    vorlit::Packet p = cc.TakeInput(0);
    seen.data_before = p.value().data;
    VorlitBuffer view{};
    seen.status = p.MakeMutableBuffer(&view);
    if (seen.status != VORLIT_OK) return seen.status;
    seen.data_after = view.data;
    static_cast<unsigned char*>(view.data)[0] = 42;
    cc.Emit(0, std::move(p));
    return VORLIT_OK;
  }
};

// Emits its borrowed input as it is.
class SdkEmitBorrowedKernel final : public vorlit::Kernel {
 public:
  std::int32_t Process(vorlit::Context& cc) override {
    cc.Emit(0, cc.Input(0));
    return VORLIT_OK;
  }
};

// Asks for a writable buffer through a borrowed view.
class SdkMutableBorrowedKernel final : public vorlit::Kernel {
 public:
  std::int32_t Process(vorlit::Context& cc) override {
    VorlitBuffer view{};
    seen.status = cc.Input(0).MakeMutableBuffer(&view);
    seen.data_after = view.data;
    cc.Forward(0, 0);
    return VORLIT_OK;
  }
};

}  // namespace

VORLIT_REGISTER_KERNEL(SdkInputOutOfRangeKernel)
VORLIT_REGISTER_KERNEL(SdkForeignEmitKernel)
VORLIT_REGISTER_KERNEL(SdkInPlaceKernel)
VORLIT_REGISTER_KERNEL(SdkEmitBorrowedKernel)
VORLIT_REGISTER_KERNEL(SdkMutableBorrowedKernel)

namespace {

TEST(SdkPacket, InputOutOfRangeIsAnEmptyBorrowedWrapper) {
  seen = {};
  CRunner runner("SdkInputOutOfRangeKernel", 1, 0);
  ASSERT_TRUE(runner) << vorlit_test::last_error();
  ASSERT_EQ(runner.add_i64(0, 5), VORLIT_OK);
  ASSERT_EQ(runner.process(1), VORLIT_OK);
  EXPECT_EQ(seen.ownership, vorlit::Packet::kNone);
  EXPECT_TRUE(seen.empty);
  EXPECT_FALSE(seen.as_i64);
}

TEST(SdkPacket, ResetReleasesOnceByTag) {
  released = 0;
  int token = 0;
  vorlit::Packet foreign = vorlit::Packet::Foreign(&token, 99, &count_release);
  foreign.reset();
  foreign.reset();
  EXPECT_EQ(released, 1);
  EXPECT_EQ(foreign.ownership(), vorlit::Packet::kNone);
  EXPECT_EQ(foreign.value().data, nullptr);

  released = 0;
  vorlit::Packet engine(adopted_packet(), vorlit::Packet::kEngine);
  ASSERT_FALSE(engine.IsEmpty()) << vorlit_test::last_error();
  engine.reset();
  engine.reset();
  EXPECT_EQ(released, 1);

  // A borrowed view releases nothing, however often it is reset.
  released = 0;
  OwnedPacket owner(adopted_packet());
  {
    vorlit::Packet view(owner.value(), vorlit::Packet::kNone);
    view.reset();
  }
  EXPECT_EQ(released, 0);
}

TEST(SdkPacket, MovesLeaveTheSourceEmptyAndReleaseOnce) {
  released = 0;
  int a = 0;
  int b = 0;
  {
    vorlit::Packet first = vorlit::Packet::Foreign(&a, 99, &count_release, 17);
    vorlit::Packet second(std::move(first));
    // Every word of the source is the empty packet's, not only the data.
    const VorlitPacket& left = first.value();  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(first.ownership(), vorlit::Packet::kNone);
    EXPECT_EQ(left.data, nullptr);
    EXPECT_EQ(left.type_id, 0u);
    EXPECT_EQ(left.timestamp, vorlit::kTimestampUnset);
    EXPECT_EQ(left.owner, nullptr);
    EXPECT_EQ(left.release, nullptr);
    EXPECT_EQ(second.Timestamp(), 17);

    // Move assignment releases the target's own value first.
    vorlit::Packet third = vorlit::Packet::Foreign(&b, 99, &count_release);
    third = std::move(second);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(third.value().data, &a);
  }
  // The moved-from wrappers released nothing; the last holder released once.
  EXPECT_EQ(released, 2);
}

TEST(SdkPacket, ForeignEmitOnAPortOutOfRangeIsReleasedOnceByTheEngine) {
  released = 0;
  CRunner runner("SdkForeignEmitKernel", 0, 1);
  ASSERT_TRUE(runner) << vorlit_test::last_error();
  ASSERT_EQ(runner.process(1), VORLIT_OK);
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(runner.drain(0).empty());
}

TEST(SdkPacket, TakeMakeMutableAndEmitChangeAnExclusiveBufferInPlace) {
  seen = {};
  CRunner runner("SdkInPlaceKernel", 1, 1);
  ASSERT_TRUE(runner) << vorlit_test::last_error();
  const std::int64_t shape[2] = {2, 3};
  VorlitBuffer view{};
  VorlitPacket input = vorlit_packet_new_buffer(2, shape, VORLIT_DTYPE_U8, 0, &view);
  ASSERT_NE(input.data, nullptr) << vorlit_test::last_error();
  void* data = view.data;
  ASSERT_EQ(runner.add(0, input), VORLIT_OK);
  ASSERT_EQ(runner.process(9), VORLIT_OK) << vorlit_test::last_error();
  EXPECT_EQ(seen.status, VORLIT_OK);
  EXPECT_EQ(seen.data_after, data);
  std::vector<OwnedPacket> out = runner.drain(0);
  ASSERT_EQ(out.size(), 1u);
  VorlitBuffer result{};
  ASSERT_TRUE(vorlit_packet_as_buffer(&out[0].value(), &result));
  EXPECT_EQ(result.data, data);
  EXPECT_EQ(static_cast<unsigned char*>(result.data)[0], 42);
  EXPECT_EQ(out[0].ts(), 0);  // the taken packet keeps its own timestamp
}

// Emitting a borrowed view hands the engine a reference of its own: the
// input is neither released twice nor early.
TEST(SdkPacket, EmittingABorrowedInputClonesIt) {
  released = 0;
  {
    CRunner runner("SdkEmitBorrowedKernel", 1, 1);
    ASSERT_TRUE(runner) << vorlit_test::last_error();
    OwnedPacket held(adopted_packet());
    ASSERT_EQ(runner.add(0, vorlit_packet_clone(&held.value())), VORLIT_OK);
    ASSERT_EQ(runner.process(3), VORLIT_OK) << vorlit_test::last_error();
    std::vector<OwnedPacket> out = runner.drain(0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].value().owner, held.value().owner);
    EXPECT_EQ(out[0].ts(), 0);  // the input's own timestamp
    out.clear();
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
}

// A borrowed view must not be rewritten: the wrapper refuses without
// calling the engine, and the input stays whole.
TEST(SdkPacket, MakeMutableBufferOnAWrapperNotOwnedIsRefused) {
  seen = {};
  released = 0;
  {
    CRunner runner("SdkMutableBorrowedKernel", 1, 1);
    ASSERT_TRUE(runner) << vorlit_test::last_error();
    ASSERT_EQ(runner.add(0, adopted_packet()), VORLIT_OK);
    ASSERT_EQ(runner.process(3), VORLIT_OK) << vorlit_test::last_error();
    EXPECT_EQ(seen.status, VORLIT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(seen.data_after, nullptr);
    std::vector<OwnedPacket> out = runner.drain(0);
    ASSERT_EQ(out.size(), 1u);
    VorlitBuffer result{};
    ASSERT_TRUE(vorlit_packet_as_buffer(&out[0].value(), &result));
    EXPECT_EQ(result.data, adopted_byte);
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);

  int token = 0;
  released = 0;
  vorlit::Packet foreign = vorlit::Packet::Foreign(&token, 99, &count_release);
  VorlitBuffer view{};
  EXPECT_EQ(foreign.MakeMutableBuffer(&view), VORLIT_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(foreign.value().data, &token);
  foreign.reset();
  EXPECT_EQ(released, 1);
}

}  // namespace
