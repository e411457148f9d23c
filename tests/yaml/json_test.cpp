/*
 * Parses small YAML texts and compares the JSON made from their nodes with exact strings,
 * including one document that has no JSON form.
 */
#include "yaml/json.hpp"

#include <gtest/gtest.h>

#include "parse_helpers.hpp"

namespace vorlit::yaml {
namespace {

TEST(YamlJsonTest, CompactInDocumentOrderFirstKeyWins) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  // In the first case the second b is dropped, so b stays 1 and ahead of a; NaN and infinity
  // become null.
  const Case cases[] = {
      {"{b: 1, a: [true, null, -2, 2.5, 'x'], b: 9}", R"({"b":1,"a":[true,null,-2,2.5,"x"]})"},
      {"z: {y: {x: []}}\nw: {}", R"({"z":{"y":{"x":[]}},"w":{}})"},
      {"18446744073709551615", "18446744073709551615"},
      {"[.nan, .inf]", "[null,null]"},
      {"!tag {k: !!str 5, 1: a}", R"({"k":"5","1":"a"})"},
      {"\"a\\\"b\\u00e9\"", R"("a\"bé")"},
  };
  for (const auto& c : cases) {
    auto json = to_json(parse_ok(c.yaml).node());
    ASSERT_TRUE(json.has_value()) << c.yaml;
    EXPECT_EQ(*json, c.json) << c.yaml;
  }
  EXPECT_FALSE(to_json(parse_ok("? [1]\n: x\n").node()).has_value()) << "a collection key has no JSON form";
}

}  // namespace
}  // namespace vorlit::yaml
