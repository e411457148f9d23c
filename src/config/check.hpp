// Small helpers the configuration checks share: expansion, validation and
// the plan all refuse a description with an InvalidArgument error whose
// message starts at the offending entry.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.hpp"
#include "yaml/value.hpp"

namespace vorlit::inline engine::config {

inline Error invalid(std::string message) { return Error::invalid_argument(std::move(message)); }

// A name, word or path from the description as a message quotes it: control
// characters written as \xNN and long texts cut (yaml::excerpt).
inline std::string shown(std::string_view text) { return yaml::name_excerpt(text); }

inline bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace vorlit::inline engine::config
