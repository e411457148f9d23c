#include "base/suggest.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace vorlit::inline engine::diagnostic {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::vector<char32_t> bc = utf8::decode(b);
  const std::vector<char32_t> ac = utf8::decode(a);
  const std::size_t m = bc.size();
  std::vector<std::size_t> prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= ac.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      if (ac[i - 1] == bc[j - 1]) {
        cur[j] = prev[j - 1];
      } else {
        cur[j] = 1 + std::min({prev[j - 1], prev[j], cur[j - 1]});
      }
    }
    std::swap(prev, cur);
  }
  return prev[m];
}

namespace detail {

bool acceptable(std::string_view query, std::string_view candidate, std::size_t* distance) {
  const std::size_t longer = std::max(query.size(), candidate.size());
  const std::size_t limit = longer > 4 ? 2 : 1;
  const std::size_t d = edit_distance(query, candidate);
  *distance = d;
  return d <= limit;
}

std::string format_suggestion(std::string_view name) { return fmt::format("; did you mean `{}`?", name); }

}  // namespace detail
}  // namespace vorlit::inline engine::diagnostic
