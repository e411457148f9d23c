// Numbers to text, independent of the locale.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vorlit::inline engine::text {

std::string int_to_string(std::int64_t v);
std::string uint_to_string(std::uint64_t v);
// Shortest decimal form that reads back as the same double, never with an
// exponent: "1" for 1.0, "0.5", "NaN", "inf", "-inf".
std::string float_to_string(double v);
// Appending forms for hot paths.
void append_int(std::string& out, std::int64_t v);
void append_uint(std::string& out, std::uint64_t v);
void append_float(std::string& out, double v);
// Fixed-point with exactly `precision` digits after the point (none and no
// point for 0), rounded to nearest, ties to even, on the exact value of the
// double: what printf's "%.Nf" gives, without its locale. NaN and infinities
// are written as append_float writes them.
void append_fixed(std::string& out, double v, int precision);

// A duration of `ns` nanoseconds in the largest of s, ms, µs and ns in
// which it is at least 1, with as many decimals as it needs and no trailing
// zeros: "1.5s", "250ms", "1.000001s", "10µs", "0ns".
std::string duration_to_string(std::chrono::nanoseconds d);

}  // namespace vorlit::inline engine::text
