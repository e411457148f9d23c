// The trace ring as chrome-trace JSON (the Trace Event Format that trace
// viewers open): one metadata event naming the process, one per thread
// number, then one complete ("X") event per kernel call, oldest first.
// Times stay in microseconds, the unit the format reads for `ts` and `dur`.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/trace_ring.hpp"

namespace vorlit::inline engine::trace {

// (node name, kernel name), indexed by node index.
using NodeNames = std::pair<std::string, std::string>;

// Appends one JSON string literal, quotes included: `"`, `\`, line feed,
// carriage return and tab get their short escapes, other characters below
// U+0020 become \u00xx, everything else (U+007F and non-ASCII included) is
// copied as UTF-8. A byte sequence that is not UTF-8 is written as U+FFFD,
// so the result always parses.
void json_escape(std::string& out, std::string_view text);

// The whole export for these events and this name table; a pure function.
// No events give exactly {"traceEvents":[],"displayTimeUnit":"ms"}. An event
// whose node index is past the table is named "<unknown>" with an empty
// kernel, and a negative duration is written as 0.
std::string to_chrome_trace_json(std::span<const TraceEvent> events, std::span<const NodeNames> names);

}  // namespace vorlit::inline engine::trace
