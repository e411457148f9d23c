#include "core/buffer_pool.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/arith.hpp"
#include "base/fault.hpp"

namespace vorlit::inline engine {

namespace buffer_pool {

namespace {

// What malloc guarantees on the platform, and so every block at least: the
// C constructors (alignment 1) rely on it for every dtype.
constexpr std::size_t kMinAlignment = 16;

// The calling thread's current pool. `gone` is trivially destructible, so
// it can still be read after the slot itself has been destroyed at thread
// exit (a packet dropped by a later thread-local destructor may allocate).
struct CurrentSlot {
  BufferPoolRef pool;
  // A pool lent by a caller that keeps its reference alive until it ends the
  // lend (lend_current): current while set, with no reference of the
  // slot's own. `pool` is then empty, unless a nested set_current put
  // something there.
  const BufferPoolRef* lent = nullptr;
  const BufferPoolRef& current() const noexcept { return lent != nullptr ? *lent : pool; }
  ~CurrentSlot();
};
[[gnu::tls_model("initial-exec")]] constinit thread_local bool t_slot_gone = false;

CurrentSlot::~CurrentSlot() { t_slot_gone = true; }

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

// The C allocator, so that a zeroed block can come from calloc: memory the
// system has just handed out (fresh pages, large blocks mapped on their own)
// is zero already and calloc does not clear it again, where clearing would
// touch every page up front. malloc aligns to 16 on the platform; larger
// alignments go through posix_memalign. Every block is freed with free().
void* heap_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (alignment <= kMinAlignment) return std::malloc(size == 0 ? 1 : size);
  void* ptr = nullptr;
  return posix_memalign(&ptr, alignment, size == 0 ? 1 : size) == 0 ? ptr : nullptr;
}

void* heap_alloc_zeroed(std::size_t alignment, std::size_t size) noexcept {
  if (alignment <= kMinAlignment) return std::calloc(1, size == 0 ? 1 : size);
  void* ptr = heap_alloc(alignment, size);
  if (ptr != nullptr) std::memset(ptr, 0, size);
  return ptr;
}

void heap_free(void* ptr, std::size_t /*alignment*/, std::size_t /*size*/) noexcept { std::free(ptr); }

BufferPoolRef set_current(BufferPoolRef pool) {
  CurrentSlot& slot = slot_for_write(pool);
  if (slot.lent != nullptr) {
    // The lend's holder still ends it; what is returned here is a reference
    // of its own, for the caller to put back.
    BufferPoolRef previous = *std::exchange(slot.lent, nullptr);
    slot.pool = std::move(pool);
    return previous;
  }
  return std::exchange(slot.pool, std::move(pool));
}

void restore_current(BufferPoolRef saved) {
  CurrentSlot& slot = slot_for_write(saved);
  slot.lent = nullptr;
  // The displaced reference dies here, after the slot already holds `saved`:
  // if it was the pool's last one, the pool is destroyed with the slot in a
  // consistent state.
  BufferPoolRef displaced = std::exchange(slot.pool, std::move(saved));
}

bool lend_current(const BufferPoolRef& pool) noexcept {
  CurrentSlot* slot = slot_or_null();
  if (slot == nullptr || slot->lent != nullptr || slot->pool) return false;
  slot->lent = &pool;
  return true;
}

void end_lend() noexcept {
  CurrentSlot* slot = slot_or_null();
  if (slot == nullptr) return;
  slot->lent = nullptr;
  // What a set_current inside the lend left behind (its restore put back a
  // reference of its own to the lent pool).
  BufferPoolRef displaced = std::move(slot->pool);
}

bool is_current(const BufferPool* pool) noexcept {
  CurrentSlot* slot = slot_or_null();
  return slot != nullptr && slot->current().get() == pool;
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
