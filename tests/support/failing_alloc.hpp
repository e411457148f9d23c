// Allocation failure on demand, for tests that show a path survives running
// out of memory. Replaces the global non-aligned operator new and delete
// families, so include it from exactly one source of a test program.
//
// fail_allocations(n) makes the calling thread's next allocations past the
// first `skip` ones throw std::bad_alloc (the nothrow forms return null), n
// of them; other threads are never affected.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace vorlit::testing {

struct AllocFailures {
  std::size_t skip = 0;
  std::size_t fail = 0;
};
inline thread_local AllocFailures t_alloc_failures;

inline void fail_allocations(std::size_t count, std::size_t skip = 0) noexcept {
  t_alloc_failures = AllocFailures{skip, count};
}
inline void stop_failing_allocations() noexcept { t_alloc_failures = AllocFailures{}; }

// Scoped form: whatever the test does, failures end with the scope.
class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t count, std::size_t skip = 0) noexcept { fail_allocations(count, skip); }
  ~FailingAllocations() { stop_failing_allocations(); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

namespace detail {
inline void* counted_malloc(std::size_t size) noexcept {
  AllocFailures& f = t_alloc_failures;
  if (f.fail != 0) {
    if (f.skip != 0) {
      --f.skip;
    } else {
      --f.fail;
      return nullptr;
    }
  }
  return std::malloc(size != 0 ? size : 1);
}
inline void* throwing_malloc(std::size_t size) {
  void* p = counted_malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace detail

}  // namespace vorlit::testing

void* operator new(std::size_t size) { return vorlit::testing::detail::throwing_malloc(size); }
void* operator new[](std::size_t size) { return vorlit::testing::detail::throwing_malloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return vorlit::testing::detail::counted_malloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return vorlit::testing::detail::counted_malloc(size);
}
// The replacements above allocate with malloc, so free is the match; GCC 12
// sees only that the pointer came from operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
