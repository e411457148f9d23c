#include "core/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cstring>
#include <optional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/failing_alloc.hpp"
#include "support/fork_child.hpp"

namespace vorlit {
namespace {

bool aligned_to(const void* p, std::size_t alignment) { return reinterpret_cast<std::uintptr_t>(p) % alignment == 0; }

TEST(BufferPoolTest, ReusesByExactSizeWithinTheByteBound) {
  BufferPool pool(1000);
  BufferAllocation a = pool.acquire(1, 600);
  BufferAllocation b = pool.acquire(1, 600);
  BufferAllocation big = pool.acquire(1, 1001);
  ASSERT_TRUE(a.ptr && b.ptr && big.ptr);

  pool.release(a);  // 600 <= 1000: pooled
  EXPECT_EQ(pool.pooled_bytes(), 600u);
  pool.release(b);  // 1200 > 1000: freed
  pool.release(big);  // above the bound on its own: freed
  EXPECT_EQ(pool.pooled_bytes(), 600u);
  EXPECT_EQ(pool.pooled_blocks(), 1u);

  BufferAllocation again = pool.acquire(1, 600);
  EXPECT_EQ(again.ptr, a.ptr);
  EXPECT_EQ(pool.pooled_bytes(), 0u);
  EXPECT_EQ(pool.pooled_blocks(), 0u);
  pool.release(again);
}

// Release runs from destructors: a free list that cannot grow must neither
// throw nor count a block it did not keep.
TEST(BufferPoolTest, ReleaseWhoseFreeListCannotGrowFreesTheBlockWithoutThrowing) {
  static_assert(noexcept(std::declval<BufferPool&>().release(BufferAllocation{})));
  BufferPool pool(1000);
  BufferAllocation a = pool.acquire(1, 100);
  BufferAllocation b = pool.acquire(1, 100);
  ASSERT_TRUE(a.ptr && b.ptr);
  pool.release(a);
  ASSERT_EQ(pool.pooled_blocks(), 1u);
  {
    // The list holds one block at capacity one: keeping a second one grows it.
    testing::FailingAllocations no_memory(1);
    pool.release(b);
  }
  EXPECT_EQ(pool.pooled_blocks(), 1u);
  EXPECT_EQ(pool.pooled_bytes(), 100u) << "a block that was not kept is not counted";
  BufferAllocation again = pool.acquire(1, 100);
  EXPECT_EQ(again.ptr, a.ptr);
  pool.release(again);
}

TEST(BufferPoolTest, AlignmentsNeverShareABlock) {
  BufferPool pool(1 << 20);
  BufferAllocation byte_aligned = pool.acquire(1, 256);
  pool.release(byte_aligned);
  BufferAllocation word_aligned = pool.acquire(8, 256);
  EXPECT_NE(word_aligned.ptr, byte_aligned.ptr);
  EXPECT_EQ(word_aligned.alignment, 8u);
  BufferAllocation shorter = pool.acquire(1, 255);  // nor do sizes
  EXPECT_NE(shorter.ptr, byte_aligned.ptr);
  EXPECT_EQ(pool.pooled_blocks(), 1u);
  pool.release(word_aligned);
  pool.release(shorter);
  BufferAllocation a = pool.acquire(1, 256);
  BufferAllocation b = pool.acquire(8, 256);
  EXPECT_EQ(a.ptr, byte_aligned.ptr);
  EXPECT_EQ(b.ptr, word_aligned.ptr);
  pool.release(a);
  pool.release(b);
}

TEST(BufferPoolTest, ReusedBlocksKeepTheirOldContents) {
  BufferPool pool(4096);
  BufferAllocation a = pool.acquire(1, 4096);
  std::memset(a.ptr, 0xab, 4096);
  pool.release(a);
  BufferAllocation b = pool.acquire(1, 4096);
  ASSERT_EQ(b.ptr, a.ptr);
  EXPECT_EQ(static_cast<unsigned char*>(b.ptr)[4095], 0xab);
  pool.release(b);
}

// A zeroed request gets zero bytes whether the block is fresh (any
// alignment) or reused after holding other data; a plain one keeps them.
TEST(BufferPoolTest, ZeroedRequestsClearReusedBlocksAndGetZeroFreshOnes) {
  BufferPool pool(1 << 20);
  auto all_zero = [](const BufferAllocation& b) {
    const auto* bytes = static_cast<const unsigned char*>(b.ptr);
    for (std::size_t i = 0; i < b.size; ++i) {
      if (bytes[i] != 0) return false;
    }
    return true;
  };
  for (std::size_t alignment : {1u, 16u, 64u, 4096u}) {
    SCOPED_TRACE(alignment);
    BufferAllocation fresh = pool.acquire(alignment, 100000, true);
    ASSERT_NE(fresh.ptr, nullptr);
    EXPECT_TRUE(aligned_to(fresh.ptr, std::max<std::size_t>(alignment, 16)));
    EXPECT_TRUE(all_zero(fresh));
    std::memset(fresh.ptr, 0xcd, fresh.size);
    pool.release(fresh);
    BufferAllocation reused = pool.acquire(alignment, 100000, true);
    ASSERT_EQ(reused.ptr, fresh.ptr);
    EXPECT_TRUE(all_zero(reused));
    pool.release(reused);
  }
  auto record = buffer_pool::alloc_pooled(1, 100000, true);  // no pool installed: the heap
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pool, nullptr);
  EXPECT_TRUE(all_zero(record->block));
  buffer_pool::free_pooled(record.release());
}

TEST(BufferPoolTest, SmallAlignmentsAreAtLeastSixteen) {
  for (std::size_t alignment : {1u, 2u, 8u, 16u, 64u, 4096u}) {
    SCOPED_TRACE(alignment);
    void* p = buffer_pool::heap_alloc(alignment, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned_to(p, std::max<std::size_t>(alignment, 16)));
    buffer_pool::heap_free(p, alignment, 3);
  }
}

TEST(CurrentBufferPoolTest, ZeroBoundIsInstalledButNotReported) {
  auto pool = std::make_shared<BufferPool>(0);
  auto guard = BufferPoolGuard::install(pool);
  EXPECT_EQ(buffer_pool::current(), nullptr);
  // Allocations go to the heap and never reach the pool.
  auto record = buffer_pool::alloc_pooled(1, 64);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pool, nullptr);
  buffer_pool::free_pooled(record.release());
  EXPECT_EQ(pool->pooled_blocks(), 0u);
}

