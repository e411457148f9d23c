/*
 * Exercises the YAML reader through literal documents: parse_ok yields a Value whose node() is
 * walked with key, value, item and find, while parse_error yields the message of a refused
 * document. The tree tests pin down what the parser keeps and where it reports errors. The limit
 * tests build inputs sized to sit on or just past the depth, alias and text bounds, so their
 * counts and columns depend on those constants. The value tests cover equality and the short
 * descriptions used in messages.
 */
#include "yaml/value.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "yaml/json.hpp"
#include "parse_helpers.hpp"

namespace vorlit::yaml {
namespace {

TEST(YamlTreeTest, KeepsTextStyleTagPositionAndEveryEntryInOrder) {
  Value v = parse_ok("a: 1\nb: 'x'\na: 2\nc: !point {x: 1}\nd:\ne: ~\n");
  Node root = v.node();
  ASSERT_TRUE(root.is_mapping());
  ASSERT_EQ(root.size(), 6u);
  // Index i pairs a key with its value, and the repeated `a` keeps its own slot at index 2 instead
  // of being merged into index 0.
  const char* keys[] = {"a", "b", "a", "c", "d", "e"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(root.key(i).text(), keys[i]);
  EXPECT_EQ(root.value(0).text(), "1");
  EXPECT_EQ(root.value(2).text(), "2");
  EXPECT_EQ(root.find("a").text(), "1") << "the first entry wins for lookups";
  EXPECT_EQ(root.value(1).style(), Style::SingleQuoted);
  EXPECT_TRUE(root.value(0).is_plain());
  EXPECT_EQ(root.value(3).tag(), "!point");
  EXPECT_TRUE(root.value(3).is_mapping());
  // A key with nothing after its colon gives an empty value that still counts as null, while a
  // written `~` keeps its text and so is not empty.
  EXPECT_TRUE(root.value(4).is_empty_value());
  EXPECT_TRUE(root.value(4).is_null());
  EXPECT_FALSE(root.value(5).is_empty_value());
  EXPECT_EQ(root.value(5).text(), "~");
  EXPECT_EQ(root.key(2).mark().line, 3u);
  EXPECT_EQ(root.key(2).mark().column, 1u);
  EXPECT_EQ(root.value(2).mark().column, 4u);
  EXPECT_FALSE(root.find("zzz").present());
  EXPECT_EQ(parse_ok("x: !!binary aGk=").node().value(0).tag(), "!!binary");
}

TEST(YamlTreeTest, EmptyStreamIsOneEmptyDocument) {
  for (const char* text : {"", "\n", "# only a comment\n", "---\n"}) {
    Value v = parse_ok(text);
    EXPECT_TRUE(v.node().is_empty_value()) << text;
  }
  // Quotes or a tag are enough to make a node non-empty, even when it has no text.
  EXPECT_FALSE(parse_ok("''").node().is_empty_value());
  EXPECT_FALSE(parse_ok("!!null").node().is_empty_value());
}

TEST(YamlTreeTest, AliasesShareTheAnchoredNode) {
  Value v = parse_ok("base: &b {k: [1, 2]}\ncopy: *b\nlast: &b 3\nagain: *b\n");
  Node root = v.node();
  EXPECT_TRUE(equal(root.value(0), root.value(1)));
  EXPECT_EQ(root.value(1).find("k").item(1).text(), "2");
  // Redefining `&b` is allowed; `copy` still resolves to the mapping because it was read before
  // the second anchor.
  EXPECT_EQ(root.value(3).text(), "3") << "an alias names the most recent anchor";
}

TEST(YamlTreeTest, RefusesWithLocatedMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count characters, not bytes: in the second UTF-8 case the two-byte é takes only column
  // 5, so the stray byte after it is at column 6.
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", "a stream with more than one document is not supported at line 2 column 1"},
      {"a: *nope\n", "unknown alias `*nope` at line 1 column 4"},
      {"a: &r [1, *r]\n", "recursive alias `*r` at line 1 column 11"},
      {"a: !!int abc\n", "tag `!!int` does not fit the scalar `abc` at line 1 column 4"},
      {"a: !!map [1]\n", "tag `!!map` does not fit a sequence at line 1 column 4"},
      {"a: !!str [1]\n", "tag `!!str` does not fit a sequence at line 1 column 4"},
      {"a: 1\nb: \xff\n", "invalid UTF-8 at line 2 column 4"},
      {"a: \"\xc3\xa9\xc3\"\n", "invalid UTF-8 at line 1 column 6"},
      {"a: b\n\x01\n", "control characters are not allowed (#x1) at line 2 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
  // libyaml's own syntax messages keep their context and end with the position.
  std::string syntax = parse_error("a: [1, 2\nb: 3\n");
  EXPECT_TRUE(syntax.ends_with(" at line 2 column 2")) << syntax;
  EXPECT_TRUE(syntax.starts_with("while parsing a flow sequence at line 1 column 4: ")) << syntax;
}

TEST(YamlLimitsTest, NestingIsBoundedWithAClearMessage) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Value deepest = parse_ok(nested(kMaxDepth));
  EXPECT_TRUE(to_json(deepest.node()).has_value());
  EXPECT_TRUE(equal(deepest.node(), parse_ok(nested(kMaxDepth)).node()));
  // The first bracket past the bound, the 513th, is reported. The 100,000 unclosed brackets below
  // give the same message, so the depth check fires before the missing closers matter.
  EXPECT_EQ(parse_error(nested(kMaxDepth + 1)), "nesting too deep: more than 512 levels at line 1 column 513");
  EXPECT_EQ(parse_error(std::string(100000, '[')), "nesting too deep: more than 512 levels at line 1 column 513");
  // An alias may not carry a deep node deeper than the bound.
  std::string via_alias = "a: &d " + nested(kMaxDepth - 1) + "\nb: [[*d]]\n";
  EXPECT_EQ(parse_error(via_alias), "nesting too deep: more than 512 levels at line 2 column 6");
}

TEST(YamlLimitsTest, AliasBombFailsQuickly) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  // Each level holds nine aliases of the one before, so sizes grow as 9n + 1: 10, 91, 820, 7,381,
  // 66,430. Expanded in full, `i` would be over 435 million nodes from under 400 bytes.
  for (char name = 'b'; name <= 'i'; ++name) {
    bomb += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = std::string(1, name);
  }
  ASSERT_LE(bomb.size(), 400u);
  // The aliases of `e` (66,430 nodes each) on line 6 are the first to add
  // more than the aliased bound: the seventh crosses it, at column 32.
  EXPECT_EQ(parse_error(bomb), fmt::format("document too large: its aliases stand for more than {} nodes at line 6 "
                                           "column 32",
                                           kMaxAliasedNodes));
}

// Few nodes, much text: a long anchored string repeated through aliases is
// refused by the text its aliases stand for, long before the node bound.
TEST(YamlLimitsTest, AliasesOfLongTextFailByTheirExpandedBytes) {
  const std::string anchored = "s: &s " + std::string(100'000, 'x') + "\n";
  std::string text = anchored + "l: &l [";
  // The first alias is at column 8 and each later one 4 columns on, so the 84th is at 8 + 83 * 4 =
  // 340.
  for (int i = 0; i < 100; ++i) text += i ? ", *s" : "*s";
  text += "]\n";
  // 100,001 bytes per alias (the text and its node): the 84th crosses.
  EXPECT_EQ(parse_error(text), fmt::format("document too large: its aliases stand for more than {} bytes of text at "
                                           "line 2 column 340",
                                           kMaxAliasedBytes));
  // Just under the bound it reads, and shares the anchored text.
  std::string fits = anchored + "l: [";
  for (int i = 0; i < 83; ++i) fits += i ? ", *s" : "*s";
  fits += "]\n";
  EXPECT_EQ(parse_ok(fits).node().find("l").size(), 83u);
  // Text written out counts toward the expanded size as well.
  std::string large = anchored + "t: " + std::string(63'000'000, 'y') + "\nl: [";
  // Fifty aliases stay below the 83 accepted above, so the aliased-bytes bound is not what trips.
  // About 5 million bytes from them plus the 63 million written out cross the total instead.
  for (int i = 0; i < 50; ++i) large += i ? ", *s" : "*s";
  large += "]\n";
  EXPECT_TRUE(parse_error(large).starts_with(
      fmt::format("document too large: it expands to more than {} bytes of text (aliases counted in full) at line 3",
                  kMaxExpandedBytes)));
}

TEST(YamlValueTest, EqualityIsStructural) {
  auto eq = [](const char* a, const char* b) { return parse_ok(a) == parse_ok(b); };
  EXPECT_TRUE(eq("{a: [1, 'x']}", "a:\n  - 1\n  - \"x\"\n"));
  // Quoting decides the type: plain 5 is an integer and '5' a string, though single and double
  // quotes compare equal.
  EXPECT_FALSE(eq("a: 5", "a: '5'"));
  EXPECT_FALSE(eq("a: 1", "b: 1"));
  EXPECT_FALSE(eq("[1, 2]", "[1]"));
  EXPECT_FALSE(eq("!p 1", "1"));
  EXPECT_TRUE(Value() == Value());
  EXPECT_TRUE(Value() == parse_ok("~"));
  EXPECT_TRUE(eq("a: null", "a: ~"));
  // Numbers compare by value, so 0x10 equals 16, and two NaNs count as equal here, unlike with the
  // floating-point == operator.
  EXPECT_TRUE(eq("[0x10, .nan]", "[16, .NaN]"));
  EXPECT_FALSE(Value() == parse_ok("{}"));
}

TEST(YamlValueTest, DescribeGivesKindAndShortExcerpt) {
  auto describe = [](const char* text) { return parse_ok(text).node().describe(); };
  EXPECT_EQ(describe("-1"), "integer `-1`");
  EXPECT_EQ(describe("2.5"), "floating point `2.5`");
  EXPECT_EQ(describe("'5'"), "string `5`");
  EXPECT_EQ(describe("true"), "boolean `true`");
  EXPECT_EQ(describe("~"), "null `~`");
  EXPECT_EQ(describe(""), "null");
  EXPECT_EQ(describe("[1]"), "sequence");
  EXPECT_EQ(describe("{}"), "mapping");
  EXPECT_EQ(describe("!p 1"), "tagged value `!p`");
  // The excerpt stops at the first line break and marks the cut with dots.
  EXPECT_EQ(describe("|\n  first line\n  second line\n"), "string `first line...`");
  // Other control characters are escaped, so the message neither loses its
  // text at a NUL nor carries a terminal escape.
  EXPECT_EQ(describe("\"a\\0b\\e[2J\\tc\""), "string `a\\x00b\\x1B[2J\\x09c`");
  // Unlike describe, name_excerpt escapes a line break and carries on, and it cuts at 200
  // characters where describe cuts at 40.
  EXPECT_EQ(name_excerpt("two\nlines"), "two\\x0Alines");
  EXPECT_EQ(name_excerpt(std::string(300, 'n')), std::string(200, 'n') + "...");
  std::string long_text(100, 'x');
  EXPECT_EQ(parse_ok(long_text).node().describe(), "string `" + std::string(40, 'x') + "...`");
}

}  // namespace
}  // namespace vorlit::yaml
