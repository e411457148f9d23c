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

}  // namespace vorlit::inline engine::text