TEST(CurrentBufferPoolTest, NestedGuardsRestoreThePreviousPoolAlsoWhenUnwinding) {
  auto outer = std::make_shared<BufferPool>(100);
  auto inner = std::make_shared<BufferPool>(100);
  EXPECT_EQ(buffer_pool::current(), nullptr);
  {
    auto g1 = BufferPoolGuard::install(outer);
    EXPECT_EQ(buffer_pool::current(), outer);
    {
      auto g2 = BufferPoolGuard::install(inner);
      EXPECT_EQ(buffer_pool::current(), inner);
    }
    EXPECT_EQ(buffer_pool::current(), outer);
    EXPECT_THROW(
        {
          auto g3 = BufferPoolGuard::install(inner);
          throw std::runtime_error("kernel failed");
        },
        std::runtime_error);
    EXPECT_EQ(buffer_pool::current(), outer);
  }
  EXPECT_EQ(buffer_pool::current(), nullptr);
  // The guards hold no reference once they are gone.
  EXPECT_EQ(outer.use_count(), 1);
  EXPECT_EQ(inner.use_count(), 1);
}

TEST(CurrentBufferPoolTest, SetAndRestoreHandOverReferences) {
  auto pool = std::make_shared<BufferPool>(10);
  BufferPoolRef previous = buffer_pool::set_current(pool);
  EXPECT_EQ(previous, nullptr);
  EXPECT_EQ(pool.use_count(), 2);
  buffer_pool::restore_current(std::move(previous));
  EXPECT_EQ(pool.use_count(), 1);
  EXPECT_EQ(buffer_pool::current(), nullptr);
}

