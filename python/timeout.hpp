// Timeouts given in seconds by Python callers, as the C waits take them.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "vorlit/vorlit.h"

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

// A wait runs as timed waits of at most this length, so that the thread
// takes the interpreter lock back between them and runs the pending signal
// handlers (Ctrl-C) even while the run never ends.
constexpr int64_t kSignalCheckMs = 100;

// Runs `slice(ms)`, a timed C wait that releases the interpreter lock itself
// and returns its status, until it returns anything but a timeout or the
// wait's deadline `ms` (nullopt: none) has passed; each slice lasts at most
// kSignalCheckMs, the last one what is left. A wait of 0 ms or less is one
// slice of that length. Between slices, with the lock held, pending signal
// handlers run; an exception they raise (KeyboardInterrupt) ends the wait and
// propagates, leaving the graph as it was. Needs the interpreter lock.
template <class Slice>
uint32_t wait_in_slices(std::optional<int64_t> ms, Slice&& slice) {
  if (ms && *ms <= 0) {
    return slice(*ms);
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Past what the clock can reach, a deadline is none.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start).count();
  const std::optional<Clock::time_point> deadline =
      ms && *ms < room ? std::optional(start + std::chrono::milliseconds(*ms)) : std::nullopt;
  for (;;) {
    int64_t wait = kSignalCheckMs;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait = std::clamp<int64_t>(left, 0, kSignalCheckMs);
    }
    const uint32_t status = slice(wait);
    if (status != VORLIT_ERR_TIMEOUT || (deadline && Clock::now() >= *deadline)) {
      return status;
    }
    if (PyErr_CheckSignals() != 0) {
      throw pybind11::error_already_set();
    }
  }
}

}  // namespace vorlit_python
