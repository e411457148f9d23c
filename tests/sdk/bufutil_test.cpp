// vorlit_bufutil: dtype checks, contiguity, element counts, and the element
// conversions with their rounding and saturation rules.
#include "vorlit/bufutil.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Builds a descriptor from lists, with strides in bytes and all other fields zero. ndim takes the
// full length of the shape list, while at most eight entries of each list are copied.
VorlitBuffer view(std::int32_t dtype, std::vector<std::int64_t> shape, std::vector<std::int64_t> strides) {
  VorlitBuffer v{};
  v.ndim = static_cast<std::int32_t>(shape.size());
  // The cast goes through the field's own type and checks nothing, so a test can plant an unknown
  // code such as 9.
  v.dtype = static_cast<decltype(v.dtype)>(dtype);
  for (std::size_t i = 0; i < shape.size() && i < 8; ++i) v.shape[i] = shape[i];
  for (std::size_t i = 0; i < strides.size() && i < 8; ++i) v.strides[i] = strides[i];
  return v;
}

TEST(Bufutil, DtypeChecksAndParsing) {
  EXPECT_TRUE(vorlit_bufutil::is_math_dtype(0));
  EXPECT_TRUE(vorlit_bufutil::is_math_dtype(8));
  EXPECT_FALSE(vorlit_bufutil::is_math_dtype(9));
  EXPECT_FALSE(vorlit_bufutil::is_math_dtype(-1));
  // The position in this array is the dtype code, so the order matters: "u8" must parse to 0 and
  // "f64" to 8.
  const char* names[] = {"u8", "i8", "u16", "i16", "i32", "i64", "f16", "f32", "f64"};
  for (std::int32_t i = 0; i < 9; ++i) EXPECT_EQ(vorlit_bufutil::parse_dtype(names[i]), i) << names[i];
  // Near misses: matching is exact, with no case folding, trimming or prefix matching.
  for (const char* bad : {"F32", "", "f32 ", "float", "u"}) EXPECT_EQ(vorlit_bufutil::parse_dtype(bad), -1) << bad;
  EXPECT_EQ(vorlit_bufutil::parse_dtype(nullptr), -1);
}

TEST(Bufutil, ContiguityAndElementCount) {
  struct Case {
    const char* name;
    VorlitBuffer v;
    // True only if each stride equals the byte size of everything inside it. For 2x3 f32 that is 4
    // for the inner dimension and 3 * 4 = 12 for the outer; 16 leaves 4 bytes of padding per row.
    // A zero extent does not excuse a wrong stride: {7, 1} fails where {5, 1} passes.
    bool contiguous;
    // The plain product of the extents, whatever the strides or dtype: the unknown dtype still
    // counts 2, and no dimensions at all give the empty product 1.
    std::int64_t count;
  } cases[] = {
      {"dense 2x3 f32", view(7, {2, 3}, {12, 4}), true, 6},
      {"padded rows", view(7, {2, 3}, {16, 4}), false, 6},
      {"transposed", view(7, {2, 3}, {4, 8}), false, 6},
      {"negative stride", view(0, {4}, {-1}), false, 4},
      {"zero extent, dense strides", view(0, {0, 5}, {5, 1}), true, 0},
      {"zero extent, other strides", view(0, {0, 5}, {7, 1}), false, 0},
      {"unknown dtype", view(9, {2}, {1}), false, 2},
      {"ndim 0", view(0, {}, {}), false, 1},
      {"ndim 9", [] {
         VorlitBuffer v = view(0, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1});
         // Set by hand, since view() would derive it from the list. The strides are dense for
         // one-byte elements, so the dimension count alone makes the buffer non-contiguous.
         v.ndim = 9;
         return v;
       }(),
       false, 1},
      // The outermost product overflows (and wraps to 0) but is never
      // compared.
      {"huge outer extent", view(0, {std::int64_t{1} << 62, 4}, {4, 1}), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vorlit_bufutil::is_contiguous(c.v), c.contiguous);
    EXPECT_EQ(vorlit_bufutil::element_count(c.v), c.count);
  }
}