// A kernel call lends the graph's pool to a thread without one of its own:
// current for the call without a reference of the slot's, and gone again
// when the lend ends, whatever was installed and put back meanwhile. A
// thread that has the pool current keeps it; one with another pool refuses
// the lend (the caller installs the pool instead).
TEST(CurrentBufferPoolTest, ALendIsCurrentUntilItEndsAndRefusedOverAnotherPool) {
  struct Case {
    const char* name;
    int before;  // 0: no pool current, 1: the lent pool, 2: another pool
    bool set_inside;  // a set_current/restore_current pair inside the lend
    buffer_pool::LendResult expected;
  };
  const Case cases[] = {
      {"no pool current", 0, false, buffer_pool::LendResult::Lent},
      {"no pool current, a nested install", 0, true, buffer_pool::LendResult::Lent},
      {"the pool current already", 1, false, buffer_pool::LendResult::AlreadyCurrent},
      {"another pool current", 2, false, buffer_pool::LendResult::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<BufferPool>(100);
    auto other = std::make_shared<BufferPool>(100);
    std::optional<BufferPoolGuard> guard;
    if (c.before == 1) guard.emplace(BufferPoolGuard::install(pool));
    if (c.before == 2) guard.emplace(BufferPoolGuard::install(other));
    const long pool_refs = pool.use_count();
    const buffer_pool::LendResult r = buffer_pool::lend_unless_current(pool);
    EXPECT_EQ(r, c.expected);
    const BufferPool* const expected_current = c.before == 2 ? other.get() : pool.get();
    EXPECT_EQ(buffer_pool::current().get(), expected_current);
    EXPECT_TRUE(buffer_pool::is_current(expected_current));
    EXPECT_EQ(buffer_pool::is_current(nullptr), false);
    if (r == buffer_pool::LendResult::Lent) {
      // The lend takes no reference.
      EXPECT_EQ(pool.use_count(), pool_refs);
      if (c.set_inside) {
        BufferPoolRef saved = buffer_pool::set_current(other);
        EXPECT_EQ(buffer_pool::current(), other);
        buffer_pool::restore_current(std::move(saved));
        EXPECT_EQ(buffer_pool::current(), pool);
      }
      buffer_pool::end_lend();
      EXPECT_EQ(buffer_pool::current(), nullptr);
      EXPECT_TRUE(buffer_pool::is_current(nullptr));
    }
    guard.reset();
    EXPECT_EQ(buffer_pool::current(), nullptr);
    // Nothing of the lend or the installs holds a reference any more.
    EXPECT_EQ(pool.use_count(), 1);
    EXPECT_EQ(other.use_count(), 1);
  }
}

TEST(CurrentBufferPoolTest, EachThreadHasItsOwnSlot) {
  auto pool = std::make_shared<BufferPool>(100);
  auto guard = BufferPoolGuard::install(pool);
  BufferPoolRef seen = pool;
  std::thread([&seen] { seen = buffer_pool::current(); }).join();
  EXPECT_EQ(seen, nullptr);
}

TEST(PooledAllocationTest, WithoutACurrentPoolUsesTheHeap) {
  auto record = buffer_pool::alloc_pooled(1, 32);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pool, nullptr);
  EXPECT_EQ(record->block.size, 32u);
  EXPECT_TRUE(aligned_to(record->block.ptr, 16));
  buffer_pool::free_pooled(record.release());
  buffer_pool::free_pooled(nullptr);  // ignored
}

