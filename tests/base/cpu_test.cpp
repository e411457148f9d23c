#include "base/cpu.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace vorlit {
namespace {

// The count follows the affinity mask, so a pinned thread sees only the CPUs
// it was given whatever the machine has.
TEST(CpuTest, AvailableProcessorsFollowTheAffinityMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(cpu::available_processors(), static_cast<std::size_t>(CPU_COUNT(&mask)));

  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE && allowed.size() < 2; ++c) {
    if (CPU_ISSET(c, &mask)) allowed.push_back(c);
  }
  for (std::size_t want = 1; want <= allowed.size(); ++want) {
    std::size_t seen = 0;
    std::thread pinned([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < want; ++i) CPU_SET(allowed[i], &some);
      if (sched_setaffinity(0, sizeof some, &some) == 0) seen = cpu::available_processors();
    });
    pinned.join();
    EXPECT_EQ(seen, want);
  }
}

}  // namespace
}  // namespace vorlit
