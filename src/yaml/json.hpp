// JSON writing of YAML value trees.
#pragma once

#include <optional>
#include <string>

#include "yaml/value.hpp"

namespace vorlit::inline engine::yaml {

// Compact JSON text of a node (ordered as written; the first of repeated keys
// wins). Fails (returns none) for what JSON cannot hold: mapping keys that
// are collections. Non-finite floats become null.
std::optional<std::string> to_json(Node node);

}  // namespace vorlit::inline engine::yaml