TEST(PooledAllocationTest, ReleaseReturnsTheBlockToItsPool) {
  auto pool = std::make_shared<BufferPool>(4096);
  void* first;
  {
    auto guard = BufferPoolGuard::install(pool);
    auto record = buffer_pool::alloc_pooled(1, 4096);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pool, pool);
    first = record->block.ptr;
    buffer_pool::free_pooled(record.release());
  }
  EXPECT_EQ(pool->pooled_blocks(), 1u);
  // Released on another thread, outside any kernel call, the block still
  // returns to the pool it came from.
  auto guard = BufferPoolGuard::install(pool);
  auto record = buffer_pool::alloc_pooled(1, 4096);
  EXPECT_EQ(record->block.ptr, first);
  std::thread([raw = record.release()] { buffer_pool::free_pooled(raw); }).join();
  EXPECT_EQ(pool->pooled_blocks(), 1u);
}

TEST(PooledAllocationTest, OutstandingBlockKeepsItsPoolAlive) {
  auto pool = std::make_shared<BufferPool>(4096);
  std::weak_ptr<BufferPool> weak = pool;
  void* record;
  {
    auto guard = BufferPoolGuard::install(pool);
    // A block already pooled, so the pool's destructor has something to free.
    buffer_pool::free_pooled(buffer_pool::alloc_pooled(1, 128).release());
    record = buffer_pool::alloc_pooled(1, 4096).release();
  }
  pool.reset();  // the graph is gone
  EXPECT_FALSE(weak.expired());
  buffer_pool::free_pooled(record);  // the last owner: the pool goes with it
  EXPECT_TRUE(weak.expired());
}

TEST(PooledAllocationTest, ConcurrentUseStaysWithinTheBound) {
  constexpr std::uint64_t kMax = 3 * 1024;
  auto pool = std::make_shared<BufferPool>(kMax);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      auto guard = BufferPoolGuard::install(pool);
      for (int i = 0; i < 500; ++i) {
        auto record = buffer_pool::alloc_pooled(1, 1024 * (1 + (i + t) % 2));
        ASSERT_TRUE(record);
        static_cast<unsigned char*>(record->block.ptr)[0] = static_cast<unsigned char>(i);
        buffer_pool::free_pooled(record.release());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(pool->pooled_bytes(), kMax);
}

// The heap keeps large freed blocks for the next allocation of the same size
// and alignment: first on the thread that freed them, then, once that thread
// cannot keep them or ends, on any thread.
class HeapBlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!buffer_pool::heap_caches_blocks()) GTEST_SKIP() << "this build hands every block back to the C allocator";
  }
};

// Sizes no other test allocates, so blocks kept by earlier tests stay out of
// the way.
constexpr std::size_t kOddSize = 3 * 65536 + 48;
constexpr std::size_t kOtherOddSize = 5 * 65536 + 80;

bool all_bytes(const void* p, std::size_t size, unsigned char value) {
  static const std::vector<unsigned char> zeros(kOtherOddSize * 2, 0);
  if (value == 0 && size <= zeros.size()) return std::memcmp(p, zeros.data(), size) == 0;
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

TEST_F(HeapBlockCacheTest, AFreedLargeBlockIsReusedOnlyForItsSizeAndAlignmentAndClearedWhenAskedZeroed) {
  std::thread([] {  // a new thread starts with nothing kept
    void* block = buffer_pool::heap_alloc(1, kOddSize);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xcd, kOddSize);
    const std::size_t kept_before = buffer_pool::heap_cached_bytes();
    buffer_pool::heap_free(block, 1, kOddSize);
    EXPECT_EQ(buffer_pool::heap_cached_bytes(), kept_before + kOddSize);

    // While it is kept the C allocator cannot hand it out, so these differ
    // only if the cache matched them wrongly.
    void* longer = buffer_pool::heap_alloc(1, kOddSize + 16);
    void* more_aligned = buffer_pool::heap_alloc(64, kOddSize);
    EXPECT_NE(longer, block);
    EXPECT_NE(more_aligned, block);
    EXPECT_TRUE(aligned_to(more_aligned, 64));

    void* again = buffer_pool::heap_alloc_zeroed(1, kOddSize);
    EXPECT_EQ(again, block);
    EXPECT_TRUE(all_bytes(again, kOddSize, 0));
    EXPECT_EQ(buffer_pool::heap_cached_bytes(), kept_before);

    const std::size_t kept = buffer_pool::heap_cached_bytes();
    void* small = buffer_pool::heap_alloc(1, buffer_pool::kHeapCacheMinBlock - 1);
    buffer_pool::heap_free(small, 1, buffer_pool::kHeapCacheMinBlock - 1);
    EXPECT_EQ(buffer_pool::heap_cached_bytes(), kept) << "a block below the minimum is not kept";

    buffer_pool::heap_free(again, 1, kOddSize);
    buffer_pool::heap_free(longer, 1, kOddSize + 16);
    buffer_pool::heap_free(more_aligned, 64, kOddSize);
  }).join();
}

