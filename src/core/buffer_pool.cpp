#include "core/buffer_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/arith.hpp"
#include "base/fault.hpp"

namespace vorlit::inline engine {

namespace buffer_pool {

// Declared in the header, where the lend reads them inline.
namespace detail {
[[gnu::tls_model("initial-exec")]] constinit thread_local bool t_slot_gone = false;
[[gnu::tls_model("initial-exec")]] constinit thread_local const BufferPoolRef* t_lent = nullptr;
[[gnu::tls_model("initial-exec")]] constinit thread_local const BufferPool* t_current_raw = nullptr;
}  // namespace detail

namespace {

// What malloc guarantees on the platform, and so every block at least: the
// C constructors (alignment 1) rely on it for every dtype.
constexpr std::size_t kMinAlignment = 16;
// Blocks of larger alignments are rare (a host's own buffers) and go
// straight back to the C allocator.
constexpr std::size_t kMaxCachedAlignment = 4096;

using detail::t_current_raw;
using detail::t_lent;
using detail::t_slot_gone;

// The calling thread's current pool. `t_slot_gone` is trivially
// destructible, so it can still be read after the slot itself has been
// destroyed at thread exit (a packet dropped by a later thread-local
// destructor may allocate).
struct CurrentSlot {
  BufferPoolRef pool;
  const BufferPoolRef& current() const noexcept;
  ~CurrentSlot();
};
const BufferPoolRef& CurrentSlot::current() const noexcept { return t_lent != nullptr ? *t_lent : pool; }

CurrentSlot::~CurrentSlot() {
  t_slot_gone = true;
  t_current_raw = nullptr;
}

CurrentSlot* slot_or_null() {
  if (t_slot_gone) return nullptr;
  [[gnu::tls_model("initial-exec")]] thread_local CurrentSlot slot;
  return &slot;
}

CurrentSlot& slot_for_write(BufferPoolRef& given) {
  CurrentSlot* slot = slot_or_null();
  if (slot == nullptr) {
    given.reset();
    internal_fault("current buffer pool used after thread exit");
  }
  return *slot;
}

}  // namespace

namespace {

// The C allocator, so that a zeroed block can come from calloc: memory the
// system has just handed out (fresh pages, large blocks mapped on their own)
// is zero already and calloc does not clear it again, where clearing would
// touch every page up front. malloc aligns to 16 on the platform; larger
// alignments go through posix_memalign. Every block is freed with free().
void* c_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (alignment <= kMinAlignment) return std::malloc(size == 0 ? 1 : size);
  void* ptr = nullptr;
  return posix_memalign(&ptr, alignment, size == 0 ? 1 : size) == 0 ? ptr : nullptr;
}

// Large blocks freed to the heap are kept a while for the next allocation of
// the same size and alignment. A buffer is typically made on one thread and
// freed on another (a pipeline stage's output is freed by the next stage or
// the host), and the C allocator answers that pattern badly for blocks of
// this size: it gives the freed pages back to the system (trimming the
// allocating thread's arena, or unmapping a block it mapped on its own) and
// the next allocation faults fresh pages in one by one. Kept blocks skip both
// the trim and the faults. Each thread first keeps the blocks it freed last
// (most likely still in its core's cache); what it cannot keep goes to one
// process-wide cache shared by every thread, so a block freed by one thread
// is reused by another. Both are bounded, so what the heap holds on to stays
// small; the oldest kept block is the one given back to the C allocator.
//
// Address sanitizer builds keep nothing: a block must go back to the
// allocator for a use after its release to be caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCacheBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCacheBlocks = false;
#else
constexpr bool kCacheBlocks = true;
#endif
#else
constexpr bool kCacheBlocks = true;
#endif

struct CachedBlock {
  void* ptr = nullptr;
  std::size_t size = 0;
  std::size_t alignment = 0;
  std::chrono::steady_clock::time_point kept_at{};  // when it entered the shared cache
};

// A bounded list of kept blocks, newest last. Not synchronised.
template <std::size_t Capacity>
class BlockList {
 public:
  explicit BlockList(std::size_t max_bytes) noexcept : max_bytes_(max_bytes) {}

  // The newest block of exactly this size and alignment, or null.
  void* take(std::size_t size, std::size_t alignment) noexcept {
    for (std::size_t i = count_; i-- > 0;) {
      if (blocks_[i].size == size && blocks_[i].alignment == alignment) {
        void* ptr = blocks_[i].ptr;
        bytes_ -= size;
        std::copy(blocks_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  blocks_.begin() + static_cast<std::ptrdiff_t>(count_), blocks_.begin() + static_cast<std::ptrdiff_t>(i));
        --count_;
        return ptr;
      }
    }
    return nullptr;
  }

