// The time carried by every packet: a signed 64-bit value with six named
// sentinels at the two ends of its range.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <string>

namespace vorlit::inline engine {

class Timestamp {
 public:
  static constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

  constexpr Timestamp() noexcept : value_(kMin) {}
  constexpr explicit Timestamp(std::int64_t value) noexcept : value_(value) {}

  static constexpr Timestamp Unset() noexcept { return Timestamp(kMin); }
  static constexpr Timestamp Unstarted() noexcept { return Timestamp(kMin + 1); }
  static constexpr Timestamp PreStream() noexcept { return Timestamp(kMin + 2); }
  static constexpr Timestamp PostStream() noexcept { return Timestamp(kMax - 2); }
  static constexpr Timestamp OneOverPostStream() noexcept { return Timestamp(kMax - 1); }
  static constexpr Timestamp Done() noexcept { return Timestamp(kMax); }

  constexpr std::int64_t value() const noexcept { return value_; }
  constexpr bool is_unset() const noexcept { return value_ == kMin; }
  // True for the six named sentinels.
  constexpr bool is_special() const noexcept { return value_ <= kMin + 2 || value_ >= kMax - 2; }

  // The sentinel's name, or the value in plain decimal.
  std::string to_string() const;

  friend constexpr auto operator<=>(Timestamp, Timestamp) = default;

 private:
  std::int64_t value_;
};

}  // namespace vorlit::inline engine
