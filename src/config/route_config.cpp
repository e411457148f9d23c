/*
 * Turns the route entries of a node's mapping into a RouteConfig, working only on nodes already
 * parsed. The section reader sorts pending entries by key and hands each value to a small reader,
 * which answers with an empty optional on a fault; that emptiness travels up and drops the whole
 * section. Only a `when` that yields no predicate also leaves text behind, through the caller's
 * two optional strings.
 */
#include "config/route_config.hpp"

#include <array>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace vorlit::inline engine {

std::string_view route_mode_name(RouteMode mode) noexcept { return mode == RouteMode::All ? "all" : "first"; }

std::string_view route_mode_display(RouteMode mode) noexcept { return mode == RouteMode::All ? "All" : "First"; }

// The match is exact, so "Drop" or an empty word gives Port.
UnmatchedAction unmatched_action(std::string_view unmatched) noexcept {
  if (unmatched == "drop") return UnmatchedAction::Drop;
  if (unmatched == "error") return UnmatchedAction::Error;
  return UnmatchedAction::Port;
}

namespace config {

namespace {

using yaml::Node;

// In the order of RouteKey.
constexpr std::array<std::string_view, 3> kSectionKeys = {"mode", "unmatched", "routes"};
// read_rule addresses its slots by position in this table: 0 is `to`, 1 is `when`, 2 is `default`.
// Reordering the words means changing those indexes too.
constexpr std::array<std::string_view, 3> kRuleKeys = {"to", "when", "default"};

// The values double as indexes into kSectionKeys and into the `met` flags, so a new key needs its
// word at the same position and a larger `met`.
enum class RouteKey : std::uint8_t { Mode, Unmatched, Routes };

std::optional<RouteKey> route_key(Node key) {
  auto text = yaml::as_text(key);
  if (!text) return std::nullopt;
  for (std::size_t k = 0; k < kSectionKeys.size(); ++k) {
    if (*text == kSectionKeys[k]) return static_cast<RouteKey>(k);
  }
  return std::nullopt;
}

std::optional<RouteMode> read_mode(Node n) {
  auto text = yaml::as_text(n);
  // An empty optional equals neither literal, so a value that is not text falls through to
  // nullopt.
  if (text == "first") return RouteMode::First;
  if (text == "all") return RouteMode::All;
  return std::nullopt;
}

// The predicate reader keeps no reasons, and for most faults the forms it
// accepts say enough. A timestamp bound past the 64-bit range does not: it
// looks like a well-formed comparison. Finds the first such bound below
// `when`, each shared record once.
std::string explain_unreadable_when(Node when) {
  std::vector<Node> pending{when};
  std::unordered_set<std::uint32_t> seen;
  auto out_of_range = [](Node v) {
    if (!v.is_scalar() || v.has_tag() || !v.is_plain()) return false;
    const yaml::Scalar s = v.scalar();
    // For example, a UInt of 9223372036854775808 is one above the signed maximum and has no as_i64
    // value.
    return (s.type == yaml::Scalar::Type::UInt && !yaml::as_i64(v)) ||
           (s.type == yaml::Scalar::Type::Float && s.integer_overflow);
  };
  while (!pending.empty()) {
    const Node n = pending.back();
    pending.pop_back();
    // Marking records by index keeps a value reached by several paths from being walked again.
    if (n.is_scalar() || !seen.insert(n.index()).second) continue;
    for (std::size_t i = 0; i < n.size(); ++i) {
      if (n.is_sequence()) {
        pending.push_back(n.item(i));
        continue;
      }
      const Node v = n.value(i);
      if (yaml::as_text(n.key(i)) == "timestamp") {
        // Two shapes carry a bound: a two-item sequence, with the bound second, and otherwise a
        // `value` key.
        const Node bound = v.is_sequence() && v.size() == 2 ? v.item(1) : v.find("value");
        if (out_of_range(bound)) {
          return yaml::located(fmt::format("timestamp value `{}` is out of range: expected a signed 64-bit integer",
                                           yaml::excerpt(bound.text())),
                               bound.mark())
              .message();
        }
      }
      pending.push_back(v);
    }
  }
  return {};
}

std::optional<RouteRule> read_rule(Node n, std::size_t index, std::string* fault, std::string* reason) {
  if (!n.is_mapping() || n.has_tag()) return std::nullopt;
  std::array<Node, 3> given;
  for (std::size_t i = 0; i < n.size(); ++i) {
    auto key = yaml::as_text(n.key(i));
    if (!key) return std::nullopt;
    std::size_t k = 0;
    while (k < kRuleKeys.size() && kRuleKeys[k] != *key) ++k;
    // An unknown key and a repeated one both refuse the rule; a slot already filled is how the
    // repeat shows.
    if (k == kRuleKeys.size() || given[k].present()) return std::nullopt;
    given[k] = n.value(i);
  }
  RouteRule rule;
  auto to = yaml::as_text(given[0]);
  if (!given[0].present() || !to) return std::nullopt;
  rule.to = std::string(*to);
  // An untagged null counts as no `when` at all, while a tagged null still goes to the predicate
  // reader and can fail there.
  if (given[1].present() && !(given[1].is_null() && !given[1].has_tag())) {
    rule.when = MetadataPredicate::from_yaml(given[1]);
    if (!rule.when) {
      if (fault != nullptr) *fault = fmt::format("routes[{}].when", index);
      if (reason != nullptr) *reason = explain_unreadable_when(given[1]);
      return std::nullopt;
    }
  }
  if (given[2].present()) {
    auto flag = yaml::as_bool(given[2]);
    if (!flag) return std::nullopt;
    rule.is_default = *flag;
  }
  return rule;
}

std::optional<std::vector<RouteRule>> read_rules(Node n, std::string* fault, std::string* reason) {
  if (!n.is_sequence() || n.has_tag()) return std::nullopt;
  std::vector<RouteRule> rules;
  rules.reserve(n.size());
  // One unreadable rule discards the list, including the rules read before it. An empty sequence
  // is accepted and gives no rules.
  for (std::size_t i = 0; i < n.size(); ++i) {
    auto rule = read_rule(n.item(i), i, fault, reason);
    if (!rule) return std::nullopt;
    rules.push_back(std::move(*rule));
  }
  return rules;
}

}  // namespace

std::span<const std::string_view> route_section_keys() noexcept { return kSectionKeys; }
std::span<const std::string_view> route_rule_keys() noexcept { return kRuleKeys; }

std::optional<RouteConfig> read_route_section(std::vector<PendingEntry>& pending, std::string* fault,
                                             std::string* reason) {
  RouteConfig section;
  std::array<bool, 3> met{};
  std::vector<PendingEntry> left;
  left.reserve(pending.size());
  bool failed = false;
  for (const PendingEntry& entry : pending) {
    // After a fault every later entry is treated as having no route key, which keeps it pending in
    // its original order.
    std::optional<RouteKey> key = failed ? std::nullopt : route_key(entry.key);
    if (!key) {
      left.push_back(entry);
      continue;
    }
    // Taken out as it is reached, before its value is read: a faulty route
    // key is consumed, the route keys after it stay behind.
    auto k = static_cast<std::size_t>(*key);
    // A second `mode` fails here without its value being read.
    bool ok = !met[k];
    met[k] = true;
    if (ok) {
      switch (*key) {
        case RouteKey::Mode:
          if (auto mode = read_mode(entry.value)) {
            section.mode = *mode;
          } else {
            ok = false;
          }
          break;
        case RouteKey::Unmatched:
          if (auto text = yaml::as_text(entry.value)) {
            section.unmatched = std::string(*text);
          } else {
            ok = false;
          }
          break;
        case RouteKey::Routes:
          if (auto rules = read_rules(entry.value, fault, reason)) {
            section.routes = std::move(*rules);
          } else {
            ok = false;
          }
          break;
      }
    }
    failed = !ok;
  }
  // Replaced on failure too: from `mode`, `x`, a faulty `routes`, `unmatched`, the caller gets
  // back `x` and `unmatched`.
  pending = std::move(left);
  if (failed) return std::nullopt;
  return section;
}

}  // namespace config

}  // namespace vorlit::inline engine
