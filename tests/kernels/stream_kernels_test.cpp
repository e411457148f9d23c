// The source, sink and forwarding kernels (RangeSource, Sink, Sum, AbiProbe,
// PassThrough, Split, Normalize) through the C kernel runner.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "table.hpp"

namespace {

using vorlit_test::Call;
using vorlit_test::Case;
using vorlit_test::CRunner;
using vorlit_test::kPostStream;
using vorlit_test::Str;
using vorlit_test::Value;
using I = std::int64_t;

// The calls of a row run on one kernel in order, so state carries over from call to call and, for
// some kernels, across a close. RangeSource keeps its position: after 0, 1, 2 it is reopened with
// count 5 and goes on with 3 and 4. Sum starts again from 0: the first total is 1 + 2 + 3 = 6, the
// second just 10.
TEST(StreamKernels, Table) {
  // A call with close set closes the kernel, and its outputs are those emitted by closing; Sum
  // stamps its total with kPostStream, not with the timestamp of a call. AbiProbe takes a string,
  // a double and an empty slot alike, while PassThrough fails on an empty slot. The last two rows
  // have no calls because creation fails on the missing port.
  const Case cases[] = {
      {"range source emits count values, then nothing", "RangeSourceKernel", 0, 1, R"({"count": 3})",
       {{.ts = 0, .outputs = {{0, I{0}, 0}}},
        {.ts = 1, .outputs = {{0, I{1}, 1}}},
        {.ts = 2, .outputs = {{0, I{2}, 2}}},
        {.ts = 3},
        {.ts = 4},
        // Reopened with a larger count it continues where it stopped.
        {.close = true},
        {.ts = 0, .outputs = {{0, I{3}, 0}}, .options = R"({"count": 5})"},
        {.ts = 1, .outputs = {{0, I{4}, 1}}},
        {.ts = 2}}},
      {"range source with count 0 or negative emits nothing", "RangeSourceKernel", 0, 1, R"({"count": -2})",
       {{.ts = 0}}},
      {"sum emits only at close, at PostStream", "SumKernel", 1, 1, "{}",
       {{.ts = 1, .inputs = {{0, I{1}}}},
        {.ts = 2, .inputs = {{0, I{2}}}},
        {.ts = 3, .inputs = {{0, I{3}}}},
        {.outputs = {{0, I{6}, kPostStream}}, .close = true},
        // Reopened: a fresh total.
        {.ts = 4, .inputs = {{0, I{10}}}},
        {.outputs = {{0, I{10}, kPostStream}}, .close = true},
        // Fed nothing, the total is 0.
        {.ts = 5},
        {.outputs = {{0, I{0}, kPostStream}}, .close = true}}},
      {"abi probe accepts anything and emits nothing", "AbiProbeKernel", 1, 0, "{}",
       {{.ts = 1, .inputs = {{0, Str{"x"}}}}, {.ts = 2, .inputs = {{0, 1.5}}}, {.ts = 3}}},
      {"pass through forwards the packet and fails on an empty slot", "PassThroughKernel", 1, 1, "{}",
       {{.ts = 1, .inputs = {{0, Str{"x"}}}, .outputs = {{0, Str{"x"}, 1}}},
        {.ts = 2,
         .status = VORLIT_ERR_KERNEL_FAILED,
         .error = "kernel failed: [kernel_runner] invalid argument or config: node `kernel_runner`: forward input "
                  "port 0 is empty or out of range"}}},
      {"split forwards to every output in order", "SplitKernel", 1, 3, "{}",
       {{.ts = 7, .inputs = {{0, I{9}}}, .outputs = {{0, I{9}, 7}, {1, I{9}, 7}, {2, I{9}, 7}}}}},
      {"split without outputs does nothing", "SplitKernel", 1, 0, "{}", {{.ts = 7, .inputs = {{0, I{9}}}}}},
      {"sink needs an input", "SinkKernel", 0, 0, "{}", {},
       "invalid argument or config: kernel runner contract: input port index 0 is out of range (num_inputs=0)"},
      {"range source needs an output", "RangeSourceKernel", 0, 0, "{}", {},
       "invalid argument or config: kernel runner contract: output port index 0 is out of range (num_outputs=0)"},
  };
  for (const Case& c : cases) vorlit_test::run_case(c);
}

TEST(StreamKernels, RangeSourceWithoutOptionsCountsToNine) {
  CRunner runner("RangeSourceKernel", 0, 1);
  ASSERT_TRUE(runner) << vorlit_test::last_error();
  // Twelve calls against a default count of ten: the two calls past the end still return OK and
  // add nothing to the drained output.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(runner.process(i), VORLIT_OK);
  EXPECT_EQ(runner.drain_i64(0), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Log lines as the process-wide callback receives them.
struct LogLines {
  // Held both when a line is appended and when the lines are taken, since the callback is
  // process-wide and may run on a thread other than the test's.
  std::mutex lock;
  std::vector<std::pair<std::uint32_t, std::string>> lines;
};
// user is the LogLines pointer given at registration. The text is copied into a string, so nothing
// depends on the caller's buffer after the return.
void record_log(void* user, std::uint32_t level, const char* text) {
  auto* log = static_cast<LogLines*>(user);
  std::lock_guard<std::mutex> guard(log->lock);
  log->lines.emplace_back(level, text);
}

// Registers the address of its own member for as long as it lives. Keep one at a time: the
// destructor clears the callback instead of restoring an earlier one. The tests declare it ahead
// of the block that holds the runner, so it also receives what is logged while the runner is torn
// down.
class LogCapture {
 public:
  LogCapture() { vorlit_set_log_callback(&record_log, &log_); }
  // Runs before log_ is destroyed, so the callback is unregistered while its target still exists.
  ~LogCapture() { vorlit_set_log_callback(nullptr, nullptr); }
  // Leaves the list empty, so a second take() returns only lines logged since the first.
  std::vector<std::pair<std::uint32_t, std::string>> take() {
    std::lock_guard<std::mutex> guard(log_.lock);
    return std::exchange(log_.lines, {});
  }

 private:
  LogLines log_;
};

using Lines = std::vector<std::pair<std::uint32_t, std::string>>;

TEST(StreamKernels, NormalizeLogsItsSettingsAndHowItClosed) {
  LogCapture log;
  {
    CRunner runner("NormalizeKernel", 1, 1);
    ASSERT_TRUE(runner) << vorlit_test::last_error();
    // The log line reports how many entries mean and std have, not their values: six and three
    // give mean=6 std=3. Left out, as in the second block, they are logged as 0.
    ASSERT_EQ(runner.options(R"({"scale": 0.5, "mean": [1, 2, 3, 4, 5, 6], "std": [1, 2, 3],
                                 "roi": {"x": 10, "y": 20}})"),
              VORLIT_OK);
    ASSERT_EQ(runner.side_packet("calibration", vorlit_packet_from_i64(1, 0)), VORLIT_OK);
    ASSERT_EQ(runner.start(), VORLIT_OK) << vorlit_test::last_error();
    // Packets pass unchanged.
    ASSERT_EQ(runner.add_i64(0, 9), VORLIT_OK);
    ASSERT_EQ(runner.process(7), VORLIT_OK) << vorlit_test::last_error();
    std::vector<vorlit_test::OwnedPacket> out = runner.drain(0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ts(), 7);
    vorlit_test::expect_value(out[0].value(), Value{I{9}});
    ASSERT_EQ(runner.close(), VORLIT_OK);
  }
  // The whole list is compared, so these two lines, one for the settings and one for the close,
  // must be all that was logged by the time the runner is gone.
  EXPECT_EQ(log.take(), (Lines{{2, "[kernel_runner] scale=0.5 mean=6 std=3 roi=(10,20) calib=yes"},
                               {2, "[kernel_runner] finished normally, result is valid"}}));
  {
    // roi values keep their low 32 bits; %g has six significant digits.
    CRunner runner("NormalizeKernel", 1, 1);
    ASSERT_TRUE(runner);
    // 4294967297 is 2^32 + 1, so its low 32 bits give 1, and -1 stays -1 because the result is
    // signed. 1234567 rounds to 1.23457e+06.
    ASSERT_EQ(runner.options(R"({"scale": 1234567, "roi": {"x": 4294967297, "y": -1}})"), VORLIT_OK);
    ASSERT_EQ(runner.side_packet("calibration", vorlit_packet_from_i64(1, 0)), VORLIT_OK);
    ASSERT_EQ(runner.start(), VORLIT_OK) << vorlit_test::last_error();
  }
  const Lines lines = log.take();
  // This runner is never closed explicitly, so only the first line, the settings, is checked; the
  // assertion keeps lines[0] from reading an empty vector.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], (std::pair<std::uint32_t, std::string>{
                          2, "[kernel_runner] scale=1.23457e+06 mean=0 std=0 roi=(1,-1) calib=yes"}));
}

