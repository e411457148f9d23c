// VORLIT_CHECK: the exact failure text through the kernel runner, and the
// 255-byte cut that never splits a UTF-8 character.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../support/c_runner.hpp"
#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

using vorlit_test::CRunner;

int check_line = 0;

// Fails its check with the message given in option "message" when input 0
// holds an integer of 3 or less.
class SdkCheckKernel final : public vorlit::Kernel {
 public:
  std::int32_t Open(vorlit::Context& cc) override {
    message_ = cc.OptionStr("message", "value too small");
    return VORLIT_OK;
  }
  std::int32_t Process(vorlit::Context& cc) override {
    std::int64_t v = 0;
    cc.Input(0).AsI64(&v);
    check_line = __LINE__; VORLIT_CHECK(cc, v > 3 && cc.NumInputs() == 1, message_);
    cc.Emit(0, vorlit::Packet::FromI64(v));
    return VORLIT_OK;
  }

 private:
  const char* message_ = "";
};

}  // namespace

VORLIT_REGISTER_KERNEL(SdkCheckKernel)

namespace {

const std::string kFile = "tests/sdk/check_test.cpp";

std::string run_failing(const std::string& options_json) {
  CRunner runner("SdkCheckKernel", 1, 1);
  EXPECT_TRUE(runner) << vorlit_test::last_error();
  EXPECT_EQ(runner.options(options_json.c_str()), VORLIT_OK) << vorlit_test::last_error();
  EXPECT_EQ(runner.add_i64(0, 2), VORLIT_OK);
  EXPECT_EQ(runner.process(1), VORLIT_ERR_KERNEL_FAILED);
  EXPECT_TRUE(runner.drain(0).empty());
  return vorlit_test::last_error();
}

TEST(SdkCheck, PassingCheckDoesNothing) {
  CRunner runner("SdkCheckKernel", 1, 1);
  ASSERT_TRUE(runner) << vorlit_test::last_error();
  ASSERT_EQ(runner.add_i64(0, 4), VORLIT_OK);
  ASSERT_EQ(runner.process(1), VORLIT_OK) << vorlit_test::last_error();
  EXPECT_EQ(runner.drain_i64(0), std::vector<std::int64_t>{4});
}

TEST(SdkCheck, FailureTextNamesMessageConditionFileAndLine) {
  const std::string text = run_failing("{}");
  EXPECT_EQ(text, "kernel failed: [kernel_runner] value too small (check failed: v > 3 && cc.NumInputs() == 1 at " +
                      kFile + ":" + std::to_string(check_line) + ")");
}

// The formatted text is cut to 255 bytes, backed off to the start of a
// character that would not fit whole.
TEST(SdkCheck, LongTextsAreCutTo255BytesOnACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";        // 3 bytes
  const std::string e_acute = "\xC3\xA9";         // 2 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";   // 4 bytes
  struct Case {
    const char* name;
    std::string message;
    std::string kept;  // the stored text
  } cases[] = {
      {"ascii", std::string(300, 'a'), std::string(255, 'a')},
      {"three-byte character across the cut", std::string(254, 'a') + euro + "tail", std::string(254, 'a')},
      {"two-byte character ending at the cut", std::string(253, 'a') + e_acute + "tail",
       std::string(253, 'a') + e_acute},
      {"four-byte character across the cut", std::string(252, 'a') + emoji + "tail", std::string(252, 'a')},
      {"four-byte character ending at the cut", std::string(251, 'a') + emoji + "tail",
       std::string(251, 'a') + emoji},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = run_failing("{\"message\": \"" + c.message + "\"}");
    EXPECT_EQ(text, "kernel failed: [kernel_runner] " + c.kept);
  }
}

TEST(SdkCheck, TextOfExactly255BytesIsKeptWhole) {
  run_failing("{}");  // records the check's line
  const std::string suffix = " (check failed: v > 3 && cc.NumInputs() == 1 at " + kFile + ":" +
                             std::to_string(check_line) + ")";
  const std::string message(255 - suffix.size(), 'm');
  EXPECT_EQ(run_failing("{\"message\": \"" + message + "\"}"), "kernel failed: [kernel_runner] " + message + suffix);
}

}  // namespace
