// The bytes as a graph description in YAML, through everything a host's text
// reaches before a graph is built: reading the records, subgraph expansion,
// validation, the plan's whole-graph checks, its diagnostics and its DOT
// drawing, and the JSON text each node's options are handed to kernels as.
// Any error is a fine outcome; a crash, a leak, a sanitizer report, an
// escaped internal fault or an input that runs away in time or memory is not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/plan.hpp"
#include "config/records.hpp"
#include "core/options.hpp"

using namespace vorlit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Result<GraphConfig> config = GraphConfig::from_yaml(text);
  if (!config) {
    // The message is built from the input (excerpts, positions): make it.
    (void)config.error().display();
    return 0;
  }
  for (const NodeConfig& node : config->nodes) {
    const Options options(node.options);
    (void)options.json_cstr();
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
