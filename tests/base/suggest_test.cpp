/*
 * Checks the search for a likely intended name, from the edit distance up to the finished hint.
 * Distances count characters, while the largest distance allowed for a hint follows the byte
 * length of the longer name. did_you_mean returns the hint as a ready suffix, or an empty string
 * when no candidate is near enough. The final test holds the search to a time bound on very long
 * names.
 */
#include "base/suggest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vorlit::diagnostic {
namespace {

TEST(EditDistanceTest, CountsCharactersWithoutTransposition) {
  // Swapped neighbours cost two edits, so sync and sycn are 2 apart. An accented letter is one
  // character despite its two bytes, so café and cafe are 1 apart.
  const std::tuple<const char*, const char*, std::size_t> cases[] = {
      {"", "", 0},        {"", "abc", 3},     {"abc", "", 3},          {"sync", "sycn", 2},
      {"syncc", "sync", 1}, {"café", "cafe", 1}, {"kitten", "sitting", 3}, {"日本", "日本語", 1},
  };
  for (const auto& [a, b, d] : cases) EXPECT_EQ(edit_distance(a, b), d) << a << " / " << b;
}

// The bounded distance is exact up to the limit and says "over" beyond it,
// for ASCII and multibyte texts, long and short.
TEST(EditDistanceTest, WithinALimitAgreesWithTheFullDistance) {
  const std::string long_a(100, 'a');
  // The two long texts differ only in the middle, with equal characters on both sides of the one
  // edit.
  const std::string long_b = long_a.substr(0, 50) + "b" + long_a.substr(51);
  const std::string words[] = {"",       "a",      "ab",       "sync",   "sycn",     "syncc",   "café",
                               "cafe",   "日本",   "日本語",   "kitten", "sitting",  "abcdeg",  "abcdxx",
                               "batch",  "bach",   "ThreadPoolExecutor", "DelegatingExecutor", long_a, long_b};
  for (const std::string& a : words) {
    for (const std::string& b : words) {
      const std::size_t full = edit_distance(a, b);
      for (std::size_t limit = 0; limit <= 3; ++limit) {
        // Anything over the limit is reported as limit + 1: kitten and sitting are 3 apart, so
        // limits 0, 1 and 2 give 1, 2 and 3, and limit 3 gives the exact 3.
        EXPECT_EQ(edit_distance_within(a, b, limit), std::min(full, limit + 1))
            << a << " / " << b << " within " << limit;
      }
    }
  }
}

TEST(DidYouMeanTest, LimitFollowsTheLongerByteLength) {
  const std::vector<std::string_view> policies = {"sync", "immediate", "fixed_size", "sync_set", "batch"};
  const std::tuple<const char*, std::string> cases[] = {
      {"sycn", ""},                                  // distance 2, longer name 4 bytes: limit 1
      {"syncc", "; did you mean `sync`?"},           // 5 bytes: limit 2
      {"bach", "; did you mean `batch`?"},
      {"fixed", ""},
      {"", ""},
  };
  // A shared beginning earns nothing: fixed is five insertions away from fixed_size, too far even
  // for a name of 10 bytes.
  for (const auto& [query, expected] : cases) EXPECT_EQ(did_you_mean(query, policies), expected) << query;
  // A 5-byte query may reach a 3-byte candidate at distance 2.
  EXPECT_EQ(did_you_mean("abcde", {"abc"}), "; did you mean `abc`?");
  // Characters for the distance, bytes for the limit.
  EXPECT_EQ(did_you_mean("cafe", {"cafè"}), "; did you mean `cafè`?");
  // Two edits, x to é and y removed, just reach the limit of 2 for 5 bytes.
  EXPECT_EQ(did_you_mean("cafxy", {"café"}), "; did you mean `café`?");
}

TEST(DidYouMeanTest, NearestWinsAndTiesGoToTheBytewiseSmallerWhateverTheOrder) {
  EXPECT_EQ(did_you_mean("ab", {"ac", "aa"}), "; did you mean `aa`?");
  EXPECT_EQ(did_you_mean("ab", {"aa", "ac"}), "; did you mean `aa`?");
  // The nearer name wins although it comes second: abcdeg is 1 away, abcdxx 2.
  EXPECT_EQ(did_you_mean("abcdef", {"abcdxx", "abcdeg"}), "; did you mean `abcdeg`?");
  // Case counts as an edit, so both candidates are 1 away, and the tie goes to the capital K, the
  // smaller byte.
  EXPECT_EQ(did_you_mean("Kernel", {"kernel", "Kernal"}), "; did you mean `Kernal`?");
}

TEST(DidYouMeanTest, EmptyQueryOrCandidatesGiveNothing) {
  // Even a candidate equal to the empty query gives no hint.
  EXPECT_EQ(did_you_mean("", {""}), "");
  EXPECT_EQ(did_you_mean("x", std::vector<std::string>{}), "");
}

TEST(DidYouMeanTest, AcceptsMapKeysAndOwnedNames) {
  std::map<std::string, int> subgraphs = {{"camera", 1}, {"decoder", 2}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : subgraphs) keys.push_back(k);
  EXPECT_EQ(did_you_mean("camra", keys), "; did you mean `camera`?");
  // ThreadPool lacks the eight letters of Executor, too many edits for an 18-byte name.
  EXPECT_EQ(did_you_mean("ThreadPool", {"ThreadPoolExecutor", "DelegatingExecutor"}), "");
}

// A hostile description can make names as long as it likes: the search must
// stay linear in their length, however many long candidates there are.
TEST(DidYouMeanTest, LongNamesCostTimeLinearInTheirLength) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> candidates;
    // Only whether this is empty gets compared, so "found" stands for any hint and the huge names
    // need not be spelled out.
    std::string expected;
  };
  const std::string mega(1'000'000, 'x');
  std::string one_off = mega;
  one_off[500'000] = 'y';
  std::vector<std::string> many_long;
  // Every 26th name consists of a's, one edit from the query of 10,000 a's and a b. The query of #
  // signs shares no character with any name.
  for (int i = 0; i < 500; ++i) many_long.push_back(std::string(10'000, static_cast<char>('a' + i % 26)));
  std::vector<std::string> near_long = many_long;
  std::string multibyte;
  for (int i = 0; i < 100'000; ++i) multibyte += "\xc3\xa9";
  std::string multibyte_off = multibyte;
  // One ASCII letter replaces the first two-byte character: a single edit in characters, two in
  // bytes.
  multibyte_off.replace(0, 2, "e");
  const Case cases[] = {
      {"1 MB one letter off", mega, {one_off}, "found"},
      {"1 MB against a short name", mega, {"x"}, ""},
      {"500 candidates of 10 KB", std::string(10'000, 'a') + "b", many_long, "found"},
      {"500 candidates of 10 KB, none close", std::string(10'000, '#'), near_long, ""},
      {"multibyte, one character off", multibyte, {multibyte_off}, "found"},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    const std::string got = did_you_mean(c.query, c.candidates);
    const auto took = Clock::now() - start;
    EXPECT_EQ(got.empty(), c.expected.empty()) << c.what;
    // Linear work stays far below this bound, whereas a full distance table for two names of a
    // million characters would have 10^12 cells.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.what;
  }
}

}  // namespace
}  // namespace vorlit::diagnostic
