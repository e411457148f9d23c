#include "ffi/boundary.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "base/fault.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::ffi {
namespace {

TEST(LastErrorExportTest, NewThreadReadsEmptyNeverNull) {
  const char* seen = nullptr;
  std::string text = "unset";
  std::thread([&] {
    seen = vorlit_last_error();
    text = seen ? seen : "(null)";
  }).join();
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(text, "");
}

TEST(StatusFromErrorTest, StoresTheFullTextAndReturnsKindPlusOne) {
  EXPECT_EQ(status_from_error(Error::invalid_argument("path is null")), 1u);
  EXPECT_STREQ(vorlit_last_error(), "invalid argument or config: path is null");
  EXPECT_EQ(status_from_error(Error::closed()), 8u);
  EXPECT_STREQ(vorlit_last_error(), "closed");
}

TEST(FfiStatusTest, SuccessLeavesTheLastErrorAsItWas) {
  status_from_error(Error::not_found("node `x`"));
  EXPECT_EQ(ffi_status([]() -> Status { return {}; }), 0u);
  EXPECT_STREQ(vorlit_last_error(), "not found: node `x`");
  EXPECT_EQ(ffi_status([]() -> Status { return unexpected(Error::timeout()); }), 6u);
  EXPECT_STREQ(vorlit_last_error(), "timeout");
}

TEST(FaultBarrierTest, FaultsBecomePanicStatusOrNeutralValue) {
  const char* panic = "internal engine panic (caught at the FFI boundary)";
  EXPECT_EQ(ffi_status([]() -> Status { internal_fault("broken"); }), 4u);
  EXPECT_STREQ(vorlit_last_error(), panic);

  set_message("earlier");
  const char* r = ffi_boundary<const char*>(nullptr, []() -> const char* { throw std::logic_error("x"); });
  EXPECT_EQ(r, nullptr);
  EXPECT_STREQ(vorlit_last_error(), panic);

  set_message("earlier");
  EXPECT_EQ(ffi_boundary<std::size_t>(SIZE_MAX, []() -> std::size_t { throw 42; }), SIZE_MAX);
  EXPECT_STREQ(vorlit_last_error(), panic);

  set_message("earlier");
  int done = 0;
  ffi_boundary_void([&] {
    done = 1;  // work before the fault stays done
    throw std::bad_alloc();
  });
  EXPECT_EQ(done, 1);
  EXPECT_STREQ(vorlit_last_error(), panic);
}

TEST(CstrArgTest, NullAndInvalidUtf8AreBothMissing) {
  EXPECT_EQ(cstr_arg(nullptr), std::nullopt);
  EXPECT_EQ(cstr_arg("bad\xC3"), std::nullopt);
  EXPECT_EQ(cstr_arg(""), std::string_view(""));
  EXPECT_EQ(cstr_arg("caf\xC3\xA9"), std::string_view("caf\xC3\xA9"));
}

TEST(ReturnedSlotTest, SlotsArePerFunctionAndPerThread) {
  const char* a = returned_cstr_slot(ReturnedSlot::GraphDump, "dump one");
  const char* b = returned_cstr_slot(ReturnedSlot::GraphDotView, "dot");
  EXPECT_STREQ(a, "dump one");
  std::string other;
  std::thread([&] { other = returned_cstr_slot(ReturnedSlot::GraphDump, "other thread"); }).join();
  EXPECT_STREQ(a, "dump one");
  EXPECT_EQ(other, "other thread");
  EXPECT_STREQ(returned_cstr_slot(ReturnedSlot::GraphDump, std::string("x\0y", 3)), "");
  EXPECT_STREQ(b, "dot");
}

TEST(AbiTest, VersionIsFour) { EXPECT_EQ(vorlit_abi_version(), 4u); }

}  // namespace
}  // namespace vorlit::ffi

namespace vorlit::ffi {
namespace {

TEST(DeadlineTest, NegativeCountsAsZeroAndHugeTimeoutsSaturate) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  struct Case {
    std::int64_t ms;
    Clock::time_point expected;
  };
  const Case cases[] = {
      {-5, now},
      {INT64_MIN, now},
      {0, now},
      {1500, now + std::chrono::milliseconds(1500)},
      {INT64_MAX, Clock::time_point::max()},
      {INT64_MAX / 1000 * 1000 - 1, Clock::time_point::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(deadline_after_ms(now, c.ms), c.expected) << c.ms;
  // Close to the clock's end even a modest timeout saturates instead of
  // wrapping into the past.
  const Clock::time_point late = Clock::time_point::max() - std::chrono::milliseconds(10);
  EXPECT_EQ(deadline_after_ms(late, 5), late + std::chrono::milliseconds(5));
  EXPECT_EQ(deadline_after_ms(late, 11), Clock::time_point::max());
  EXPECT_EQ(deadline_after_ms(late, 2000), Clock::time_point::max());
  EXPECT_GE(deadline_after_ms(-5), now);
}

}  // namespace
}  // namespace vorlit::ffi
