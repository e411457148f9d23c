#include "base/named_mutex.hpp"
#include "base/named_lock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/fault.hpp"

namespace vorlit {
namespace {

// The poisoning rules both lock kinds share: a section that throws poisons
// the lock, a poisoned lock refuses both hold forms with "<name> poisoned"
// and stays free, and clearing the flag makes it usable from another thread.
template <class Lock>
void expect_a_throwing_section_poisons(Lock& m, const char* fault) {
  EXPECT_THROW(m.run_locked([] { throw std::runtime_error("kernel bug"); }), std::runtime_error);
  EXPECT_TRUE(m.poisoned());
  bool ran = false;
  try {
    m.run_locked([&] { ran = true; });
    FAIL() << "a poisoned lock ran its section";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), fault);
  }
  EXPECT_FALSE(ran);
  EXPECT_THROW((void)m.lock(), InternalFault);
  // The refused holds released the lock.
  m.set_poisoned(false);
  std::thread([&] { m.run_locked([] {}); }).join();
}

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
  expect_a_throwing_section_poisons(m, "scheduler lock poisoned");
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

TEST(NamedLockTest, ThrowingSectionPoisonsAndTheNextHoldFaultsWithTheNameInBothForms) {
  NamedLock m("scheduler lock");
  EXPECT_EQ(m.run_locked([] { return 7; }), 7);
  expect_a_throwing_section_poisons(m, "scheduler lock poisoned");
  // A guard unwound by a new exception poisons it again, one made while an
  // exception was already in flight not.
  try {
    const auto held = m.lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.poisoned());
  m.set_poisoned(false);
  struct HoldsInDestructor {
    NamedLock& m;
    ~HoldsInDestructor() { const auto held = m.lock(); }
  };
  try {
    HoldsInDestructor h{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.poisoned());
}

// Threads that outnumber the CPUs hammer one lock with sections long enough
// that waiters give up spinning and sleep: every increment must land (the
// sections exclude each other) and every sleeper must be woken (a lost
// wake-up leaves a thread asleep and the test fails at its deadline instead
// of hanging: the workers are detached and report through a count).
TEST(NamedLockTest, ContendedSectionsExcludeEachOtherAndEverySleeperIsWoken) {
  struct Shared {
    NamedLock lock{"queue lock"};
    std::uint64_t counter = 0;  // guarded by lock
    std::mutex done_mutex;
    std::condition_variable done_cv;
    int done = 0;
  };
  auto shared = std::make_shared<Shared>();
  const int threads = static_cast<int>(std::max(4u, 2 * std::thread::hardware_concurrency()));
  constexpr int kRounds = 2000;
  for (int t = 0; t < threads; ++t) {
    std::thread([shared] {
      for (int i = 0; i < kRounds; ++i) {
        shared->lock.run_locked([&] {
          const std::uint64_t seen = shared->counter;
          // Long enough for the others to stop spinning and sleep.
          volatile int work = 0;
          for (int k = 0; k < 200; ++k) work = work + 1;
          shared->counter = seen + 1;
        });
        if (i % 64 == 0) std::this_thread::yield();
      }
      {
        std::lock_guard<std::mutex> held(shared->done_mutex);
        ++shared->done;
      }
      shared->done_cv.notify_all();
    }).detach();
  }
  std::unique_lock<std::mutex> held(shared->done_mutex);
  const bool finished =
      shared->done_cv.wait_for(held, std::chrono::seconds(60), [&] { return shared->done == threads; });
  ASSERT_TRUE(finished) << shared->done << " of " << threads << " threads finished: a sleeper was not woken";
  held.unlock();
  EXPECT_EQ(shared->lock.run_locked([&] { return shared->counter; }),
            static_cast<std::uint64_t>(threads) * kRounds);
  EXPECT_FALSE(shared->lock.poisoned());
}

}  // namespace
}  // namespace vorlit