TEST_F(HeapBlockCacheTest, BlocksAThreadCannotKeepOrLeavesBehindGoToOtherThreads) {
  constexpr int kFreed = 6;  // more than one thread keeps
  std::mutex mutex;
  std::condition_variable changed;
  std::set<void*> freed;
  bool done_freeing = false;
  bool may_exit = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

  std::thread freer([&] {
    std::vector<void*> blocks;
    for (int i = 0; i < kFreed; ++i) blocks.push_back(buffer_pool::heap_alloc(1, kOtherOddSize));
    for (void* b : blocks) buffer_pool::heap_free(b, 1, kOtherOddSize);
    std::unique_lock lock(mutex);
    freed.insert(blocks.begin(), blocks.end());
    done_freeing = true;
    changed.notify_all();
    changed.wait_until(lock, deadline, [&] { return may_exit; });
  });

  std::set<void*> taken;
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_until(lock, deadline, [&] { return done_freeing; }));
  }
  // The freer still runs: what it could not keep (the oldest blocks) is
  // shared already.
  for (void* p; (p = buffer_pool::heap_alloc(1, kOtherOddSize)) != nullptr && freed.count(p) != 0;) taken.insert(p);
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kFreed - 4));
  {
    std::lock_guard lock(mutex);
    may_exit = true;
  }
  changed.notify_all();
  freer.join();
  // Once it ended, the blocks it kept are shared too.
  for (int i = 0; i < 4; ++i) taken.insert(buffer_pool::heap_alloc(1, kOtherOddSize));
  EXPECT_EQ(taken, freed);
  for (void* p : taken) buffer_pool::heap_free(p, 1, kOtherOddSize);
}

TEST_F(HeapBlockCacheTest, WhatTheHeapKeepsStaysWithinItsBoundsAndIsGivenBackOnceUnused) {
  static constexpr std::size_t kBlock = 4 << 20;
  static constexpr std::size_t kBound = buffer_pool::kHeapCacheThreadBytes + buffer_pool::kHeapCacheSharedBytes;
  static constexpr int kBlocks = static_cast<int>(kBound / kBlock) + 8;
  std::thread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i) blocks.push_back(buffer_pool::heap_alloc(1, kBlock));
    for (void* b : blocks) buffer_pool::heap_free(b, 1, kBlock);
    const std::size_t kept = buffer_pool::heap_cached_bytes();
    EXPECT_LE(kept, kBound);
    EXPECT_GE(kept, buffer_pool::kHeapCacheSharedBytes) << "the newest blocks are kept";
  }).join();
  // The ended thread's blocks joined the shared ones, which stay bounded.
  EXPECT_LE(buffer_pool::heap_cached_bytes(), kBound);
  // A block larger than the shared bound is never kept.
  const std::size_t before = buffer_pool::heap_cached_bytes();
  void* huge = buffer_pool::heap_alloc(1, buffer_pool::kHeapCacheSharedBytes + 4096);
  ASSERT_NE(huge, nullptr);
  buffer_pool::heap_free(huge, 1, buffer_pool::kHeapCacheSharedBytes + 4096);
  EXPECT_EQ(buffer_pool::heap_cached_bytes(), before);

  // What the shared cache kept before an instant goes back to the C
  // allocator when asked for (as every shared operation asks, with one
  // second ago), and only that.
  buffer_pool::heap_release_kept_before(std::chrono::steady_clock::now() + std::chrono::hours(1));
  std::thread([] {
    const std::size_t empty = buffer_pool::heap_cached_bytes();
    EXPECT_EQ(empty, 0u) << "a new thread keeps nothing, and the shared cache was emptied";
    std::vector<void*> blocks;
    for (int i = 0; i < 6; ++i) blocks.push_back(buffer_pool::heap_alloc(1, kOddSize));
    for (void* b : blocks) buffer_pool::heap_free(b, 1, kOddSize);  // the two oldest are shared
    buffer_pool::heap_release_kept_before(std::chrono::steady_clock::now() - std::chrono::hours(1));
    EXPECT_EQ(buffer_pool::heap_cached_bytes(), 6 * kOddSize) << "nothing was kept that long";
    buffer_pool::heap_release_kept_before(std::chrono::steady_clock::now() + std::chrono::hours(1));
    EXPECT_EQ(buffer_pool::heap_cached_bytes(), 4 * kOddSize) << "the thread's own blocks stay";
  }).join();
}

