// The C handles of a running graph, each a thin heap record around the
// engine's own handle value: a C call reaches the engine object in one hop.
//
// VorlitGraph holds at most one Graph (empty until an init succeeds); an
// input and a poller each hold their engine handle, which keeps the running
// graph alive on its own, so they outlive the graph handle.
#pragma once

#include <optional>

#include "graph/graph.hpp"
#include "graph/poller.hpp"
#include "vorlit/vorlit.h"

struct VorlitGraph {
  std::optional<vorlit::engine::graph::Graph> rep;
};

struct VorlitInput {
  vorlit::engine::graph::Input rep;
};

struct VorlitPoller {
  vorlit::engine::graph::Poller rep;
};

namespace vorlit::inline engine::ffi {

// The graph a handle holds, or null for a NULL or empty handle.
inline graph::Graph* graph_of(VorlitGraph* g) noexcept { return g != nullptr && g->rep ? &*g->rep : nullptr; }

// The graph a handle holds for a function that reports failure through a
// neutral value: null, with the message alone as the last error, for a NULL
// or empty handle.
graph::Graph* graph_or_message(VorlitGraph* g);

// The failure of a status function whose handle holds no graph yet.
Status not_initialized();

// A deadline for the engine's waits: none for a timeout that never arrives.
std::optional<std::chrono::steady_clock::time_point> wait_deadline(std::int64_t timeout_ms) noexcept;

// Ends a graph the way freeing its handle does: cancel, wait for the run to
// finish (unless called on one of the graph's own pool workers, which would
// wait for itself), then drop the handle, stopping the pools.
void retire_graph(graph::Graph old) noexcept;

}  // namespace vorlit::inline engine::ffi
