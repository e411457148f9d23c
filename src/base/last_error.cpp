/*
 * Keeps one error text per thread, so no call here locks.
 */
#include "base/last_error.hpp"

namespace vorlit::inline engine::base::last_error {

std::string& slot() {
  thread_local std::string cell;
  return cell;
}

void set(std::string_view message) {
  std::string& cell = slot();
  // Read as a C string, the text would end at the NUL.
  if (message.find('\0') != std::string_view::npos) {
    cell.clear();
  } else {
    cell.assign(message);
  }
}

// The pointer also dies with its thread.
const char* get() { return slot().c_str(); }

std::string take() { return slot(); }

}  // namespace vorlit::inline engine::base::last_error