// Blocks made on one thread and freed on another, as pipeline stages do:
// every zeroed block must come out all zero, and no block may be handed to
// two owners at once (each owner's fill must survive until it is freed).
TEST(HeapBlocksAcrossThreadsTest, ZeroedBlocksComeOutClearAndNeverHaveTwoOwners) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  constexpr std::size_t kSizes[] = {64 * 1024, 128 * 1024};
  struct Owned {
    void* ptr;
    std::size_t size;
    unsigned char fill;
  };
  std::mutex mutex;
  std::vector<Owned> mailbox;  // guarded by mutex
  std::atomic<int> failures{0};

  auto check_and_free = [&](const Owned& block) {
    if (!all_bytes(block.ptr, block.size, block.fill)) failures.fetch_add(1);
    buffer_pool::heap_free(block.ptr, 1, block.size);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::size_t size = kSizes[(i + t) % 2];
        void* ptr = buffer_pool::heap_alloc_zeroed(1, size);
        if (ptr == nullptr || !all_bytes(ptr, size, 0)) {
          failures.fetch_add(1);
          if (ptr == nullptr) continue;
        }
        const auto fill = static_cast<unsigned char>(1 + (t * kRounds + i) % 251);
        std::memset(ptr, fill, size);
        std::optional<Owned> other;
        {
          std::lock_guard lock(mutex);
          mailbox.push_back(Owned{ptr, size, fill});
          if (mailbox.size() > 2) {
            other = mailbox.front();
            mailbox.erase(mailbox.begin());
          }
        }
        if (other) check_and_free(*other);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const Owned& block : mailbox) check_and_free(block);
  EXPECT_EQ(failures.load(), 0);
}

// A child forked while another thread holds the shared cache's lock (keeping
// a block) still keeps and takes large blocks through it.
TEST_F(HeapBlockCacheTest, AChildForkedWhileAnotherThreadHoldsTheSharedCacheKeepsAndTakesBlocks) {
  EXPECT_TRUE(testing::child_gets_through_a_held_lock(
      buffer_pool::testing::lock_shared_heap_cache, buffer_pool::testing::unlock_shared_heap_cache, [] {
        // More blocks than a thread keeps: some go to the shared cache and
        // come back from it.
        std::vector<void*> blocks;
        for (int i = 0; i < 8; ++i) blocks.push_back(buffer_pool::heap_alloc(1, kOddSize));
        for (void* b : blocks) buffer_pool::heap_free(b, 1, kOddSize);
        for (void*& b : blocks) b = buffer_pool::heap_alloc(1, kOddSize);
        for (void* b : blocks) buffer_pool::heap_free(b, 1, kOddSize);
        (void)buffer_pool::heap_cached_bytes();
      }))
      << "the child hung";
}

}  // namespace
}  // namespace vorlit
