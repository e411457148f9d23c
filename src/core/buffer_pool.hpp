// Reuse of buffer memory across kernel calls. Each graph owns one BufferPool
// bounded by its byte limit (0 pools nothing); the kernel-call wrapper
// installs it as the calling thread's current pool, so buffers allocated
// during the call take a freed block of exactly the same size and alignment,
// and the block goes back to the pool (or the heap) when its last owner
// releases it. The pool never splits, merges, trims or clears blocks.
//
// Locking: one plain mutex per pool, which ignores poisoning (the free list
// and total stay consistent whatever happens). It is taken alone, never
// while another engine lock is held, and held for at most one linear scan of
// the free list; fresh heap allocation happens outside it. The current-pool
// slot is per thread and needs no lock.
//
// Lifetime: every outstanding pooled block holds a reference to its pool, so
// a pool outlives its graph while any of its blocks is in use; the last
// release then destroys the pool and frees its free list.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vorlit::inline engine {

// One block of memory. The pointer is null only for a failed fresh
// allocation.
struct BufferAllocation {
  std::size_t alignment = 1;  // a power of two
  std::size_t size = 0;
  void* ptr = nullptr;
};

class BufferPool {
 public:
  explicit BufferPool(std::uint64_t max_bytes) noexcept : max_bytes_(max_bytes) {}
  ~BufferPool();  // frees every block still on the free list
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  std::uint64_t max_bytes() const noexcept { return max_bytes_; }

  // A pooled block of exactly this alignment and size, or a fresh heap
  // block; null pointer when the heap fails. With `zeroed` the block's bytes
  // are all zero (a reused block is cleared, outside the mutex), else they
  // are whatever they were.
  BufferAllocation acquire(std::size_t alignment, std::size_t size, bool zeroed = false);
  // Keeps the block for reuse when it fits under max_bytes, else frees it
  // (outside the lock). Runs from destructors, so it never throws: a free
  // list that cannot grow sends the block to the heap.
  void release(BufferAllocation block) noexcept;

  // For statistics and tests.
  std::uint64_t pooled_bytes() const;
  std::size_t pooled_blocks() const;

 private:
  const std::uint64_t max_bytes_;
  mutable std::mutex mutex_;
  std::uint64_t pooled_bytes_ = 0;         // guarded by mutex_
  std::vector<BufferAllocation> free_;     // guarded by mutex_; unordered
};

using BufferPoolRef = std::shared_ptr<BufferPool>;

