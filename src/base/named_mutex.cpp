#include "base/named_mutex.hpp"

#include <fmt/format.h>

#include "base/fault.hpp"
#include "base/parking.hpp"

namespace vorlit::inline engine {

void internal_fault(const std::string& message) { throw InternalFault(message); }

void NamedMutex::lock_contended(std::unique_lock<std::mutex>& held) { base::lock_spinning(held); }

void NamedMutex::throw_poisoned() const { throw InternalFault(fmt::format("{} poisoned", name_)); }

NamedMutex::Guard::Guard(NamedMutex& m)
    : mutex_(m), lock_(m.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {
  if (m.poisoned()) {
    lock_.unlock();
    m.throw_poisoned();
  }
}

NamedMutex::Guard::~Guard() {
  if (std::uncaught_exceptions() > exceptions_at_lock_) mutex_.set_poisoned(true);
}

}  // namespace vorlit::inline engine
