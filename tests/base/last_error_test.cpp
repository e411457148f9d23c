/*
 * Checks that the stored error text belongs to the calling thread, and that both reading calls,
 * get and take, leave it in place.
 */
#include "base/last_error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vorlit::base::last_error {
namespace {

TEST(LastErrorTest, EachThreadStartsEmptyAndKeepsItsOwnText) {
  set("failure on the test thread");
  std::string other_before, other_after;
  std::thread([&] {
    other_before = get();
    set("other thread");
    other_after = take();
  }).join();
  EXPECT_EQ(other_before, "");
  EXPECT_EQ(other_after, "other thread");
  EXPECT_STREQ(get(), "failure on the test thread");
}

TEST(LastErrorTest, TakeLeavesTheSlotAndNulTextsAreStoredEmpty) {
  set("kept");
  EXPECT_EQ(take(), "kept");
  EXPECT_EQ(take(), "kept");
  set(std::string_view("a\0b", 3));
  // The length 3 carries the NUL into set, and the whole text is dropped rather than cut to "a".
  EXPECT_STREQ(get(), "");
}

}  // namespace
}  // namespace vorlit::base::last_error