  // Keeps `block` as the newest; returns the blocks pushed out to make room
  // (oldest first, at most Capacity), which the caller passes on. A block
  // larger than the byte bound is not kept: it comes back as the only one.
  std::size_t keep(const CachedBlock& block, std::array<CachedBlock, Capacity>& out) noexcept {
    if (block.size > max_bytes_) {
      out[0] = block;
      return 1;
    }
    std::size_t evicted = 0;
    while (count_ == Capacity || bytes_ + block.size > max_bytes_) {
      out[evicted++] = blocks_[0];
      bytes_ -= blocks_[0].size;
      std::copy(blocks_.begin() + 1, blocks_.begin() + static_cast<std::ptrdiff_t>(count_), blocks_.begin());
      --count_;
    }
    blocks_[count_++] = block;
    bytes_ += block.size;
    return evicted;
  }

  // Takes out the oldest blocks kept before `limit` (for freeing).
  std::size_t take_kept_before(std::chrono::steady_clock::time_point limit,
                               std::array<CachedBlock, Capacity>& out) noexcept {
    std::size_t n = 0;
    while (n < count_ && blocks_[n].kept_at < limit) {
      out[n] = blocks_[n];
      bytes_ -= blocks_[n].size;
      ++n;
    }
    std::copy(blocks_.begin() + static_cast<std::ptrdiff_t>(n), blocks_.begin() + static_cast<std::ptrdiff_t>(count_),
              blocks_.begin());
    count_ -= n;
    return n;
  }

  // Takes every block out (for freeing), oldest first.
  std::size_t drain(std::array<CachedBlock, Capacity>& out) noexcept {
    const std::size_t n = count_;
    std::copy(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
    count_ = 0;
    bytes_ = 0;
    return n;
  }

  std::size_t bytes() const noexcept { return bytes_; }

 private:
  std::array<CachedBlock, Capacity> blocks_{};
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  const std::size_t max_bytes_;
};

// Smaller blocks the C allocator recycles well by itself.
constexpr std::size_t kCacheMinBytes = kHeapCacheMinBlock;
constexpr std::size_t kThreadBlocks = 4;
constexpr std::size_t kThreadBytes = kHeapCacheThreadBytes;
constexpr std::size_t kSharedBlocks = 128;
constexpr std::size_t kSharedBytes = kHeapCacheSharedBytes;

// The process-wide cache. Never destroyed: threads may free blocks into it
// until the process ends. It is large enough for the buffers of a pipeline
// that runs ahead of its slowest stage (dozens of frames in flight), which
// come back together when a run ends and are wanted again by the next run's
// new workers; so that this much memory is not held once nothing asks for
// it any more, a block kept longer than kSharedAge is given back to the C
// allocator at the next operation on the shared cache.
struct SharedCache {
  std::mutex mutex;
  BlockList<kSharedBlocks> blocks{kSharedBytes};  // guarded by mutex
};

SharedCache& shared_cache() {
  static SharedCache* cache = new SharedCache;
  return *cache;
}

// Around fork the forking thread holds the shared cache's lock and releases
// it on both sides, so that a child never inherits it held by a thread that
// does not exist there (the child's own graphs take and keep large blocks
// through it). Registered as the library loads, with the cache made then:
// its first use is on the loading thread, never under way in another thread
// when a process forks (a child would wait for ever on that use's guard).
void lock_shared_for_fork() { shared_cache().mutex.lock(); }
void unlock_shared_after_fork() { shared_cache().mutex.unlock(); }
[[maybe_unused]] const bool g_shared_fork_handlers =
    (shared_cache(), pthread_atfork(lock_shared_for_fork, unlock_shared_after_fork, unlock_shared_after_fork) == 0);

constexpr std::chrono::seconds kSharedAge{1};

void free_blocks(const std::array<CachedBlock, kSharedBlocks>& blocks, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) std::free(blocks[i].ptr);
}

void shared_keep(CachedBlock block) noexcept {
  const auto now = std::chrono::steady_clock::now();
  block.kept_at = now;
  std::array<CachedBlock, kSharedBlocks> evicted;
  std::array<CachedBlock, kSharedBlocks> aged;
  std::size_t n_evicted = 0;
  std::size_t n_aged = 0;
  {
    SharedCache& cache = shared_cache();
    std::lock_guard guard(cache.mutex);
    n_evicted = cache.blocks.keep(block, evicted);
    n_aged = cache.blocks.take_kept_before(now - kSharedAge, aged);
  }
  free_blocks(evicted, n_evicted);
  free_blocks(aged, n_aged);
}

void* shared_take(std::size_t size, std::size_t alignment) noexcept {
  std::array<CachedBlock, kSharedBlocks> aged;
  std::size_t n_aged = 0;
  void* ptr = nullptr;
  {
    SharedCache& cache = shared_cache();
    std::lock_guard guard(cache.mutex);
    ptr = cache.blocks.take(size, alignment);
    n_aged = cache.blocks.take_kept_before(std::chrono::steady_clock::now() - kSharedAge, aged);
  }
  free_blocks(aged, n_aged);
  return ptr;
}

// The calling thread's cache. Destroyed with the thread: its blocks go to
// the shared cache. `t_cache_gone` is trivially destructible, so a block
// freed by a later thread-local destructor still finds out.
struct ThreadCache {
  BlockList<kThreadBlocks> blocks{kThreadBytes};
  ~ThreadCache();
};
[[gnu::tls_model("initial-exec")]] constinit thread_local bool t_cache_gone = false;

ThreadCache::~ThreadCache() {
  t_cache_gone = true;
  std::array<CachedBlock, kThreadBlocks> kept;
  const std::size_t n = blocks.drain(kept);
  for (std::size_t i = 0; i < n; ++i) shared_keep(kept[i]);
}

ThreadCache* thread_cache() noexcept {
  if (t_cache_gone) return nullptr;
  [[gnu::tls_model("initial-exec")]] thread_local ThreadCache cache;
  return &cache;
}

bool cacheable(std::size_t alignment, std::size_t size) noexcept {
  return kCacheBlocks && size >= kCacheMinBytes && size <= kSharedBytes && alignment <= kMaxCachedAlignment;
}

void* cached_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (!cacheable(alignment, size)) return nullptr;
  if (ThreadCache* cache = thread_cache()) {
    if (void* ptr = cache->blocks.take(size, alignment)) return ptr;
  }
  return shared_take(size, alignment);
}

}  // namespace

