#include "base/index_set.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vorlit::engine::base {
namespace {

TEST(IndexSetTest, InsertAndEraseReportWhetherTheSetChanged) {
  IndexSet s;
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.insert(3));
  EXPECT_FALSE(s.insert(3));
  EXPECT_TRUE(s.contains(3));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_FALSE(s.erase(4));
  EXPECT_FALSE(s.erase(1000));  // past every word so far
  EXPECT_TRUE(s.erase(3));
  EXPECT_FALSE(s.erase(3));
  EXPECT_TRUE(s.empty());
}

TEST(IndexSetTest, ListsItsMembersInAscendingOrderAcrossWords) {
  IndexSet s;
  std::set<std::size_t> model;
  // Word edges and a long jump, inserted out of order and partly removed.
  for (std::size_t i : {200u, 0u, 63u, 64u, 127u, 1u, 128u, 65u}) {
    EXPECT_EQ(s.insert(i), model.insert(i).second);
  }
  for (std::size_t i : {64u, 5u, 200u}) {
    EXPECT_EQ(s.erase(i), model.erase(i) != 0);
  }
  EXPECT_EQ(s.to_vector(), std::vector<std::size_t>(model.begin(), model.end()));
  EXPECT_EQ(s.size(), model.size());
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.to_vector().empty());
  EXPECT_FALSE(s.contains(63));
}

}  // namespace
}  // namespace vorlit::engine::base
