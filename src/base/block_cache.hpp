// Recycling of the small fixed-size blocks every packet allocates (its body
// and its payload record).
//
// A packet is mostly made on one thread and dropped on another: a host sends
// it and a worker or a receiving host thread drops it. With the C library's
// allocator every such drop hands the block back to the arena of the thread
// that made it, under that arena's lock, while the making thread takes its
// next blocks from the same arena under the same lock: on a steady stream
// the two threads meet on that lock for every packet, and often sleep on it
// (a bounded chain made more than half of its futex calls there, and the
// worker of a fan-in woke or waited on it about once every ten sets).
//
// Here each thread keeps the blocks it frees in a list of its own and makes
// new ones from it. Blocks beyond kLocalMax go in batches of kBatch to a depot
// shared by all threads, from which a thread whose list is empty takes a
// whole batch: the threads meet on the depot's lock once per batch. The depot
// keeps at most kDepotBatches batches per size; blocks beyond them, and those
// short of a batch in the list of a thread that exits, go back to the
// allocator. Blocks are never handed out twice: a block is in at most one
// list or batch at a time, and a batch moves between threads under the
// depot's lock, which is a leaf (no other engine lock is taken under it).
//
// Under AddressSanitizer the blocks go straight to the allocator, so that a
// use after the last release is still reported.
//
// Fork: the depot's lock is taken around fork() (pthread_atfork), so a child
// never inherits it held by a thread that does not exist there. The child
// keeps its forking thread's list and the depot; the other threads' lists
// are lost to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VORLIT_BLOCK_CACHE 0
#else
#define VORLIT_BLOCK_CACHE 1
#endif

namespace vorlit::inline engine::base {

namespace block_cache {

struct FreeBlock {
  FreeBlock* next;
};

// One thread's free blocks of one size. Trivial, so that reaching it costs
// no initialisation check: the list is registered for its thread's exit the
// first time it is refilled or handed a block while empty.
struct LocalList {
  FreeBlock* head = nullptr;
  std::uint32_t count = 0;
  bool registered = false;
};

// Blocks per trip to the depot: a thread that makes packets dropped on
// another (or drops packets made on another) takes the depot's lock once per
// kBatch of them; more holds more memory per thread (bounded chain and
// fan-in of bench/graph_bench).
inline constexpr std::uint32_t kBatch = 64;
// Free blocks a thread keeps of one size before it spills a batch: two
// batches, so a thread that makes and drops in turns stays off the depot.
inline constexpr std::uint32_t kLocalMax = 2 * kBatch;
// Batches the depot keeps per size: at most 16,384 blocks, about 3 MB of
// payload records, held for the next burst rather than given back.
inline constexpr std::size_t kDepotBatches = 256;

// Takes a batch from the depot into the empty `l`, or allocates a block when
// the depot has none; returns one block.
void* refill(LocalList& l, std::size_t size);
// Puts `block` into the empty `l`.
void give_first(LocalList& l, void* block, std::size_t size) noexcept;
// Moves kBatch blocks of `l` to the depot (or to the allocator when it is
// full).
void spill(LocalList& l, std::size_t size) noexcept;

namespace testing {
// Takes and releases the depots' lock, as a thread moving a batch does.
void lock_depots();
void unlock_depots() noexcept;
}  // namespace testing

// The calling thread's list of blocks of `Size`. (A static member of a class
// template: g++ 12 mishandles thread_local variable templates.)
// Initial-exec: one load off the thread pointer per allocation (the engine
// is a shared library).
template <std::size_t Size>
struct ThreadList {
  [[gnu::tls_model("initial-exec")]] static constinit thread_local LocalList t_list;
};

template <std::size_t Size>
constinit thread_local LocalList ThreadList<Size>::t_list{};

}  // namespace block_cache

// Allocation of blocks of `Size` bytes (at least a pointer), each on cache
// lines no other block shares (see block_cache.cpp). Any thread may free a
// block any thread allocated.
template <std::size_t Size>
class BlockCache {
  static_assert(Size >= sizeof(block_cache::FreeBlock));

 public:
  static void* allocate() {
#if VORLIT_BLOCK_CACHE
    block_cache::LocalList& l = block_cache::ThreadList<Size>::t_list;
    if (block_cache::FreeBlock* b = l.head) [[likely]] {
      l.head = b->next;
      --l.count;
      return b;
    }
    return block_cache::refill(l, Size);
#else
    return ::operator new(Size);
#endif
  }

  static void deallocate(void* p) noexcept {
#if VORLIT_BLOCK_CACHE
    block_cache::LocalList& l = block_cache::ThreadList<Size>::t_list;
    if (l.head == nullptr) [[unlikely]] {
      block_cache::give_first(l, p, Size);
      return;
    }
    auto* b = static_cast<block_cache::FreeBlock*>(p);
    b->next = l.head;
    l.head = b;
    if (++l.count > block_cache::kLocalMax) [[unlikely]]
      block_cache::spill(l, Size);
#else
    ::operator delete(p, Size);
#endif
  }
};

// Class-specific allocation for a final class T whose objects are made and
// dropped at packet rates: `VORLIT_BLOCK_CACHED(T)` inside the class.
#define VORLIT_BLOCK_CACHED(T)                                                                        \
  static void* operator new(std::size_t size) {                                                      \
    if (size != sizeof(T)) [[unlikely]]                                                               \
      return ::operator new(size);                                                                    \
    return ::vorlit::engine::base::BlockCache<sizeof(T)>::allocate();                                 \
  }                                                                                                   \
  static void operator delete(void* p, std::size_t size) noexcept {                                  \
    if (size != sizeof(T)) [[unlikely]] {                                                             \
      ::operator delete(p, size);                                                                     \
      return;                                                                                         \
    }                                                                                                 \
    ::vorlit::engine::base::BlockCache<sizeof(T)>::deallocate(p);                                     \
  }

}  // namespace vorlit::inline engine::base