void* heap_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (void* ptr = cached_alloc(alignment, size)) return ptr;
  return c_alloc(alignment, size);
}

void* heap_alloc_zeroed(std::size_t alignment, std::size_t size) noexcept {
  if (void* ptr = cached_alloc(alignment, size)) {
    std::memset(ptr, 0, size);
    return ptr;
  }
  if (alignment <= kMinAlignment) return std::calloc(1, size == 0 ? 1 : size);
  void* ptr = c_alloc(alignment, size);
  if (ptr != nullptr) std::memset(ptr, 0, size);
  return ptr;
}

void heap_free(void* ptr, std::size_t alignment, std::size_t size) noexcept {
  if (ptr == nullptr) return;
  if (!cacheable(alignment, size)) {
    std::free(ptr);
    return;
  }
  const CachedBlock block{ptr, size, alignment};
  ThreadCache* cache = thread_cache();
  if (cache == nullptr) {
    shared_keep(block);
    return;
  }
  std::array<CachedBlock, kThreadBlocks> evicted;
  const std::size_t n = cache->blocks.keep(block, evicted);
  for (std::size_t i = 0; i < n; ++i) shared_keep(evicted[i]);
}

std::size_t heap_cached_bytes() noexcept {
  std::size_t bytes = 0;
  if (ThreadCache* cache = thread_cache()) bytes += cache->blocks.bytes();
  SharedCache& shared = shared_cache();
  std::lock_guard guard(shared.mutex);
  return bytes + shared.blocks.bytes();
}

bool heap_caches_blocks() noexcept { return kCacheBlocks; }

void testing::lock_shared_heap_cache() { shared_cache().mutex.lock(); }
void testing::unlock_shared_heap_cache() noexcept { shared_cache().mutex.unlock(); }

void heap_release_kept_before(std::chrono::steady_clock::time_point limit) noexcept {
  std::array<CachedBlock, kSharedBlocks> aged;
  std::size_t n = 0;
  {
    SharedCache& cache = shared_cache();
    std::lock_guard guard(cache.mutex);
    n = cache.blocks.take_kept_before(limit, aged);
  }
  free_blocks(aged, n);
}

BufferPoolRef set_current(BufferPoolRef pool) {
  CurrentSlot& slot = slot_for_write(pool);
  if (t_lent != nullptr) {
    // The lend's holder still ends it; what is returned here is a reference
    // of its own, for the caller to put back.
    BufferPoolRef previous = *std::exchange(t_lent, nullptr);
    slot.pool = std::move(pool);
    t_current_raw = slot.pool.get();
    return previous;
  }
  BufferPoolRef previous = std::exchange(slot.pool, std::move(pool));
  t_current_raw = slot.pool.get();
  return previous;
}

