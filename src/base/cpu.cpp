#include "base/cpu.hpp"

#include <sched.h>

#include <cerrno>

namespace vorlit::inline engine::cpu {

std::size_t available_processors() noexcept {
  // The kernel refuses a mask smaller than its own CPU limit with EINVAL, so
  // grow the mask until it fits (machines with more than 1024 CPUs exist).
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
    if (err != EINVAL) return 1;
  }
  return 1;
}

}  // namespace vorlit::inline engine::cpu
