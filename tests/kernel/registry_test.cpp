/*
 * Checks the kernel registry from the outside: what it refuses, what it stores, how it lists names
 * and words its errors, and how it behaves under concurrent use. The callbacks do nothing, because
 * the tests compare their addresses and never run them. Registrations cannot be undone, so each
 * test works with names of its own and compares against the current list of names instead of a
 * fixed one.
 */
#include "kernel/registry.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vorlit {
namespace {

// The registry is process-wide and permanent, and will also hold the
// built-in kernels: every name here is unique to this file, and expected
// lists are built from registered_names().

std::int32_t process_ok(void*, VorlitContext*) { return 0; }
// Also fills the close entry of the full table below, as open and close have the same signature.
std::int32_t open_ok(void*, VorlitContext*) { return 0; }
void* create_null(void*) { return nullptr; }
void destroy_nothing(void*) {}
void contract_nothing(void*, VorlitContract*) {}

// The empty braces set all entries to null, so process is the one callback present, the least a
// table may hold.
vorlit_kernel_vtable process_only() {
  vorlit_kernel_vtable v{};
  v.process = process_ok;
  return v;
}

TEST(KernelRegistryTest, RegistrationChecksRunInOrder) {
  vorlit_kernel_vtable full{create_null, contract_nothing, open_ok, process_ok, open_ok, destroy_nothing};
  // Differs from full in a single entry, so a refusal can be put down to the missing process
  // alone.
  vorlit_kernel_vtable no_process = full;
  no_process.process = nullptr;

  struct Case {
    std::string_view name;
    vorlit_kernel_vtable vtable;
    const char* message;
  };
  const Case cases[] = {
      // The empty name is refused before the table is looked at.
      {"", no_process, "kernel name must not be empty"},
      {"", full, "kernel name must not be empty"},
      {"RegistryChecksNoProcess", no_process,
       "kernel `RegistryChecksNoProcess` vtable is missing process (the only required callback)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Status s = kernel::register_kernel(c.name, c.vtable, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(s.error().message(), c.message);
  }
  // A refused registration must leave nothing behind under its name.
  EXPECT_FALSE(kernel::lookup(""));
  EXPECT_FALSE(kernel::lookup("RegistryChecksNoProcess"));

  // The full table that was refused under an empty name is accepted here, so the name was the
  // reason.
  ASSERT_TRUE(kernel::register_kernel("RegistryChecksFull", full, nullptr));
  EXPECT_TRUE(kernel::lookup("RegistryChecksFull"));
}

TEST(KernelRegistryTest, DuplicateIsRefusedEvenWithIdenticalTableAndFirstStays) {
  int first = 1, second = 2;
  vorlit_kernel_vtable v = process_only();
  ASSERT_TRUE(kernel::register_with_language("RegistryDuplicate", v, &first, kernel::kLanguageSdk));

  Status again = kernel::register_with_language("RegistryDuplicate", v, &first, kernel::kLanguageSdk);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "invalid argument or config: kernel `RegistryDuplicate` already registered");
  // Different user data does not turn the call into an update; the entry checked below still
  // points to first.
  EXPECT_FALSE(kernel::register_kernel("RegistryDuplicate", v, &second));

  auto found = kernel::lookup("RegistryDuplicate");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user_data, &first);
  EXPECT_EQ(found->language, kernel::kLanguageSdk);
  EXPECT_EQ(found->vtable.process, &process_ok);
  EXPECT_EQ(found->vtable.create, nullptr);
}

TEST(KernelRegistryTest, LookupCopiesTheWholeTableAndAnyLanguageCode) {
  vorlit_kernel_vtable v{create_null, contract_nothing, open_ok, process_ok, nullptr, destroy_nothing};
  int user = 0;
  // The language code 4 is stored as given, with no check against the named constants.
  ASSERT_TRUE(kernel::register_with_language("RegistryLanguageFour", v, &user, 4));
  v.process = nullptr;  // the registry holds its own copy
  auto found = kernel::lookup("RegistryLanguageFour");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->language, 4u);
  EXPECT_EQ(found->user_data, &user);
  EXPECT_EQ(found->vtable.create, &create_null);
  EXPECT_EQ(found->vtable.get_contract, &contract_nothing);
  EXPECT_EQ(found->vtable.open, &open_ok);
  EXPECT_EQ(found->vtable.process, &process_ok);
  EXPECT_EQ(found->vtable.close, nullptr);
  EXPECT_EQ(found->vtable.destroy, &destroy_nothing);
}

