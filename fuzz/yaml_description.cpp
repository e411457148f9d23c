// The bytes as a graph description in YAML, through everything a host's text
// reaches before a graph is built: text loading as GraphConfig::from_yaml
// does it (reading the records, subgraph expansion, validation), the plan's
// whole-graph checks, its diagnostics and its DOT drawing, and the JSON text
// each node's options are handed to kernels as.
// Any error is a fine outcome; a crash, a leak, a sanitizer report, an
// escaped internal fault or an input that runs away in time or memory is not.
//
// Two kinds of input are large by design and kept smaller here: a few
// hundred bytes of nested subgraph instances or of YAML aliases legitimately
// stand for hundreds of thousands of nodes (the engine bounds both), and
// walking that many nodes takes seconds under the sanitizers, which the
// per-input time limit would report. Expansion runs with a bound of
// kMaxFuzzedNodes graph nodes (the engine's own bound, set lower), and
// options trees past kMaxOptionNodes YAML nodes in all are not written as
// JSON, nor are trees past kMaxOptionBytes of text (the engine bounds the
// text a document's aliases stand for at 8 MiB, more than the per-input
// limits allow for a JSON text written per node under the sanitizers).
// Everything below those sizes runs in full, so an input that is slow for
// its size still shows; the records read from aliases are not cut here, so
// the engine's own bounds on what aliases stand for keep those in time.
//
// Includes: the bytes may hold up to four files, separated by a line
// "#--" (the first is the description, the others f1.yaml to f3.yaml). They
// are written into a directory of the process's own and the description is
// loaded from there as GraphConfig::from_yaml_file does (includes resolved,
// then expansion with the smaller bound). So that the fuzzer reads no other
// file of the machine, an input is taken this way only when every include
// entry of every part is a bare file name (no '/'); otherwise, like a
// description without parts, it is loaded as text, which refuses includes.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/load.hpp"
#include "config/plan.hpp"
#include "config/records.hpp"
#include "config/subgraph.hpp"
#include "core/options.hpp"
#include "yaml/value.hpp"

using namespace vorlit;

namespace {

constexpr std::size_t kMaxFuzzedNodes = 5'000;
constexpr std::size_t kMaxOptionNodes = 50'000;
constexpr std::size_t kMaxOptionBytes = 4u << 20;

// YAML nodes below `root`, aliases counted in full, as far as `budget`,
// and their text as far as `bytes`; returns what is left of the node budget
// (0 once either is spent).
std::size_t spend_nodes(yaml::Node root, std::size_t budget, std::size_t& bytes) {
  std::vector<yaml::Node> pending{root};
  while (!pending.empty() && budget > 0) {
    const yaml::Node n = pending.back();
    pending.pop_back();
    --budget;
    if (n.text().size() >= bytes) return 0;
    bytes -= n.text().size();
    for (std::size_t i = 0; i < n.size(); ++i) {
      if (n.is_sequence()) {
        pending.push_back(n.item(i));
      } else {
        pending.push_back(n.key(i));
        pending.push_back(n.value(i));
      }
    }
  }
  return budget;
}

constexpr std::string_view kSeparator = "\n#--\n";
constexpr std::size_t kMaxParts = 4;

std::vector<std::string_view> split_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < kMaxParts) {
    const std::size_t at = text.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(text);
  return parts;
}

// The directory the parts are written to, made once per process and removed
// at its exit.
const std::filesystem::path& part_directory() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlit-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(part_directory(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

std::string part_name(std::size_t i) { return i == 0 ? "root.yaml" : "f" + std::to_string(i) + ".yaml"; }

// True when every part's include entries are bare names, which resolve
// inside the part directory.
bool includes_stay_inside(const std::vector<std::string_view>& parts) {
  for (std::string_view part : parts) {
    Result<GraphConfig> read = GraphConfig::parse(part);
    if (!read) continue;
    for (const std::string& entry : read->include) {
      if (entry.empty() || entry.find('/') != std::string::npos || entry.find('\0') != std::string::npos ||
          entry == "." || entry == "..") {
        return false;
      }
    }
  }
  return true;
}

// Writes the parts (removing the slots of earlier inputs that this one does
// not fill) and reads the description as the file loader does, up to and
// excluding the expansion.
Result<GraphConfig> read_from_files(const std::vector<std::string_view>& parts) {
  const std::filesystem::path& dir = part_directory();
  for (std::size_t i = 0; i < kMaxParts; ++i) {
    const std::filesystem::path file = dir / part_name(i);
    if (i < parts.size()) {
      std::ofstream(file, std::ios::binary | std::ios::trunc).write(parts[i].data(),
                                                                     static_cast<std::streamsize>(parts[i].size()));
    } else {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    }
  }
  const std::string root = (dir / part_name(0)).string();
  Result<GraphConfig> read = GraphConfig::parse(parts[0]);
  if (!read) return read;
  VORLIT_TRY(config::resolve_includes(*read, root));
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> parts = split_parts(text);

  Result<GraphConfig> read = GraphConfig::parse(parts[0]);
  if (!read) {
    // The message is built from the input (excerpts, positions): make it.
    (void)read.error().display();
    return 0;
  }
  if (!read->include.empty() || parts.size() > 1) {
    // File loading: the includes merged from the other parts.
    if (!includes_stay_inside(parts)) return 0;
    read = read_from_files(parts);
    if (!read) {
      (void)read.error().display();
      return 0;
    }
  }
  // The rest of loading: expansion (with a smaller bound of its own) and
  // validation.
  Result<GraphConfig> config = expand_subgraphs(std::move(*read), kMaxFuzzedNodes);
  if (!config) {
    (void)config.error().display();
    return 0;
  }
  if (Status valid = GraphConfig::validate(*config); !valid) {
    (void)valid.error().display();
    return 0;
  }
  std::size_t budget = kMaxOptionNodes;
  std::size_t bytes = kMaxOptionBytes;
  for (const NodeConfig& node : config->nodes) budget = spend_nodes(node.options.node(), budget, bytes);
  if (budget > 0) {
    for (const NodeConfig& node : config->nodes) {
      const Options options(node.options);
      (void)options.json_cstr();
    }
  }

  Result<GraphPlan> plan = GraphPlan::build(std::move(*config));
  if (!plan) {
    (void)plan.error().display();
    return 0;
  }
  (void)plan->diagnostics();
  (void)plan->to_dot();
  return 0;
}
