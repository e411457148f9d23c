// Timeouts given in seconds by Python callers, as the C waits take them.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace vorlit_python {

// Milliseconds for a timed C wait, or nullopt for a wait without deadline.
// Seconds are multiplied by 1000 and truncated toward zero. None, +inf and
// anything at or beyond 2^63 ms wait without deadline (a deadline no clock
// reaches); NaN waits 0; negatives down to -inf give a negative count, which
// the C waits treat as 0.
inline std::optional<int64_t> timeout_ms(std::optional<double> seconds) noexcept {
  if (!seconds) {
    return std::nullopt;
  }
  const double ms = *seconds * 1000.0;
  if (std::isnan(ms)) {
    return 0;
  }
  constexpr double two_to_63 = 9223372036854775808.0;
  if (ms >= two_to_63) {
    return std::nullopt;
  }
  if (ms < -two_to_63) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(ms);
}

}  // namespace vorlit_python