TEST(StreamKernels, NormalizeWithoutScaleFailsOpen) {
  CRunner runner("NormalizeKernel", 1, 1);
  ASSERT_TRUE(runner);
  ASSERT_EQ(runner.side_packet("calibration", vorlit_packet_from_i64(1, 0)), VORLIT_OK);
  // The side packet is supplied, so the absent scale is the one thing that can make opening fail;
  // unlike mean, std and roi it has no default.
  EXPECT_EQ(runner.start(), VORLIT_ERR_KERNEL_FAILED);
  vorlit_test::expect_error(vorlit_test::last_error(),
                            "kernel failed: [kernel_runner] options.scale missing or type mismatch (required option) "
                            "(check failed: cc.RequireOption(\"scale\", &scale_) == VORLIT_OK at "
                            "cpp/kernels/normalize.cpp:");
  // A value of the wrong type fails just like a missing one. The same runner is used, so a failed
  // start can be followed by new options and another start.
  ASSERT_EQ(runner.options(R"({"scale": "big"})"), VORLIT_OK);
  EXPECT_EQ(runner.start(), VORLIT_ERR_KERNEL_FAILED);
}

TEST(StreamKernels, NormalizeRequiresItsCalibrationSidePacket) {
  CRunner runner("NormalizeKernel", 1, 1);
  ASSERT_TRUE(runner);
  ASSERT_EQ(runner.options(R"({"scale": 1})"), VORLIT_OK);
  // The status differs from a kernel failure because the runner itself rejects the start, as the
  // message shows. The scale is set so that the side packet is all that is missing.
  EXPECT_EQ(runner.start(), VORLIT_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vorlit_test::last_error(),
            "invalid argument or config: kernel runner missing required side packet `calibration`");
}