TEST(Bufutil, LoadsEveryDtypeFromUnalignedBytes) {
  alignas(8) unsigned char storage[16] = {};
  unsigned char* at = storage + 1;  // never aligned for the wider dtypes
  // Copies bytes because a typed write to this odd address would be undefined. The argument's type
  // fixes how many bytes are written, so it has to match the dtype code used in the load that
  // follows.
  auto put = [&](const auto& value) { std::memcpy(at, &value, sizeof value); };
  put(std::uint8_t{200});
  EXPECT_EQ(vorlit_bufutil::load_as_double(at, 0), 200.0);
  put(std::int8_t{-5});
  EXPECT_EQ(vorlit_bufutil::load_as_double(at, 1), -5.0);
  put(std::uint16_t{65535});
  EXPECT_EQ(vorlit_bufutil::load_as_double(at, 2), 65535.0);
  put(std::int16_t{-32768});
  EXPECT_EQ(vorlit_bufutil::load_as_double(at, 3), -32768.0);
  put(std::int32_t{-2147483647 - 1});
  EXPECT_EQ(vorlit_bufutil::load_as_double(at, 4), -2147483648.0);
  // 2^53 + 1 has no exact double; it lies halfway between two and goes to the even one, 2^53 =
  // 9007199254740992.
  put(std::int64_t{(std::int64_t{1} << 53) + 1});
  EXPECT_EQ(vorlit_bufutil::load_as_double(at, 5), 9007199254740992.0);
  put(std::uint16_t{0x3C00});
  EXPECT_EQ(vorlit_bufutil::load_as_double(at, 6), 1.0);
  put(0.1f);
  EXPECT_EQ(vorlit_bufutil::load_as_double(at, 7), static_cast<double>(0.1f));
  put(-2.75);
  EXPECT_EQ(vorlit_bufutil::load_as_double(at, 8), -2.75);
  // The bytes still hold -2.75, so the zero comes from the unknown dtype and not from memory.
  EXPECT_EQ(vorlit_bufutil::load_as_double(at, 9), 0.0);
}

// Stores one value and reads the element back as a signed 64-bit number
// (integers) or a double (floats).
struct Stored {
  // Integer dtypes fill only this field and f32 and f64 only the other. f16 fills both: its raw
  // bit pattern here and its decoded value in real.
  std::int64_t integer = 0;
  double real = 0.0;
};
Stored store(std::int32_t dtype, double value) {
  alignas(8) unsigned char storage[16];
  // The filler makes a store that writes too few bytes visible, as the leftover 0xAB bytes end up
  // in the value read back.
  std::memset(storage, 0xAB, sizeof storage);
  // An odd offset, so the stores are tried on unaligned addresses too; even an 8-byte element ends
  // at byte 11 of 16.
  unsigned char* at = storage + 3;
  vorlit_bufutil::store_from_double(at, dtype, value);
  Stored out;
  switch (dtype) {
    case 0: { std::uint8_t v; std::memcpy(&v, at, 1); out.integer = v; break; }
    case 1: { std::int8_t v; std::memcpy(&v, at, 1); out.integer = v; break; }
    case 2: { std::uint16_t v; std::memcpy(&v, at, 2); out.integer = v; break; }
    case 3: { std::int16_t v; std::memcpy(&v, at, 2); out.integer = v; break; }
    case 4: { std::int32_t v; std::memcpy(&v, at, 4); out.integer = v; break; }
    case 5: { std::int64_t v; std::memcpy(&v, at, 8); out.integer = v; break; }
    case 6: { std::uint16_t v; std::memcpy(&v, at, 2); out.integer = v; out.real = vorlit_bufutil::half_to_float(v); break; }
    case 7: { float v; std::memcpy(&v, at, 4); out.real = v; break; }
    case 8: { std::memcpy(&out.real, at, 8); break; }
    default: break;
  }
  return out;
}

