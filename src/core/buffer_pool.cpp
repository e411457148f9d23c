#include "core/buffer_pool.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

#include "base/arith.hpp"
#include "base/fault.hpp"

namespace vorlit::inline engine {

namespace buffer_pool {

namespace {

// Below 16 the heap would align to 16 anyway; asking for it explicitly
// makes that a guarantee the C constructors (alignment 1) may rely on.
constexpr std::size_t kMinAlignment = 16;

std::align_val_t effective_alignment(std::size_t alignment) noexcept {
  return std::align_val_t(std::max(alignment, kMinAlignment));
}

// The calling thread's current pool. `gone` is trivially destructible, so
// it can still be read after the slot itself has been destroyed at thread
// exit (a packet dropped by a later thread-local destructor may allocate).
struct CurrentSlot {
  BufferPoolRef pool;
  ~CurrentSlot();
};
constinit thread_local bool t_slot_gone = false;

CurrentSlot::~CurrentSlot() { t_slot_gone = true; }

CurrentSlot* slot_or_null() {
  if (t_slot_gone) return nullptr;
  thread_local CurrentSlot slot;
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

void* heap_alloc(std::size_t alignment, std::size_t size) noexcept {
  return ::operator new(size, effective_alignment(alignment), std::nothrow);
}

void heap_free(void* ptr, std::size_t alignment, std::size_t size) noexcept {
  if (ptr == nullptr) return;
  ::operator delete(ptr, size, effective_alignment(alignment));
}

BufferPoolRef set_current(BufferPoolRef pool) {
  CurrentSlot& slot = slot_for_write(pool);
  return std::exchange(slot.pool, std::move(pool));
}

void restore_current(BufferPoolRef saved) {
  CurrentSlot& slot = slot_for_write(saved);
  // The displaced reference dies here, after the slot already holds `saved`:
  // if it was the pool's last one, the pool is destroyed with the slot in a
  // consistent state.
  BufferPoolRef displaced = std::exchange(slot.pool, std::move(saved));
}

bool is_current(const BufferPool* pool) noexcept {
  CurrentSlot* slot = slot_or_null();
  return slot != nullptr && slot->pool.get() == pool;
}

BufferPoolRef current() {
  CurrentSlot* slot = slot_or_null();
  if (slot == nullptr || !slot->pool || slot->pool->max_bytes() == 0) return nullptr;
  return slot->pool;
}

PooledAllocation::~PooledAllocation() {
  if (pool) {
    pool->release(block);
  } else {
    heap_free(block.ptr, block.alignment, block.size);
  }
}

std::unique_ptr<PooledAllocation> alloc_pooled(std::size_t alignment, std::size_t size) {
  VORLIT_INVARIANT(std::has_single_bit(alignment));
  if (BufferPoolRef pool = current()) {
    BufferAllocation block = pool->acquire(alignment, size);
    if (block.ptr == nullptr) return nullptr;
    return std::make_unique<PooledAllocation>(block, std::move(pool));
  }
  void* ptr = heap_alloc(alignment, size);
  if (ptr == nullptr) return nullptr;
  return std::make_unique<PooledAllocation>(BufferAllocation{alignment, size, ptr}, nullptr);
}

void free_pooled(void* record) noexcept { delete static_cast<PooledAllocation*>(record); }

}  // namespace buffer_pool

BufferPool::~BufferPool() {
  for (const BufferAllocation& block : free_) buffer_pool::heap_free(block.ptr, block.alignment, block.size);
}

BufferAllocation BufferPool::acquire(std::size_t alignment, std::size_t size) {
  VORLIT_INVARIANT(std::has_single_bit(alignment));
  {
    std::lock_guard guard(mutex_);
    auto it = std::find_if(free_.begin(), free_.end(), [&](const BufferAllocation& b) {
      return b.size == size && b.alignment == alignment;
    });
    if (it != free_.end()) {
      BufferAllocation block = *it;
      *it = free_.back();
      free_.pop_back();
      pooled_bytes_ = arith::sat_sub(pooled_bytes_, std::uint64_t{size});
      return block;
    }
  }
  return BufferAllocation{alignment, size, buffer_pool::heap_alloc(alignment, size)};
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