namespace buffer_pool {

// Plain heap blocks with the alignment contract of the pool: a block asked
// for with an alignment of 16 or less is at least 16-byte aligned. Null on
// exhaustion. Free with the same alignment and size.
void* heap_alloc(std::size_t alignment, std::size_t size) noexcept;
// The same with every byte zero; memory the system hands out zeroed is not
// cleared again.
void* heap_alloc_zeroed(std::size_t alignment, std::size_t size) noexcept;
void heap_free(void* ptr, std::size_t alignment, std::size_t size) noexcept;
// Large blocks freed with heap_free are kept for reuse by the next
// allocation of the same size and alignment: each thread keeps the last few
// it freed, and passes what it cannot keep (or keeps when it ends) to one
// cache shared by all threads, which gives a block back to the C allocator
// once it has been kept for a second without being asked for. Address
// sanitizer builds keep none.
inline constexpr std::size_t kHeapCacheMinBlock = 64 * 1024;    // smaller blocks are not kept
inline constexpr std::size_t kHeapCacheThreadBytes = 8 << 20;   // per thread, at most 4 blocks
inline constexpr std::size_t kHeapCacheSharedBytes = 128 << 20; // shared, at most 128 blocks
// For tests: whether blocks are kept, and how many bytes the calling
// thread's cache and the shared cache keep now.
bool heap_caches_blocks() noexcept;
std::size_t heap_cached_bytes() noexcept;
// Gives the blocks the shared cache has kept since before `limit` back to
// the C allocator (done with a limit of one second ago on every operation
// on the shared cache).
void heap_release_kept_before(std::chrono::steady_clock::time_point limit) noexcept;
namespace testing {
// Takes and releases the shared cache's lock, as a thread keeping or taking
// a block does.
void lock_shared_heap_cache();
void unlock_shared_heap_cache() noexcept;
}  // namespace testing

// Installs `pool` as the calling thread's current pool and returns the
// previous one.
BufferPoolRef set_current(BufferPoolRef pool);
// Puts back a value returned by set_current, releasing the current one.
void restore_current(BufferPoolRef saved);
namespace detail {
// The thread's current-pool slot as the lend sees it (the slot itself lives
// in the source). Every kernel call on a thread without a pool of its own
// lends the graph's pool and ends the lend, so both are inline and read
// these directly; the engine is a shared library, and the initial-exec
// model makes each one load off the thread pointer instead of a call to
// __tls_get_addr.
// The slot was destroyed at thread exit (trivially destructible: readable
// after that).
[[gnu::tls_model("initial-exec")]] extern constinit thread_local bool t_slot_gone;
// A pool lent by a caller that keeps its reference alive until it ends the
// lend (lend_unless_current): current while set, with no reference of the
// slot's own. The slot's `pool` is then empty, unless a nested set_current
// put something there (which also clears this). Kept beside the slot, like
// the pointer below, so that a lend and its end touch neither the slot nor
// its guard.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local const BufferPoolRef* t_lent;
// The current pool as a plain pointer, kept equal to the slot's current
// pool by every change of the slot or the lend (null once the slot is gone).
[[gnu::tls_model("initial-exec")]] extern constinit thread_local const BufferPool* t_current_raw;
// end_lend after a set_current inside the lend took the lend over.
void end_lend_after_set() noexcept;
}  // namespace detail

// Makes `pool` the calling thread's current pool without taking a reference
// of the thread's own, unless it is current already or the thread has
// another current pool (then nothing changes). After `Lent` the caller keeps
// `pool` alive and unchanged until it calls end_lend on the same thread;
// set_current/restore_current pairs may nest inside.
enum class LendResult : std::uint8_t { AlreadyCurrent, Lent, Refused };
inline LendResult lend_unless_current(const BufferPoolRef& pool) noexcept {
  if (detail::t_slot_gone) return LendResult::Refused;
  const BufferPool* const current = detail::t_current_raw;
  if (current == pool.get()) return LendResult::AlreadyCurrent;
  // Another pool is current, lent or the slot's own.
  if (current != nullptr) return LendResult::Refused;
  detail::t_lent = &pool;
  detail::t_current_raw = pool.get();
  return LendResult::Lent;
}
// Ends a lend: the thread has no current pool again.
inline void end_lend() noexcept {
  if (detail::t_lent != nullptr) {
    // Nothing was set inside the lend (a set_current clears it), so the
    // slot is as the lend found it: empty.
    detail::t_lent = nullptr;
    detail::t_current_raw = nullptr;
    return;
  }
  detail::end_lend_after_set();
}
// Whether `pool` is already the calling thread's current pool; touches no
// reference count, so a caller can skip a set_current/restore_current pair
// that would change nothing.
inline bool is_current(const BufferPool* pool) noexcept {
  return !detail::t_slot_gone && detail::t_current_raw == pool;
}
// The thread's current pool when one is installed and pools anything
// (max_bytes above 0); otherwise null.
BufferPoolRef current();

// The memory of one buffer and where it goes back to. Destroying the record
// returns the block: to its pool when it came from one, else to the heap.
struct PooledAllocation {
  BufferAllocation block;
  BufferPoolRef pool;  // null for a plain heap block

  PooledAllocation(BufferAllocation b, BufferPoolRef p) noexcept : block(b), pool(std::move(p)) {}
  ~PooledAllocation();
  PooledAllocation(const PooledAllocation&) = delete;
  PooledAllocation& operator=(const PooledAllocation&) = delete;
};

// Memory for a buffer made during a kernel call: from the thread's current
// pool when it has one, else from the heap. Null when the allocation fails.
// With `zeroed` every byte of the block is zero. The record lives on the
// heap: its raw pointer is the user data of free_pooled.
std::unique_ptr<PooledAllocation> alloc_pooled(std::size_t alignment, std::size_t size, bool zeroed = false);

// The release callback of every buffer whose memory came from alloc_pooled:
// takes the record pointer (null is ignored), returns the block and frees the
// record. Callable from C on any thread.
void free_pooled(void* record) noexcept;

}  // namespace buffer_pool

// Installs a pool for the life of a scope and puts the previous one back when
// the scope ends, also while unwinding.
class BufferPoolGuard {
 public:
  [[nodiscard]] static BufferPoolGuard install(BufferPoolRef pool);
  ~BufferPoolGuard();
  BufferPoolGuard(BufferPoolGuard&& other) noexcept;
  BufferPoolGuard(const BufferPoolGuard&) = delete;
  BufferPoolGuard& operator=(const BufferPoolGuard&) = delete;
  BufferPoolGuard& operator=(BufferPoolGuard&&) = delete;

 private:
  explicit BufferPoolGuard(BufferPoolRef previous) noexcept : previous_(std::move(previous)), active_(true) {}
  BufferPoolRef previous_;
  bool active_;
};

}  // namespace vorlit::inline engine