TEST(Bufutil, IntegerStoresRoundHalfToEvenThenSaturate) {
  struct Case {
    std::int32_t dtype;
    // Rounding comes before the range check: 255.5 becomes 256 and is then cut to 255 for u8,
    // while 254.5 goes to the even 254.
    double value;
    // NaN gives 0 for the 8- and 16-bit dtypes but the minimum value for i32 and i64. For i64,
    // 9223372036854775808.0 is 2^63, one past the maximum, and saturates; 9223372036854774784.0 is
    // the largest double below it and is stored unchanged.
    std::int64_t expected;
  } cases[] = {
      {0, 255.5, 255},   {0, 254.5, 254},   {0, -0.4, 0},      {0, kNaN, 0},     {0, -kInf, 0},
      {0, 2.5, 2},       {0, 3.5, 4},       {0, 1e300, 255},   {1, -128.5, -128}, {1, -129.0, -128},
      {1, 127.49, 127},  {1, kNaN, 0},      {2, 65535.5, 65535}, {2, -1.0, 0},    {2, kNaN, 0},
      {3, -2.5, -2},     {3, 40000.0, 32767}, {3, kNaN, 0},   {4, 3e9, 2147483647}, {4, -3e9, -2147483648LL},
      {4, kNaN, -2147483648LL}, {4, 2147483647.4, 2147483647}, {4, kInf, 2147483647},
      {5, 9223372036854775808.0, kI64Max}, {5, kInf, kI64Max}, {5, -9223372036854775808.0, kI64Min},
      {5, -kInf, kI64Min}, {5, kNaN, kI64Min}, {5, 9007199254740992.0, std::int64_t{1} << 53},
      {5, 9223372036854774784.0, 9223372036854774784LL}, {5, -0.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dtype " << c.dtype << " value " << c.value);
    EXPECT_EQ(store(c.dtype, c.value).integer, c.expected);
  }
}

TEST(Bufutil, IntegerStoresFollowTheCurrentRoundingMode) {
  // Every mode, both signs, a narrow and the widest integer dtype; the
  // values are read through volatile so the optimiser cannot round them at
  // compile time in the default mode.
  struct Case {
    int mode;
    // All values stay within i8 after rounding, so saturation cannot hide a wrong rounding; the
    // closest is 126.01, which goes up to exactly 127.
    double value;
    std::int64_t expected;
  };
  const Case cases[] = {
      {FE_UPWARD, 2.1, 3},       {FE_UPWARD, -2.9, -2},     {FE_DOWNWARD, 2.9, 2},    {FE_DOWNWARD, -2.1, -3},
      {FE_TOWARDZERO, 2.9, 2},   {FE_TOWARDZERO, -2.9, -2}, {FE_TONEAREST, 2.5, 2},   {FE_TONEAREST, -3.5, -4},
      {FE_TOWARDZERO, -0.9, 0},  {FE_UPWARD, -0.5, 0},      {FE_DOWNWARD, 0.5, 0},    {FE_UPWARD, 126.01, 127},
  };
  // The rounding mode is state of the whole thread, so it has to be put back for the code that
  // runs after each store.
  const int saved = std::fegetround();
  for (const Case& c : cases) {
    for (const std::int32_t dtype : {1, 5}) {
      volatile double value = c.value;
      ASSERT_EQ(std::fesetround(c.mode), 0);
      const std::int64_t got = store(dtype, value).integer;
      // Restored before the check, so that the comparison and any failure message are not produced
      // in the altered mode.
      std::fesetround(saved);
      EXPECT_EQ(got, c.expected) << "mode " << c.mode << " value " << c.value << " dtype " << dtype;
    }
  }
}

TEST(Bufutil, FloatStoresRoundToNearestEven) {
  EXPECT_EQ(store(8, 0.1).real, 0.1);
  EXPECT_EQ(store(7, 0.1).real, static_cast<double>(0.1f));
  // Floats do not saturate like the integers: a value beyond the range becomes infinity, not the
  // largest finite float.
  EXPECT_EQ(store(7, 1e300).real, kInf);
  EXPECT_TRUE(std::isnan(store(7, kNaN).real));
  // 1 + 2^-24 is halfway between two floats and rounds to the even one.
  EXPECT_EQ(store(7, 1.0 + std::ldexp(1.0, -24)).real, 1.0);
  EXPECT_EQ(store(6, 1.0).integer, 0x3C00);
  // An unknown dtype writes nothing.
  alignas(8) unsigned char storage[8];
  std::memset(storage, 0xAB, sizeof storage);
  // Codes just past either end of the valid range 0 to 8; the filler must survive both calls.
  vorlit_bufutil::store_from_double(storage, 9, 1.0);
  vorlit_bufutil::store_from_double(storage, -1, 1.0);
  for (unsigned char b : storage) EXPECT_EQ(b, 0xAB);
}

TEST(Bufutil, HalfConversions) {
  struct ToHalf {
    // Around the top, 65504 is the largest finite half and the next step would be 65536. Their
    // midpoint 65520 is a tie that goes to the even pattern 0x7C00, infinity, while 65519.99 still
    // rounds down.
    double value;
    // Subnormal patterns count units of 2^-24: 2^-25 is half a unit and ties to 0, 1.5 * 2^-25 is
    // 0.75 units and gives 1. Above 1.0 the step is 2^-10, so 2^-11 is a tie. The extra 2^-40 must
    // still break it, which narrowing to float first would lose.
    std::uint16_t bits;
  } to_half[] = {
      {65504.0, 0x7BFF},
      {65520.0, 0x7C00},
      {65519.99, 0x7BFF},
      {1.0, 0x3C00},
      {-0.0, 0x8000},
      {0.0, 0x0000},
      {std::ldexp(1.0, -25), 0x0000},
      {std::ldexp(1.5, -25), 0x0001},
      {std::ldexp(1.0, -24), 0x0001},
      {std::ldexp(3.0, -25), 0x0002},  // 1.5 units: tie to even
      {std::ldexp(1.0, -14), 0x0400},
      {std::ldexp(1023.5, -24), 0x0400},  // the largest subnormal's tie rounds into the normals
      {-std::ldexp(1.0, -26), 0x8000},
      {1e-320, 0x0000},
      {kInf, 0x7C00},
      {-kInf, 0xFC00},
      {kNaN, 0x7E00},
      {-kNaN, 0xFE00},
      {1.0 + std::ldexp(1.0, -11), 0x3C00},                          // tie, kept mantissa even
      {1.0 + std::ldexp(3.0, -11), 0x3C02},                          // tie, kept mantissa odd
      {1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), 0x3C01},  // just above the tie
  };
  for (const ToHalf& c : to_half) {
    SCOPED_TRACE(testing::Message() << "value " << c.value);
    // Comparing bit patterns tells -0.0 from 0.0 and checks the sign of a NaN, which comparing
    // values could not do.
    EXPECT_EQ(vorlit_bufutil::double_to_half(c.value), c.bits);
  }
  // Every half fits a float exactly, so these are equalities without tolerance. 0x03FF is the
  // largest subnormal, 1023 units of 2^-24, and 0x0400 the smallest normal, 1024 units.
  struct FromHalf {
    std::uint16_t bits;
    float value;
  } from_half[] = {
      {0x0001, std::ldexp(1.0f, -24)},
      {0x03FF, std::ldexp(1023.0f, -24)},
      {0x0400, std::ldexp(1.0f, -14)},
      {0x3C00, 1.0f},
      {0xC000, -2.0f},
      {0x7BFF, 65504.0f},
      {0x7C00, std::numeric_limits<float>::infinity()},
      {0xFC00, -std::numeric_limits<float>::infinity()},
      {0x8000, -0.0f},
  };
  for (const FromHalf& c : from_half) {
    SCOPED_TRACE(testing::Message() << "bits " << c.bits);
    const float got = vorlit_bufutil::half_to_float(c.bits);
    EXPECT_EQ(got, c.value);
    // Needed because -0.0 == 0.0 holds, so the comparison above would accept a lost sign.
    EXPECT_EQ(std::signbit(got), std::signbit(c.value));
  }
  EXPECT_TRUE(std::isnan(vorlit_bufutil::half_to_float(0x7E00)));
  // The smallest nonzero mantissa under the all-ones exponent: one bit is enough to make it NaN
  // and not infinity.
  EXPECT_TRUE(std::isnan(vorlit_bufutil::half_to_float(0x7C01)));
}

