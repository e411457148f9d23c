#include "base/block_cache.hpp"

#include <gtest/gtest.h>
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

#include "support/fork_child.hpp"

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

// Blocks smaller than a cache line never share one: a packet's body read on
// one thread while its maker fills the next would otherwise move that line
// between the two for every packet.
TEST(BlockCacheTest, NoTwoBlocksShareACacheLine) {
#if VORLIT_BLOCK_CACHE
  using Small = base::BlockCache<40>;
  // Fresh blocks from a thread of its own (its list starts empty, so the
  // blocks come from the allocator or from whole batches of the depot).
  std::thread([] {
    std::set<std::uintptr_t> lines;
    std::vector<void*> blocks;
    for (std::uint32_t i = 0; i < 3 * kBatch; ++i) {
      blocks.push_back(Small::allocate());
      const auto at = reinterpret_cast<std::uintptr_t>(blocks.back());
      EXPECT_EQ(at % 64, 0u);
      EXPECT_TRUE(lines.insert(at / 64).second) << "two blocks on one line";
    }
    for (void* b : blocks) Small::deallocate(b);
  }).join();
#else
  GTEST_SKIP() << "blocks come straight from the allocator in this build";
#endif
}

// What each forked child does: four batches' worth through the depot.
void allocate_batches() {
  std::vector<void*> blocks;
  for (std::uint32_t k = 0; k < 4 * kBatch; ++k) blocks.push_back(Cache::allocate());
  for (void* b : blocks) Cache::deallocate(b);
}

// A child forked while another thread holds the depots' lock (moving a
// batch) still allocates and frees through the depot.
TEST(BlockCacheTest, AChildForkedWhileAnotherThreadMovesABatchAllocates) {
  for (int round = 0; round < 3; ++round)
    EXPECT_TRUE(testing::child_gets_through_a_held_lock(base::block_cache::testing::lock_depots,
                                                        base::block_cache::testing::unlock_depots, allocate_batches))
        << "the child hung";
}

// What a freshly started process does when one of its threads forks while
// others make their first blocks: exits 0 when the child allocates and frees
// through the depot in time.
[[noreturn]] void fork_during_first_blocks() {
  // A process of some size takes a while to fork: the makers below go to
  // the depot for their first batch while the fork is under way.
  std::vector<char> ballast(std::size_t{64} << 20, 1);
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> makers;
  for (int t = 0; t < 4; ++t)
    makers.emplace_back([&] {
      // One block freed first: the thread's own set-up (its list's exit
      // hook) is done before the fork, and its next block but one comes
      // from the depot.
      Cache::deallocate(::operator new(sizeof(Tagged)));
      ready.fetch_add(1);
      while (!go.load()) {
      }
      std::vector<void*> blocks;
      for (std::uint32_t k = 0; k < 3 * kBatch; ++k) blocks.push_back(Cache::allocate());
      for (void* b : blocks) Cache::deallocate(b);
    });
  while (ready.load() < 4) std::this_thread::yield();
  go.store(true);
  const bool through = testing::child_gets_through(allocate_batches, 10000);
  for (std::thread& m : makers) m.join();
  ::_exit(through && ballast.back() == 1 ? 0 : 1);
}

// The first blocks a process makes take nothing that a fork could leave
// taken in the child: each round starts a fresh process (the thread-safe
// death test style runs the statement in a newly started copy of this
// program), whose threads make their first blocks while it forks.
TEST(BlockCacheTest, AChildForkedWhileOtherThreadsMakeTheirFirstBlocksAllocates) {
#if !VORLIT_BLOCK_CACHE
  // The blocks go straight to the allocator: nothing of the cache's to
  // look at, and the sanitizer's allocator may itself be left locked in a
  // child forked while other threads allocate.
  GTEST_SKIP() << "this build hands every block to the allocator";
#elif defined(__SANITIZE_THREAD__)
  // The first blocks come from the allocator, and ThreadSanitizer's does
  // not hold its own locks across fork: a child forked while a maker is
  // inside it can hang there (in its first allocation, before it reaches
  // the cache), which tests only the sanitizer.
  GTEST_SKIP() << "this build's allocator may be left locked in a forked child";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 10 && !HasFailure(); ++round)
    EXPECT_EXIT(fork_during_first_blocks(), ::testing::ExitedWithCode(0), "") << "round " << round;
}

}  // namespace
}  // namespace vorlit
