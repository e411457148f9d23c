/*
 * Reads the YAML of a graph description into typed configuration records and interprets some of
 * their words and defaults. Text is parsed into a tree, and small readers, one per value shape,
 * convert its nodes; each returns a value or an error that carries the position in the document.
 * Most records are described by a table that pairs a key with a reader and a member, and one
 * generic function walks the mapping against that table. Nodes have their own loop, because route
 * keys sit beside the node's keys in the same mapping. The same tables supply the key lists for
 * error messages and for callers that ask which keys exist.
 */
#include "config/records.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/join.hpp"

namespace vorlit::inline engine {

// A value outside the enumeration reads as off.
std::string_view stats_level_name(StatsLevel level) noexcept {
  switch (level) {
    case StatsLevel::Off: return "off";
    case StatsLevel::Basic: return "basic";
    case StatsLevel::Full: return "full";
  }
  return "off";
}

// An empty type means the thread pool. The match is exact, and an unknown word gives no value, so
// the caller decides how to refuse it.
std::optional<ExecutorKind> executor_kind(std::string_view type) noexcept {
  if (type.empty() || type == "ThreadPoolExecutor") return ExecutorKind::ThreadPool;
  if (type == "DelegatingExecutor") return ExecutorKind::Delegating;
  return std::nullopt;
}

std::string_view executor_kind_name(ExecutorKind kind) noexcept {
  return kind == ExecutorKind::Delegating ? "DelegatingExecutor" : "ThreadPoolExecutor";
}

// Unlike the executor type, an empty word has no default here and gives no value.
std::optional<InputPolicyKind> input_policy_kind(std::string_view type) noexcept {
  if (type == "sync") return InputPolicyKind::Sync;
  if (type == "immediate") return InputPolicyKind::Immediate;
  if (type == "fixed_size") return InputPolicyKind::FixedSize;
  if (type == "sync_set") return InputPolicyKind::SyncSet;
  if (type == "batch") return InputPolicyKind::Batch;
  return std::nullopt;
}

// This cannot fail: every word other than `route` is taken for a subgraph, so a misspelled `rout`
// comes back as Subgraph.
NodeKind node_kind(std::string_view type) noexcept {
  if (type.empty()) return NodeKind::Kernel;
  if (type == "route") return NodeKind::Route;
  return NodeKind::Subgraph;
}

// The order of the tests is the precedence. A watchdog or a trace needs full statistics and
// overrides even an explicit setting, so stats off with watchdog_ms 500 gives Full. An explicit
// level in turn beats stats_timing, which matters only when stats is not set; with neither given
// the level is Basic.
StatsLevel GraphConfig::effective_stats_level() const noexcept {
  if (watchdog_ms != 0 || trace_capacity != 0) return StatsLevel::Full;
  if (stats) return *stats;
  return stats_timing.value_or(false) ? StatsLevel::Full : StatsLevel::Basic;
}

// Falls back on the position in the node list when the record has no location of its own. The name
// is added only to a location, and as an excerpt.
std::string node_location(const NodeConfig& node, std::size_t index) {
  if (node.location.empty()) return fmt::format("nodes[{}]", index);
  if (node.name.empty()) return node.location;
  return fmt::format("{} (expanded node `{}`)", node.location, yaml::name_excerpt(node.name));
}

Result<GraphConfig> GraphConfig::parse(std::string_view text) {
  auto config = config::read_graph_config(text);
  if (!config) {
    // Errors from the record readers pass through here too, so a well-formed document with an
    // unknown field also gets this prefix and the invalid-argument kind.
    return unexpected(Error::invalid_argument(fmt::format("YAML parse failed: {}", config.error().message())));
  }
  return config;
}

namespace config {

namespace {

using yaml::Node;
using yaml::Scalar;

// Expectation texts of the values that are not records.
constexpr std::string_view kText = "a string";
constexpr std::string_view kUnsigned = "an unsigned 64-bit integer";
constexpr std::string_view kSigned32 = "a signed 32-bit integer";
constexpr std::string_view kFloat = "a number";
constexpr std::string_view kBool = "a boolean (true or false)";
constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kMapping = "a mapping";
constexpr std::string_view kFieldIdentifier = "field identifier";

Error located(Node at, std::string message) { return yaml::located(std::move(message), at.mark()); }

// For a node of the wrong shape, such as a sequence or a word where a number belongs. A number of
// the right sort that does not fit is reported as an invalid value instead.
Error invalid_type(Node n, std::string_view expected) {
  return located(n, fmt::format("invalid type: {}, expected {}", n.describe(), expected));
}

Error invalid_value(Node n, std::string_view expected) {
  return located(n, fmt::format("invalid value: {}, expected {}", n.describe(), expected));
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  base::append_joined(out, names, ", ", [](std::string& o, std::string_view name) { fmt::format_to(std::back_inserter(o), "`{}`", name); });
  return out;
}

// Everything a field reader may need besides the node: the document's owner,
// so free-form values can be kept.
struct Ctx {
  // Held by reference, so the document has to outlive the context.
  const yaml::Value& root;
};

// ---------------------------------------------------------------------------
// Values

Result<std::string> read_text(Ctx&, Node n) {
  // The scalar's type is not looked at, so a bare 42 or true is accepted as text. Explicitly
  // tagged values are refused, here as in the other typed readers.
  if (!n.is_scalar() || n.has_tag()) return unexpected(invalid_type(n, kText));
  return std::string(n.text());
}

Result<std::uint64_t> read_unsigned(Ctx&, Node n) {
  if (!n.is_scalar() || n.has_tag()) return unexpected(invalid_type(n, kUnsigned));
  Scalar s = n.scalar();
  if (s.type == Scalar::Type::UInt) return s.uint_value;
  // An integer that is negative or too large is a bad value, while 1.5 or a word is a bad type: -1
  // ends here and 1.5 on the next line.
  if (s.type == Scalar::Type::Int || s.integer_overflow) return unexpected(invalid_value(n, kUnsigned));
  return unexpected(invalid_type(n, kUnsigned));
}

Result<std::int32_t> read_signed32(Ctx&, Node n) {
  if (!n.is_scalar() || n.has_tag()) return unexpected(invalid_type(n, kSigned32));
  Scalar s = n.scalar();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  // The comparison is done in unsigned 64 bits before the cast, so nothing wraps: 2147483647
  // passes and 2147483648 falls through to the invalid value error.
  if (s.type == Scalar::Type::UInt && s.uint_value <= kMax) {
    return static_cast<std::int32_t>(s.uint_value);
  }
  // Only the lower bound is tested, which relies on Int being used for negative numbers and UInt
  // for the others.
  if (s.type == Scalar::Type::Int && s.int_value >= std::numeric_limits<std::int32_t>::min()) {
    return static_cast<std::int32_t>(s.int_value);
  }
  if (s.type == Scalar::Type::UInt || s.type == Scalar::Type::Int || s.integer_overflow) {
    return unexpected(invalid_value(n, kSigned32));
  }
  return unexpected(invalid_type(n, kSigned32));
}

Result<double> read_float(Ctx&, Node n) {
  if (!n.is_scalar() || n.has_tag()) return unexpected(invalid_type(n, kFloat));
  Scalar s = n.scalar();
  switch (s.type) {
    // Whole numbers are accepted, so a rate of 30 reads as 30.0. Integers beyond 2^53 may be
    // rounded by the conversion.
    case Scalar::Type::UInt: return static_cast<double>(s.uint_value);
    case Scalar::Type::Int: return static_cast<double>(s.int_value);
    case Scalar::Type::Float: return s.float_value;
    default: return unexpected(invalid_type(n, kFloat));
  }
}

Result<bool> read_bool(Ctx&, Node n) {
  // Numbers are not converted: 0 and 1 are refused.
  if (!n.is_scalar() || n.has_tag() || n.scalar_type() != Scalar::Type::Bool) return unexpected(invalid_type(n, kBool));
  return n.scalar().boolean;
}

Result<StatsLevel> read_stats_level(Ctx&, Node n) {
  // The position of a word is cast straight to the enumeration, so this order has to match the
  // declaration order of StatsLevel.
  static constexpr std::array<std::string_view, 3> kWords = {"off", "basic", "full"};
  if (!n.is_scalar() || n.has_tag()) return unexpected(invalid_type(n, "enum StatsLevel"));
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (n.text() == kWords[i]) return static_cast<StatsLevel>(i);
  }
  return unexpected(
      located(n, fmt::format("unknown variant `{}`, expected {}", yaml::name_excerpt(n.text()),
                             expected_list(kWords))));
}

// A null leaves the key not set (it still counts as given).
template <class T, Result<T> (*Read)(Ctx&, Node)>
Result<std::optional<T>> read_optional(Ctx& ctx, Node n) {
  // A tagged null is not taken as unset; it goes on to the reader, which refuses tags.
  if (n.is_null() && !n.has_tag()) return std::optional<T>();
  return std::optional<T>(VORLIT_TRY(Read(ctx, n)));
}

// An empty value is an empty list; any other scalar (a null word included)
// is refused.
template <class T, Result<T> (*Read)(Ctx&, Node)>
Result<std::vector<T>> read_list(Ctx& ctx, Node n) {
  std::vector<T> out;
  if (n.is_empty_value()) return out;
  if (!n.is_sequence() || n.has_tag()) return unexpected(invalid_type(n, kSequence));
  out.reserve(n.size());
  // The first bad item ends the read, and its error points at that item rather than at the list.
  for (std::size_t i = 0; i < n.size(); ++i) out.push_back(VORLIT_TRY(Read(ctx, n.item(i))));
  return out;
}

// Text keys to records; a name given twice is refused, as a repeated key is
// anywhere else: silently keeping one of two definitions hides a mistake.
template <class T, Result<T> (*Read)(Ctx&, Node)>
Result<std::map<std::string, T, std::less<>>> read_map(Ctx& ctx, Node n) {
  std::map<std::string, T, std::less<>> out;
  if (n.is_empty_value()) return out;
  if (!n.is_mapping() || n.has_tag()) return unexpected(invalid_type(n, kMapping));
  for (std::size_t i = 0; i < n.size(); ++i) {
    Node key = n.key(i);
    if (!key.is_scalar() || key.has_tag()) return unexpected(invalid_type(key, kText));
    // Names are compared as text, so `a` and "a" collide, while 16 and 0x10 are two names here.
    // The test comes before the value is read, so a repeated name is reported ahead of any fault
    // in its value.
    if (out.contains(key.text())) {
      return unexpected(located(key, fmt::format("duplicate key `{}`", yaml::excerpt(key.text()))));
    }
    T value = VORLIT_TRY(Read(ctx, n.value(i)));
    out.emplace(std::string(key.text()), std::move(value));
  }
  return out;
}

// The identity of a scalar key as the core schema reads it, so that `a` and
// "a", or 16 and 0x10, are one key. Collection keys are left out: nothing
// looks them up.
std::optional<std::string> key_identity(Node key) {
  if (!key.is_scalar()) return std::nullopt;
  const Scalar s = key.scalar();
  // The tag comes first, closed by a zero byte, and then one letter for the type. This keeps the
  // integer 1 (`i1`) apart from the string "1" (`s1`) and the float 1.0 (`f1`).
  std::string out(key.tag());
  out += '\0';
  switch (s.type) {
    case Scalar::Type::Null: out += 'n'; break;
    case Scalar::Type::Bool: out += s.boolean ? "b1" : "b0"; break;
    case Scalar::Type::Int: out += fmt::format("i{}", s.int_value); break;
    // Shares the letter with Int, so the identity depends on the number and not on which of the
    // two types holds it. Both 16 and 0x10 give `i16`.
    case Scalar::Type::UInt: out += fmt::format("i{}", s.uint_value); break;
    case Scalar::Type::Float: out += fmt::format("f{}", s.float_value); break;
    case Scalar::Type::String:
      out += 's';
      out += s.text;
      break;
  }
  return out;
}

// Options are free-form, but the lookups read the first of two equal keys
// and a host reading the same YAML elsewhere may read the last: a repeated
// key in any mapping of the tree is refused. An aliased mapping is the same
// record wherever it appears and is checked once.
Status refuse_repeated_keys(Node root) {
  // An explicit stack replaces recursion, so deep nesting does not use up the call stack. The last
  // node pushed is visited first, so with several repeated keys the one reported need not be the
  // first in the document.
  std::vector<Node> pending{root};
  std::unordered_set<std::uint32_t> seen;
  std::unordered_set<std::string> keys;
  while (!pending.empty()) {
    const Node n = pending.back();
    pending.pop_back();
    // Recording the index of each visited collection is what makes shared nodes be walked once,
    // however many aliases lead to them.
    if (n.is_scalar() || !seen.insert(n.index()).second) continue;
    if (n.is_sequence()) {
      for (std::size_t i = 0; i < n.size(); ++i) pending.push_back(n.item(i));
      continue;
    }
    // Keys have to be unique within one mapping only; without the reset, two sibling mappings
    // using the same key would be refused.
    keys.clear();
    for (std::size_t i = 0; i < n.size(); ++i) {
      const Node key = n.key(i);
      if (std::optional<std::string> id = key_identity(key); id && !keys.insert(std::move(*id)).second) {
        return unexpected(located(key, fmt::format("duplicate key `{}`", yaml::excerpt(key.text()))));
      }
      // Keys are walked as well, since a collection used as a key may itself contain a mapping
      // with repeated keys.
      pending.push_back(key);
      pending.push_back(n.value(i));
    }
  }
  return {};
}

Result<yaml::Value> read_options(Ctx& ctx, Node n) {
  // The check comes first, so a tree with repeated keys is refused before it is kept.
  VORLIT_TRY(refuse_repeated_keys(n));
  return ctx.root.share(n);
}

// ---------------------------------------------------------------------------
// Records

template <class R>
struct Field {
  std::string_view key;
  // A plain function pointer, so fields of different types can sit in one table as long as they
  // belong to the same record.
  Status (*read)(Ctx&, Node, R&);
};

// Member and reader are template arguments, so every pair becomes a function of its own with the
// signature that Field::read expects.
template <auto Member, auto Read, class R>
Status set(Ctx& ctx, Node n, R& out) {
  out.*Member = VORLIT_TRY(Read(ctx, n));
  return {};
}

template <class R, std::size_t N>
std::array<std::string_view, N> keys_of(const std::array<Field<R>, N>& fields) {
  std::array<std::string_view, N> keys;
  for (std::size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
  return keys;
}

// Returns N for an unknown key. Callers have to test for that before they use the result as an
// index.
template <class R, std::size_t N>
std::size_t field_index(const std::array<Field<R>, N>& fields, std::string_view key) {
  std::size_t i = 0;
  while (i < N && fields[i].key != key) ++i;
  return i;
}

// Reads a record that refuses unknown keys. An empty value is an empty
// mapping; keys are matched byte for byte in document order.
template <class R, std::size_t N>
Result<R> read_record(Ctx& ctx, Node n, const std::array<Field<R>, N>& fields, std::string_view name) {
  // Keys that are absent leave their members at the record's defaults, and an empty value returns
  // the defaults unchanged.
  R out{};
  if (n.is_empty_value()) return out;
  if (!n.is_mapping() || n.has_tag()) return unexpected(invalid_type(n, name));
  // Tracks which keys were seen, because the value alone cannot tell: a key may be given with its
  // default or with null.
  std::array<bool, N> given{};
  for (std::size_t i = 0; i < n.size(); ++i) {
    Node key = n.key(i);
    if (!key.is_scalar()) return unexpected(invalid_type(key, kFieldIdentifier));
    std::size_t f = field_index(fields, key.text());
    if (f == N) {
      auto keys = keys_of(fields);
      return unexpected(located(
          key, fmt::format("unknown field `{}`, expected {}", yaml::excerpt(key.text()), expected_list(keys))));
    }
    if (given[f]) return unexpected(located(key, fmt::format("duplicate field `{}`", yaml::excerpt(key.text()))));
    given[f] = true;
    VORLIT_TRY(fields[f].read(ctx, n.value(i), out));
  }
  return out;
}

// The order of a table is the order in which its keys are listed in error messages and by
// record_keys. It does not affect reading.
const std::array<Field<ExecutorConfig>, 5> kExecutorFields = {{
    {"name", set<&ExecutorConfig::name, read_text>},
    {"type", set<&ExecutorConfig::type, read_text>},
    {"num_threads", set<&ExecutorConfig::num_threads, read_unsigned>},
    {"affinity", set<&ExecutorConfig::affinity, read_list<std::uint64_t, read_unsigned>>},
    {"priority", set<&ExecutorConfig::priority, read_signed32>},
}};

Result<ExecutorConfig> read_executor(Ctx& ctx, Node n) {
  return read_record(ctx, n, kExecutorFields, "struct ExecutorConfig");
}

// A named function rather than a direct use of read_list, so it can itself serve as the item
// reader for lists of lists such as `sets`.
Result<std::vector<std::string>> read_text_list(Ctx& ctx, Node n) { return read_list<std::string, read_text>(ctx, n); }

const std::array<Field<InputPolicyConfig>, 3> kInputPolicyFields = {{
    {"type", set<&InputPolicyConfig::type, read_text>},
    {"capacity", set<&InputPolicyConfig::capacity, read_unsigned>},
    {"sets", set<&InputPolicyConfig::sets, read_list<std::vector<std::string>, read_text_list>>},
}};

Result<InputPolicyConfig> read_input_policy(Ctx& ctx, Node n) {
  return read_record(ctx, n, kInputPolicyFields, "struct InputPolicyConfig");
}

// Optional, so that an explicit 0 differs from a limit that is not given; queue_capacity in the
// drawing depends on the difference.
const std::array<Field<InputQueueLimitConfig>, 1> kQueueLimitFields = {{
    {"packets", set<&InputQueueLimitConfig::packets, read_optional<std::uint64_t, read_unsigned>>},
}};

Result<InputQueueLimitConfig> read_queue_limit(Ctx& ctx, Node n) {
  return read_record(ctx, n, kQueueLimitFields, "struct InputQueueLimitConfig");
}

const std::array<Field<InputQueuesConfig>, 2> kInputQueuesFields = {{
    {"packets", set<&InputQueuesConfig::packets, read_unsigned>},
    {"ports", set<&InputQueuesConfig::ports, read_map<InputQueueLimitConfig, read_queue_limit>>},
}};

Result<InputQueuesConfig> read_input_queues(Ctx& ctx, Node n) {
  return read_record(ctx, n, kInputQueuesFields, "struct InputQueuesConfig");
}

// Words such as type, executor and on_error are stored as written; nothing here checks them
// against known values.
const std::array<Field<NodeConfig>, 13> kNodeFields = {{
    {"name", set<&NodeConfig::name, read_text>},
    {"kernel", set<&NodeConfig::kernel, read_text>},
    {"input_ports", set<&NodeConfig::input_ports, read_text_list>},
    {"output_ports", set<&NodeConfig::output_ports, read_text_list>},
    {"executor", set<&NodeConfig::executor, read_text>},
    {"max_in_flight", set<&NodeConfig::max_in_flight, read_unsigned>},
    {"options", set<&NodeConfig::options, read_options>},
    {"input_policy", set<&NodeConfig::input_policy, read_input_policy>},
    {"input_queues", set<&NodeConfig::input_queues, read_input_queues>},
    {"type", set<&NodeConfig::type, read_text>},
    {"back_edges", set<&NodeConfig::back_edges, read_text_list>},
    {"on_error", set<&NodeConfig::on_error, read_text>},
    {"rate", set<&NodeConfig::rate, read_float>},
}};

// A node refuses nothing on the spot: keys that are not its own wait as
// pending entries for the route reader, and only what that leaves behind is
// an unknown field, after every own key has been read.
Result<NodeConfig> read_node(Ctx& ctx, Node n) {
  NodeConfig out;
  std::vector<PendingEntry> pending;
  if (!n.is_empty_value()) {
    if (!n.is_mapping() || n.has_tag()) return unexpected(invalid_type(n, "struct NodeConfig"));
    std::array<bool, kNodeFields.size()> given{};
    for (std::size_t i = 0; i < n.size(); ++i) {
      Node key = n.key(i);
      if (!key.is_scalar()) return unexpected(invalid_type(key, kFieldIdentifier));
      std::size_t f = field_index(kNodeFields, key.text());
      if (f == kNodeFields.size()) {
        // Setting the entry aside delays its error: with an unknown key first and a malformed rate
        // after it, the rate is what gets reported.
        pending.push_back(PendingEntry{key, n.value(i)});
        continue;
      }
      if (given[f]) return unexpected(located(key, fmt::format("duplicate field `{}`", yaml::excerpt(key.text()))));
      given[f] = true;
      VORLIT_TRY(kNodeFields[f].read(ctx, n.value(i), out));
    }
  }
  // Has to run after the loop, when all foreign keys are collected, and before the leftovers are
  // judged. When no route results, the fault texts stay on the record and do not by themselves
  // fail the read.
  out.route = read_route_section(pending, &out.route_fault, &out.route_fault_reason);
  if (out.route) {
    out.route_fault.clear();
    out.route_fault_reason.clear();
  }
  if (!pending.empty()) {
    // Only the first leftover is reported, in document order as collected.
    Node key = pending.front().key;
    if (auto text = yaml::as_text(key)) {
      // The node's own keys, then the route keys, as the other records list
      // theirs; a route key left over after a faulty route section is
      // named alone (listing it as expected would contradict the message).
      const auto own = keys_of(kNodeFields);
      std::vector<std::string_view> keys(own.begin(), own.end());
      keys.insert(keys.end(), route_section_keys().begin(), route_section_keys().end());
      if (std::find(keys.begin(), keys.end(), *text) != keys.end()) {
        return unexpected(located(key, fmt::format("unknown field `{}`", yaml::excerpt(*text))));
      }
      return unexpected(
          located(key, fmt::format("unknown field `{}`, expected {}", yaml::excerpt(*text), expected_list(keys))));
    }
    return unexpected(located(key, "unexpected map key"));
  }
  return out;
}

// Nodes inside a subgraph go through the same reader as top-level ones, route keys included.
const std::array<Field<SubgraphConfig>, 3> kSubgraphFields = {{
    {"nodes", set<&SubgraphConfig::nodes, read_list<NodeConfig, read_node>>},
    {"input_ports", set<&SubgraphConfig::input_ports, read_text_list>},
    {"output_ports", set<&SubgraphConfig::output_ports, read_text_list>},
}};

Result<SubgraphConfig> read_subgraph(Ctx& ctx, Node n) {
  return read_record(ctx, n, kSubgraphFields, "struct SubgraphConfig");
}

// Both stats keys are optional so that effective_stats_level can tell a missing setting from a
// given one.
const std::array<Field<GraphConfig>, 13> kGraphFields = {{
    {"executors", set<&GraphConfig::executors, read_list<ExecutorConfig, read_executor>>},
    {"nodes", set<&GraphConfig::nodes, read_list<NodeConfig, read_node>>},
    {"include", set<&GraphConfig::include, read_text_list>},
    {"subgraphs", set<&GraphConfig::subgraphs, read_map<SubgraphConfig, read_subgraph>>},
    {"input_ports", set<&GraphConfig::input_ports, read_text_list>},
    {"output_ports", set<&GraphConfig::output_ports, read_text_list>},
    {"max_queue_size", set<&GraphConfig::max_queue_size, read_unsigned>},
    {"max_queued_packets", set<&GraphConfig::max_queued_packets, read_unsigned>},
    {"watchdog_ms", set<&GraphConfig::watchdog_ms, read_unsigned>},
    {"buffer_pool_max_bytes", set<&GraphConfig::buffer_pool_max_bytes, read_unsigned>},
    {"stats", set<&GraphConfig::stats, read_optional<StatsLevel, read_stats_level>>},
    {"stats_timing", set<&GraphConfig::stats_timing, read_optional<bool, read_bool>>},
    {"trace_capacity", set<&GraphConfig::trace_capacity, read_unsigned>},
}};

Result<GraphConfig> read_graph(Ctx& ctx, Node n) {
  return read_record(ctx, n, kGraphFields, "struct GraphConfig");
}

template <class R, std::size_t N>
RecordKeys record_keys_of(std::string_view record, const std::array<Field<R>, N>& fields) {
  auto keys = keys_of(fields);
  return RecordKeys{record, std::vector<std::string_view>(keys.begin(), keys.end())};
}

}  // namespace

// Built from the tables the readers use, so a field added there shows up here without further
// work. Route keys are listed under their own record, although read_node accepts them directly in
// a node's mapping.
std::vector<RecordKeys> record_keys() {
  return {record_keys_of("GraphConfig", kGraphFields),
          record_keys_of("ExecutorConfig", kExecutorFields),
          record_keys_of("NodeConfig", kNodeFields),
          record_keys_of("InputPolicyConfig", kInputPolicyFields),
          record_keys_of("InputQueuesConfig", kInputQueuesFields),
          record_keys_of("InputQueueLimitConfig", kQueueLimitFields),
          record_keys_of("SubgraphConfig", kSubgraphFields),
          {"RouteConfig", std::vector<std::string_view>(route_section_keys().begin(), route_section_keys().end())},
          {"RouteRule", std::vector<std::string_view>(route_rule_keys().begin(), route_rule_keys().end())}};
}

// The context lives only for this call, and the tree is borrowed from the caller.
Result<GraphConfig> read_graph_config(const yaml::Value& root) {
  Ctx ctx{root};
  return read_graph(ctx, root.node());
}

Result<GraphConfig> read_graph_config(std::string_view text) {
  // The tree is local and goes away on return, so a record that keeps part of it must do so
  // through share, as read_options does, and not by holding a Node.
  yaml::Value root = VORLIT_TRY(yaml::parse(text));
  return read_graph_config(root);
}

}  // namespace config

}  // namespace vorlit::inline engine
