// Scalar resolution: what a plain scalar's text means under the YAML 1.2
// core schema and nothing else (no YAML 1.1 words such as `yes` or `on`, no
// octal by leading zero).
#pragma once

#include <cstdint>
#include <string_view>

namespace vorlit::inline engine::yaml {

// A scalar as the core schema reads it.
struct Scalar {
  enum class Type : std::uint8_t { Null, Bool, Int, UInt, Float, String };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Int: negative integers only
  std::uint64_t uint_value = 0;  // UInt: non-negative integers
  double float_value = 0.0;      // Float
  // A Float standing for an integer literal beyond 64 bits (its nearest double).
  bool integer_overflow = false;
  std::string_view text;
};

// The core-schema reading of a plain scalar's text: null words, booleans,
// decimal, octal (0o) and hexadecimal (0x) integers, floats, infinities and
// NaN; anything else is a string. `text` refers to the given text.
Scalar resolve_plain(std::string_view text) noexcept;

}  // namespace vorlit::inline engine::yaml