TEST(KernelRegistryTest, NamesAreCaseSensitiveAndListedBytewise) {
  ASSERT_TRUE(kernel::register_kernel("RegistryOrder.Zip", process_only(), nullptr));
  ASSERT_TRUE(kernel::register_kernel("RegistryOrder.alpha", process_only(), nullptr));
  ASSERT_TRUE(kernel::register_kernel("RegistryOrder.ALPHA", process_only(), nullptr));
  EXPECT_FALSE(kernel::lookup("RegistryOrder.zip"));

  std::vector<std::string> names = kernel::registered_names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Gives the index of a name, or names.size() if it is absent, so a missing name would look like
  // the last one.
  auto pos = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // Byte order puts capitals before small letters: "A" is 65, "Z" 90 and "a" 97, giving ALPHA,
  // Zip, alpha. An order that ignored case would put Zip last.
  EXPECT_LT(pos("RegistryOrder.ALPHA"), pos("RegistryOrder.Zip"));
  EXPECT_LT(pos("RegistryOrder.Zip"), pos("RegistryOrder.alpha"));
  // Rules out the absent case for alpha, and through the two comparisons above for the other names
  // too.
  EXPECT_LT(pos("RegistryOrder.alpha"), static_cast<std::ptrdiff_t>(names.size()));
}

TEST(KernelRegistryTest, NotRegisteredNamesTheSuggestionAndEveryKernel) {
  ASSERT_TRUE(kernel::register_kernel("RegistryProbeKernel", process_only(), nullptr));
  // Taken after this test's own registration, so that the list includes RegistryProbeKernel as the
  // error messages will.
  const std::string all = fmt::format("{}", fmt::join(kernel::registered_names(), ", "));

  // One letter differs, "a" for "e", which is near enough for a suggestion.
  Error near = kernel::not_registered_error("RegistryProbeKernal");
  EXPECT_EQ(near.kind(), ErrorKind::NotFound);
  EXPECT_EQ(near.message(), fmt::format("kernel `RegistryProbeKernal` not registered; did you mean "
                                        "`RegistryProbeKernel`? registered: [{}]",
                                        all));

  // Three edits away: no suggestion.
  Error far = kernel::not_registered_error("RegistryProbeKnl");
  EXPECT_EQ(far.message(), fmt::format("kernel `RegistryProbeKnl` not registered. registered: [{}]", all));
}

TEST(KernelRegistryTest, ConcurrentRegistrationsAndLookupsAllLand) {
  constexpr int kThreads = 8, kPerThread = 40;
  // Adds up unexpected outcomes together with the expected refusals of the shared name; the total
  // is checked once after the threads end.
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while threads are still
    // starting. The counter can be a reference, since the threads are joined before it goes out of
    // scope.
    threads.emplace_back([t, &refused] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string own = fmt::format("RegistryConcurrent.{}.{}", t, i);
        if (!kernel::register_kernel(own, process_only(), nullptr)) refused.fetch_add(1);
        // Everyone races on one shared name too: exactly one wins.
        if (!kernel::register_kernel("RegistryConcurrent.shared", process_only(), nullptr)) refused.fetch_add(1);
        // Adds 1000, more than the 319 refusals expected in total, so even one failed lookup
        // pushes the sum past the expected value.
        if (!kernel::lookup(own)) refused.fetch_add(1000);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 40 rounds make 320 attempts at the shared name. One succeeds and 319 are
  // refused, while the threads' own names must add nothing.
  EXPECT_EQ(refused.load(), kThreads * kPerThread - 1);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(kernel::lookup(fmt::format("RegistryConcurrent.{}.{}", t, i)));
}

}  // namespace
}  // namespace vorlit