// Against a reference that knows every binary16 value: each positive
// finite pattern and its successor, their exact midpoint (a tie), the
// doubles just around it, and random doubles between them.
TEST(Bufutil, DoubleToHalfMatchesReferenceRoundingEverywhere) {
  auto value_of = [](std::uint32_t bits) { return static_cast<double>(vorlit_bufutil::half_to_float(bits)); };
  // A fixed seed keeps the random probes the same from run to run, so a failure can be reproduced.
  std::mt19937_64 random(12345);
  int mismatches = 0;
  // Walks the non-negative finite patterns from 0 to 0x7BFF. The mismatch limit is tested once per
  // pattern, so it keeps a broken conversion from flooding the log but is not an exact cap.
  for (std::uint32_t low = 0; low < 0x7C00 && mismatches < 10; ++low) {
    const double a = value_of(low);
    // Past the largest finite value the successor is 2^16, which is infinity.
    const double b = low == 0x7BFF ? 65536.0 : value_of(low + 1);
    const double mid = (a + b) / 2;  // exact: both are short binary fractions
    // A tie goes to whichever neighbour has a zero last bit. For 0x7BFF that is 0x7C00, so the
    // midpoint at the top is expected to become infinity.
    const std::uint16_t even = (low & 1u) == 0 ? low : low + 1;
    const std::uint16_t high = low + 1;  // 0x7C00 past the top
    // The factor stops at 0.999 below the midpoint and starts at 1e-9 above it, so the random
    // probes never land on the tie itself, where the expected result would differ.
    struct Probe {
      double x;
      std::uint16_t expected;
    } probes[] = {
        {a, static_cast<std::uint16_t>(low)},
        {mid, even},
        {std::nextafter(mid, 0.0), static_cast<std::uint16_t>(low)},
        {std::nextafter(mid, kInf), high},
        {a + (mid - a) * std::uniform_real_distribution<double>(0.0, 0.999)(random), static_cast<std::uint16_t>(low)},
        {mid + (b - mid) * std::uniform_real_distribution<double>(1e-9, 1.0)(random), high},
    };
    for (const Probe& p : probes) {
      const std::uint16_t got = vorlit_bufutil::double_to_half(p.x);
      // Rounding must be symmetric: the negated input has to give the same pattern with only the
      // sign bit 0x8000 added, including -0.0 for pattern 0.
      const std::uint16_t negative = vorlit_bufutil::double_to_half(-p.x);
      if (got != p.expected || negative != (p.expected | 0x8000u)) {
        ADD_FAILURE() << "x=" << p.x << " got " << got << " expected " << p.expected;
        ++mismatches;
      }
    }
  }
}

}  // namespace
