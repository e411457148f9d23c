// The scalar stream kernels (BatchSum, FeedbackAdd, Filter, Mux, Scale,
// Stringify, Zip) through the C kernel runner.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "table.hpp"

namespace {

using vorlit_test::Call;
using vorlit_test::Case;
using vorlit_test::Foreign;
using vorlit_test::Str;

// The ends of the range drive the wrapping rows: kI64Max + 1 comes out as kI64Min in FeedbackAdd
// and Zip, and kI64Max * -3 as kI64Min + 3 in Scale.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
using I = std::int64_t;

// Builds the start of a failed check's error text and stops at the colon after the file name, so
// whatever follows it is not pinned down. The condition is the check's source text, so renaming a
// variable inside a kernel's check, such as v or k, also changes the text expected here.
std::string check(const char* file, const char* message, const char* condition) {
  return std::string("kernel failed: [kernel_runner] ") + message + " (check failed: " + condition + " at cpp/kernels/" +
         file + ".cpp:";
}

// A row gives the kernel, its input and output counts, its options and its calls; inputs are port
// and value, outputs are port, value and timestamp. For FeedbackAdd an empty port 1 counts as 0,
// so 5 gives 5, while 5 and -7 give -2. An empty or foreign port 0 emits nothing and is no error,
// whereas Filter and Scale fail on a foreign packet even when it carries the integer type id. The
// last three rows have no calls, because creation already fails: with one input, index 1 is out of
// range.
TEST(ScalarKernels, Table) {
  // Mux takes its selector from input 0 and forwards input k + 1. With three inputs there are two
  // data ports, so 0 and 1 are valid while -1 and 2 fail; with one input there are none, so even 0
  // fails. A missing selector has an error text of its own, and a failed call does not stop the
  // calls after it. Without options the Filter threshold is 0, which passes 0 and drops -1, and
  // the Scale factor is 1.
  const Case cases[] = {
      {"batch sum of a single slot", "BatchSumKernel", 1, 1, "{}",
       {{.ts = 3, .inputs = {{0, I{7}}}, .outputs = {{0, I{7}, 3}}}, {.ts = 4, .outputs = {{0, I{0}, 4}}}}},
      {"feedback add", "FeedbackAddKernel", 2, 1, "{}",
       {{.ts = 1, .inputs = {{0, I{5}}}, .outputs = {{0, I{5}, 1}}},
        {.ts = 2, .inputs = {{0, I{5}}, {1, I{-7}}}, .outputs = {{0, I{-2}, 2}}},
        {.ts = 3, .inputs = {{1, I{9}}}},
        {.ts = 4, .inputs = {{0, I{kI64Max}}, {1, I{1}}}, .outputs = {{0, I{kI64Min}, 4}}},
        {.ts = 5, .inputs = {{0, Foreign{VORLIT_TYPE_I64}}, {1, I{1}}}}}},
      {"filter forwards at and above the threshold with the input's own timestamp", "FilterKernel", 1, 1,
       R"({"threshold": 10})",
       {{.ts = 1, .inputs = {{0, I{10}}}, .outputs = {{0, I{10}, 1}}},
        {.ts = 2, .inputs = {{0, I{9}}}},
        {.ts = 3, .inputs = {{0, I{kI64Max}}}, .outputs = {{0, I{kI64Max}, 3}}},
        {.ts = 4,
         .inputs = {{0, Foreign{VORLIT_TYPE_I64}}},
         .status = VORLIT_ERR_KERNEL_FAILED,
         .error = check("filter", "input is not an integer packet", "cc.Input(0).AsI64(&v)")}}},
      {"filter without options passes non-negative values", "FilterKernel", 1, 1, "{}",
       {{.ts = 1, .inputs = {{0, I{0}}}, .outputs = {{0, I{0}, 1}}}, {.ts = 2, .inputs = {{0, I{-1}}}}}},
      {"mux forwards the selected data input", "MuxKernel", 3, 1, "{}",
       {{.ts = 1, .inputs = {{0, I{0}}, {1, Str{"one"}}, {2, Str{"two"}}}, .outputs = {{0, Str{"one"}, 1}}},
        {.ts = 2, .inputs = {{0, I{1}}, {1, Str{"one"}}, {2, I{22}}}, .outputs = {{0, I{22}, 2}}},
        // An empty data port emits nothing and the call still succeeds.
        {.ts = 3, .inputs = {{0, I{1}}, {1, Str{"one"}}}},
        {.ts = 4,
         .inputs = {{0, I{-1}}},
         .status = VORLIT_ERR_KERNEL_FAILED,
         .error = check("mux", "mux selector out of range (not enough data ports)", "k >= 0 && k < ndata")},
        {.ts = 5,
         .inputs = {{0, I{2}}},
         .status = VORLIT_ERR_KERNEL_FAILED,
         .error = check("mux", "mux selector out of range (not enough data ports)", "k >= 0 && k < ndata")},
        {.ts = 6,
         .inputs = {{1, I{1}}},
         .status = VORLIT_ERR_KERNEL_FAILED,
         .error = check("mux", "mux control port (input 0) must be an I64 selector", "cc.Input(0).AsI64(&k)")}}},
      {"mux with a single input has no data port", "MuxKernel", 1, 1, "{}",
       {{.ts = 1,
         .inputs = {{0, I{0}}},
         .status = VORLIT_ERR_KERNEL_FAILED,
         .error = check("mux", "mux selector out of range (not enough data ports)", "k >= 0 && k < ndata")}}},
      {"scale by default keeps the value", "ScaleKernel", 1, 1, "{}",
       {{.ts = 1, .inputs = {{0, I{7}}}, .outputs = {{0, I{7}, 1}}}}},
      {"scale multiplies and wraps", "ScaleKernel", 1, 1, R"({"factor": -3})",
       {{.ts = 1, .inputs = {{0, I{7}}}, .outputs = {{0, I{-21}, 1}}},
        {.ts = 2, .inputs = {{0, I{kI64Max}}}, .outputs = {{0, I{kI64Min + 3}, 2}}},
        {.ts = 3,
         .inputs = {{0, Foreign{VORLIT_TYPE_I64}}},
         .status = VORLIT_ERR_KERNEL_FAILED,
         .error = check("scale", "input is not an integer packet", "cc.Input(0).AsI64(&v)")}}},
      {"stringify writes decimal text", "StringifyKernel", 1, 1, "{}",
       {{.ts = 1, .inputs = {{0, I{-42}}}, .outputs = {{0, Str{"-42"}, 1}}},
        {.ts = 2, .inputs = {{0, I{0}}}, .outputs = {{0, Str{"0"}, 2}}},
        {.ts = 3, .inputs = {{0, I{kI64Min}}}, .outputs = {{0, Str{"-9223372036854775808"}, 3}}},
        {.ts = 4,
         .status = VORLIT_ERR_KERNEL_FAILED,
         .error = check("stringify", "input is not an integer packet", "cc.Input(0).AsI64(&v)")}}},
      {"zip adds inputs 0 and 1 when both hold integers", "ZipKernel", 2, 1, "{}",
       {{.ts = 1, .inputs = {{0, I{2}}, {1, I{40}}}, .outputs = {{0, I{42}, 1}}},
        {.ts = 2, .inputs = {{0, I{2}}}},
        {.ts = 3, .inputs = {{1, I{2}}}},
        {.ts = 4, .inputs = {{0, I{kI64Max}}, {1, I{1}}}, .outputs = {{0, I{kI64Min}, 4}}}}},
      // Ports a kernel types must exist on the node.
      {"feedback add needs two inputs", "FeedbackAddKernel", 1, 1, "{}", {},
       "invalid argument or config: kernel runner contract: input port index 1 is out of range (num_inputs=1)"},
      {"zip needs two inputs", "ZipKernel", 1, 1, "{}", {},
       "invalid argument or config: kernel runner contract: input port index 1 is out of range (num_inputs=1)"},
      {"filter needs an output", "FilterKernel", 1, 0, "{}", {},
       "invalid argument or config: kernel runner contract: output port index 0 is out of range (num_outputs=0)"},
  };
  // Rows carry their own kernel, port counts and options, so one can be added or moved without
  // regard to its neighbours.
  for (const Case& c : cases) vorlit_test::run_case(c);
}

}  // namespace
