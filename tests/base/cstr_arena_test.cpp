/*
 * Checks that interning gives one lasting C-string pointer per distinct text within an arena, and
 * that separate arenas share none.
 */
#include "base/cstr_arena.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vorlit::base {
namespace {

TEST(CStrArenaTest, SameTextSamePointerPerArena) {
  CStrArena a, b;
  const char* p1 = a.intern("a");
  // The temporary string has its own buffer, so equal pointers require matching by content, not by
  // address.
  const char* p2 = a.intern(std::string("a"));
  EXPECT_EQ(p1, p2);
  EXPECT_STREQ(p1, "a");
  EXPECT_NE(p1, b.intern("a"));
  EXPECT_NE(p1, a.intern("b"));
  // A text with a NUL byte gets "" under its own entry, apart from "".
  const char* nul = a.intern(std::string_view("x\0y", 3));
  EXPECT_STREQ(nul, "");
  // Both texts read as "", so only their addresses can tell the two entries apart.
  EXPECT_NE(nul, a.intern(""));
  EXPECT_EQ(nul, a.intern(std::string_view("x\0y", 3)));
}

TEST(CStrArenaTest, PointersStayValidAsTheArenaGrows) {
  CStrArena arena;
  const char* first = arena.intern("first");
  for (int i = 0; i < 1000; ++i) arena.intern("name" + std::to_string(i));
  // Fails if growth moved or re-created the entry.
  EXPECT_EQ(arena.intern("first"), first);
  EXPECT_STREQ(first, "first");
}

TEST(CStrArenaTest, ProcessWideArenasAreDistinctAndStable) {
  // Comparing addresses catches an accessor that builds a new arena per call.
  EXPECT_EQ(&query_name_arena(), &query_name_arena());
  EXPECT_NE(&query_name_arena(), &type_name_arena());
  EXPECT_NE(&contract_name_arena(), &type_name_arena());
}
}  // namespace
}  // namespace vorlit::base
