/*
 * Builds, checks, evaluates and prints a tree of conditions on metadata entries and a timestamp.
 * All, Any and Not nodes carry children; Timestamp and Condition nodes are the leaves that
 * compare. from_yaml settles only whether the YAML has a readable shape, so a tree it returns can
 * still be empty or lack an operand. validate must therefore pass before evaluate, which asserts
 * that operands are there. Evaluation, the count of missing keys and the summary each walk the
 * same tree recursively.
 */
#include "core/predicate.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/fault.hpp"
#include "base/number_text.hpp"
#include "yaml/value.hpp"

namespace vorlit::inline engine {

namespace {

// Position is meaning here: both functions below cast between a ComparisonOp and its place in this
// array, so the order must match the enumerators' values.
constexpr std::array<std::string_view, 8> kOpNames = {"eq", "ne", "gt", "gte", "lt", "lte", "exists", "contains"};

}  // namespace

std::string_view comparison_op_name(ComparisonOp op) noexcept {
  auto i = static_cast<std::size_t>(op);
  return i < kOpNames.size() ? kOpNames[i] : std::string_view("?");
}

// The match is exact and case-sensitive. In the YAML reader an unknown name makes the form being
// tried fail, with no message of its own.
std::optional<ComparisonOp> comparison_op_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kOpNames.size(); ++i) {
    if (kOpNames[i] == name) return static_cast<ComparisonOp>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Construction

MetadataPredicate MetadataPredicate::all(std::vector<MetadataPredicate> children) {
  // The factories check nothing: an empty child list is accepted here and refused by validate.
  MetadataPredicate p;
  p.kind_ = Kind::All;
  p.children_ = std::move(children);
  return p;
}

MetadataPredicate MetadataPredicate::any(std::vector<MetadataPredicate> children) {
  MetadataPredicate p;
  p.kind_ = Kind::Any;
  p.children_ = std::move(children);
  return p;
}

MetadataPredicate MetadataPredicate::negate(MetadataPredicate child) {
  MetadataPredicate p;
  p.kind_ = Kind::Not;
  // Not keeps its one operand in the same list as All and Any, so equality, key counting and the
  // summary treat the three alike.
  p.children_.push_back(std::move(child));
  return p;
}

MetadataPredicate MetadataPredicate::timestamp(TimestampComparison comparison) {
  MetadataPredicate p;
  p.kind_ = Kind::Timestamp;
  p.timestamp_ = comparison;
  return p;
}

MetadataPredicate MetadataPredicate::condition(MetadataCondition condition) {
  MetadataPredicate p;
  p.kind_ = Kind::Condition;
  p.condition_ = std::move(condition);
  return p;
}

MetadataPredicate MetadataPredicate::condition(std::string key, ComparisonOp op, std::optional<MetadataValue> value) {
  return condition(MetadataCondition{std::move(key), op, std::move(value)});
}

// ---------------------------------------------------------------------------
// Reading from YAML

namespace {

using yaml::Node;

// The forms are tried in order and a failed form is retried under the next
// one, so the same node can be asked for several times; remembering each
// node's outcome keeps that linear instead of exponential in the nesting.
class PredicateReader {
 public:
  // Failures are remembered too, as an empty optional. The result is stored with a fresh emplace
  // after forms returns, because the recursion adds entries of its own and may rehash the map,
  // which would invalidate the iterator found above.
  std::optional<MetadataPredicate> predicate(Node n) {
    auto it = memo_.find(n.index());
    if (it != memo_.end()) return it->second;
    std::optional<MetadataPredicate> p = forms(n);
    memo_.emplace(n.index(), p);
    return p;
  }

 private:
  std::optional<MetadataPredicate> forms(Node n) {
    if (n.has_tag()) return std::nullopt;
    if (n.is_mapping()) {
      // Wrappers are tried in a fixed order, and one whose value does not read falls through to
      // the next: {all: 5, any: [...]} becomes Any. Other keys beside a wrapper are ignored,
      // unlike in condition_map, which refuses unknown keys.
      if (Node v = wrapper(n, "all"); v.present()) {
        if (auto list = predicate_list(v)) return MetadataPredicate::all(std::move(*list));
      }
      if (Node v = wrapper(n, "any"); v.present()) {
        if (auto list = predicate_list(v)) return MetadataPredicate::any(std::move(*list));
      }
      if (Node v = wrapper(n, "not"); v.present()) {
        if (auto child = predicate(v)) return MetadataPredicate::negate(std::move(*child));
      }
      if (Node v = wrapper(n, "timestamp"); v.present()) {
        if (auto t = timestamp_comparison(v)) return MetadataPredicate::timestamp(*t);
      }
      if (auto c = condition_map(n)) return MetadataPredicate::condition(std::move(*c));
      return std::nullopt;
    }
    if (n.is_sequence()) {
      // A one-element sequence holding a sequence of predicates reads as All.
      // Nothing else does: read as the first wrapper that fits, a listed
      // condition `[ {metadata: ...} ]` would silently become its negation.
      if (n.size() == 1) {
        if (auto list = predicate_list(n.item(0))) return MetadataPredicate::all(std::move(*list));
      }
      // The short form of a condition: [lang, eq, en] reads as key lang, op eq, text "en". All
      // three items are needed, so an exists test in this form carries null as its third.
      if (n.size() == 3) {
        auto key = yaml::as_text(n.item(0));
        auto op = comparison(n.item(1));
        auto value = optional_value(n.item(2));
        if (key && op && value) return MetadataPredicate::condition(std::string(*key), *op, std::move(*value));
      }
    }
    return std::nullopt;
  }

  // The value of the wrapper key; absent when the key is missing or repeated
  // (a repeated key fails the form).
  static Node wrapper(Node map, std::string_view key) {
    Node found;
    for (std::size_t i = 0; i < map.size(); ++i) {
      if (yaml::as_text(map.key(i)) == key) {
        if (found.present()) return {};
        found = map.value(i);
      }
    }
    return found;
  }

  // All or nothing: one unreadable item fails the whole list. An empty sequence succeeds with no
  // children and is left for validate to refuse.
  std::optional<std::vector<MetadataPredicate>> predicate_list(Node n) {
    if (!n.is_sequence() || n.has_tag()) return std::nullopt;
    std::vector<MetadataPredicate> out;
    out.reserve(n.size());
    for (std::size_t i = 0; i < n.size(); ++i) {
      auto p = predicate(n.item(i));
      if (!p) return std::nullopt;
      out.push_back(std::move(*p));
    }
    return out;
  }

  static std::optional<ComparisonOp> comparison(Node n) {
    auto name = yaml::as_text(n);
    if (!name) return std::nullopt;
    return comparison_op_from_name(*name);
  }

  // Null is absent; then a boolean, an integer (past the i64 range a float),
  // a float, a text. The outer optional is the reading's success.
  static std::optional<std::optional<MetadataValue>> optional_value(Node n) {
    if (!n.is_scalar() || n.has_tag()) return std::nullopt;
    yaml::Scalar s = n.scalar();
    switch (s.type) {
      case yaml::Scalar::Type::Null: return std::optional<MetadataValue>();
      case yaml::Scalar::Type::Bool: return std::optional<MetadataValue>(MetadataValue::Bool(s.boolean));
      case yaml::Scalar::Type::Int: return std::optional<MetadataValue>(MetadataValue::I64(s.int_value));
      case yaml::Scalar::Type::UInt:
        // 9223372036854775807 still fits and stays an integer; 9223372036854775808 becomes a
        // double. Larger values may be rounded by that conversion.
        if (s.uint_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::optional<MetadataValue>(MetadataValue::I64(static_cast<std::int64_t>(s.uint_value)));
        }
        return std::optional<MetadataValue>(MetadataValue::F64(static_cast<double>(s.uint_value)));
      case yaml::Scalar::Type::Float: return std::optional<MetadataValue>(MetadataValue::F64(s.float_value));
      case yaml::Scalar::Type::String: return std::optional<MetadataValue>(MetadataValue::Str(std::string(s.text)));
    }
    return std::nullopt;
  }

  // Two levels of optional: the outer one is empty when the node cannot be read, the inner one
  // when it is null. A null thus reads successfully, and validate then reports the missing value.
  static std::optional<std::optional<std::int64_t>> optional_timestamp(Node n) {
    if (n.is_null() && !n.has_tag()) return std::optional<std::int64_t>();
    auto v = yaml::as_i64(n);
    if (!v) return std::nullopt;
    return std::optional<std::int64_t>(*v);
  }

  // Reads a mapping whose keys must all be among `keys`, each at most once;
  // fills `values` in the order of `keys`.
  template <std::size_t N>
  static bool exact_keys(Node map, const std::array<std::string_view, N>& keys, std::array<Node, N>& values) {
    // The values must come in absent, since a present slot marks a key already seen. A key missing
    // from the map still returns true and leaves its slot absent, so callers check the ones they
    // require. For keys {op, value}, the map {value: 5, op: gt} fills the slots with gt and then
    // 5.
    if (!map.is_mapping() || map.has_tag()) return false;
    for (std::size_t i = 0; i < map.size(); ++i) {
      auto key = yaml::as_text(map.key(i));
      if (!key) return false;
      std::size_t k = 0;
      while (k < N && keys[k] != *key) ++k;
      if (k == N || values[k].present()) return false;
      values[k] = map.value(i);
    }
    return true;
  }

  static std::optional<TimestampComparison> timestamp_comparison(Node n) {
    Node op_node;
    Node value_node;
    // Two spellings are accepted: [gt, 100] and {op: gt, value: 100}.
    if (n.is_sequence() && !n.has_tag()) {
      if (n.size() != 2) return std::nullopt;
      op_node = n.item(0);
      value_node = n.item(1);
    } else {
      std::array<Node, 2> v;
      if (!exact_keys(n, std::array<std::string_view, 2>{"op", "value"}, v) || !v[0].present()) return std::nullopt;
      op_node = v[0];
      value_node = v[1];
    }
    auto op = comparison(op_node);
    auto value = optional_timestamp(value_node);
    if (!op || !value) return std::nullopt;
    return TimestampComparison{*op, *value};
  }

  static std::optional<MetadataCondition> condition_map(Node n) {
    std::array<Node, 3> v;
    if (!exact_keys(n, std::array<std::string_view, 3>{"metadata", "op", "value"}, v)) return std::nullopt;
    if (!v[0].present() || !v[1].present()) return std::nullopt;
    auto key = yaml::as_text(v[0]);
    auto op = comparison(v[1]);
    auto value = optional_value(v[2]);
    if (!key || !op || !value) return std::nullopt;
    return MetadataCondition{std::string(*key), *op, std::move(*value)};
  }

  std::unordered_map<std::uint32_t, std::optional<MetadataPredicate>> memo_;
};

}  // namespace

// An empty result means that no form fitted, with no reason given. Each call has its own reader,
// so remembered outcomes do not pass from one call to the next.
std::optional<MetadataPredicate> MetadataPredicate::from_yaml(const yaml::Node& node) {
  PredicateReader reader;
  return reader.predicate(node);
}

// ---------------------------------------------------------------------------
// Validation and equality

Status MetadataPredicate::validate() const {
  switch (kind_) {
    case Kind::All:
    case Kind::Any:
      // Without this check an empty All would evaluate to true and an empty Any to false.
      if (children_.empty()) {
        return unexpected(Error::invalid_argument(
            fmt::format("metadata `{}` condition must not be empty", kind_ == Kind::All ? "all" : "any")));
      }
      // Children are checked in order and the first error ends the walk.
      for (const auto& c : children_) VORLIT_TRY(c.validate());
      return {};
    case Kind::Not: return child().validate();
    case Kind::Timestamp:
      if (timestamp_.op == ComparisonOp::Exists || timestamp_.op == ComparisonOp::Contains) {
        return unexpected(Error::invalid_argument(
            fmt::format("timestamp condition does not support `{}`", comparison_op_name(timestamp_.op))));
      }
      if (!timestamp_.value) return unexpected(Error::invalid_argument("timestamp condition requires `value`"));
      return {};
    case Kind::Condition:
      if (condition_.metadata.empty()) {
        return unexpected(Error::invalid_argument("metadata condition key must not be empty"));
      }
      // exists tests presence alone, so a value would have no effect and is refused. Every other
      // operator needs one, because evaluate asserts that it is there.
      if (condition_.op == ComparisonOp::Exists) {
        if (condition_.value) {
          return unexpected(Error::invalid_argument("metadata `exists` condition must not declare `value`"));
        }
        return {};
      }
      if (!condition_.value) {
        return unexpected(Error::invalid_argument(
            fmt::format("metadata `{}` condition requires `value`", comparison_op_name(condition_.op))));
      }
      // Only the declared side can be checked here. Whether the metadata holds a string is known
      // at evaluation, where contains on, say, an integer entry gives a type mismatch error.
      if (condition_.op == ComparisonOp::Contains && !condition_.value->is_str()) {
        return unexpected(Error::invalid_argument("metadata `contains` condition requires a string value"));
      }
      return {};
  }
  return {};
}

// Only the fields that the kind uses are compared. Children compare in order, so all(a, b) and
// all(b, a) are not equal although they test the same things.
bool MetadataPredicate::eq(const MetadataPredicate& other) const noexcept {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::All:
    case Kind::Any:
    case Kind::Not: return children_ == other.children_;
    case Kind::Timestamp: return timestamp_ == other.timestamp_;
    case Kind::Condition: return condition_ == other.condition_;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Evaluation

namespace {

Error unsupported_op(std::string_view prefix, ComparisonOp op) {
  return Error::invalid_argument(fmt::format("{}comparison does not support `{}`", prefix, comparison_op_name(op)));
}

// Ordering comparisons of one type; `contains` is handled by the callers.
template <class T>
bool compare(ComparisonOp op, const T& a, const T& b) {
  // Strings order bytewise, so "10" is less than "9", and false is less than true. exists and
  // contains would end in the default as a plain false, so they have to be dealt with before this
  // call.
  switch (op) {
    case ComparisonOp::Eq: return a == b;
    case ComparisonOp::Ne: return a != b;
    case ComparisonOp::Gt: return a > b;
    case ComparisonOp::Gte: return a >= b;
    case ComparisonOp::Lt: return a < b;
    case ComparisonOp::Lte: return a <= b;
    default: return false;
  }
}

Result<bool> compare_values(ComparisonOp op, const MetadataValue& left, const MetadataValue& right) {
  const auto& l = left.variant();
  const auto& r = right.variant();
  if (left.is_str() && right.is_str()) {
    std::string_view a = left.as_str();
    std::string_view b = right.as_str();
    // A substring test with the metadata on the left: "foobar" contains "oba". An empty right side
    // is found in every string.
    if (op == ComparisonOp::Contains) return a.find(b) != std::string_view::npos;
    return compare(op, a, b);
  }
  // Booleans compare only with booleans; true against the integer 1 falls through to the mismatch
  // error.
  if (left.is_bool() && right.is_bool()) {
    if (op == ComparisonOp::Contains) return unexpected(unsupported_op("", op));
    return compare(op, left.as_bool(), right.as_bool());
  }
  // Two integers are compared as integers, ahead of the double path below, which cannot tell
  // 9007199254740993 from 9007199254740992.
  if (left.is_i64() && right.is_i64()) {
    if (op == ComparisonOp::Contains) return unexpected(unsupported_op("", op));
    return compare(op, left.as_i64(), right.as_i64());
  }
  bool l_num = left.is_i64() || left.is_f64();
  bool r_num = right.is_i64() || right.is_f64();
  if (l_num && r_num) {
    if (op == ComparisonOp::Contains) return unexpected(unsupported_op("numeric ", op));
    auto as_double = [](const MetadataValue::Variant& v) {
      // Relies on the order of the variant's alternatives: index 1 must be the integer and index 2
      // the double. With it the integer 3 equals 3.0.
      return v.index() == 1 ? static_cast<double>(std::get<1>(v)) : std::get<2>(v);
    };
    // IEEE comparisons: with NaN only `ne` holds.
    return compare(op, as_double(l), as_double(r));
  }
  // Differing types are an error, not a false result, so a surrounding Not cannot turn a mismatch
  // into a match.
  return unexpected(
      Error::invalid_argument(fmt::format("metadata comparison type mismatch for `{}`", comparison_op_name(op))));
}

}  // namespace

// All and Any stop at the first child that decides, so an error in a later child goes unseen:
// all(a eq 1, b gt 2) with a = 0 returns false without looking at b. An error reached before that
// point ends the evaluation.
Result<bool> MetadataPredicate::evaluate(const MetadataEntries& metadata, std::int64_t timestamp) const {
  switch (kind_) {
    case Kind::All:
      for (const auto& c : children_) {
        if (!VORLIT_TRY(c.evaluate(metadata, timestamp))) return false;
      }
      return true;
    case Kind::Any:
      for (const auto& c : children_) {
        if (VORLIT_TRY(c.evaluate(metadata, timestamp))) return true;
      }
      return false;
    // Negation also turns round the false that a missing key gives: without x in the metadata,
    // not(x eq 1) is true while x ne 1 is false.
    case Kind::Not: return !VORLIT_TRY(child().evaluate(metadata, timestamp));
    case Kind::Timestamp: {
      ComparisonOp op = timestamp_.op;
      if (op == ComparisonOp::Exists || op == ComparisonOp::Contains) return unexpected(unsupported_op("", op));
      VORLIT_INVARIANT(timestamp_.value.has_value());
      // The given timestamp is the left operand: gt 100 holds for 150 and not for 100.
      return compare(op, timestamp, *timestamp_.value);
    }
    case Kind::Condition: {
      auto it = metadata.find(std::string_view(condition_.metadata));
      // Must come before the missing-key test and the assertion below, since a validated exists
      // condition has no value.
      if (condition_.op == ComparisonOp::Exists) return it != metadata.end();
      if (it == metadata.end()) return false;
      VORLIT_INVARIANT(condition_.value.has_value());
      return compare_values(condition_.op, it->second, *condition_.value);
    }
  }
  return false;
}

Result<bool> MetadataPredicate::evaluate(const MetadataMap* metadata, std::int64_t timestamp) const {
  // A null map counts as one with no entries, so exists and every other key condition yield false
  // instead of failing.
  return evaluate(metadata ? metadata->entries : empty_metadata_entries(), timestamp);
}

// Counts conditions, not distinct keys, and does not stop early: all(a eq 1, a gt 0) without a in
// the metadata gives 2. exists conditions are counted as well.
std::size_t MetadataPredicate::count_missing_keys(const MetadataEntries& metadata) const noexcept {
  switch (kind_) {
    case Kind::All:
    case Kind::Any:
    case Kind::Not: {
      std::size_t n = 0;
      for (const auto& c : children_) n += c.count_missing_keys(metadata);
      return n;
    }
    case Kind::Timestamp: return 0;
    case Kind::Condition: return metadata.find(std::string_view(condition_.metadata)) == metadata.end() ? 1 : 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Summary

namespace {

void append_value(std::string& out, const MetadataValue& v) {
  if (v.is_bool()) {
    out += v.as_bool() ? "true" : "false";
  } else if (v.is_i64()) {
    text::append_int(out, v.as_i64());
  } else if (v.is_f64()) {
    text::append_float(out, v.as_f64());
  } else {
    // The quotes keep text apart from numbers and booleans: a eq "1" compares with text, a eq 1
    // with an integer.
    out += '"';
    out += v.as_str();
    out += '"';
  }
}

// Appends to one shared string while recursing, giving for example all(lang eq "en", not(timestamp
// gt 100)).
void append_summary(std::string& out, const MetadataPredicate& p) {
  using Kind = MetadataPredicate::Kind;
  switch (p.kind()) {
    case Kind::All:
    case Kind::Any:
    case Kind::Not: {
      out += p.kind() == Kind::All ? "all(" : p.kind() == Kind::Any ? "any(" : "not(";
      bool first = true;
      for (const auto& c : p.children()) {
        if (!first) out += ", ";
        first = false;
        append_summary(out, c);
      }
      out += ')';
      return;
    }
    case Kind::Timestamp: {
      const auto& t = p.timestamp_comparison();
      out += "timestamp ";
      out += comparison_op_name(t.op);
      out += ' ';
      // A tree that has not been validated can be printed too; its missing timestamp shows as a
      // question mark.
      if (t.value) {
        text::append_int(out, *t.value);
      } else {
        out += '?';
      }
      return;
    }
    case Kind::Condition: {
      const auto& c = p.metadata_condition();
      out += c.metadata;
      out += ' ';
      out += comparison_op_name(c.op);
      // The space is added only together with a value, so an exists condition ends at its
      // operator, as in "lang exists".
      if (c.value) {
        out += ' ';
        append_value(out, *c.value);
      }
      return;
    }
  }
}

}  // namespace

std::string MetadataPredicate::summary() const {
  std::string out;
  append_summary(out, *this);
  return out;
}

}  // namespace vorlit::inline engine