TEST(StreamKernels, SinkLogsEachPacketAndTheTotalAtClose) {
  LogCapture log;
  {
    CRunner runner("SinkKernel", 1, 0);
    ASSERT_TRUE(runner) << vorlit_test::last_error();
    // The value sent equals the timestamp, but the log line shows the timestamp; -7 checks that a
    // negative one is accepted and printed with its sign.
    for (std::int64_t ts : {5, 6, -7}) {
      ASSERT_EQ(runner.add_i64(0, ts), VORLIT_OK);
      ASSERT_EQ(runner.process(ts), VORLIT_OK);
    }
    ASSERT_EQ(runner.close(), VORLIT_OK);
    // The count runs on across a reopen.
    ASSERT_EQ(runner.process(8), VORLIT_OK);
    // The call at 8 had no input and followed a close without a new start, yet it is logged and
    // counted: 3 + 1 = 4. Unlike Sum, the sink does not start from zero when reopened.
    ASSERT_EQ(runner.close(), VORLIT_OK);
  }
  // Order and levels are both compared: lines for single packets come at level 3, the totals at
  // level 2.
  EXPECT_EQ(log.take(), (Lines{{3, "[kernel_runner] received packet @ ts=5"},
                               {3, "[kernel_runner] received packet @ ts=6"},
                               {3, "[kernel_runner] received packet @ ts=-7"},
                               {2, "[kernel_runner] processed 3 packets in total"},
                               {3, "[kernel_runner] received packet @ ts=8"},
                               {2, "[kernel_runner] processed 4 packets in total"}}));
}

}  // namespace
