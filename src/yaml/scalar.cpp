/*
 * Decides what type and value the text of a plain scalar has. resolve_plain tries the null and
 * boolean words, then integers, floats and the special floats, and falls back to a string. Integer
 * digits go through accumulate, which tracks an exact 64-bit value and a double side by side, so
 * an integer that is too large still gets a usable number.
 */
#include "yaml/scalar.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace vorlit::inline engine::yaml {

namespace {

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The character must already have passed is_hex; another one would give a meaningless number.
int hex_value(char c) {
  if (is_dec(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

template <class Pred>
bool all_of(std::string_view s, Pred p) {
  // std::all_of is true for an empty range, so the explicit test is what keeps a lone `-` or `+`
  // from counting as an integer.
  return !s.empty() && std::all_of(s.begin(), s.end(), p);
}

// Digits in a base, accumulated with overflow detection; on overflow the
// nearest double is kept as well.
struct Accumulated {
  std::uint64_t value = 0;
  bool overflow = false;
  double approx = 0.0;
};

Accumulated accumulate(std::string_view digits, unsigned base) {
  Accumulated a;
  for (char c : digits) {
    unsigned d = static_cast<unsigned>(base == 16 ? hex_value(c) : c - '0');
    // The double is updated for every digit, even after the exact value has stopped, so it covers
    // the whole literal.
    a.approx = a.approx * base + d;
    if (!a.overflow) {
      std::uint64_t next;
      // For 18446744073709551616 the value before the last digit is 1844674407370955161; times 10
      // it still fits, but adding 6 passes 2^64 - 1 and sets the flag.
      if (__builtin_mul_overflow(a.value, static_cast<std::uint64_t>(base), &next) ||
          __builtin_add_overflow(next, static_cast<std::uint64_t>(d), &next)) {
        a.overflow = true;
      } else {
        a.value = next;
      }
    }
  }
  return a;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < t.size() && is_dec(t[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_dec(t[i])) ++i, ++frac_digits;
    // ".": needs digits on one side; "5." is fine, "." is not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_dec(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // The pattern has to cover the whole text, so `1.5x` is refused here although it starts with a
  // float.
  return i == t.size();
}

double parse_core_float(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    // std::from_chars does not accept a leading `+`, so the sign is taken off here and applied to
    // the result at the end.
    t.remove_prefix(1);
  }
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Past the double range: a negative exponent underflows to zero, anything
    // else overflows to infinity.
    std::size_t e = t.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
    // `1e-400` becomes 0 and `1e400` becomes infinity.
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    v = 0.0;
  }
  (void)ptr;
  return negative ? -v : v;
}

}  // namespace

Scalar resolve_plain(std::string_view t) noexcept {
  Scalar s;
  s.text = t;
  // The empty text returns here, which is what allows the later steps to read the first character
  // without a length check.
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
    s.type = Scalar::Type::Null;
    return s;
  }
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    s.type = Scalar::Type::Bool;
    s.boolean = t[0] == 't' || t[0] == 'T';
    return s;
  }
  // [-+]?[0-9]+
  {
    std::string_view digits = t;
    bool negative = false;
    if (digits[0] == '-' || digits[0] == '+') {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (all_of(digits, is_dec)) {
      Accumulated a = accumulate(digits, 10);
      // 2^63 is the magnitude of the smallest std::int64_t, so -9223372036854775808 is still an
      // Int.
      constexpr std::uint64_t kNegLimit = std::uint64_t{1} << 63;
      if (!a.overflow && (!negative || a.value <= kNegLimit)) {
        // `-0` fails this test and becomes UInt 0, which keeps Int for values below zero.
        if (negative && a.value != 0) {
          s.type = Scalar::Type::Int;
          // The subtraction wraps in unsigned arithmetic: for 5 it gives 2^64 - 5, which converts
          // to -5. Negating a signed value instead would overflow for 2^63.
          s.int_value = static_cast<std::int64_t>(std::uint64_t{0} - a.value);
        } else {
          s.type = Scalar::Type::UInt;
          s.uint_value = a.value;
        }
      } else {
        s.type = Scalar::Type::Float;
        s.integer_overflow = true;
        s.float_value = negative ? -a.approx : a.approx;
      }
      return s;
    }
  }
  // 0o[0-7]+ and 0x[0-9a-fA-F]+
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'x')) {
    // No sign is allowed before a base prefix, so `-0x10` ends up as a string, while `0o17` reads
    // as 15.
    std::string_view digits = t.substr(2);
    bool hex = t[1] == 'x';
    if (hex ? all_of(digits, is_hex) : all_of(digits, is_oct)) {
      Accumulated a = accumulate(digits, hex ? 16 : 8);
      if (a.overflow) {
        s.type = Scalar::Type::Float;
        s.integer_overflow = true;
        s.float_value = a.approx;
      } else {
        s.type = Scalar::Type::UInt;
        s.uint_value = a.value;
      }
      return s;
    }
  }
  // Plain decimal digits have returned above, so a match here has a dot or an exponent.
  if (is_core_float(t)) {
    s.type = Scalar::Type::Float;
    s.float_value = parse_core_float(t);
    return s;
  }
  {
    std::string_view rest = t;
    bool negative = false;
    if (rest[0] == '-' || rest[0] == '+') {
      negative = rest[0] == '-';
      rest.remove_prefix(1);
    }
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
      s.type = Scalar::Type::Float;
      s.float_value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return s;
    }
  }
  // The whole text is compared here, so a signed `-.nan` is a string, unlike `-.inf`.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    s.type = Scalar::Type::Float;
    s.float_value = std::numeric_limits<double>::quiet_NaN();
    return s;
  }
  s.type = Scalar::Type::String;
  return s;
}

}  // namespace vorlit::inline engine::yaml
