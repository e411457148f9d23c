// A route node's section: its mode, what happens to unmatched packets and
// its rules. The three keys stand directly in the node's mapping; the node
// reader hands over the entries that are not its own, and this reader takes
// the route keys out of them. A section that cannot be read is absent; the
// reader reports nothing, and validation tells a route node that lacks one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/predicate.hpp"
#include "yaml/value.hpp"

namespace vorlit::inline engine {

enum class RouteMode : std::uint8_t { First = 0, All = 1 };

// "first" / "all", the YAML spellings.
std::string_view route_mode_name(RouteMode mode) noexcept;
// "First" / "All", the display names.
std::string_view route_mode_display(RouteMode mode) noexcept;

// What a route node does with a packet no rule took: drop it, fail the
// call, or send it to the output port its `unmatched` word names.
enum class UnmatchedAction : std::uint8_t { Drop, Error, Port };

// "drop" and "error" are the two actions; any other word is a port name.
UnmatchedAction unmatched_action(std::string_view unmatched) noexcept;

struct RouteRule {
  std::string to;
  std::optional<MetadataPredicate> when;
  bool is_default = false;  // YAML key `default`
  friend bool operator==(const RouteRule&, const RouteRule&) = default;
};

struct RouteConfig {
  RouteMode mode = RouteMode::First;
  std::string unmatched = "drop";  // as written; read with unmatched_action()
  std::vector<RouteRule> routes;
  friend bool operator==(const RouteConfig&, const RouteConfig&) = default;
};

// A mapping entry of a node that is not one of the node's own keys, kept
// for a second reading. Views into the document being read.
struct PendingEntry {
  yaml::Node key;
  yaml::Node value;
};

namespace config {

// "drop", the default of `unmatched`.
constexpr std::string_view default_route_unmatched() noexcept { return "drop"; }

// The route keys of a node ("mode", "unmatched", "routes") and the keys of
// one rule ("to", "when", "default"), in reading order.
std::span<const std::string_view> route_section_keys() noexcept;
std::span<const std::string_view> route_rule_keys() noexcept;

// Why a rule's `when` did not read: the predicate reader keeps no reasons, so
// the text names the forms it accepts.
inline constexpr std::string_view kUnreadableWhen =
    "not a predicate: expected a mapping with `all`, `any`, `not` or `timestamp`, or a condition "
    "{metadata, op, value}; a list of conditions goes under `all` or `any`";

// Walks the pending entries in document order, taking out each `mode`,
// `unmatched` and `routes` entry as it is reached. The first fault ends the
// walk: the section is absent and the route keys after the faulty one stay
// pending. Never fails otherwise; keys not met take their defaults.
// When the fault is a rule's `when` that reads as no predicate, `fault`
// (when given) receives its path below the node ("routes[1].when"), and
// `reason` (when given) a located text for the faults that the forms alone
// do not explain (a timestamp bound out of range), else "".
std::optional<RouteConfig> read_route_section(std::vector<PendingEntry>& pending, std::string* fault = nullptr,
                                             std::string* reason = nullptr);

}  // namespace config

}  // namespace vorlit::inline engine
