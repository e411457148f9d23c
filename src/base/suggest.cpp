#include "base/suggest.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace vorlit::inline engine::diagnostic {

namespace {

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Levenshtein distance over two sequences of characters, given up as soon as
// it cannot stay within `limit`: the answer is exact up to `limit`, and
// limit + 1 stands for anything larger. Every cell is capped at limit + 1, so
// a row whose smallest cell is over the limit ends the search.
template <class A, class B>
std::size_t bounded_distance(const A& a, const B& b, std::size_t limit) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  const std::size_t over = limit + 1;
  // The length difference alone is a lower bound.
  if ((n > m ? n - m : m - n) > limit) return over;
  // Names are short: two rows on the stack serve almost every call.
  constexpr std::size_t kStackRow = 64;
  std::array<std::size_t, kStackRow> stack_prev, stack_cur;
  std::vector<std::size_t> heap_prev, heap_cur;
  std::size_t* prev = stack_prev.data();
  std::size_t* cur = stack_cur.data();
  if (m + 1 > kStackRow) {
    heap_prev.resize(m + 1);
    heap_cur.resize(m + 1);
    prev = heap_prev.data();
    cur = heap_cur.data();
  }
  for (std::size_t j = 0; j <= m; ++j) prev[j] = std::min(j, over);
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = std::min(i, over);
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= m; ++j) {
      std::size_t d = a[i - 1] == b[j - 1] ? prev[j - 1] : 1 + std::min({prev[j - 1], prev[j], cur[j - 1]});
      cur[j] = std::min(d, over);
      row_min = std::min(row_min, cur[j]);
    }
    if (row_min > limit) return over;
    std::swap(prev, cur);
  }
  return prev[m];
}

struct Bytes {
  std::string_view text;
  std::size_t size() const noexcept { return text.size(); }
  unsigned char operator[](std::size_t i) const noexcept { return static_cast<unsigned char>(text[i]); }
};

}  // namespace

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

std::size_t edit_distance_within(std::string_view a, std::string_view b, std::size_t limit) {
  // ASCII texts are their own characters: no decoding, no allocation.
  if (is_ascii(a) && is_ascii(b)) return bounded_distance(Bytes{a}, Bytes{b}, limit);
  return bounded_distance(utf8::decode(a), utf8::decode(b), limit);
}

namespace detail {

bool acceptable(std::string_view query, std::string_view candidate, std::size_t* distance) {
  const std::size_t longer = std::max(query.size(), candidate.size());
  const std::size_t limit = longer > 4 ? 2 : 1;
  const std::size_t d = edit_distance_within(query, candidate, limit);
  *distance = d;
  return d <= limit;
}

// The candidates are names from a description or a host; one holding a
// control character must not split or empty the message it ends.
std::string format_suggestion(std::string_view name) {
  return fmt::format("; did you mean `{}`?", utf8::escape_controls(name));
}

}  // namespace detail
}  // namespace vorlit::inline engine::diagnostic
