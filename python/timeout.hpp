// Timeouts given in seconds by Python callers, as the C waits take them.
#pragma once

#include <pybind11/pybind11.h>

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

// A wait without deadline runs as timed waits of this length, so that the
// thread takes the interpreter lock back between them and runs the pending
// signal handlers (Ctrl-C) even while the run never ends.
constexpr int64_t kSignalCheckMs = 100;

// Runs `slice(ms)`, a timed C wait that releases the interpreter lock itself
// and returns its status, until it returns anything but a timeout. Between
// slices, with the lock held, pending signal handlers run; an exception they
// raise (KeyboardInterrupt) ends the wait and propagates, leaving the graph
// as it was. Needs the interpreter lock.
template <class Slice>
uint32_t wait_in_slices(Slice&& slice) {
  for (;;) {
    const uint32_t status = slice(kSignalCheckMs);
    if (status != VORLIT_ERR_TIMEOUT) {
      return status;
    }
    if (PyErr_CheckSignals() != 0) {
      throw pybind11::error_already_set();
    }
  }
}

}  // namespace vorlit_python
