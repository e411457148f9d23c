// The graph configuration records and their reader. A YAML document is read
// into a GraphConfig; after reading, the records are plain values (copies are
// deep, the options trees being immutable and shared).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/route_config.hpp"
#include "base/status.hpp"
#include "yaml/value.hpp"

namespace vorlit::inline engine {

enum class StatsLevel : std::uint8_t { Off = 0, Basic = 1, Full = 2 };

// "off", "basic", "full".
std::string_view stats_level_name(StatsLevel level) noexcept;

// The records keep each kind word as written, so that a refusal can quote it
// and suggest the nearest valid word; code that acts on a kind reads it once
// with these functions and switches on the enum.

enum class ExecutorKind : std::uint8_t { ThreadPool, Delegating };
// "ThreadPoolExecutor" (or no word) and "DelegatingExecutor"; none otherwise.
std::optional<ExecutorKind> executor_kind(std::string_view type) noexcept;
// "ThreadPoolExecutor" / "DelegatingExecutor".
std::string_view executor_kind_name(ExecutorKind kind) noexcept;

enum class InputPolicyKind : std::uint8_t { Sync, Immediate, FixedSize, SyncSet, Batch };
// "sync", "immediate", "fixed_size", "sync_set", "batch"; none otherwise.
std::optional<InputPolicyKind> input_policy_kind(std::string_view type) noexcept;

// What a node's `type` word makes of it: no word is a kernel node, "route"
// a route node, anything else an instance of the subgraph of that name.
enum class NodeKind : std::uint8_t { Kernel, Route, Subgraph };
NodeKind node_kind(std::string_view type) noexcept;

struct ExecutorConfig {
  std::string name;
  std::string type;  // "ThreadPoolExecutor", "DelegatingExecutor"; empty = thread pool
  std::uint64_t num_threads = 0;
  std::vector<std::uint64_t> affinity;
  std::int32_t priority = 0;  // 0 or below: none
  friend bool operator==(const ExecutorConfig&, const ExecutorConfig&) = default;
};

namespace config {
// "sync", the policy type of an `input_policy` without `type`.
constexpr std::string_view default_policy_type() noexcept { return "sync"; }
}  // namespace config

struct InputPolicyConfig {
  std::string type{config::default_policy_type()};
  std::uint64_t capacity = 0;
  std::vector<std::vector<std::string>> sets;
  friend bool operator==(const InputPolicyConfig&, const InputPolicyConfig&) = default;
};

struct InputQueueLimitConfig {
  std::optional<std::uint64_t> packets;  // not set: the node-wide value applies
  friend bool operator==(const InputQueueLimitConfig&, const InputQueueLimitConfig&) = default;
};

struct InputQueuesConfig {
  std::uint64_t packets = 0;  // 0 = unbounded
  std::map<std::string, InputQueueLimitConfig, std::less<>> ports;
  friend bool operator==(const InputQueuesConfig&, const InputQueuesConfig&) = default;
};

// A default-constructed node has no route section; a node read from YAML
// without route keys carries the default section.
struct NodeConfig {
  std::string name;
  std::string kernel;
  std::vector<std::string> input_ports;
  std::vector<std::string> output_ports;
  std::string executor;
  std::uint64_t max_in_flight = 0;
  yaml::Value options;  // null when not given
  InputPolicyConfig input_policy;
  InputQueuesConfig input_queues;
  std::string type;
  std::vector<std::string> back_edges;
  std::string on_error;
  double rate = 0.0;
  std::optional<RouteConfig> route;
  // The rule whose `when` did not read, when that left the route section
  // absent, as a path below the node ("routes[1].when"); empty otherwise.
  std::string route_fault;
  // Why that `when` did not read, when the accepted forms do not say it;
  // empty otherwise.
  std::string route_fault_reason;
  // Where an expanded node came from ("subgraphs.camera.nodes[1]"); empty
  // for a node of the top-level list.
  std::string location;
  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

struct SubgraphConfig {
  std::vector<NodeConfig> nodes;
  std::vector<std::string> input_ports;
  std::vector<std::string> output_ports;
  friend bool operator==(const SubgraphConfig&, const SubgraphConfig&) = default;
};

struct GraphConfig {
  std::vector<ExecutorConfig> executors;
  std::vector<NodeConfig> nodes;
  std::vector<std::string> include;
  std::map<std::string, SubgraphConfig, std::less<>> subgraphs;
  std::vector<std::string> input_ports;
  std::vector<std::string> output_ports;
  std::uint64_t max_queue_size = 100;
  std::uint64_t max_queued_packets = 0;
  std::uint64_t watchdog_ms = 0;
  std::uint64_t buffer_pool_max_bytes = 0;
  std::optional<StatsLevel> stats;
  std::optional<bool> stats_timing;
  std::uint64_t trace_capacity = 0;

  // Reads YAML text; a fault reads "YAML parse failed: {reader message}".
  // Nothing else is done: includes stay listed, subgraphs unexpanded.
  static Result<GraphConfig> parse(std::string_view text);

  // The loaders: parse, then (file only) merge the subgraphs of included
  // files, expand subgraph instances and validate. Text loading refuses a
  // non-empty `include`, since there is no directory to resolve it against.
  static Result<GraphConfig> from_yaml(std::string_view text);
  static Result<GraphConfig> from_yaml_file(std::string_view path);
  // The loader of the same input followed by the plan's checks; the plan is
  // dropped and the configuration returned unchanged.
  static Result<GraphConfig> preflight_from_yaml(std::string_view text);
  static Result<GraphConfig> preflight_from_yaml_file(std::string_view path);

  // The entry-by-entry checks of an expanded configuration, in a fixed
  // order; the first failure is returned.
  static Status validate(const GraphConfig& config);

  // `full` when the watchdog or tracing is on; else `stats` when given; else
  // `full` for stats_timing true and `basic` otherwise.
  StatsLevel effective_stats_level() const noexcept;

  friend bool operator==(const GraphConfig&, const GraphConfig&) = default;
};

// "nodes[{i}]" without a recorded location; the location alone for an
// unnamed node; else "{location} (expanded node `{name}`)".
std::string node_location(const NodeConfig& node, std::size_t index);

namespace config {

// The reader's own message on a fault (located, without the "YAML parse
// failed" prefix).
Result<GraphConfig> read_graph_config(std::string_view text);
// Reads a parsed document. The records keep `root`'s document alive through
// their options values.
Result<GraphConfig> read_graph_config(const yaml::Value& root);

// The keys one record of the description reads, in the order of its table.
struct RecordKeys {
  std::string_view record;  // "GraphConfig", "NodeConfig", "RouteRule", ...
  std::vector<std::string_view> keys;
};

// Every key the reader accepts, record by record: the seven records above
// and the route section's two (a route node's own keys and one rule's).
std::vector<RecordKeys> record_keys();

}  // namespace config

}  // namespace vorlit::inline engine
