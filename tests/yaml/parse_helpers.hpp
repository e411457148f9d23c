// Parsing shortcuts for the YAML tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "yaml/value.hpp"

namespace vorlit::yaml {

// EXPECT rather than ASSERT, since gtest's fatal checks need a void function; a failed parse is
// recorded and the caller goes on with a default Value.
inline Value parse_ok(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << " -> " << (v ? "" : v.error().message());
  return v ? *v : Value();
}

inline std::string parse_error(std::string_view text) {
  auto v = parse(text);
  EXPECT_FALSE(v.has_value()) << text;
  return v ? std::string() : v.error().message();
}

}  // namespace vorlit::yaml
