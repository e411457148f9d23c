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
// limit + 1 stands for anything larger. Only the diagonal band of width
// 2 * limit + 1 can hold a cell within the limit, so only that band is
// computed (cells outside it read as limit + 1): the cost is linear in the
// names' length, which a hostile description may make huge.
template <class A, class B>
std::size_t bounded_distance(const A& a, const B& b, std::size_t limit) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  const std::size_t over = limit + 1;
  // The length difference alone is a lower bound.
  if ((n > m ? n - m : m - n) > limit) return over;
  // Names are short: two rows on the stack serve almost every call. A row
  // has one spare cell past the end so the band's right neighbour can
  // always be written.
  constexpr std::size_t kStackRow = 64;
  std::array<std::size_t, kStackRow> stack_prev, stack_cur;
  std::vector<std::size_t> heap_prev, heap_cur;
  std::size_t* prev = stack_prev.data();
  std::size_t* cur = stack_cur.data();
  if (m + 2 > kStackRow) {
    heap_prev.resize(m + 2);
    heap_cur.resize(m + 2);
    prev = heap_prev.data();
    cur = heap_cur.data();
  }
  const std::size_t first_hi = std::min(m, limit);
  for (std::size_t j = 0; j <= first_hi; ++j) prev[j] = j;
  prev[first_hi + 1] = over;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t lo = i > limit ? i - limit : 1;
    const std::size_t hi = std::min(m, i + limit);
    std::size_t row_min = over;
    if (lo == 1) {
      cur[0] = std::min(i, over);
      row_min = cur[0];
    } else {
      cur[lo - 1] = over;
    }
    for (std::size_t j = lo; j <= hi; ++j) {
      std::size_t d = a[i - 1] == b[j - 1] ? prev[j - 1] : 1 + std::min({prev[j - 1], prev[j], cur[j - 1]});
      cur[j] = std::min(d, over);
      row_min = std::min(row_min, cur[j]);
    }
    cur[hi + 1] = over;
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
  // Lengths that differ by more than the limit settle it before any
  // decoding: a character is at most four bytes, so the byte lengths bound
  // the character counts.
  const std::size_t shorter = std::min(query.size(), candidate.size());
  if (longer > 4 * (shorter + limit)) {
    *distance = limit + 1;
    return false;
  }
  const std::size_t query_chars = utf8::char_count(query);
  const std::size_t candidate_chars = utf8::char_count(candidate);
  if (query_chars > candidate_chars + limit || candidate_chars > query_chars + limit) {
    *distance = limit + 1;
    return false;
  }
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
