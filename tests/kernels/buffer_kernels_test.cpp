// The buffer kernels (Affine, Cast, Clamp, Reduce, Invert) through the C
// kernel runner.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "table.hpp"

namespace {

using vorlit_test::Buf;
using vorlit_test::Call;
using vorlit_test::Case;
using vorlit_test::CRunner;
using vorlit_test::Foreign;
using vorlit_test::OwnedPacket;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^63 - 1 has no exact double; the nearest is 2^63, so a cast through double must saturate to get
// this value back.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Builds the expected text of a failed check up to the colon after the file name. What follows
// that colon is left out, so moving code within a kernel does not change the expectation.
std::string check(const char* file, const char* message, const char* condition) {
  return std::string("kernel failed: [kernel_runner] ") + message + " (check failed: " + condition + " at cpp/kernels/" +
         file + ".cpp:";
}

// Input validation is the same in the four element-wise kernels.
std::vector<Case> validation_cases() {
  std::vector<Case> cases;
  // The short name is also the kernel's source file name in the error text, so it is passed on to
  // check() as it is.
  for (const char* k : {"affine", "cast", "clamp", "reduce"}) {
    // Compared as std::string, because == on two char pointers would compare addresses and not
    // text.
    const std::string kernel = k == std::string("affine")  ? "AffineKernel"
                               : k == std::string("cast")  ? "CastKernel"
                               : k == std::string("clamp") ? "ClampKernel"
                                                           : "ReduceKernel";
    // The packet carries the buffer type code without being a real buffer, so the type code alone
    // must not be enough for AsBuffer.
    cases.push_back({kernel + " refuses a packet that is no buffer", kernel, 1, 1, "{}",
                     {{.ts = 1,
                       .inputs = {{0, Foreign{VORLIT_TYPE_BUFFER}}},
                       .status = VORLIT_ERR_KERNEL_FAILED,
                       .error = check(k, "input is not a buffer", "cc.Input(0).AsBuffer(&in)")}}});
    // Three f32 elements take 12 bytes, but the row stride is 16. The 4 bytes of padding per row
    // make the view non-contiguous.
    cases.push_back({kernel + " refuses a strided view", kernel, 1, 1, "{}",
                     {{.ts = 1,
                       .inputs = {{0, Buf{.dtype = 7, .shape = {2, 3}, .values = {1, 2, 3, 4, 5, 6}, .strides = {16, 4}}}},
                       .status = VORLIT_ERR_KERNEL_FAILED,
                       .error = check(k, "input buffer must be contiguous", "vorlit_bufutil::is_contiguous(in)")}}});
    // No input is given at all, and the kernel reports it with the same message as a packet that
    // is not a buffer.
    cases.push_back({kernel + " refuses an empty input slot", kernel, 1, 1, "{}",
                     {{.ts = 1,
                       .status = VORLIT_ERR_KERNEL_FAILED,
                       .error = check(k, "input is not a buffer", "cc.Input(0).AsBuffer(&in)")}}});
  }
  return cases;
}

TEST(BufferKernels, InputValidation) {
  for (const Case& c : validation_cases()) vorlit_test::run_case(c);
}

// Worked numbers for the first affine case: 10 * 2 + 0.5 is 20.5, a tie that goes to the even 20;
// 250 * 2 + 0.5 is 500.5, which saturates to 255. "Fails open" in the case names means that the
// kernel's open fails. An empty dtype is accepted by Affine, which then keeps the input's dtype,
// but refused by Cast.
TEST(BufferKernels, AffineCastAndClamp) {
  // Fields are the case name, kernel, input and output counts, options and the calls to make. In
  // the cast cases 2^53 + 1 has no exact double and becomes 2^53. For f16, 65520 lies halfway
  // between 65504 and 65536, beyond the largest finite value, and so becomes infinity; 1 + 2^-11
  // is a tie that goes to 1.0.
  const Case cases[] = {
      {"affine scale 2 shift 0.5 on u8 rounds half to even and saturates", "AffineKernel", 1, 1,
       R"({"scale": 2, "shift": 0.5})",
       {{.ts = 4,
         .inputs = {{0, Buf{.dtype = 0, .shape = {2}, .values = {10, 250}}}},
         .outputs = {{0, Buf{.dtype = 0, .shape = {2}, .values = {20, 255}}, 4}}}}},
      {"affine dtype f32 on i32 keeps the shape", "AffineKernel", 1, 1, R"({"dtype": "f32", "scale": 0.5})",
       {{.ts = 1,
         .inputs = {{0, Buf{.dtype = 4, .shape = {2, 3}, .values = {1, 2, 3, -4, -5, 7}}}},
         .outputs = {{0, Buf{.dtype = 7, .shape = {2, 3}, .values = {0.5, 1, 1.5, -2, -2.5, 3.5}}, 1}}}}},
      {"affine defaults copy the input", "AffineKernel", 1, 1, "{}",
       {{.ts = 1,
         .inputs = {{0, Buf{.dtype = 6, .shape = {3}, .values = {1.5, -0.25, kInf}}}},
         .outputs = {{0, Buf{.dtype = 6, .shape = {3}, .values = {1.5, -0.25, kInf}}, 1}}}}},
      // 0.1 * 3 rounds to 0.30000000000000004 before 0.7 is added; a fused
      // multiply-add would round once and give 1.0 exactly.
      {"affine rounds the product and the sum separately", "AffineKernel", 1, 1, R"({"scale": 3, "shift": 0.7})",
       {{.ts = 1,
         .inputs = {{0, Buf{.dtype = 8, .shape = {1}, .values = {0.1}}}},
         .outputs = {{0, Buf{.dtype = 8, .shape = {1}, .values = {0.1 * 3 + 0.7}}, 1}}}}},
      {"affine with an unknown dtype fails open", "AffineKernel", 1, 1, R"({"dtype": "F32"})",
       {{.ts = 1,
         .inputs = {{0, Buf{.dtype = 0, .shape = {1}, .values = {1}}}},
         .status = VORLIT_ERR_KERNEL_FAILED,
         .error = check("affine", "options.dtype unknown/unsupported", "out_dt_ >= 0")}}},
      // A reopened kernel whose dtype option became empty keeps the input's
      // dtype, not the dtype of the earlier open.
      {"affine reopened without dtype keeps the input dtype", "AffineKernel", 1, 1, R"({"dtype": "f64"})",
       {{.ts = 1,
         .inputs = {{0, Buf{.dtype = 0, .shape = {1}, .values = {3}}}},
         .outputs = {{0, Buf{.dtype = 8, .shape = {1}, .values = {3}}, 1}}},
        {.close = true},
        {.ts = 2,
         .inputs = {{0, Buf{.dtype = 0, .shape = {1}, .values = {3}}}},
         .outputs = {{0, Buf{.dtype = 0, .shape = {1}, .values = {3}}, 2}},
         .options = R"({"dtype": ""})"}}},
      {"cast defaults to f32", "CastKernel", 1, 1, "{}",
       {{.ts = 1,
         .inputs = {{0, Buf{.dtype = 0, .shape = {3}, .values = {0, 128, 255}}}},
         .outputs = {{0, Buf{.dtype = 7, .shape = {3}, .values = {0, 128, 255}}, 1}}}}},
      {"cast f64 to i32 rounds, saturates and maps NaN to the minimum", "CastKernel", 1, 1, R"({"dtype": "i32"})",
       {{.ts = 1,
         .inputs = {{0, Buf{.dtype = 8, .shape = {5}, .values = {1.5, 2.5, -0.5, 3e9, kNaN}}}},
         .outputs = {{0, Buf{.dtype = 4, .shape = {5}, .values = {2, 2, 0, 2147483647, -2147483648.0}}, 1}}}}},
      {"cast i64 to i64 goes through a double", "CastKernel", 1, 1, R"({"dtype": "i64"})",
       {{.ts = 1,
         .inputs = {{0, Buf{.dtype = 5, .shape = {2}, .ints = {(std::int64_t{1} << 53) + 1, kI64Max}}}},
         .outputs = {{0, Buf{.dtype = 5, .shape = {2}, .ints = {std::int64_t{1} << 53, kI64Max}}, 1}}}}},
      {"cast to f16 rounds once", "CastKernel", 1, 1, R"({"dtype": "f16"})",
       {{.ts = 1,
         .inputs = {{0, Buf{.dtype = 8, .shape = {3}, .values = {65504, 65520, 1.0 + std::ldexp(1.0, -11)}}}},
         .outputs = {{0, Buf{.dtype = 6, .shape = {3}, .values = {65504, kInf, 1.0}}, 1}}}}},
      {"cast with an empty dtype fails open", "CastKernel", 1, 1, R"({"dtype": ""})",
       {{.ts = 1,
         .status = VORLIT_ERR_KERNEL_FAILED,
         .error = check("cast", "options.dtype unknown/unsupported (u8/i8/u16/i16/i32/i64/f16/f32/f64)",
                        "out_dt_ >= 0")}}},
      {"clamp lets NaN through", "ClampKernel", 1, 1, R"({"min": -1, "max": 1})",
       {{.ts = 1,
         .inputs = {{0, Buf{.dtype = 7, .shape = {4}, .values = {kNaN, -5, 0.25, 5}}}},
         .outputs = {{0, Buf{.dtype = 7, .shape = {4}, .values = {kNaN, -1, 0.25, 1}}, 1}}}}},
      {"clamp with min above max gives max", "ClampKernel", 1, 1, R"({"min": 3, "max": 1})",
       {{.ts = 1,
         .inputs = {{0, Buf{.dtype = 8, .shape = {4}, .values = {-7, 2, 9, kNaN}}}},
         .outputs = {{0, Buf{.dtype = 8, .shape = {4}, .values = {1, 1, 1, kNaN}}, 1}}}}},
      {"clamp rounds a fractional bound for integers", "ClampKernel", 1, 1, R"({"min": 2.5})",
       {{.ts = 1,
         .inputs = {{0, Buf{.dtype = 0, .shape = {2}, .values = {0, 7}}}},
         .outputs = {{0, Buf{.dtype = 0, .shape = {2}, .values = {2, 7}}, 1}}}}},
      {"clamp without bounds copies, also an empty buffer", "ClampKernel", 1, 1, "{}",
       {{.ts = 1,
         .inputs = {{0, Buf{.dtype = 3, .shape = {0, 4}}}},
         .outputs = {{0, Buf{.dtype = 3, .shape = {0, 4}}, 1}}}}},
  };
  // Clamp applies min first and max second. With min 3 and max 1, the value -7 is raised to 3 and
  // then lowered to 1, so every number ends at 1. A bound of 2.5 on u8 turns 0 into 2.5, which is
  // then rounded to the even 2.
  for (const Case& c : cases) vorlit_test::run_case(c);
}

// The element loops run vectorised over long buffers, with a scalar tail:
// over a thousand elements of every dtype pair, including NaN, infinities,
// ties and values past each integer range, each output element must be
// exactly what the element-wise rule gives, computed here independently
// (nearbyint and explicit saturation).
double expected_store(std::int32_t dtype, double y) {
  // Gives the value an output element must hold after `y` is stored as `dtype`, returned as a
  // double. Codes 0 to 5 are the integer types, 6 to 8 are f16, f32 and f64.
  struct Range {
    // The `nan` member is what a NaN is stored as: 0 for the 8-bit and 16-bit types, the minimum
    // for i32 and i64.
    double lo, hi, nan;
  };
  // Indexed by the dtype code, so the order must stay u8, i8, u16, i16, i32, i64. As a double, the
  // i64 upper limit is 2^63, one more than the largest i64.
  static const Range ranges[] = {{0, 255, 0},           {-128, 127, 0},
                                 {0, 65535, 0},         {-32768, 32767, 0},
                                 {-2147483648.0, 2147483647.0, -2147483648.0},
                                 {-9223372036854775808.0, 9223372036854775807.0, -9223372036854775808.0}};
  if (dtype <= 5) {
    const Range& r = ranges[dtype];
    // NaN has to be handled first: both range comparisons below are false for it, so it would
    // otherwise come out as NaN.
    if (std::isnan(y)) return r.nan;
    // In the default rounding mode ties go to the even neighbour: 2.5 gives 2 and -0.5 gives zero.
    // Rounding comes before the limits, so 255.5 becomes 256 and then 255 for u8.
    const double rounded = std::nearbyint(y);
    return rounded < r.lo ? r.lo : rounded > r.hi ? r.hi : rounded;
  }
  // Goes from double to half in one step, since passing through float could round twice. The
  // result is widened again for the comparison.
  if (dtype == 6) return vorlit_bufutil::half_to_float(vorlit_bufutil::double_to_half(y));
  if (dtype == 7) return static_cast<float>(y);
  return y;
}

// 1003 values an input of `dtype` can hold exactly (so the input is what is
// listed), spread over and past the integer ranges, with the special values
// at the front.
std::vector<double> long_input(std::int32_t dtype) {
  std::vector<double> values;
  const bool integer = dtype <= 5;
  if (!integer) {
    // NaN, both infinities, ties, the values around the f16 limit and numbers beyond the i32
    // range. Integer types cannot hold most of these, so their list starts empty.
    values = {kNaN, kInf, -kInf, 0.5, -0.5, 2.5, -2.5, 1e10, -1e10, 65504, 65520, 3e9, -3e9, 255.5, -128.5};
  }
  // Stops at 1003 elements in total, special values included. The odd count leaves a remainder for
  // any even vector width, so the scalar tail runs as well.
  for (int i = 0; values.size() < 1003; ++i) {
    // Every seventh value takes large steps and the others small ones, with a fraction of 0, 0.5
    // or 1 added. For example, i = 0 gives -498500 and i = 1 gives 3.25 * -499 + 0.5 = -1621.25.
    double v = (i % 7 == 0 ? 997.0 : 3.25) * (i - 500) + (i % 3) * 0.5;
    if (integer) {
      // i32 and i64 share the bounds of plus and minus 2e9. The generated values stay below
      // 500,000 in size, so these bounds cut nothing off; the narrower types do reach theirs.
      const double lo = dtype == 0 ? 0 : dtype == 1 ? -128 : dtype == 2 ? 0 : dtype == 3 ? -32768 : -2e9;
      const double hi = dtype == 0 ? 255 : dtype == 1 ? 127 : dtype == 2 ? 65535 : dtype == 3 ? 32767 : 2e9;
      v = std::nearbyint(v);
      v = v < lo ? lo : v > hi ? hi : v;
    }
    values.push_back(v);
  }
  if (!integer) {
    // Stores each value in the input's own type first, so the expectations start from what the
    // kernel really reads. For f16, for instance, 65520 is already infinity here.
    for (double& v : values) v = expected_store(dtype, v);
  }
  return values;
}

// The position is the dtype code, matching the numbers in the Buf values and the loops from 0 to 8
// below.
constexpr const char* kDtypeNames[] = {"u8", "i8", "u16", "i16", "i32", "i64", "f16", "f32", "f64"};

TEST(BufferKernels, LongBuffersGetTheElementRuleForEveryDtypePair) {
  // These four constants are written again as text in the option strings below. Change both
  // together, or the expected values no longer belong to the options.
  const double scale = 1.7;
  const double shift = -0.3;
  const double lo = -100.25;
  const double hi = 200.5;
  for (std::int32_t in = 0; in <= 8; ++in) {
    const std::vector<double> x = long_input(in);
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    for (std::int32_t out = 0; out <= 8; ++out) {
      Buf affine{.dtype = out, .shape = {n}};
      Buf cast{.dtype = out, .shape = {n}};
      for (const double v : x) {
        // Product and sum are separate steps, following the rule of the case above that rounds
        // each of them on its own.
        double y = v * scale;
        y = y + shift;
        affine.values.push_back(expected_store(out, y));
        cast.values.push_back(expected_store(out, v));
      }
      const std::string dtypes = std::to_string(in) + " to " + std::to_string(out);
      // Starts with a comma so that it can follow the affine options. Cast has no other option, so
      // it skips the first two characters and gets, for example, {"dtype": "u8"}.
      const std::string dtype_option = std::string(R"(, "dtype": ")") + kDtypeNames[out] + "\"";
      vorlit_test::run_case({"affine " + dtypes, "AffineKernel", 1, 1,
                             R"({"scale": 1.7, "shift": -0.3)" + dtype_option + "}",
                             {{.ts = 1, .inputs = {{0, Buf{.dtype = in, .shape = {n}, .values = x}}},
                               .outputs = {{0, affine, 1}}}}});
      vorlit_test::run_case({"cast " + dtypes, "CastKernel", 1, 1, "{" + dtype_option.substr(2) + "}",
                             {{.ts = 1, .inputs = {{0, Buf{.dtype = in, .shape = {n}, .values = x}}},
                               .outputs = {{0, cast, 1}}}}});
    }
    // Clamp keeps the input's dtype, so it runs once per input type, outside the loop over output
    // types.
    Buf clamped{.dtype = in, .shape = {n}};
    for (const double v : x) {
      // The operand order matters for NaN: `lo > v` and `hi < t` are both false, so the NaN passes
      // through. For a u8 value of 255 the bound 200.5 applies and is then stored as 200, the even
      // neighbour.
      const double t = lo > v ? lo : v;
      clamped.values.push_back(expected_store(in, hi < t ? hi : t));
    }
    vorlit_test::run_case({"clamp " + std::to_string(in), "ClampKernel", 1, 1, R"({"min": -100.25, "max": 200.5})",
                           {{.ts = 1, .inputs = {{0, Buf{.dtype = in, .shape = {n}, .values = x}}},
                             .outputs = {{0, clamped, 1}}}}});
  }
}

TEST(BufferKernels, Reduce) {
  const Buf ints{.dtype = 4, .shape = {2, 2}, .values = {1, 2, 3, 4}};
  // A NaN makes the sum NaN, but min and max skip it and return 1.0.
  const Buf with_nan{.dtype = 8, .shape = {2}, .values = {kNaN, 1.0}};
  // With nothing but NaN, min and max skip every element and give infinity and minus infinity.
  const Buf all_nan{.dtype = 7, .shape = {2}, .values = {kNaN, kNaN}};
  // A zero extent means no elements at all. Every op then gives 0, mean included, which differs
  // from the all-NaN result for min and max.
  const Buf empty{.dtype = 8, .shape = {3, 0}};
  struct Row {
    const char* op;
    Buf input;
    double expected;
  } rows[] = {
      {"sum", ints, 10.0},       {"mean", ints, 2.5},     {"min", ints, 1.0},       {"max", ints, 4.0},
      {"sum", with_nan, kNaN},   {"min", with_nan, 1.0},  {"max", with_nan, 1.0},   {"min", all_nan, kInf},
      {"max", all_nan, -kInf},   {"sum", empty, 0.0},     {"mean", empty, 0.0},     {"min", empty, 0.0},
      {"max", empty, 0.0},
  };
  // The result is a plain double and not a buffer, and it carries the timestamp of the call,
  // whatever the input dtype.
  for (const Row& r : rows) {
    vorlit_test::run_case({std::string("reduce ") + r.op, "ReduceKernel", 1, 1,
                           std::string(R"({"op": ")") + r.op + "\"}",
                           {{.ts = 5, .inputs = {{0, r.input}}, .outputs = {{0, r.expected, 5}}}}});
  }
  vorlit_test::run_case({"reduce defaults to mean", "ReduceKernel", 1, 1, "{}",
                         {{.ts = 5, .inputs = {{0, ints}}, .outputs = {{0, 2.5, 5}}}}});
  // This message comes without a condition or source position, so it is written out instead of
  // built with check().
  vorlit_test::run_case({"reduce refuses an unknown op", "ReduceKernel", 1, 1, R"({"op": "avg"})",
                         {{.ts = 5,
                           .inputs = {{0, ints}},
                           .status = VORLIT_ERR_KERNEL_FAILED,
                           .error = "kernel failed: [kernel_runner] options.op must be one of sum/mean/min/max"}}});
}

TEST(BufferKernels, InvertComplementsU8Images) {
  // Each u8 element v becomes 255 - v, so 1 gives 254. Another dtype, a one-dimensional shape or a
  // packet that is no buffer all end in a bare status 1 without a text.
  const Case cases[] = {
      {"2x2 image", "InvertKernel", 1, 1, "{}",
       {{.ts = 2,
         .inputs = {{0, Buf{.dtype = 0, .shape = {2, 2}, .values = {0, 255, 1, 128}}}},
         .outputs = {{0, Buf{.dtype = 0, .shape = {2, 2}, .values = {255, 0, 254, 127}}, 2}}}}},
      {"3-dimensional image", "InvertKernel", 1, 1, "{}",
       {{.ts = 2,
         .inputs = {{0, Buf{.dtype = 0, .shape = {1, 2, 3}, .values = {0, 1, 2, 3, 4, 5}}}},
         .outputs = {{0, Buf{.dtype = 0, .shape = {1, 2, 3}, .values = {255, 254, 253, 252, 251, 250}}, 2}}}}},
      {"empty image", "InvertKernel", 1, 1, "{}",
       {{.ts = 2,
         .inputs = {{0, Buf{.dtype = 0, .shape = {0, 3}}}},
         .outputs = {{0, Buf{.dtype = 0, .shape = {0, 3}}, 2}}}}},
      {"f32 image", "InvertKernel", 1, 1, "{}",
       {{.ts = 2,
         .inputs = {{0, Buf{.dtype = 7, .shape = {1, 1}, .values = {1}}}},
         .status = VORLIT_ERR_KERNEL_FAILED,
         .error = "kernel failed: [kernel_runner] returned status code 1"}}},
      {"one-dimensional image", "InvertKernel", 1, 1, "{}",
       {{.ts = 2,
         .inputs = {{0, Buf{.dtype = 0, .shape = {4}, .values = {1, 2, 3, 4}}}},
         .status = VORLIT_ERR_KERNEL_FAILED,
         .error = "kernel failed: [kernel_runner] returned status code 1"}}},
      {"no buffer", "InvertKernel", 1, 1, "{}",
       {{.ts = 2,
         .inputs = {{0, std::int64_t{5}}},
         .status = VORLIT_ERR_KERNEL_FAILED,
         .error = "kernel failed: [kernel_runner] returned status code 1"}}},
  };
  for (const Case& c : cases) vorlit_test::run_case(c);
}

TEST(BufferKernels, InvertWorksInPlaceOnAnExclusiveBuffer) {
  CRunner runner("InvertKernel", 1, 1);
  ASSERT_TRUE(runner) << vorlit_test::last_error();
  const std::int64_t shape[2] = {2, 3};
  VorlitBuffer view{};
  VorlitPacket input = vorlit_packet_new_buffer(2, shape, VORLIT_DTYPE_U8, 0, &view);
  ASSERT_NE(input.data, nullptr);
  // Remembered before the packet is handed over, so that the address can be compared with the
  // result's.
  void* data = view.data;
  // Index 4 is row 1, column 1 of the 2x3 image. The other bytes are left as the new buffer has
  // them.
  static_cast<unsigned char*>(data)[4] = 10;
  // The test keeps no second reference to the packet, which is what lets the kernel treat the
  // buffer as exclusive.
  ASSERT_EQ(runner.add(0, input), VORLIT_OK);
  ASSERT_EQ(runner.process(1), VORLIT_OK) << vorlit_test::last_error();
  std::vector<OwnedPacket> out = runner.drain(0);
  ASSERT_EQ(out.size(), 1u);
  VorlitBuffer result{};
  ASSERT_TRUE(vorlit_packet_as_buffer(&out[0].value(), &result));
  // The same address proves that the kernel wrote in place. The values confirm that it did the
  // work: 255 - 10 is 245, and a zero byte becomes 255.
  EXPECT_EQ(result.data, data);
  EXPECT_EQ(static_cast<unsigned char*>(result.data)[4], 245);
  EXPECT_EQ(static_cast<unsigned char*>(result.data)[0], 255);
}

// Caller memory, exclusive and writable, keeps its own strides: the kernel
// walks them (any sign) without touching the guard bytes around the image.
// Overlapping elements go to a new dense buffer instead, since flipping a
// shared byte twice would undo it.
struct Guarded {
  // The image with its guard bytes on both sides. It is declared outside the scope of the runner
  // and packets, because the adopted buffer points into it.
  std::vector<unsigned char> bytes;
  int released = 0;
};
// Release callback of the adopted buffer. It counts and frees nothing, so the bytes can still be
// inspected after the release.
void release_guarded(void* p) { ++static_cast<Guarded*>(p)->released; }

TEST(BufferKernels, InvertHonoursStridesAndNeverWritesOutsideTheBuffer) {
  constexpr std::size_t kGuard = 16;
  struct Layout {
    const char* name;
    std::vector<std::int64_t> shape;
    // In bytes, which for u8 is the same as elements. A negative stride walks backwards and a
    // stride of 0 repeats the same bytes.
    std::vector<std::int64_t> strides;
    bool overlapping;
  } layouts[] = {
      {"padded rows", {2, 3}, {5, 1}, false},
      {"reversed rows", {3, 2}, {-2, 1}, false},
      {"reversed columns", {2, 3}, {3, -1}, false},
      {"column stride 2", {2, 3}, {6, 2}, false},
      {"transposed", {3, 2}, {1, 3}, false},
      {"four dimensions", {2, 1, 2, 2}, {8, 8, 2, -1}, false},
      {"broadcast rows", {3, 2}, {0, 1}, true},
      {"rows overlapping", {3, 3}, {2, 1}, true},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    // Finds the lowest and highest byte offset the view reaches from element 0. For "reversed
    // rows", -2 * 2 gives lo = -4 and 1 * 1 gives hi = 1. This needs extents of at least 1, which
    // all the layouts have.
    for (std::size_t k = 0; k < l.shape.size(); ++k) {
      const std::int64_t reach = l.strides[k] * (l.shape[k] - 1);
      (reach < 0 ? lo : hi) += reach;
    }
    Guarded memory;
    memory.bytes.assign(static_cast<std::size_t>(hi - lo + 1) + 2 * kGuard, 0xEE);
    // Element 0 is not always the lowest address, so the base is moved up by -lo. With lo = -4 it
    // sits at index 20, and the lowest image byte at 16, right after the guard.
    unsigned char* base = memory.bytes.data() + kGuard - lo;
    // Element values: their row-major index (the last write wins where
    // elements share a byte).
    std::size_t count = 1;
    for (std::int64_t e : l.shape) count *= static_cast<std::size_t>(e);
    for (std::size_t i = 0; i < count; ++i) base[vorlit_test::detail::offset_of(l.shape, l.strides, i)] = static_cast<unsigned char>(i);
    std::vector<unsigned char> before(count);
    // Read back in a second pass, after all writes. For "broadcast rows" the indices 0 to 5 land
    // on two bytes, so every row reads as 4, 5.
    for (std::size_t i = 0; i < count; ++i) before[i] = base[vorlit_test::detail::offset_of(l.shape, l.strides, i)];
    // A copy of the whole block, guards and padding included, to prove later that an overlapping
    // input was not written to.
    const std::vector<unsigned char> original = memory.bytes;

    VorlitBuffer desc{};
    desc.data = base;
    desc.ndim = static_cast<std::int32_t>(l.shape.size());
    desc.dtype = VORLIT_DTYPE_U8;
    for (std::size_t k = 0; k < l.shape.size(); ++k) {
      desc.shape[k] = l.shape[k];
      desc.strides[k] = l.strides[k];
    }
    {
      CRunner runner("InvertKernel", 1, 1);
      ASSERT_TRUE(runner) << vorlit_test::last_error();
      // Adopts the caller's memory without copying it. The 0 is the packet's timestamp, and
      // release_guarded receives `&memory` once the buffer is let go.
      VorlitPacket input = vorlit_packet_adopt_buffer(&desc, 0, &release_guarded, &memory);
      ASSERT_NE(input.data, nullptr) << vorlit_test::last_error();
      ASSERT_EQ(runner.add(0, input), VORLIT_OK);
      ASSERT_EQ(runner.process(6), VORLIT_OK) << vorlit_test::last_error();
      std::vector<OwnedPacket> out = runner.drain(0);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].ts(), 0);  // the input's own timestamp, also on a copy
      VorlitBuffer result{};
      ASSERT_TRUE(vorlit_packet_as_buffer(&out[0].value(), &result));
      const auto* got = static_cast<const unsigned char*>(result.data);
      // The result's own strides are used for reading, because a copy is dense while an in-place
      // result keeps the layout of the input.
      std::vector<std::int64_t> result_strides(result.strides, result.strides + result.ndim);
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(got[vorlit_test::detail::offset_of(l.shape, result_strides, i)],
                  static_cast<unsigned char>(~before[i]))
            << "element " << i;
      }
      if (l.overlapping) {
        // In "broadcast rows" each byte belongs to three elements, and a repeated flip would give
        // wrong values. The kernel therefore needs new memory and must leave the input as it was.
        EXPECT_NE(result.data, base);
        EXPECT_EQ(memory.bytes, original);  // the caller's memory is left alone
      } else {
        EXPECT_EQ(result.data, base);
        EXPECT_EQ(result_strides, l.strides);
      }
    }
    // Checked after the inner scope, when the runner and the output packets are gone. Exactly one
    // release is expected, whether the buffer was reused or copied.
    EXPECT_EQ(memory.released, 1);
    // Walks inwards from both ends of the block. A wrong offset or sign in the stride walk would
    // flip a guard byte from 0xEE to 0x11.
    for (std::size_t i = 0; i < kGuard; ++i) {
      EXPECT_EQ(memory.bytes[i], 0xEE) << "guard byte before " << i;
      EXPECT_EQ(memory.bytes[memory.bytes.size() - 1 - i], 0xEE) << "guard byte after " << i;
    }
  }
}

}  // namespace
