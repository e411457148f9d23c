// Packet metadata: values and the shared key-ordered map a packet body holds,
// and the predicates route rules test them with.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ref_counted.hpp"
#include "base/status.hpp"

namespace vorlit::inline engine {

// One metadata value: bool, i64, f64 or string (in this order).
class MetadataValue {
 public:
  using Variant = std::variant<bool, std::int64_t, double, std::string>;

  MetadataValue() : v_(false) {}
  static MetadataValue Bool(bool b) { return MetadataValue(Variant(std::in_place_index<0>, b)); }
  static MetadataValue I64(std::int64_t i) { return MetadataValue(Variant(std::in_place_index<1>, i)); }
  static MetadataValue F64(double f) { return MetadataValue(Variant(std::in_place_index<2>, f)); }
  static MetadataValue Str(std::string s) { return MetadataValue(Variant(std::in_place_index<3>, std::move(s))); }
  // A text converts into a string value.
  MetadataValue(std::string s) : v_(std::in_place_index<3>, std::move(s)) {}
  MetadataValue(std::string_view s) : v_(std::in_place_index<3>, std::string(s)) {}
  MetadataValue(const char* s) : v_(std::in_place_index<3>, std::string(s)) {}

  bool is_bool() const noexcept { return v_.index() == 0; }
  bool is_i64() const noexcept { return v_.index() == 1; }
  bool is_f64() const noexcept { return v_.index() == 2; }
  bool is_str() const noexcept { return v_.index() == 3; }
  bool as_bool() const { return std::get<0>(v_); }
  std::int64_t as_i64() const { return std::get<1>(v_); }
  double as_f64() const { return std::get<2>(v_); }
  const std::string& as_str() const { return std::get<3>(v_); }
  const Variant& variant() const noexcept { return v_; }

  // Same variant and equal contents; floats compare as numbers (NaN is never
  // equal, 0.0 equals -0.0); an i64 never equals an f64.
  friend bool operator==(const MetadataValue& a, const MetadataValue& b) noexcept { return a.v_ == b.v_; }

 private:
  explicit MetadataValue(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// Key text to value, keys in ascending bytewise order.
using MetadataEntries = std::map<std::string, MetadataValue, std::less<>>;

// The map a packet body shares; never modified while its count is above 1.
class MetadataMap final : public RefCounted {
 public:
  MetadataMap() = default;
  explicit MetadataMap(MetadataEntries e) : entries(std::move(e)) {}
  MetadataEntries entries;
};

// The one empty map, for packets and bodies that carry no metadata.
const MetadataEntries& empty_metadata_entries() noexcept;

using MetadataMapRef = RefPtr<MetadataMap>;

namespace yaml {
class Node;
}

// A comparison of a predicate; the name is its YAML spelling and its text in
// every message and summary.
enum class ComparisonOp : std::uint8_t { Eq = 0, Ne = 1, Gt = 2, Gte = 3, Lt = 4, Lte = 5, Exists = 6, Contains = 7 };

std::string_view comparison_op_name(ComparisonOp op) noexcept;
// Exact (lower-case) names only.
std::optional<ComparisonOp> comparison_op_from_name(std::string_view name) noexcept;

// A test of one metadata key; `value` is absent for `exists`.
struct MetadataCondition {
  std::string metadata;
  ComparisonOp op = ComparisonOp::Eq;
  std::optional<MetadataValue> value;
  friend bool operator==(const MetadataCondition&, const MetadataCondition&) = default;
};

// A test of the packet's timestamp.
struct TimestampComparison {
  ComparisonOp op = ComparisonOp::Eq;
  std::optional<std::int64_t> value;
  friend bool operator==(const TimestampComparison&, const TimestampComparison&) = default;
};

// A predicate tree over a packet's metadata and timestamp: All, Any, Not,
// Timestamp or Condition. A plain owned value; copies are deep. Evaluation,
// the missing-key count and the summary only read it, so any number of
// threads may use one predicate at once.
class MetadataPredicate {
 public:
  enum class Kind : std::uint8_t { All, Any, Not, Timestamp, Condition };

  static MetadataPredicate all(std::vector<MetadataPredicate> children);
  static MetadataPredicate any(std::vector<MetadataPredicate> children);
  static MetadataPredicate negate(MetadataPredicate child);
  static MetadataPredicate timestamp(TimestampComparison comparison);
  static MetadataPredicate condition(MetadataCondition condition);
  static MetadataPredicate condition(std::string key, ComparisonOp op, std::optional<MetadataValue> value = {});

  Kind kind() const noexcept { return kind_; }
  // All and Any: the children in order; Not: its one child.
  const std::vector<MetadataPredicate>& children() const noexcept { return children_; }
  const MetadataPredicate& child() const { return children_.front(); }
  const TimestampComparison& timestamp_comparison() const noexcept { return timestamp_; }
  const MetadataCondition& metadata_condition() const noexcept { return condition_; }

  // Reads the YAML forms in order (all, any, not, timestamp, condition; each
  // record also as a sequence of its fields) and takes the first that reads.
  // None when no form reads; the reasons are not kept.
  static std::optional<MetadataPredicate> from_yaml(const yaml::Node& node);

  // The first failing check, depth first in list order (InvalidArgument).
  Status validate() const;

  // Structural equality; an i64 value never equals an f64 value.
  bool eq(const MetadataPredicate& other) const noexcept;
  friend bool operator==(const MetadataPredicate& a, const MetadataPredicate& b) noexcept { return a.eq(b); }

  // Tests a validated predicate; InvalidArgument for a type mismatch or an
  // op the pair of values does not support. A null map is an empty one.
  Result<bool> evaluate(const MetadataEntries& metadata, std::int64_t timestamp) const;
  Result<bool> evaluate(const MetadataMap* metadata, std::int64_t timestamp) const;

  // Conditions of the tree whose key the map lacks (every op counts).
  std::size_t count_missing_keys(const MetadataEntries& metadata) const noexcept;

  // One line: "all(priority lt 5, not(region exists), timestamp gte 100)".
  std::string summary() const;

 private:
  MetadataPredicate() = default;

  Kind kind_ = Kind::All;
  std::vector<MetadataPredicate> children_;  // All, Any; exactly one for Not
  TimestampComparison timestamp_;            // Timestamp
  MetadataCondition condition_;              // Condition
};

}  // namespace vorlit::inline engine
