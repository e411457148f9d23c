/*
 * Follows a metadata predicate from YAML text to its verdict: reading it into a tree, validating
 * the tree, evaluating it against metadata and a timestamp, and printing it on one line. The
 * stages are separate, and reading is the more lenient one: `{any: []}` reads, validate() refuses
 * it, and evaluate() still answers false. Most cases enter through read or read_ok, so a fault in
 * the reader can also surface in the tests of later stages. The printed summary serves as the
 * check on the shape of the tree that was read.
 */
#include "core/predicate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/timestamp.hpp"
#include "yaml/value.hpp"

namespace vorlit {
namespace {

// Two kinds of failure are kept apart: text that is not YAML fails the test at once, while YAML
// that is no predicate comes back as nullopt for the caller to judge. The document is local and
// ends with this call, so the returned predicate must stand on its own.
std::optional<MetadataPredicate> read(std::string_view text) {
  auto doc = yaml::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  if (!doc) return std::nullopt;
  return MetadataPredicate::from_yaml(doc->node());
}

// For texts that must read. If one does not, the failure is recorded and an empty `all` is
// returned so that the caller never dereferences an empty optional. ASSERT_TRUE is no option here
// because it needs a function returning void.
MetadataPredicate read_ok(std::string_view text) {
  auto p = read(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? *p : MetadataPredicate::all({});
}

TEST(PredicateReadTest, FormsReadInOrder) {
  struct Case {
    const char* yaml;
    const char* summary;  // nullptr: does not read
  };
  // `any` is tried before `not`, and `not` before a plain condition. A null value counts as no
  // value, so `value: ~` prints as `a eq`. In the sequence form of `all` the outer bracket holds
  // one list of children: `[[[a, exists, ~], [b, exists, ~]]]` has two. `[[a, eq, 1]]` has one
  // bracket less, so its children would be the scalars a, eq and 1, and a scalar is no predicate.
  const Case cases[] = {
      {"{metadata: region, op: eq, value: eu}", R"(region eq "eu")"},
      {"{metadata: a, op: exists}", "a exists"},
      {"{metadata: a, op: eq, value: ~}", "a eq"},
      {"{all: [{metadata: a, op: exists}, {not: {metadata: b, op: exists}}]}", "all(a exists, not(b exists))"},
      {"{any: [{timestamp: {op: gte, value: 100}}]}", "any(timestamp gte 100)"},
      {"{all: [{all: []}]}", "all(all())"},
      {"{timestamp: {op: lt}}", "timestamp lt ?"},
      {"{timestamp: [lt, 0]}", "timestamp lt 0"},
      // A wrapper key wins whatever else the mapping holds, in form order.
      {"{all: [], extra: 1}", "all()"},
      {"{metadata: a, op: exists, not: {metadata: b, op: exists}}", "not(b exists)"},
      {"{not: {metadata: b, op: exists}, any: []}", "any()"},
      // A wrapper whose value does not read falls through to the next form.
      {"{all: 5, any: [{metadata: a, op: exists}]}", "any(a exists)"},
      // Sequence forms.
      {"[a, eq, 1]", "a eq 1"},
      {"[a, exists, ~]", "a exists"},
      {"[[[a, exists, ~], [b, exists, ~]]]", "all(a exists, b exists)"},
      {"[[{metadata: region, op: eq, value: eu}]]", R"(all(region eq "eu"))"},
      {"{metadata: '5', op: eq, value: 1}", "5 eq 1"},
      // Unreadable.
      {"{metadata: a, op: eq, value: 1, extra: 2}", nullptr},
      {"{metadata: a, op: EQ, value: 1}", nullptr},
      {"{metadata: a, op: eq, metadata: b}", nullptr},
      {"{op: eq, value: 1}", nullptr},
      {"{metadata: a}", nullptr},
      {"{metadata: 5, op: eq, value: 1}", nullptr},
      {"{metadata: a, op: eq, value: [1]}", nullptr},
      {"{metadata: a, op: eq, value: !t 1}", nullptr},
      {"{timestamp: {op: lt, value: 1.5}}", nullptr},
      {"{timestamp: {op: lt, value: 1, extra: 2}}", nullptr},
      {"{timestamp: {op: lt, value: 9223372036854775808}}", nullptr},
      {"{all: [], all: []}", nullptr},
      {"{all: {metadata: a, op: exists}}", nullptr},
      {"{any: [a]}", nullptr},
      {"[a, eq]", nullptr},
      // A one-element sequence reads only as All, never as Not or Timestamp.
      {"[{metadata: region, op: eq, value: eu}]", nullptr},
      {"[[a, eq, 1]]", nullptr},
      {"[[gte, 5]]", nullptr},
      {"[{timestamp: {op: gte, value: 5}}]", nullptr},
      {"[]", nullptr},
      {"5", nullptr},
      {"~", nullptr},
  };
  for (const auto& c : cases) {
    auto p = read(c.yaml);
    if (c.summary) {
      ASSERT_TRUE(p.has_value()) << c.yaml;
      EXPECT_EQ(p->summary(), c.summary) << c.yaml;
    } else {
      // The streamed text is evaluated only when the expectation fails, so p->summary() never runs
      // on an empty optional.
      EXPECT_FALSE(p.has_value()) << c.yaml << " read as " << p->summary();
    }
  }
}

TEST(PredicateReadTest, ValuesReadAsBoolIntegerFloatThenText) {
  struct Case {
    const char* value;
    MetadataValue expected;
  };
  // Quoting keeps a scalar as text, whatever it looks like. Integers beyond int64 become floats:
  // 9223372036854775808 is 2^63, one past the maximum, and doubles hold it exactly. The same
  // number is refused as a timestamp value, which has no float form to fall back on.
  const Case cases[] = {
      {"1", MetadataValue::I64(1)},
      {"-3", MetadataValue::I64(-3)},
      {"0x10", MetadataValue::I64(16)},
      {"1.0", MetadataValue::F64(1.0)},
      {"'1'", MetadataValue::Str("1")},
      {"true", MetadataValue::Bool(true)},
      {"'true'", MetadataValue::Str("true")},
      {"eu", MetadataValue::Str("eu")},
      {"9223372036854775807", MetadataValue::I64(std::numeric_limits<std::int64_t>::max())},
      {"9223372036854775808", MetadataValue::F64(9223372036854775808.0)},
      {"18446744073709551616", MetadataValue::F64(18446744073709551616.0)},
  };
  for (const auto& c : cases) {
    auto p = read_ok(std::string("{metadata: k, op: eq, value: ") + c.value + "}");
    // The kind is asserted before metadata_condition() is used, since other kinds carry no such
    // condition.
    ASSERT_EQ(p.kind(), MetadataPredicate::Kind::Condition) << c.value;
    ASSERT_TRUE(p.metadata_condition().value.has_value()) << c.value;
    EXPECT_EQ(*p.metadata_condition().value, c.expected) << c.value;
  }
}

TEST(PredicateReadTest, DeepOneElementSequencesReadInLinearTime) {
  // Every level may be tried as `all` and as `not`; without remembering each
  // node's outcome this would take 2^depth attempts.
  std::string good = "[a, exists, ~]";
  std::string bad = "[a, exists, [x]]";
  // Two brackets make one `all`, so 500 wraps give 250 nested ones around the condition; with an
  // odd count `good` would not read. `bad` fails only at its innermost value, a sequence, which
  // forces every level above to exhaust its alternatives. No time is measured: an exponential
  // reader would simply not finish.
  for (int i = 0; i < 500; ++i) {
    good = "[" + good + "]";
    bad = "[" + bad + "]";
  }
  EXPECT_TRUE(read(good).has_value());
  EXPECT_FALSE(read(bad).has_value());
}

TEST(PredicateValidateTest, FirstFailingCheckWithItsText) {
  struct Case {
    const char* yaml;
    const char* error;  // nullptr: valid
  };
  // Some rows break two rules to fix the order of checks. An empty key is reported before a
  // missing value, and an unsupported timestamp op before its missing value. Children are checked
  // in order and the first error ends the walk, so the last row reports `gt` and not the empty
  // `any`.
  const Case cases[] = {
      {"{metadata: a, op: exists}", nullptr},
      {"{metadata: a, op: exists, value: 1}", "metadata `exists` condition must not declare `value`"},
      {"{metadata: a, op: gt}", "metadata `gt` condition requires `value`"},
      {"{metadata: a, op: contains, value: 3}", "metadata `contains` condition requires a string value"},
      {"{metadata: a, op: contains, value: '3'}", nullptr},
      {"{metadata: '', op: exists}", "metadata condition key must not be empty"},
      {"{metadata: '', op: gt}", "metadata condition key must not be empty"},
      {"{all: []}", "metadata `all` condition must not be empty"},
      {"{any: []}", "metadata `any` condition must not be empty"},
      {"{timestamp: {op: exists}}", "timestamp condition does not support `exists`"},
      {"{timestamp: {op: contains, value: 1}}", "timestamp condition does not support `contains`"},
      {"{timestamp: {op: lt}}", "timestamp condition requires `value`"},
      {"{timestamp: {op: lt, value: 0}}", nullptr},
      {"{not: {any: []}}", "metadata `any` condition must not be empty"},
      {"{all: [{metadata: a, op: gt}, {any: []}]}", "metadata `gt` condition requires `value`"},
  };
  for (const auto& c : cases) {
    auto status = read_ok(c.yaml).validate();
    if (c.error) {
      ASSERT_FALSE(status.has_value()) << c.yaml;
      EXPECT_EQ(status.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(status.error().message(), c.error) << c.yaml;
    } else {
      EXPECT_TRUE(status.has_value()) << c.yaml;
    }
  }
}

// Spelling does not matter, only the resulting tree, so the mapping and sequence forms of one
// predicate are equal. Value types do matter here: 1 and 1.0 differ, although evaluation treats
// them as the same number. Floats follow IEEE rules, so 0.0 equals -0.0 and a predicate holding
// NaN is unequal even to an identical one.
TEST(PredicateEqualityTest, StructuralAndTypeStrict) {
  EXPECT_EQ(read_ok("{all: [{metadata: k, op: eq, value: 1}]}"), read_ok("[[[k, eq, 1]]]"));
  EXPECT_NE(read_ok("[k, eq, 1]"), read_ok("[k, eq, 1.0]"));
  EXPECT_NE(read_ok("[k, eq, 1]"), read_ok("[k, eq, '1']"));
  EXPECT_NE(read_ok("[k, eq, 1]"), read_ok("[k, ne, 1]"));
  EXPECT_NE(read_ok("{all: [[k, exists, ~]]}"), read_ok("{any: [[k, exists, ~]]}"));
  EXPECT_NE(read_ok("{timestamp: {op: lt}}"), read_ok("{timestamp: {op: lt, value: 0}}"));
  EXPECT_EQ(read_ok("[k, eq, 0.0]"), read_ok("[k, eq, -0.0]"));
  EXPECT_NE(read_ok("[k, eq, .nan]"), read_ok("[k, eq, .nan]"));
}

class PredicateEvaluateTest : public ::testing::Test {
 protected:
  // `big` is 2^53+1, the smallest positive integer that a double cannot hold.
  MetadataEntries metadata{
      {"i", MetadataValue::I64(3)},
      {"big", MetadataValue::I64(9007199254740993)},
      {"nan", MetadataValue::F64(std::nan(""))},
      {"s", MetadataValue::Str("abc")},
      {"b", MetadataValue::Bool(true)},
  };

  // The timestamp defaults to 0 for predicates that do not look at it. validate() is not called,
  // so evaluation has to cope with unvalidated trees.
  Result<bool> eval(std::string_view yaml, std::int64_t ts = 0) { return read_ok(yaml).evaluate(metadata, ts); }
};

TEST_F(PredicateEvaluateTest, ComparesByTypePair) {
  struct Case {
    const char* yaml;
    bool expected;
  };
  // An integer and a float are compared as doubles, so `big` rounds to 9007199254740992 and equals
  // it. NaN satisfies `ne` alone, even against another NaN. Strings order character by character
  // with a prefix first, so ab < abc < abd, and false sorts below true. An empty string is
  // contained in every string.
  const Case cases[] = {
      {"[i, eq, 3.0]", true},
      {"[i, gt, 2.5]", true},
      {"[i, lt, 2.5]", false},
      {"[i, gte, 3]", true},
      {"[i, ne, 3]", false},
      {"[big, eq, 9007199254740992.0]", true},
      {"[nan, ne, 1]", true},
      {"[nan, eq, 1]", false},
      {"[nan, ne, .nan]", true},
      {"[nan, lte, 1.0]", false},
      {"[s, lt, abd]", true},
      {"[s, gt, ab]", true},
      {"[s, eq, abc]", true},
      {"[s, contains, '']", true},
      {"[s, contains, bc]", true},
      {"[s, contains, x]", false},
      {"[b, gt, false]", true},
      {"[b, eq, true]", true},
      {"[b, lt, true]", false},
      {"[i, exists, ~]", true},
      {"[missing, exists, ~]", false},
  };
  for (const auto& c : cases) {
    auto r = eval(c.yaml);
    ASSERT_TRUE(r.has_value()) << c.yaml << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.yaml;
  }
}

// The key is looked up before types or ops are checked, so even `contains` with a number gives
// false here and not an error. It also means that `ne` is not the opposite of `eq`: on a missing
// key both are false, while `not` around `eq` is true.
TEST_F(PredicateEvaluateTest, MissingKeyIsFalseForEveryOpButExists) {
  for (const char* op : {"eq", "ne", "gt", "gte", "lt", "lte", "contains"}) {
    for (const char* value : {"1", "x", "true", "2.5"}) {
      auto r = eval(std::string("[missing, ") + op + ", " + value + "]");
      ASSERT_TRUE(r.has_value()) << op << " " << value;
      EXPECT_FALSE(*r) << op << " " << value;
    }
  }
}

TEST_F(PredicateEvaluateTest, UnsupportedPairsFailNamingTheOp) {
  struct Case {
    MetadataPredicate predicate;
    const char* error;
  };
  // Numbers, strings and booleans do not convert into each other; only integer and float mix. The
  // wording for `contains` depends on the pair: two integers get the plain text, a float with an
  // integer the `numeric` one. `not` passes an error through unchanged, since there is no verdict
  // to invert.
  const Case cases[] = {
      {MetadataPredicate::condition("i", ComparisonOp::Eq, MetadataValue("x")),
       "metadata comparison type mismatch for `eq`"},
      {MetadataPredicate::condition("s", ComparisonOp::Gt, MetadataValue::I64(1)),
       "metadata comparison type mismatch for `gt`"},
      {MetadataPredicate::condition("b", ComparisonOp::Eq, MetadataValue::I64(1)),
       "metadata comparison type mismatch for `eq`"},
      {MetadataPredicate::condition("i", ComparisonOp::Contains, MetadataValue::I64(1)),
       "comparison does not support `contains`"},
      {MetadataPredicate::condition("b", ComparisonOp::Contains, MetadataValue::Bool(true)),
       "comparison does not support `contains`"},
      {MetadataPredicate::condition("nan", ComparisonOp::Contains, MetadataValue::I64(1)),
       "numeric comparison does not support `contains`"},
      {MetadataPredicate::timestamp({ComparisonOp::Exists, 1}), "comparison does not support `exists`"},
      {MetadataPredicate::negate(MetadataPredicate::condition("i", ComparisonOp::Eq, MetadataValue("x"))),
       "metadata comparison type mismatch for `eq`"},
  };
  for (const auto& c : cases) {
    auto r = c.predicate.evaluate(metadata, 0);
    ASSERT_FALSE(r.has_value()) << c.predicate.summary();
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(PredicateEvaluateTest, ListsStopAtTheDecidingChild) {
  // The mismatching condition after the deciding child is never evaluated.
  EXPECT_EQ(eval("{all: [[missing, eq, 1], [i, eq, x]]}"), false);
  EXPECT_EQ(eval("{any: [[i, eq, 3], [i, eq, x]]}"), true);
  // Here the mismatch comes before the child that would decide, so the error wins. In the `any`
  // below, the missing key gives only false, which decides nothing, and evaluation runs on into
  // the mismatch.
  EXPECT_FALSE(eval("{all: [[i, eq, x], [missing, eq, 1]]}").has_value());
  EXPECT_FALSE(eval("{any: [[missing, eq, 1], [i, eq, x]]}").has_value());
  // Empty lists still have a defined answer, true for `all` and false for `any`, even though
  // validate() refuses them.
  EXPECT_EQ(eval("{all: []}"), true);
  EXPECT_EQ(eval("{any: []}"), false);
  EXPECT_EQ(eval("{not: [i, eq, 3]}"), false);
}

TEST_F(PredicateEvaluateTest, TimestampsCompareAsTheirNumbers) {
  // Unset lies below 0 and Done above it as plain numbers; neither gets special treatment in a
  // comparison.
  EXPECT_EQ(eval("{timestamp: {op: lt, value: 0}}", Timestamp::Unset().value()), true);
  EXPECT_EQ(eval("{timestamp: {op: gt, value: 0}}", Timestamp::Done().value()), true);
  EXPECT_EQ(eval("{timestamp: {op: eq, value: 7}}", 7), true);
  EXPECT_EQ(eval("{timestamp: {op: ne, value: 7}}", 7), false);
  EXPECT_EQ(eval("{timestamp: {op: lte, value: -1}}", -1), true);
  // A packet without a metadata map tests as an empty one.
  auto p = read_ok("{any: [[k, exists, ~], {timestamp: {op: gte, value: 5}}]}");
  // The cast selects the overload that takes a pointer to a map. Without a map `exists` is false,
  // so the timestamp decides: 5 passes `gte 5` and 4 does not.
  EXPECT_EQ(p.evaluate(static_cast<const MetadataMap*>(nullptr), 5), true);
  EXPECT_EQ(p.evaluate(static_cast<const MetadataMap*>(nullptr), 4), false);
}

// Unlike evaluation, the count visits the whole tree, through `any` and `not`, without stopping
// early. A timestamp condition has no key and adds nothing. Only presence matters: in the last
// call `b` holds a string that could not be compared with 1, yet it is not missing.
TEST(PredicateCountMissingTest, CountsEveryConditionWhoseKeyIsAbsent) {
  auto p = read_ok("{all: [[a, exists, ~], {any: [[b, eq, 1], {not: [c, exists, ~]}]}, {timestamp: [lt, 1]}]}");
  EXPECT_EQ(p.count_missing_keys({}), 3u);
  EXPECT_EQ(p.count_missing_keys({{"a", MetadataValue::I64(1)}}), 2u);
  EXPECT_EQ(p.count_missing_keys({{"a", MetadataValue::I64(1)}, {"b", "x"}, {"c", "y"}}), 0u);
}

TEST(PredicateSummaryTest, OneLinePerVariant) {
  auto all = MetadataPredicate::all({
      MetadataPredicate::condition("priority", ComparisonOp::Lt, MetadataValue::I64(5)),
      MetadataPredicate::negate(MetadataPredicate::condition("region", ComparisonOp::Exists)),
      MetadataPredicate::timestamp({ComparisonOp::Gte, 100}),
  });
  EXPECT_EQ(all.summary(), "all(priority lt 5, not(region exists), timestamp gte 100)");
  struct Case {
    MetadataPredicate predicate;
    const char* summary;
  };
  // Strings are quoted but not escaped, so a quote inside appears bare. A float without a fraction
  // prints like an integer, 1.0 as `1`, so equal summaries do not prove equal predicates; use
  // operator== for that. A timestamp condition without a value shows `?`, whereas a metadata
  // condition just leaves the value out.
  const Case cases[] = {
      {MetadataPredicate::condition("region", ComparisonOp::Eq, MetadataValue("eu")), R"(region eq "eu")"},
      {MetadataPredicate::condition("q", ComparisonOp::Ne, MetadataValue(R"(a"b)")), R"(q ne "a"b")"},
      {MetadataPredicate::condition("x", ComparisonOp::Gte, MetadataValue::F64(1.0)), "x gte 1"},
      {MetadataPredicate::condition("x", ComparisonOp::Lte, MetadataValue::F64(-0.25)), "x lte -0.25"},
      {MetadataPredicate::condition("flag", ComparisonOp::Eq, MetadataValue::Bool(false)), "flag eq false"},
      {MetadataPredicate::timestamp({ComparisonOp::Lt, std::nullopt}), "timestamp lt ?"},
      {MetadataPredicate::any({}), "any()"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.predicate.summary(), c.summary);
}

}  // namespace
}  // namespace vorlit
