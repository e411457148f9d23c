/*
 * Pins the results of number formatting, UTF-8 handling and integer arithmetic at their edges,
 * mostly through tables of inputs and expected outputs. The last two tests cover a named mutex: a
 * guard destroyed by a new exception poisons it, and the next lock then throws a fault carrying
 * the mutex's name. Each test builds its own values, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include "base/arith.hpp"
#include "base/fault.hpp"
#include "base/named_mutex.hpp"
#include "base/number_text.hpp"
#include "base/utf8.hpp"

namespace vorlit {
namespace {

TEST(TextTest, FloatsUseTheShortestFormWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1.5e-7, "0.00000015"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [v, s] : cases) EXPECT_EQ(text::float_to_string(v), s);
  // The largest and smallest magnitudes fit and read back.
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
    std::string s = text::float_to_string(v);
    // Written out in full, the largest double has 309 integer digits and the smallest 324
    // decimals, so the text must have room for both and still read back as the same value.
    EXPECT_EQ(s.find('e'), std::string::npos);
    double back = 0;
    std::from_chars(s.data(), s.data() + s.size(), back);
    EXPECT_EQ(back, v);
  }
}

TEST(TextTest, FixedDecimalsRoundTiesToEvenOnTheExactValue) {
  // Ties need a value that binary holds exactly: 0.375 lies midway between 0.37 and 0.38 and goes
  // to the even last digit, as 2.5 goes to 2 and 3.5 to 4.
  const struct {
    double v;
    int precision;
    const char* text;
  } cases[] = {
      {0.125, 2, "0.12"},  // exact tie: to even
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.05, 1, "0.1"},   // 0.05 is stored slightly above the tie
      {0.15, 1, "0.1"},   // and 0.15 slightly below
      {999.96, 1, "1000.0"},
      {-0.0, 1, "-0.0"},
      {1.0, 0, "1"},
      {1e22, 2, "10000000000000000000000.00"},
      {std::numeric_limits<double>::quiet_NaN(), 1, "NaN"},
      {-std::numeric_limits<double>::infinity(), 2, "-inf"},
  };
  for (const auto& c : cases) {
    // The leading x shows that append_fixed adds to the string and keeps what it held.
    std::string out = "x";
    text::append_fixed(out, c.v, c.precision);
    EXPECT_EQ(out, std::string("x") + c.text) << c.v << " " << c.precision;
  }
  // The largest double does not fit the small buffer and still comes out whole.
  std::string big;
  text::append_fixed(big, std::numeric_limits<double>::max(), 2);
  // 309 integer digits, then the point and two decimals.
  EXPECT_EQ(big.size(), 309u + 3u);
  EXPECT_EQ(big.substr(big.size() - 3), ".00");
}

TEST(TextTest, IntegersAtTheEnds) {
  // The minimum has no positive counterpart in 64 bits, so negating it as a signed value before
  // printing would overflow.
  EXPECT_EQ(text::int_to_string(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(text::uint_to_string(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

TEST(Utf8Test, ValidatesAndCountsCharacters) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},        {"caf\xC3\xA9", true},        {"\xE2\x82\xAC", true},  {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},        {"\xC0\xAF", false},          {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
      {"\xE0\x80\xAF", false}, {"ok\xFF", false},
  };
  for (const auto& [s, valid] : cases) EXPECT_EQ(utf8::is_valid(s), valid) << s;
  // The result is a byte offset: the two letters before the bad byte take offsets 0 and 1.
  EXPECT_EQ(utf8::first_invalid("ok\xFFno"), 2u);
  EXPECT_EQ(utf8::char_count("caf\xC3\xA9"), 4u);
  // The limit counts characters, so 2 keeps four bytes here.
  EXPECT_EQ(utf8::prefix_chars("\xC3\xA9\xC3\xA9x", 2), "\xC3\xA9\xC3\xA9");
  // The bad byte becomes U+FFFD, three bytes in UTF-8. The literals are split because a hex escape
  // would otherwise take the following b as another digit.
  EXPECT_EQ(utf8::sanitize("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8::decode("a\xC3\xA9"), (std::vector<char32_t>{U'a', U'\u00E9'}));
  using namespace std::string_literals;
  // Control characters and stray bytes become \xNN; whole characters stay.
  EXPECT_EQ(utf8::escape_controls("a\0b\n\r\x1B[0m\x7F\t"s), "a\\x00b\\x0A\\x0D\\x1B[0m\\x7F\\x09");
  // The same lead byte is kept inside a whole character but escaped when a space follows it, since
  // the sequence is then incomplete.
  EXPECT_EQ(utf8::escape_controls("caf\xC3\xA9 \xC3 \xFF \xE2\x82\xAC"), "caf\xC3\xA9 \\xC3 \\xFF \xE2\x82\xAC");
}

TEST(ArithTest, SaturatesAndWrapsWithoutSignedOverflow) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(arith::sat_add<std::int64_t>(max, 1), max);
  EXPECT_EQ(arith::sat_add<std::int64_t>(min, -1), min);
  EXPECT_EQ(arith::sat_sub<std::int64_t>(min, 1), min);
  EXPECT_EQ(arith::sat_sub<std::uint64_t>(0, 1), 0u);
  // The sign of the true product picks the bound: max times -2 lies below the range, so the result
  // is min.
  EXPECT_EQ(arith::sat_mul<std::int64_t>(max, -2), min);
  EXPECT_EQ(arith::wrap_add(max, 1), min);
  EXPECT_EQ(arith::wrap_sub(min, 1), max);
  // The product would be 2^80, which does not fit in 64 bits.
  EXPECT_FALSE(arith::checked_mul<std::uint64_t>(1ull << 40, 1ull << 40));
  // The literal is 2^63 as a double, one past the largest int64; its negative is exactly the
  // smallest and converts.
  EXPECT_EQ(arith::float_to_int<std::int64_t>(9.2233720368547758e18), std::nullopt);
  EXPECT_EQ(arith::float_to_int<std::int64_t>(-9.2233720368547758e18), min);
  // The fraction is cut off, so 255.9 still fits in eight bits while 256.0 does not.
  EXPECT_EQ(arith::float_to_int<std::uint8_t>(255.9), 255);
  EXPECT_EQ(arith::float_to_int<std::uint8_t>(256.0), std::nullopt);
  EXPECT_EQ(arith::float_to_int<std::int32_t>(std::nan("")), std::nullopt);
}

TEST(NamedMutexTest, UnwindingHolderPoisonsAndNextLockFaultsWithTheName) {
  NamedMutex m("queue lock");
  try {
    auto g = m.lock();
    internal_fault("broken invariant");
  } catch (const InternalFault&) {
  }
  EXPECT_TRUE(m.poisoned());
  try {
    auto g = m.lock();
    FAIL() << "lock of a poisoned mutex succeeded";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "queue lock poisoned");
  }
  // The failed lock released the mutex again.
  m.set_poisoned(false);
  // If the refused lock had kept the mutex, this thread would block and the join would never
  // return.
  std::thread([&] { auto g = m.lock(); }).join();
}

TEST(NamedMutexTest, ExceptionInFlightBeforeLockingDoesNotPoison) {
  NamedMutex m("state lock");
  struct LocksInDestructor {
    NamedMutex& m;
    // The exception is in flight both when this guard is made and when it is destroyed, so a guard
    // that only asked whether one is active at its end would poison the mutex.
    ~LocksInDestructor() { auto g = m.lock(); }
  };
  try {
    LocksInDestructor l{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.poisoned());
}

}  // namespace
}  // namespace vorlit
