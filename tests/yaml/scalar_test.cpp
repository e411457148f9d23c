/*
 * Checks which type a YAML scalar resolves to and which value it then carries. The first test
 * looks at the type alone, over plain, quoted, tagged and block scalars; the other two read the
 * numeric fields, up to and past the limits of 64-bit integers and of double.
 */
#include "yaml/scalar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "parse_helpers.hpp"

namespace vorlit::yaml {
namespace {

using T = Scalar::Type;

TEST(YamlScalarTest, ResolvesByTheCoreSchemaOnly) {
  struct Case {
    const char* text;
    T type;
  };
  // Letter case matters: null, Null and NULL resolve, nULL stays a string. The minus sign alone
  // does not make an Int, so -0 is UInt. Quotes, a block literal or a lone ! give String, a !!
  // type tag overrides the quotes, and the custom tag !point leaves 5 a UInt.
  const Case cases[] = {
      {"", T::Null},          {"~", T::Null},         {"null", T::Null},       {"Null", T::Null},
      {"NULL", T::Null},      {"nULL", T::String},    {"true", T::Bool},       {"True", T::Bool},
      {"TRUE", T::Bool},      {"false", T::Bool},     {"False", T::Bool},      {"FALSE", T::Bool},
      {"tRue", T::String},    {"yes", T::String},     {"no", T::String},       {"on", T::String},
      {"off", T::String},     {"y", T::String},       {"007", T::UInt},        {"+5", T::UInt},
      {"-5", T::Int},         {"-0", T::UInt},        {"0o17", T::UInt},       {"0x1F", T::UInt},
      {"0o8", T::String},     {"0x", T::String},      {"0b101", T::String},    {"1_000", T::String},
      {"1:20", T::String},    {"1.5", T::Float},      {".5", T::Float},        {"5.", T::Float},
      {"1e3", T::Float},      {"-1.5E-3", T::Float},  {"1e", T::String},       {".", T::String},
      {".inf", T::Float},     {"-.Inf", T::Float},    {"+.INF", T::Float},     {".nan", T::Float},
      {"-.nan", T::String},   {".NaN", T::Float},     {"'5'", T::String},      {"\"true\"", T::String},
      {"!!str 5", T::String}, {"! 5", T::String},     {"!!int '5'", T::UInt},  {"!!float 1", T::Float},
      {"!!bool 'true'", T::Bool}, {"!!null ''", T::Null}, {"|\n  5\n", T::String}, {"!point 5", T::UInt},
  };
  for (const auto& c : cases) {
    Value v = parse_ok(c.text);
    EXPECT_EQ(v.node().scalar_type(), c.type) << "'" << c.text << "'";
  }
}

TEST(YamlScalarTest, IntegerValuesAndTheirLimits) {
  // The auto return type copies the Scalar out before the temporary Value is destroyed. By base,
  // 0o17 is 8 + 7 = 15 and 0x1F is 16 + 15 = 31.
  auto scalar = [](const char* text) { return parse_ok(text).node().scalar(); };
  EXPECT_EQ(scalar("007").uint_value, 7u);
  EXPECT_EQ(scalar("0o17").uint_value, 15u);
  EXPECT_EQ(scalar("0x1F").uint_value, 31u);
  EXPECT_EQ(scalar("-5").int_value, -5);
  EXPECT_EQ(scalar("18446744073709551615").uint_value, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(scalar("-9223372036854775808").int_value, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(scalar("0xFFFFFFFFFFFFFFFF").uint_value, std::numeric_limits<std::uint64_t>::max());
  // One step past each limit: 2^64, -2^63 - 1, and 2^64 again in hex. These turn into Float, and
  // integer_overflow tells them from a number written as a float.
  for (const char* beyond : {"18446744073709551616", "-9223372036854775809", "0x10000000000000000"}) {
    Scalar s = scalar(beyond);
    EXPECT_EQ(s.type, T::Float) << beyond;
    EXPECT_TRUE(s.integer_overflow) << beyond;
  }
  EXPECT_DOUBLE_EQ(scalar("18446744073709551616").float_value, 18446744073709551616.0);
  EXPECT_FALSE(scalar("1.5").integer_overflow);
}

TEST(YamlScalarTest, FloatValues) {
  auto f = [](const char* text) { return parse_ok(text).node().scalar().float_value; };
  EXPECT_EQ(f("1.5"), 1.5);
  EXPECT_EQ(f(".5"), 0.5);
  EXPECT_EQ(f("-1.5E-3"), -0.0015);
  EXPECT_EQ(f("+2e2"), 200.0);
  EXPECT_EQ(f(".inf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(f("-.Inf"), -std::numeric_limits<double>::infinity());
  // NaN compares unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(f(".nan")));
  // Exponents outside double's range still parse: too large gives a signed infinity, too small
  // gives zero.
  EXPECT_EQ(f("1e999"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(f("-1e999"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(f("1e-999"), 0.0);
  EXPECT_EQ(f("!!float 3"), 3.0);
}

}  // namespace
}  // namespace vorlit::yaml
