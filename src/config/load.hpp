// Loading a configuration from a file with its includes. Includes exist only
// to share subgraph definitions: an included file contributes its
// `subgraphs` and nothing else.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "config/records.hpp"
#include "base/status.hpp"

namespace vorlit::inline engine::config {

// Canonical paths of the files already merged for one root file. A file met
// again (twice included, or an include cycle) is skipped silently.
using VisitedFiles = std::set<std::string, std::less<>>;

using SubgraphMap = std::map<std::string, SubgraphConfig, std::less<>>;

// The whole file as text. Only a regular file is read: a directory fails
// with the platform's text for it, and anything else (a FIFO, a device, a
// socket, which could block or never end) with "`{path}` is not a regular
// file", before it is opened.
Result<std::string> read_text_file(const std::string& path);

// Takes the `include` list out of `config` and merges the subgraphs of each
// entry, in order, into `config.subgraphs`. Entries resolve against the
// parent of `path` as given ("." when it has none).
Status resolve_includes(GraphConfig& config, std::string_view path);

// Merges one include entry (resolved against `base`) into `subgraphs`: its
// own includes first, against its own directory, then its subgraphs in name
// order. A subgraph name already present is an error naming the entry.
Status merge_include_file(SubgraphMap& subgraphs, std::string_view entry, const std::filesystem::path& base,
                          VisitedFiles& visited);

}  // namespace vorlit::inline engine::config
