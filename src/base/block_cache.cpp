#include "base/block_cache.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/fault.hpp"

namespace vorlit::inline engine::base::block_cache {

namespace {

// A list's count once its thread's exit gave its blocks back: what the
// thread frees after that goes straight to the allocator.
constexpr std::uint32_t kDrained = 1U << 31;

// The depots share one lock: a thread takes it once per batch. Constant
// initialised, so that no first use can be under way in another thread when
// a process forks (a child would wait for ever on that use's guard).
constinit std::mutex g_depot_mutex;

// Around fork: the child must not inherit the lock held by a thread that
// does not exist there. The forking thread holds it across the fork and
// releases it on both sides.
void lock_for_fork() { g_depot_mutex.lock(); }
void unlock_after_fork() { g_depot_mutex.unlock(); }

// Whether the fork handlers are registered. They are registered as the
// library loads, before any thread of the engine exists; pthread_once covers
// a block made by another library's static initialiser before that, and
// restarts in a child whose fork came in the middle of it (as the guard of
// a function-local static would not: the child would wait for it for ever).
constinit std::atomic<bool> g_fork_handlers{false};
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

void register_fork_handlers() noexcept {
  if (pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork) == 0)
    g_fork_handlers.store(true, std::memory_order_release);
}

[[maybe_unused]] const int g_registered_at_load = pthread_once(&g_fork_once, register_fork_handlers);

// One block size's batches (heads of lists of kBatch blocks each), guarded
// by g_depot_mutex.
struct Depot {
  std::size_t size;
  std::vector<FreeBlock*> batches;
};

// The sizes in use are a handful of packet records, each given a depot
// when its first batch moves. Guarded by g_depot_mutex.
constexpr std::size_t kMaxDepots = 8;
std::array<Depot*, kMaxDepots> g_depots{};

// The depot of `size`, made if need be; none when there is no room for
// another size or no memory for it (the blocks then go to the allocator).
Depot* depot_locked(std::size_t size) noexcept {
  for (Depot*& d : g_depots) {
    if (d == nullptr) {
      // Leaked: alive until exit, as the lists that use it.
      auto* made = new (std::nothrow) Depot{size, {}};
      if (made == nullptr) return nullptr;
      try {
        made->batches.reserve(kDepotBatches);
      } catch (const std::bad_alloc&) {
        delete made;
        return nullptr;
      }
      d = made;
    }
    if (d->size == size) return d;
  }
  return nullptr;
}

// The depots' lock, with the fork handlers registered before its first use.
std::unique_lock<std::mutex> take_depot_lock() {
  if (!g_fork_handlers.load(std::memory_order_acquire)) [[unlikely]] {
    pthread_once(&g_fork_once, register_fork_handlers);
    if (!g_fork_handlers.load(std::memory_order_acquire))
      internal_fault("the block cache's fork handlers could not be registered");
  }
  return std::unique_lock<std::mutex>(g_depot_mutex);
}

// Blocks take whole cache lines of their own. A packet's body is made on one
// thread and read on another while the maker fills the next one; two bodies
// sharing a line would send it back and forth between them for each packet.
constexpr std::size_t kLine = 64;
std::size_t block_bytes(std::size_t size) noexcept { return (size + kLine - 1) / kLine * kLine; }
void* new_block(std::size_t size) { return ::operator new(block_bytes(size), std::align_val_t{kLine}); }
void delete_block(void* p, std::size_t size) noexcept {
  ::operator delete(p, block_bytes(size), std::align_val_t{kLine});
}

void free_list(FreeBlock* b, std::size_t size) noexcept {
  while (b != nullptr) {
    FreeBlock* next = b->next;
    delete_block(b, size);
    b = next;
  }
}

// Gives the thread's lists back when it exits.
class ExitDrains {
 public:
  void add(LocalList& l, std::size_t size) noexcept {
    if (n_ < lists_.size()) lists_[n_++] = {&l, size};
  }
  ~ExitDrains() {
    for (std::size_t i = 0; i < n_; ++i) {
      LocalList& l = *lists_[i].first;
      const std::size_t size = lists_[i].second;
      while (l.count >= kBatch && l.count < kDrained) spill(l, size);
      if (l.count < kDrained) free_list(l.head, size);
      l.head = nullptr;
      l.count = kDrained;
    }
  }

 private:
  std::array<std::pair<LocalList*, std::size_t>, kMaxDepots> lists_{};
  std::size_t n_ = 0;
};

void register_for_exit(LocalList& l, std::size_t size) noexcept {
  if (l.registered) return;
  l.registered = true;
  static thread_local ExitDrains drains;
  drains.add(l, size);
}

}  // namespace

void* refill(LocalList& l, std::size_t size) {
  register_for_exit(l, size);
  if (l.count < kDrained) {
    const auto lock = take_depot_lock();
    if (Depot* d = depot_locked(size); d != nullptr && !d->batches.empty()) {
      l.head = d->batches.back();
      l.count = kBatch;
      d->batches.pop_back();
    }
  }
  if (FreeBlock* b = l.head) {
    l.head = b->next;
    --l.count;
    return b;
  }
  return new_block(size);
}

void give_first(LocalList& l, void* block, std::size_t size) noexcept {
  register_for_exit(l, size);
  if (l.count >= kDrained) {
    delete_block(block, size);
    return;
  }
  auto* b = static_cast<FreeBlock*>(block);
  b->next = nullptr;
  l.head = b;
  l.count = 1;
}

void spill(LocalList& l, std::size_t size) noexcept {
  // The first kBatch blocks make the batch; the rest stay.
  FreeBlock* batch = l.head;
  FreeBlock* last = batch;
  for (std::uint32_t i = 1; i < kBatch; ++i) last = last->next;
  l.head = last->next;
  last->next = nullptr;
  l.count -= kBatch;
  {
    // Every block came from a refill, which registered the fork handlers.
    const std::lock_guard<std::mutex> lock(g_depot_mutex);
    if (Depot* d = depot_locked(size); d != nullptr && d->batches.size() < kDepotBatches) {
      d->batches.push_back(batch);
      return;
    }
  }
  free_list(batch, size);
}

void testing::lock_depots() { take_depot_lock().release(); }
void testing::unlock_depots() noexcept { g_depot_mutex.unlock(); }

}  // namespace vorlit::inline engine::base::block_cache
