// The processors this process may run on, and a hint to the one running the
// caller.
#pragma once

#include <cstddef>

namespace vorlit::inline engine::cpu {

// The number of CPUs in the calling thread's affinity mask, which is what a
// pool can actually use (a container or `taskset` may allow fewer than the
// machine has); 1 when the platform cannot tell. Read anew on every call.
std::size_t available_processors() noexcept;

// Starts moving the cache line of `p` to this processor for writing (an
// atomic read-modify-write to come, such as a lock), so that a line another
// processor wrote last arrives while this one does other work, and in one
// transfer rather than a read and then an upgrade. Only a hint: it never
// faults and changes no memory.
inline void prefetch_for_write(const void* p) noexcept {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}

}  // namespace vorlit::inline engine::cpu
