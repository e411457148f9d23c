// Predicates over packet metadata and timestamps: the tree route rules test
// packets with, its YAML forms, its checks, its evaluation and its one-line
// summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "core/metadata.hpp"

namespace vorlit::inline engine {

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
