/*
 * Exercises an Options object built from parsed YAML: lookups by dotted path, typed getters, array
 * copies and JSON text. The tests turn YAML text into a value with tree(), wrap it in Options and
 * compare the answers. A value that is absent or of the wrong kind is expected as an empty
 * optional, a zero count or a null C string, not as an error. The last test also reads one Options
 * from four threads, which relies on equal texts being interned at one address.
 */
#include "core/options.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace vorlit {
namespace {

// A parse failure is recorded as a test failure and a default Value is returned, so the calling
// test runs on instead of dereferencing an empty result.
yaml::Value tree(std::string_view text) {
  auto v = yaml::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : yaml::Value();
}

TEST(OptionsTest, DottedPathsSelectStringKeysOnly) {
  Options o(tree(R"(
roi: {x: 3, "": empty}
1: numeric
"2": quoted
tagged: !box {inner: 5}
dup: first
dup: second
list: [{x: 1}]
nothing: ~
"a.b": dotted
)"));
  EXPECT_EQ(o.i64("roi.x"), 3);
  EXPECT_FALSE(o.f64("roi").has_value()) << "a mapping is not a number";
  EXPECT_FALSE(o.has("roi.x.y"));
  EXPECT_FALSE(o.has("1")) << "the key is the number 1, not a string";
  EXPECT_EQ(o.str("2"), "quoted");
  // The trailing dot leaves an empty last segment, which matches the "" key inside roi. The
  // top-level mapping has no such key.
  EXPECT_EQ(o.str("roi."), "empty");
  EXPECT_FALSE(o.has(""));
  EXPECT_EQ(o.i64("tagged.inner"), 5);
  EXPECT_EQ(o.str("dup"), "first");
  EXPECT_FALSE(o.has("list.0.x")) << "no sequence indexing";
  EXPECT_FALSE(o.has("a.b")) << "a dot always splits";
  // A null value counts as present, yet it converts to no string.
  EXPECT_TRUE(o.has("nothing"));
  EXPECT_FALSE(o.str("nothing").has_value());
  auto found = o.get("roi");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->is_mapping());
}

TEST(OptionsTest, TypedGettersConvertOnlyTheirKinds) {
  Options o(tree(R"(
scale: 2
ratio: 2.5
whole: 5.0
neg: -7
max: 9223372036854775807
wrap: 18446744073709551615
huge: 18446744073709551616
flag: true
word: "true"
num_text: "5"
text: hello
tagged: !unit 5
)"));
  EXPECT_EQ(o.f64("scale"), 2.0);
  EXPECT_EQ(o.i64("scale"), 2);
  EXPECT_EQ(o.f64("ratio"), 2.5);
  EXPECT_FALSE(o.i64("ratio").has_value());
  // 5.0 is written as a float, so it is refused as an integer although it is whole.
  EXPECT_FALSE(o.i64("whole").has_value());
  EXPECT_EQ(o.i64("neg"), -7);
  EXPECT_EQ(o.f64("neg"), -7.0);
  EXPECT_EQ(o.i64("max"), std::numeric_limits<std::int64_t>::max());
  // 18446744073709551615 is 2^64 - 1, whose bits read as a signed 64-bit number give -1. One more,
  // as in huge, fits no 64-bit integer and is readable as a double alone.
  EXPECT_EQ(o.i64("wrap"), -1);
  EXPECT_EQ(o.f64("wrap"), 18446744073709551615.0);
  EXPECT_FALSE(o.i64("huge").has_value());
  EXPECT_EQ(o.f64("huge"), 18446744073709551616.0);
  EXPECT_EQ(o.boolean("flag"), true);
  EXPECT_FALSE(o.boolean("word").has_value());
  EXPECT_FALSE(o.str("scale").has_value()) << "numbers are not text";
  EXPECT_EQ(o.str("num_text"), "5");
  EXPECT_EQ(o.str("text"), "hello");
  EXPECT_EQ(o.f64("tagged"), 5.0);
  EXPECT_FALSE(o.seq("text").has_value());
  EXPECT_EQ(o.count("text"), 0u);
}

TEST(OptionsTest, ArrayCopiesReturnTheFullLength) {
  Options o(tree("mean: [1, 2.5, x]\nids: [1, -2, 2.5, 18446744073709551615]\nnames: [a, 5, 'b']\nscalar: 3\n"));
  double f[5] = {9, 9, 9, 9, 9};
  // The capacity of 2 limits what is written, not what is returned. The array is filled with 9
  // beforehand so that untouched slots can be told apart.
  EXPECT_EQ(o.f64_array("mean", f, 2), 3u);
  EXPECT_EQ(f[0], 1.0);
  EXPECT_EQ(f[1], 2.5);
  EXPECT_EQ(f[2], 9.0) << "nothing past the capacity";
  EXPECT_EQ(o.f64_array("mean", f, 5), 3u);
  // The text x is not a number, so its slot is overwritten with 0.0 and later elements would keep
  // their positions.
  EXPECT_EQ(f[2], 0.0);
  EXPECT_EQ(f[3], 9.0);

  std::int64_t i[4] = {};
  EXPECT_EQ(o.i64_array("ids", i, 4), 4u);
  EXPECT_EQ(i[0], 1);
  EXPECT_EQ(i[1], -2);
  EXPECT_EQ(i[2], 0) << "a float is not an integer";
  EXPECT_EQ(i[3], -1);

  const char* s[3] = {};
  EXPECT_EQ(o.str_array("names", s, 3), 3u);
  EXPECT_STREQ(s[0], "a");
  // The number 5 is not text; its slot gets an empty string rather than a null pointer.
  EXPECT_STREQ(s[1], "");
  EXPECT_STREQ(s[2], "b");
  EXPECT_EQ(o.count("names"), 3u);
  ASSERT_TRUE(o.seq("names").has_value());
  EXPECT_EQ(o.seq("names")->at(2).text(), "b");

  EXPECT_EQ(o.f64_array("scalar", f, 5), 0u);
  EXPECT_EQ(o.i64_array("missing", i, 4), 0u);
  EXPECT_EQ(o.str_array("names", nullptr, 0), 3u) << "asking for the length alone";
}

TEST(OptionsTest, JsonTextIsCompactInDocumentOrder) {
  EXPECT_EQ(Options().json(), "{}");
  EXPECT_EQ(Options(tree("~")).json(), "{}");
  EXPECT_EQ(Options(tree("")).json(), "{}");
  // Of the two z entries the first one gives both the value and the position.
  EXPECT_EQ(Options(tree("{z: 1, a: [x, 2.5], z: 2}")).json(), R"({"z":1,"a":["x",2.5]})");
  EXPECT_EQ(Options(tree("? [k]\n: v\n")).json(), "{}") << "what JSON cannot hold";
  EXPECT_EQ(Options(tree("7")).json(), "7");
  Options none;
  EXPECT_FALSE(none.has("a"));
  EXPECT_FALSE(none.f64("a").has_value());
  EXPECT_EQ(none.count("a"), 0u);
  EXPECT_EQ(none.str_cstr("a"), nullptr);
  EXPECT_STREQ(none.json_cstr(), "{}");
}

TEST(OptionsTest, InternedStringsAreStableAndShared) {
  Options o(tree("name: cam\nother: cam\nnul: \"a\\0b\"\n"));
  const char* a = o.str_cstr("name");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "cam");
  EXPECT_EQ(o.str_cstr("other"), a);
  EXPECT_EQ(o.json_cstr(), o.json_cstr());
  EXPECT_STREQ(o.str_cstr("nul"), "") << "a text with NUL has no C string";
  EXPECT_EQ(o.str("nul")->size(), 3u);

  // Concurrent readers intern the same texts and see the same pointers.
  std::vector<std::thread> readers;
  // Each thread writes its own slot and the vector is not resized while they run, so the slots
  // need no lock. They are read after the joins.
  std::vector<const char*> seen(4);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    readers.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) seen[t] = o.str_cstr(k % 2 ? "name" : "other");
    });
  }
  for (auto& r : readers) r.join();
  for (const char* p : seen) EXPECT_EQ(p, a);
}

}  // namespace
}  // namespace vorlit
