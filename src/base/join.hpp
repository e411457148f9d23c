// Joining texts: each item written by the caller, a separator between two.
#pragma once

#include <string>
#include <string_view>

namespace vorlit::inline engine::base {

// Appends every item of `items` to `out` through `write(out, item)`, with
// `separator` between consecutive items.
template <class Range, class Write>
void append_joined(std::string& out, const Range& items, std::string_view separator, Write&& write) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += separator;
    first = false;
    write(out, item);
  }
}

}  // namespace vorlit::inline engine::base
