// Packet metadata: values and the shared key-ordered map a packet body holds.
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

}  // namespace vorlit::inline engine
