#include "base/number_text.hpp"

#include <charconv>
#include <cmath>

namespace vorlit::inline engine::text {

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  // Fixed notation of the largest double needs 309 digits plus sign; the
  // smallest subnormal needs "0." and 1074 fraction digits.
  char buf[1100];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void append_fixed(std::string& out, double v, int precision) {
  if (!std::isfinite(v)) {
    append_float(out, v);
    return;
  }
  if (precision < 0) precision = 0;
  // Most values fit a small buffer; the largest double in fixed form needs 309
  // integer digits, so retry with room for that and the requested decimals.
  char small[64];
  auto r = std::to_chars(small, small + sizeof small, v, std::chars_format::fixed, precision);
  if (r.ec == std::errc()) {
    out.append(small, r.ptr);
    return;
  }
  std::string big(static_cast<std::size_t>(precision) + 320, '\0');
  r = std::to_chars(big.data(), big.data() + big.size(), v, std::chars_format::fixed, precision);
  out.append(big.data(), r.ptr);
}

std::string int_to_string(std::int64_t v) {
  std::string s;
  append_int(s, v);
  return s;
}

std::string uint_to_string(std::uint64_t v) {
  std::string s;
  append_uint(s, v);
  return s;
}

std::string float_to_string(double v) {
  std::string s;
  append_float(s, v);
  return s;
}

std::string duration_to_string(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
  struct Unit {
    std::uint64_t size;
    std::size_t digits;  // decimals a fraction of this unit can have
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  for (const Unit& u : kUnits) {
    if (ns < u.size && u.size != 1) continue;
    std::string out = uint_to_string(ns / u.size);
    std::uint64_t frac = ns % u.size;
    if (frac != 0) {
      std::string digits = uint_to_string(frac);
      std::string padded(u.digits - digits.size(), '0');
      padded += digits;
      while (!padded.empty() && padded.back() == '0') padded.pop_back();
      out += '.';
      out += padded;
    }
    out += u.suffix;
    return out;
  }
  return "0ns";
}

}  // namespace vorlit::inline engine::text
