// "Did you mean" suggestions for names that were not found.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlit::inline engine::diagnostic {

// Levenshtein distance counted in characters (Unicode scalar values).
std::size_t edit_distance(std::string_view a, std::string_view b);
// The same distance when it is at most `limit`, else limit + 1; gives up on
// a pair as soon as the limit is out of reach, which is what suggestions
// need of most candidates.
std::size_t edit_distance_within(std::string_view a, std::string_view b, std::size_t limit);

namespace detail {
// Whether `candidate` is close enough to `query`, and if so its distance
// (otherwise `*distance` is only known to be over the limit).
bool acceptable(std::string_view query, std::string_view candidate, std::size_t* distance);
// True when (d, name) beats the current best (db, best).
inline bool better(std::size_t d, std::string_view name, std::size_t db, std::string_view best) {
  return d < db || (d == db && name < best);
}
std::string format_suggestion(std::string_view name);
}  // namespace detail

// "; did you mean `{}`?" naming the nearest acceptable candidate (ties go to
// the bytewise smaller name, whatever the order), or "" when none is.
// `candidates` is any range of things convertible to std::string_view; for a
// map, pass a range of its keys.
template <class Range>
std::string did_you_mean(std::string_view query, const Range& candidates) {
  if (query.empty()) return {};
  bool found = false;
  std::size_t best_distance = 0;
  std::string_view best;
  for (const auto& c : candidates) {
    std::string_view name(c);
    std::size_t d;
    if (!detail::acceptable(query, name, &d)) continue;
    if (!found || detail::better(d, name, best_distance, best)) {
      found = true;
      best_distance = d;
      best = name;
    }
  }
  return found ? detail::format_suggestion(best) : std::string();
}

inline std::string did_you_mean(std::string_view query, std::initializer_list<std::string_view> candidates) {
  return did_you_mean<std::initializer_list<std::string_view>>(query, candidates);
}

}  // namespace vorlit::inline engine::diagnostic
