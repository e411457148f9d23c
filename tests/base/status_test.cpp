/*
 * Checks errors as values: how kind, message and added context become a display text and a status
 * code, and how a result carries either a value or an error through several calls. Three small
 * functions form a chain in which the try macro leaves at the first failure. The last test covers
 * timestamps, whose reserved values at both ends of the int64 range print as names.
 */
#include "base/status.hpp"

#include <gtest/gtest.h>

#include "base/timestamp.hpp"

namespace vorlit {
namespace {

TEST(ErrorTest, ContextsNestLatestFirstBehindTheKindPrefix) {
  Result<int> r = unexpected(Error::invalid_argument("bad value"));
  // The result is moved in and assigned back; each call puts its context before the text so far,
  // so the file added last is read first.
  r = Error::with_context(std::move(r), "nodes[0]");
  r = Error::with_context(std::move(r), "file `g.yaml`");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file `g.yaml`: nodes[0]: bad value");
  EXPECT_EQ(r.error().display(), "invalid argument or config: file `g.yaml`: nodes[0]: bad value");
  // Context changes the text only: the code is still the one of the kind.
  EXPECT_EQ(r.error().status_code(), 1u);
}

TEST(ErrorTest, SuccessPassesThroughWithContext) {
  Result<int> r = 7;
  r = Error::with_context(std::move(r), "ignored");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST(ErrorTest, MessagelessKindsAreUnchangedByContext) {
  const std::pair<Error, const char*> cases[] = {
      {Error::would_block(), "temporarily unavailable (queue full or no data)"},
      {Error::timeout(), "timeout"},
      {Error::cancelled(), "cancelled"},
      {Error::closed(), "closed"},
  };
  for (const auto& [error, text] : cases) {
    // Works on a copy, so the table entry is still the plain error for the comparison.
    Error e = Error(error).context("ctx");
    EXPECT_EQ(e, error);
    EXPECT_EQ(e.display(), text);
    EXPECT_EQ(e.message(), "");
  }
}

TEST(ErrorTest, DisplayTextsAndStatusCodesFollowTheKindTable) {
  // An empty message keeps the prefix with its colon and space, as in the not_found row, while
  // kinds that take no message print no colon.
  const std::tuple<Error, std::string, std::uint32_t> cases[] = {
      {Error::invalid_argument("m"), "invalid argument or config: m", 1},
      {Error::not_found(""), "not found: ", 2},
      {Error::kernel_failed("m"), "kernel failed: m", 3},
      {Error::internal_panic("m"), "internal panic: m", 4},
      {Error::would_block(), "temporarily unavailable (queue full or no data)", 5},
      {Error::timeout(), "timeout", 6},
      {Error::cancelled(), "cancelled", 7},
      {Error::closed(), "closed", 8},
      {Error::abi_mismatch("m"), "ABI mismatch: m", 9},
      {Error::unsupported("m"), "unsupported in this version: m", 10},
      {Error::invalid_state("graph not yet initialized"),
       "operation not allowed in current state: graph not yet initialized", 11},
  };
  for (const auto& [error, text, code] : cases) {
    EXPECT_EQ(error.display(), text);
    EXPECT_EQ(error.status_code(), code);
  }
}

Result<int> parse_positive(int v) {
  if (v <= 0) return unexpected(Error::invalid_argument("not positive"));
  return v;
}
Status check_even(int v) {
  if (v % 2) return unexpected(Error::invalid_argument("odd"));
  return {};
}
Result<int> doubled_if_even(int v) {
  // Gives the value, or returns the error from this function at once: -1 stops here, 3 passes and
  // stops at check_even, and 4 passes both and yields 8.
  int p = VORLIT_TRY(parse_positive(v));
  VORLIT_TRY(check_even(p));
  return p * 2;
}

TEST(ErrorTest, TryPropagatesTheFirstError) {
  EXPECT_EQ(doubled_if_even(4).value(), 8);
  EXPECT_EQ(doubled_if_even(-1).error().message(), "not positive");
  EXPECT_EQ(doubled_if_even(3).error().message(), "odd");
}

TEST(TimestampTest, DisplaysSentinelsByNameAndNeighboursAsNumbers) {
  // Three values at each end have names; kMin + 3 and kMax - 3 are the first that print as plain
  // numbers.
  const std::pair<std::int64_t, const char*> cases[] = {
      {Timestamp::kMin, "Unset"},
      {Timestamp::kMin + 1, "Unstarted"},
      {Timestamp::kMin + 2, "PreStream"},
      {Timestamp::kMin + 3, "-9223372036854775805"},
      {-1, "-1"},
      {0, "0"},
      {42, "42"},
      {Timestamp::kMax - 3, "9223372036854775804"},
      {Timestamp::kMax - 2, "PostStream"},
      {Timestamp::kMax - 1, "OneOverPostStream"},
      {Timestamp::kMax, "Done"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(Timestamp(value).to_string(), text) << value;
  // A default-constructed timestamp is unset, not time 0.
  EXPECT_TRUE(Timestamp().is_unset());
  EXPECT_LT(Timestamp::PreStream(), Timestamp(0));
}

}  // namespace
}  // namespace vorlit
