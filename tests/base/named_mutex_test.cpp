#include "base/named_mutex.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "base/fault.hpp"

namespace vorlit {
namespace {

TEST(NamedMutexRunLockedTest, ReturnsTheSectionsValueAndLeavesTheMutexClean) {
  NamedMutex m("queue lock");
  int counter = 0;
  EXPECT_EQ(m.run_locked([&] { return ++counter; }), 1);
  int& ref = m.run_locked([&]() -> int& { return counter; });
  EXPECT_EQ(&ref, &counter);
  EXPECT_FALSE(m.poisoned());
  // Released again: another thread can take it.
  std::thread([&] { m.run_locked([&] { ++counter; }); }).join();
  EXPECT_EQ(counter, 2);
}

TEST(NamedMutexRunLockedTest, ThrowingSectionPoisonsAndTheNextLockFaultsInBothForms) {
  NamedMutex m("scheduler lock");
  EXPECT_THROW(m.run_locked([] { throw std::runtime_error("kernel bug"); }), std::runtime_error);
  EXPECT_TRUE(m.poisoned());
  bool ran = false;
  try {
    m.run_locked([&] { ran = true; });
    FAIL() << "a poisoned mutex ran its section";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "scheduler lock poisoned");
  }
  EXPECT_FALSE(ran);
  EXPECT_THROW((void)m.lock(), InternalFault);
  // The refused locks released the mutex.
  m.set_poisoned(false);
  std::thread([&] { m.run_locked([] {}); }).join();
}

TEST(NamedMutexRunLockedTest, SectionCanWaitOnAConditionVariable) {
  NamedMutex m("progress lock");
  std::condition_variable cv;
  bool ready = false;
  std::thread setter([&] {
    m.run_locked([&] { ready = true; });
    cv.notify_all();
  });
  const bool seen = m.run_locked([&](std::unique_lock<std::mutex>& held) {
    return cv.wait_for(held, std::chrono::seconds(30), [&] { return ready; });
  });
  setter.join();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(m.poisoned());
}

TEST(NamedMutexRunLockedTest, ExceptionAlreadyInFlightDoesNotPoison) {
  NamedMutex m("state lock");
  struct LocksInDestructor {
    NamedMutex& m;
    ~LocksInDestructor() { m.run_locked([] {}); }
  };
  try {
    LocksInDestructor l{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.poisoned());
}

}  // namespace
}  // namespace vorlit
