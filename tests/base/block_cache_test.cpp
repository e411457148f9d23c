#include "base/block_cache.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vorlit {
namespace {

constexpr std::uint32_t kBatch = base::block_cache::kBatch;

// What a producer writes into a block it hands on, checked by its consumer.
struct Tagged {
  void* link;  // the cache's own word while the block is free
  std::uint64_t producer;
  std::uint64_t seq;
  std::uint64_t check;
};
using Cache = base::BlockCache<sizeof(Tagged)>;

// Producers make blocks and consumers on other threads drop them, as hosts
// and workers do with packets: every block comes back through the lists and
// the depot, and one handed out twice while in use shows as a tag
// overwritten by its second owner.
TEST(BlockCacheTest, BlocksFreedOnOtherThreadsAreNeverHandedOutTwice) {
  constexpr int kPairs = 4;
  constexpr std::uint64_t kBlocks = 60000;
  struct Channel {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Tagged*> q;
  };
  std::vector<Channel> channels(kPairs);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back([&, i] {
      Channel& c = channels[i];
      for (std::uint64_t seq = 0; seq < kBlocks; ++seq) {
        auto* t = static_cast<Tagged*>(Cache::allocate());
        t->producer = static_cast<std::uint64_t>(i);
        t->seq = seq;
        t->check = seq * 31 + static_cast<std::uint64_t>(i);
        std::unique_lock<std::mutex> lock(c.m);
        c.cv.wait(lock, [&] { return c.q.size() < 4 * kBatch; });
        c.q.push_back(t);
        c.cv.notify_all();
      }
    });
    threads.emplace_back([&, i] {
      Channel& c = channels[i];
      for (std::uint64_t seq = 0; seq < kBlocks; ++seq) {
        Tagged* t = nullptr;
        {
          std::unique_lock<std::mutex> lock(c.m);
          c.cv.wait(lock, [&] { return !c.q.empty(); });
          t = c.q.front();
          c.q.pop_front();
          c.cv.notify_all();
        }
        if (t->producer != static_cast<std::uint64_t>(i) || t->seq != seq ||
            t->check != seq * 31 + static_cast<std::uint64_t>(i))
          wrong.fetch_add(1);
        t->producer = t->seq = t->check = ~std::uint64_t{0};
        Cache::deallocate(t);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A thread that ends hands its free blocks to the depot, where other
// threads find them (a size no other test uses, so the depot holds only
// this thread's batches).
TEST(BlockCacheTest, AnEndingThreadsBlocksGoToTheOtherThreads) {
  using Own = base::BlockCache<200>;
  std::set<void*> freed;
  std::thread([&] {
    std::vector<void*> blocks;
    for (std::uint32_t i = 0; i < 3 * kBatch; ++i) blocks.push_back(Own::allocate());
    for (void* b : blocks) Own::deallocate(b);
    freed.insert(blocks.begin(), blocks.end());
  }).join();
  std::vector<void*> again;
  std::size_t reused = 0;
  for (std::uint32_t i = 0; i < 3 * kBatch; ++i) {
    again.push_back(Own::allocate());
    if (freed.count(again.back()) != 0) ++reused;
  }
  for (void* b : again) Own::deallocate(b);
#if VORLIT_BLOCK_CACHE
  EXPECT_GE(reused, 2 * kBatch);
#endif
}

// A child forked while another thread holds the depots' lock (moving a
// batch) still allocates and frees through the depot. The child runs with a
// deadline: a lock inherited held would hang it.
TEST(BlockCacheTest, AChildForkedWhileAnotherThreadMovesABatchAllocates) {
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> held{false};
    std::thread holder([&] {
      base::block_cache::testing::lock_depots();
      held.store(true);
      // Long enough for the fork below to start while the lock is held.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      base::block_cache::testing::unlock_depots();
    });
    while (!held.load()) std::this_thread::yield();
    // The child says on a pipe that it got through: its exit status is not
    // looked at (ThreadSanitizer fails a child for the threads it did not
    // inherit).
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      std::vector<void*> blocks;
      for (std::uint32_t k = 0; k < 4 * kBatch; ++k) blocks.push_back(Cache::allocate());
      for (void* b : blocks) Cache::deallocate(b);
      (void)!::write(fds[1], "ok", 2);
      ::_exit(0);
    }
    ::close(fds[1]);
    holder.join();
    pollfd p{fds[0], POLLIN, 0};
    char said[2] = {};
    const bool answered = ::poll(&p, 1, 20000) == 1 && ::read(fds[0], said, 2) == 2;
    ::close(fds[0]);
    if (!answered) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(answered && said[0] == 'o' && said[1] == 'k') << "the child hung";
  }
}

}  // namespace
}  // namespace vorlit
