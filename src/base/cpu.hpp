// The processors this process may run on.
#pragma once

#include <cstddef>

namespace vorlit::inline engine::cpu {

// The number of CPUs in the calling thread's affinity mask, which is what a
// pool can actually use (a container or `taskset` may allow fewer than the
// machine has); 1 when the platform cannot tell. Read anew on every call.
std::size_t available_processors() noexcept;

}  // namespace vorlit::inline engine::cpu