void restore_current(BufferPoolRef saved) {
  CurrentSlot& slot = slot_for_write(saved);
  t_lent = nullptr;
  // The displaced reference dies here, after the slot already holds `saved`:
  // if it was the pool's last one, the pool is destroyed with the slot in a
  // consistent state.
  BufferPoolRef displaced = std::exchange(slot.pool, std::move(saved));
  t_current_raw = slot.pool.get();
}

void detail::end_lend_after_set() noexcept {
  CurrentSlot* slot = slot_or_null();
  if (slot == nullptr) return;
  t_current_raw = nullptr;
  // What a set_current inside the lend left behind (its restore put back a
  // reference of its own to the lent pool).
  if (slot->pool) BufferPoolRef displaced = std::move(slot->pool);
}

BufferPoolRef current() {
  CurrentSlot* slot = slot_or_null();
  if (slot == nullptr) return nullptr;
  const BufferPoolRef& pool = slot->current();
  if (!pool || pool->max_bytes() == 0) return nullptr;
  return pool;
}

PooledAllocation::~PooledAllocation() {
  if (pool) {
    pool->release(block);
  } else {
    heap_free(block.ptr, block.alignment, block.size);
  }
}

std::unique_ptr<PooledAllocation> alloc_pooled(std::size_t alignment, std::size_t size, bool zeroed) {
  VORLIT_INVARIANT(std::has_single_bit(alignment));
  if (BufferPoolRef pool = current()) {
    BufferAllocation block = pool->acquire(alignment, size, zeroed);
    if (block.ptr == nullptr) return nullptr;
    return std::make_unique<PooledAllocation>(block, std::move(pool));
  }
  void* ptr = zeroed ? heap_alloc_zeroed(alignment, size) : heap_alloc(alignment, size);
  if (ptr == nullptr) return nullptr;
  return std::make_unique<PooledAllocation>(BufferAllocation{alignment, size, ptr}, nullptr);
}

void free_pooled(void* record) noexcept { delete static_cast<PooledAllocation*>(record); }

}  // namespace buffer_pool

BufferPool::~BufferPool() {
  for (const BufferAllocation& block : free_) buffer_pool::heap_free(block.ptr, block.alignment, block.size);
}

BufferAllocation BufferPool::acquire(std::size_t alignment, std::size_t size, bool zeroed) {
  VORLIT_INVARIANT(std::has_single_bit(alignment));
  BufferAllocation reused;
  {
    std::lock_guard guard(mutex_);
    auto it = std::find_if(free_.begin(), free_.end(), [&](const BufferAllocation& b) {
      return b.size == size && b.alignment == alignment;
    });
    if (it != free_.end()) {
      reused = *it;
      *it = free_.back();
      free_.pop_back();
      pooled_bytes_ = arith::sat_sub(pooled_bytes_, std::uint64_t{size});
    }
  }
  // Clearing and fresh allocation both happen outside the mutex.
  if (reused.ptr != nullptr) {
    if (zeroed) std::memset(reused.ptr, 0, size);
    return reused;
  }
  void* fresh = zeroed ? buffer_pool::heap_alloc_zeroed(alignment, size) : buffer_pool::heap_alloc(alignment, size);
  return BufferAllocation{alignment, size, fresh};
}

void BufferPool::release(BufferAllocation block) noexcept {
  const std::uint64_t size = block.size;
  bool kept = false;
  {
    std::lock_guard guard(mutex_);
    if (size <= max_bytes_ && arith::sat_add(pooled_bytes_, size) <= max_bytes_) {
      // Counted only once the block is on the list: a list that cannot grow
      // leaves the pool as it was and the block goes to the heap instead.
      try {
        free_.push_back(block);
        pooled_bytes_ += size;
        kept = true;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  if (!kept) buffer_pool::heap_free(block.ptr, block.alignment, block.size);
}

std::uint64_t BufferPool::pooled_bytes() const {
  std::lock_guard guard(mutex_);
  return pooled_bytes_;
}

std::size_t BufferPool::pooled_blocks() const {
  std::lock_guard guard(mutex_);
  return free_.size();
}

BufferPoolGuard BufferPoolGuard::install(BufferPoolRef pool) {
  return BufferPoolGuard(buffer_pool::set_current(std::move(pool)));
}

BufferPoolGuard::BufferPoolGuard(BufferPoolGuard&& other) noexcept
    : previous_(std::move(other.previous_)), active_(std::exchange(other.active_, false)) {}

BufferPoolGuard::~BufferPoolGuard() {
  if (!active_) return;
  // A guard is installed and restored on one thread, so the slot cannot
  // have been destroyed in between; a fault here would end the process.
  buffer_pool::restore_current(std::move(previous_));
}

}  // namespace vorlit::inline engine
