// What a C host can read of a graph: counts and names, the node and input
// queue statistics records (which grow by size, so older callers keep
// working), queue depths, drops, counters, the run's first error and the
// graph's texts.
//
// No graph, an index out of range or an unknown name gives "", 0 or false
// and leaves the thread's last error alone. Names are interned once in the
// process-wide query arena, so the same name always comes back as the same
// pointer. A record is filled only after every check and snapshot, and
// never partly.
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/cstr_arena.hpp"
#include "ffi/boundary.hpp"
#include "ffi/handles.hpp"
#include "vorlit/vorlit.h"

namespace {

using namespace vorlit::engine;
using namespace vorlit::engine::ffi;
using graph::Graph;
using graph::GraphInner;

// The engine's record sizes, both the minimum a caller must declare and the value written back
// into struct_size. They follow the structs, so adding a field raises the minimum as well.
constexpr std::uint32_t kNodeStatsSize = sizeof(VorlitNodeStats);
constexpr std::uint32_t kInputQueueStatsSize = sizeof(VorlitInputQueueStats);
// Given out for a handle without a graph. It is a complete DOT document with no nodes, so a host
// can pass it to a renderer without a special case.
constexpr char kEmptyDot[] = "digraph vorlit {\n}\n";
// The same idea for traces: well-formed JSON with an empty event list.
constexpr char kEmptyTrace[] = R"({"traceEvents":[],"displayTimeUnit":"ms"})";

// The first step of most getters here. A null handle and a handle whose graph is not set up both
// give null, so callers need a single test.
GraphInner* inner_of(VorlitGraph* g) noexcept {
  Graph* graph = graph_of(g);
  return graph == nullptr ? nullptr : &graph->inner();
}

// Gives a name a lifetime beyond the snapshot or local vector it was read from, which is why the
// functions below intern before they return.
const char* intern(std::string_view text) { return base::query_name_arena().intern(text); }

// The caller's struct_size, read before anything is written.
std::uint32_t declared_size(const void* record) noexcept {
  // Reads the first four bytes of the record, so struct_size must stay the first field of both
  // record types and the caller must have set it before the call.
  std::uint32_t size = 0;
  std::memcpy(&size, record, sizeof size);
  return size;
}

// Writes the engine's size into struct_size and zeroes the padding after it
// with one 64-bit store.
void store_size(void* record, std::uint32_t size) noexcept {
  // The size has to land in the first four bytes on either byte order. For a size of 80, a
  // little-endian word of 80 is stored as 50 00 00 00 followed by four zeros; on a big-endian
  // machine the shift by 32 puts 00 00 00 50 in front of the zeros.
  const std::uint64_t word =
      std::endian::native == std::endian::little ? std::uint64_t{size} : std::uint64_t{size} << 32;
  // Writes eight bytes, so both records need four bytes of padding between struct_size and their
  // first real field.
  std::memcpy(record, &word, sizeof word);
}

// The record-size check: false with the message when the caller's record is
// smaller than the engine's.
bool size_ok(const void* record, std::uint32_t engine_size, const char* message) {
  // A larger record is accepted, and only the engine's part of it is filled. With an engine size
  // of 80, a caller declaring 96 passes and reads 80 back, which tells it how far the fields are
  // valid; a caller declaring 72 is refused.
  if (declared_size(record) >= engine_size) return true;
  set_message(message);
  return false;
}

}  // namespace

