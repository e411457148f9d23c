/*
 * Answers small questions about a parsed configuration: the word for a statistics level, the level
 * in force once related settings are weighed, and the place that messages name for a node.
 */
#include "config.hpp"

#include <fmt/format.h>

namespace vorlit {

std::string_view stats_level_name(StatsLevel level) noexcept {
  switch (level) {
    case StatsLevel::Off: return "off";
    case StatsLevel::Basic: return "basic";
    case StatsLevel::Full: return "full";
  }
  return "off";
}

StatsLevel GraphConfig::effective_stats_level() const noexcept {
  // A nonzero `watchdog_ms` or `trace_capacity` forces Full, even over an explicit `stats`.
  if (watchdog_ms != 0 || trace_capacity != 0) return StatsLevel::Full;
  if (stats) return *stats;
  return stats_timing.value_or(false) ? StatsLevel::Full : StatsLevel::Basic;
}

std::string node_location(const NodeConfig& node, std::size_t index) {
  if (node.location.empty()) return fmt::format("nodes[{}]", index);
  if (node.name.empty()) return node.location;
  return fmt::format("{} (expanded node `{}`)", node.location, node.name);
}

}  // namespace vorlit
