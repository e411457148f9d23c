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
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Result<GraphConfig> read = GraphConfig::parse(text);
  if (!read) {
    // The message is built from the input (excerpts, positions): make it.
    (void)read.error().display();
    return 0;
  }
  // The rest of text loading (GraphConfig::from_yaml), which refuses an
  // include list and otherwise expands and validates; the expansion with a
  // smaller bound of its own.
  if (!read->include.empty()) return 0;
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
