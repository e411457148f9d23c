// The calling thread's last error text, read by the C interface.
#pragma once

#include <string>
#include <string_view>

namespace vorlit::inline engine::base::last_error {

// The calling thread's cell; created as "" on first use.
std::string& slot();
// Stores the text; a text with a NUL byte is stored as "".
void set(std::string_view message);
// The current C string; valid until the next set on this thread.
const char* get();
// A copy of the current text; the slot is unchanged.
std::string take();

}  // namespace vorlit::inline engine::base::last_error
