// Internal faults: broken invariants that no caller can handle. They are
// thrown, and caught only at the C boundary, in engine-owned thread loops and
// around calls into host code.
#pragma once

#include <stdexcept>
#include <string>

namespace vorlit::inline engine {

class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void internal_fault(const std::string& message);

// Checks an invariant; a violation is an internal fault naming the condition.
#define VORLIT_INVARIANT(cond)                                                     \
  do {                                                                             \
    if (!(cond)) [[unlikely]]                                                      \
      ::vorlit::internal_fault("invariant failed: " #cond);                        \
  } while (0)

}  // namespace vorlit::inline engine
