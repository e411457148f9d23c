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
#include <vector>

#include "config/records.hpp"
#include "base/status.hpp"
#include "yaml/value.hpp"

namespace vorlit::inline engine::config {

// Canonical paths of the files already merged for one root file. A file met
// again (twice included, or an include cycle) is skipped silently.
using VisitedFiles = std::set<std::string, std::less<>>;

using SubgraphMap = std::map<std::string, SubgraphConfig, std::less<>>;

// How many files deep includes may nest below the root file: chains this
// long are not written by hand, and each level costs the loader a stack
// frame.
inline constexpr std::size_t kMaxIncludeDepth = 64;

// One file of an include chain: its entry as written, and its canonical
// path (the root's path as given when it has none).
struct IncludeStep {
  std::string written;
  std::string canonical;
};

// The whole file as text, at most `max_bytes` of it: a larger file fails with
// "file is larger than {} bytes" before it is read. Only a regular file is read: a directory fails
// with the platform's text for it, and anything else (a FIFO, a device, a
// socket, which could block or never end) with "`{path}` is not a regular
// file", before it is opened.
Result<std::string> read_text_file(const std::string& path, std::size_t max_bytes = yaml::kMaxDocumentBytes);

// Takes the `include` list out of `config` and merges the subgraphs of each
// entry, in order, into `config.subgraphs`. Entries resolve against the
// parent of `path` as given ("." when it has none).
Status resolve_includes(GraphConfig& config, std::string_view path);

// Merges one include entry (resolved against `base`) into `subgraphs`: its
// own includes first, against its own directory, then its subgraphs in name
// order. A subgraph name already present is an error naming the entry.
// `chain` holds the files that lead to this entry, the root first; an entry
// more than kMaxIncludeDepth files below the root is refused with the chain.
// Faults of an entry of an included file name that file as well.
Status merge_include_file(SubgraphMap& subgraphs, std::string_view entry, const std::filesystem::path& base,
                          VisitedFiles& visited, std::vector<IncludeStep>& chain);

}  // namespace vorlit::inline engine::config