extern "C" {

// ---- getters that read one field or atomic: nothing in them can throw,
// so they run without ffi_boundary ----

VORLIT_EXPORT size_t vorlit_graph_num_nodes(VorlitGraph* g) noexcept {
  GraphInner* in = inner_of(g);
  return in == nullptr ? 0 : in->num_nodes();
}

VORLIT_EXPORT size_t vorlit_graph_node_num_input_ports(VorlitGraph* g, size_t node) noexcept {
  GraphInner* in = inner_of(g);
  // The index test must come before node(node) and relies on short-circuit evaluation: valid nodes
  // run from 0 to num_nodes() - 1.
  return in == nullptr || node >= in->num_nodes() ? 0 : in->node(node).num_inputs();
}

// Counts the ports of the graph itself, not those of its nodes. It is the bound for the index of
// vorlit_graph_input_port_name.
VORLIT_EXPORT size_t vorlit_graph_num_input_ports(VorlitGraph* g) noexcept {
  GraphInner* in = inner_of(g);
  return in == nullptr ? 0 : in->graph_input_edges().size();
}

VORLIT_EXPORT size_t vorlit_graph_num_output_ports(VorlitGraph* g) noexcept {
  GraphInner* in = inner_of(g);
  return in == nullptr ? 0 : in->graph_output_edges().size();
}

VORLIT_EXPORT uint64_t vorlit_graph_total_queued(VorlitGraph* g) noexcept {
  GraphInner* in = inner_of(g);
  return in == nullptr ? 0 : in->shared().total_queued();
}

VORLIT_EXPORT uint64_t vorlit_graph_total_queued_bytes(VorlitGraph* g) noexcept {
  GraphInner* in = inner_of(g);
  return in == nullptr ? 0 : in->shared().total_queued_bytes();
}

// ---- names ----

VORLIT_EXPORT const char* vorlit_graph_node_name(VorlitGraph* g, size_t node) noexcept {
  // Interning may allocate and so may throw, hence the boundary here. Its fallback is a string
  // literal, so the caller gets a readable pointer even then.
  return ffi_boundary<const char*>("", [&]() -> const char* {
    GraphInner* in = inner_of(g);
    if (in == nullptr || node >= in->num_nodes()) return "";
    return intern(in->node(node).name);
  });
}

VORLIT_EXPORT const char* vorlit_graph_node_input_port_name(VorlitGraph* g, size_t node, size_t port) noexcept {
  return ffi_boundary<const char*>("", [&]() -> const char* {
    GraphInner* in = inner_of(g);
    if (in == nullptr || node >= in->num_nodes()) return "";
    graph::Node& n = in->node(node);
    // Three separate guards: the port must exist, the node must have a name table, and the table
    // must reach that far. With 3 inputs and 2 names, port 2 passes the first test and is stopped
    // by the last.
    if (port >= n.num_inputs() || !n.input_table || port >= n.input_table->names().size()) return "";
    return intern(n.input_table->name(port));
  });
}

VORLIT_EXPORT const char* vorlit_graph_input_port_name(VorlitGraph* g, size_t index) noexcept {
  return ffi_boundary<const char*>("", [&]() -> const char* {
    GraphInner* in = inner_of(g);
    if (in == nullptr || index >= in->graph_input_edges().size()) return "";
    // Two lookups: the index selects an edge number from the graph's input list, and that number
    // selects the edge holding the name.
    return intern(in->edge(in->graph_input_edges()[index]).name);
  });
}

VORLIT_EXPORT const char* vorlit_graph_output_port_name(VorlitGraph* g, size_t index) noexcept {
  return ffi_boundary<const char*>("", [&]() -> const char* {
    GraphInner* in = inner_of(g);
    if (in == nullptr || index >= in->graph_output_edges().size()) return "";
    return intern(in->edge(in->graph_output_edges()[index]).name);
  });
}

// ---- records ----

VORLIT_EXPORT bool vorlit_graph_node_stats(VorlitGraph* g, size_t node, VorlitNodeStats* out) noexcept {
  return ffi_boundary<bool>(false, [&] {
    if (out == nullptr) return false;
    // Checked before the graph, so a record that is too small leaves its message even for an empty
    // handle. A missing graph or node returns false without one.
    if (!size_ok(out, kNodeStatsSize, "VorlitNodeStats.struct_size too small -- set it to sizeof(VorlitNodeStats)"))
      return false;
    GraphInner* in = inner_of(g);
    if (in == nullptr) return false;
    // A snapshot, so the fields stored below come from one reading. An empty result covers a node
    // index out of range.
    const std::optional<graph::NodeStatsSnapshot> s = in->node_stats(node);
    if (!s) return false;
    // Both names are interned before the first store: if this throws, the boundary returns false
    // and the caller's record is untouched.
    const char* name = intern(s->name);
    const char* kernel = intern(s->kernel);
    // Everything that can fail is done; from here on only stores.
    store_size(out, kNodeStatsSize);
    // Each field is copied by hand and some are named differently on the two sides, such as
    // busy_us and running_us. A new field in the C record needs its own store here, or it keeps
    // whatever the caller had in it.
    out->name = name;
    out->kernel = kernel;
    out->running = s->running;
    out->running_us = s->busy_us;
    out->processed = s->processed;
    out->errors = s->errors;
    out->total_us = s->total_us;
    out->max_us = s->max_us;
    out->packets_in = s->inputs;
    out->packets_out = s->outputs;
    out->peak_queued = s->peak_queued;
    out->queued = s->queued;
    return true;
  });
}

VORLIT_EXPORT bool vorlit_graph_input_queue_stats(VorlitGraph* g, size_t node, size_t port,
                                                  VorlitInputQueueStats* out) noexcept {
  return ffi_boundary<bool>(false, [&] {
    if (out == nullptr) return false;
    if (!size_ok(out, kInputQueueStatsSize,
                 "VorlitInputQueueStats.struct_size too small -- set it to sizeof(VorlitInputQueueStats)"))
      return false;
    GraphInner* in = inner_of(g);
    if (in == nullptr) return false;
    const std::optional<graph::InputQueueStats> s = in->input_queue_stats(node, port, in->now_us());
    if (!s) return false;
    const char* node_name = intern(s->node);
    const char* port_name = intern(s->port);
    // A queue with no producer gets "" rather than null, so the host can print the field
    // unchecked.
    const char* upstream = intern(s->producer ? std::string_view(*s->producer) : std::string_view());
    store_size(out, kInputQueueStatsSize);
    out->node = node_name;
    out->port = port_name;
    out->upstream = upstream;
    // A queue without a capacity is reported as 0.
    out->capacity = s->capacity.value_or(0);
    out->queued = s->queued;
    out->queued_bytes = s->queued_bytes;
    out->reserved = s->reserved;
    out->peak = s->peak_packets;
    out->peak_bytes = s->peak_bytes;
    // The flag and the 7 bytes after it as one zeroed word first.
    std::memset(reinterpret_cast<unsigned char*>(out) + offsetof(VorlitInputQueueStats, blocked), 0, 8);
    out->blocked = s->blocked_now;
    out->current_blocked_us = s->blocked_current_us;
    out->block_events = s->block_events;
    out->total_blocked_us = s->blocked_total_us;
    return true;
  });
}

// ---- depths, drops, counters, the run's error ----

VORLIT_EXPORT int64_t vorlit_graph_queue_depth(VorlitGraph* g, const char* stream) noexcept {
  // Unlike the other counts, failure is -1 here, which keeps an unknown stream apart from an empty
  // queue at 0.
  return ffi_boundary<int64_t>(-1, [&]() -> int64_t {
    GraphInner* in = inner_of(g);
    const std::optional<std::string_view> name = cstr_arg(stream);
    if (in == nullptr || !name) return -1;
    const std::optional<std::uint64_t> depth = in->queue_depth_by_name(*name);
    if (!depth) return -1;
    // The largest depth the signed result can hold. Without the clamp, a count of 2^63 would turn
    // negative and could be taken for a failure; it is returned as 2^63 - 1 instead.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(*depth > kMax ? kMax : *depth);
  });
}

VORLIT_EXPORT uint64_t vorlit_graph_dropped_count(VorlitGraph* g, const char* stream) noexcept {
  return ffi_boundary<uint64_t>(0, [&]() -> uint64_t {
    GraphInner* in = inner_of(g);
    const std::optional<std::string_view> name = cstr_arg(stream);
    if (in == nullptr || !name) return 0;
    // An unknown stream and a stream with no drops both read as 0; vorlit_graph_queue_depth can
    // tell them apart.
    return in->dropped_by_name(*name).value_or(0);
  });
}

VORLIT_EXPORT size_t vorlit_graph_counter_count(VorlitGraph* g) noexcept {
  return ffi_boundary<size_t>(0, [&]() -> size_t {
    GraphInner* in = inner_of(g);
    return in == nullptr ? 0 : in->shared().counter_names().size();
  });
}

VORLIT_EXPORT const char* vorlit_graph_counter_name(VorlitGraph* g, size_t index) noexcept {
  return ffi_boundary<const char*>("", [&]() -> const char* {
    GraphInner* in = inner_of(g);
    if (in == nullptr) return "";
    // The list is held in a local, so the bounds test and the read see the same names even if
    // counters are added meanwhile. It is destroyed on return, so the chosen name is interned.
    const std::vector<std::string> names = in->shared().counter_names();
    return index < names.size() ? intern(names[index]) : "";
  });
}

VORLIT_EXPORT int64_t vorlit_graph_counter_value(VorlitGraph* g, const char* name) noexcept {
  return ffi_boundary<int64_t>(0, [&]() -> int64_t {
    GraphInner* in = inner_of(g);
    const std::optional<std::string_view> n = cstr_arg(name);
    if (in == nullptr || !n) return 0;
    // 0 stands for an unknown counter as well as for one whose value is 0.
    return in->shared().counter_value(*n).value_or(0);
  });
}

// The error of the graph's run, separate from the calling thread's last error. The engine's own
// pointer is passed through, neither interned nor placed in a returned slot.
VORLIT_EXPORT const char* vorlit_graph_last_error(VorlitGraph* g) noexcept {
  return ffi_boundary<const char*>("", [&]() -> const char* {
    GraphInner* in = inner_of(g);
    return in == nullptr ? "" : in->shared().error_cstr();
  });
}

// ---- texts ----

VORLIT_EXPORT const char* vorlit_graph_dump(VorlitGraph* g) noexcept {
  return ffi_boundary<const char*>("", [&]() -> const char* {
    Graph* graph = graph_of(g);
    if (graph == nullptr) return returned_cstr_slot(ReturnedSlot::GraphDump, "(uninitialized)");
    // The dump is a temporary string, so it goes into a slot that outlives this call. Each kind of
    // text has its own slot.
    return returned_cstr_slot(ReturnedSlot::GraphDump, graph->dump());
  });
}

VORLIT_EXPORT const char* vorlit_graph_to_dot_view(VorlitGraph* g, int32_t view) noexcept {
  return ffi_boundary<const char*>("", [&]() -> const char* {
    // Tested on the full 32-bit value before the cast below narrows it: 258 would become 2 and
    // pass for the diagnostics view. A bad view sets a message, with or without a graph.
    if (view < 0 || view > 2) {
      set_message(fmt::format("invalid DOT view {}; expected 0 (topology), 1 (compact), or 2 (diagnostics)", view));
      return "";
    }
    GraphInner* in = inner_of(g);
    if (in == nullptr) return returned_cstr_slot(ReturnedSlot::GraphDotView, kEmptyDot);
    return returned_cstr_slot(ReturnedSlot::GraphDotView, in->to_dot(static_cast<std::uint8_t>(view)));
  });
}

VORLIT_EXPORT const char* vorlit_graph_to_chrome_trace(VorlitGraph* g) noexcept {
  return ffi_boundary<const char*>("", [&]() -> const char* {
    Graph* graph = graph_of(g);
    if (graph == nullptr) return returned_cstr_slot(ReturnedSlot::GraphChromeTrace, kEmptyTrace);
    return returned_cstr_slot(ReturnedSlot::GraphChromeTrace, graph->to_chrome_trace());
  });
}

}  // extern "C"
