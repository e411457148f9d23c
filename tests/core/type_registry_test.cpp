/*
 * Checks the process-wide table of custom types. A type's id is the hash of its name; registration
 * ties that id to a size and alignment, and lookups, type names and id validation then depend on
 * that entry. Since entries last as long as the process, a test that expects a miss has to look
 * before it registers.
 */
#include "core/type_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vorlit::packet {
namespace {

// The registry is process-wide and permanent: every test uses names of its own.

TEST(StableIdTest, IsFnv1aOfTheNameBytes) {
  EXPECT_EQ(stable_id("a"), 12638187200555641996ull);
  // Repeating the check in a static_assert proves that the hash works in constant expressions, not
  // just at run time.
  static_assert(stable_id("a") == 12638187200555641996ull);
  // The empty input is the FNV offset basis, already above 15.
  EXPECT_EQ(stable_id(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(stable_id("vorlit.Point"), stable_id(std::string("vorlit.Point")));
  EXPECT_NE(stable_id("ab"), stable_id("ba"));
}

TEST(TypeRegistryTest, RefusalsComeInCheckOrder) {
  const std::string good = "registry.refusals";
  const std::uint64_t id = stable_id(good);
  struct Case {
    std::uint64_t id;
    std::string name;
    std::uint64_t size, align;
    std::string message;
  };
  // Several rows break more than one rule, so the message shows which check ran first: reserved
  // id, empty name, layout, then id against name. In the row with id 16, the smallest unreserved
  // one, the empty name is reported ahead of size 0 and alignment 3.
  const Case cases[] = {
      {15, "x", 8, 8, "custom type id 15 is reserved; custom ids must be >= 16"},
      // The reserved id is reported before the empty name and the bad layout.
      {0, "", 0, 0, "custom type id 0 is reserved; custom ids must be >= 16"},
      {16, "", 0, 3, "custom type name must not be empty"},
      {id, good, 0, 8, "custom type `registry.refusals` has invalid layout: size=0, align=8"},
      {id, good, 8, 0, "custom type `registry.refusals` has invalid layout: size=8, align=0"},
      {id, good, 8, 3, "custom type `registry.refusals` has invalid layout: size=8, align=3"},
      // A bad layout is reported before a wrong id.
      {id + 1, good, 8, 6, "custom type `registry.refusals` has invalid layout: size=8, align=6"},
      {id + 1, good, 8, 8,
       "custom type `registry.refusals` must use its stable-name id " + std::to_string(id) + ", got " +
           std::to_string(id + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Status s = register_type_descriptor(c.id, c.name, c.size, c.align);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(s.error().message(), c.message);
  }
  // Nothing was registered on the way.
  EXPECT_FALSE(type_descriptor(id));
  EXPECT_EQ(type_name(id), "type#" + std::to_string(id));
}

TEST(TypeRegistryTest, SameTypeTwiceSucceedsAndAnotherLayoutConflicts) {
  const std::string name = "registry.point";
  const std::uint64_t id = stable_id(name);
  ASSERT_TRUE(register_type_descriptor(id, name, 16, 8));
  // An identical repeat succeeds rather than conflicting, so callers need not look the type up
  // first.
  ASSERT_TRUE(register_type_descriptor(id, name, 16, 8));
  EXPECT_EQ(type_descriptor(id), (TypeDescriptor{name, 16, 8}));

  Status s = register_type_descriptor(id, name, 24, 8);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "custom type id " + std::to_string(id) +
                                     " is already registered as `registry.point` (size=16, align=8), cannot register "
                                     "`registry.point` (size=24, align=8)");
  // The size matches here and only the alignment differs, so both parts of the layout have to be
  // compared. Neither refused call may alter the first entry.
  s = register_type_descriptor(id, name, 16, 4);
  ASSERT_FALSE(s);
  EXPECT_EQ(type_descriptor(id), (TypeDescriptor{name, 16, 8}));
}

// Lookups hand out the registered entry itself: one address for every
// lookup on every thread, and a miss is not remembered once the type is
// registered.
TEST(TypeRegistryTest, FindReturnsTheOneRegisteredEntryEverywhere) {
  const std::string name = "registry.find";
  const std::uint64_t id = stable_id(name);
  EXPECT_EQ(find_type_descriptor(id), nullptr);
  // A built-in type has no descriptor, so null from this lookup does not by itself mean that the
  // id is unusable.
  EXPECT_EQ(find_type_descriptor(kTypeI64), nullptr);
  ASSERT_TRUE(register_type_descriptor(id, name, 24, 8));
  const TypeDescriptor* found = find_type_descriptor(id);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, (TypeDescriptor{name, 24, 8}));
  EXPECT_EQ(find_type_descriptor(id), found);
  // Other registrations, whatever slot they share, leave the entry in place.
  for (int i = 0; i < 64; ++i) {
    const std::string other = "registry.find." + std::to_string(i);
    ASSERT_TRUE(register_type_descriptor(stable_id(other), other, 8, 8));
    EXPECT_EQ(find_type_descriptor(stable_id(other))->name, other);
  }
  EXPECT_EQ(find_type_descriptor(id), found);
  const TypeDescriptor* elsewhere = nullptr;
  // The join completes before elsewhere is read, so the plain pointer needs no synchronisation of
  // its own.
  std::thread([&] { elsewhere = find_type_descriptor(id); }).join();
  EXPECT_EQ(elsewhere, found);
}

TEST(TypeRegistryTest, TypeNamesOfFixedReservedAndCustomIds) {
  // Ids 0 to 7 have fixed names; the sampled ids from 8 to 15 print as type# and the number, the
  // same form an unregistered custom id gets.
  const std::pair<std::uint64_t, const char*> fixed[] = {
      {0, "any/undeclared"}, {1, "Bytes"}, {2, "I64"}, {3, "F64"},     {4, "Bool"},
      {5, "Str"},            {6, "Buffer"}, {7, "HostObject"}, {8, "type#8"}, {12, "type#12"},
      {15, "type#15"},
  };
  for (const auto& [id, name] : fixed) EXPECT_EQ(type_name(id), name) << id;

  const std::string name = "registry.named";
  const std::uint64_t id = stable_id(name);
  EXPECT_EQ(type_name(id), "type#" + std::to_string(id));
  ASSERT_TRUE(register_type_descriptor(id, name, 4, 4));
  EXPECT_EQ(type_name(id), name);
}

TEST(TypeRegistryTest, ValidateTypeIdAcceptsBuiltinsAndRegisteredIdsOnly) {
  for (std::uint64_t id = 0; id <= 6; ++id) EXPECT_TRUE(validate_type_id(id)) << id;

  // Having a name is not enough: 7 prints as HostObject yet is refused, with a message of its own
  // rather than the one for 8 and 15.
  Status s = validate_type_id(7);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "VORLIT_TYPE_HOST_OBJECT is reserved and not enabled; use VORLIT_TYPE_BUFFER for numeric collections, or "
            "VORLIT_TYPE_STR carrying JSON for arbitrary metadata");
  // 8 and 15 are the two ends of the reserved gap between built-in and custom ids.
  for (std::uint64_t id : {8ull, 15ull}) {
    s = validate_type_id(id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "type id " + std::to_string(id) +
                                       " is reserved; built-in ids currently end at VORLIT_TYPE_HOST_OBJECT (7), and "
                                       "custom type ids must be >= 16");
  }

  const std::string name = "registry.validated";
  const std::uint64_t id = stable_id(name);
  // A correctly derived id is still refused until its type is registered. The same id passes after
  // the registration below, so the earlier refusal must not be remembered.
  s = validate_type_id(id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(s.error().message(), "unregistered custom type id " + std::to_string(id) +
                                     "; register its stable name, size, and alignment with "
                                     "vorlit_register_type_descriptor before using it in a graph");
  ASSERT_TRUE(register_type_descriptor(id, name, 1, 1));
  EXPECT_TRUE(validate_type_id(id));
}

}  // namespace
}  // namespace vorlit::packet
