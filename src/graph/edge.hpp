// One stream of a running graph: who produces it, which ports consume it,
// its subscribers and its run state.
//
// Locks of an edge (see graph/graph.hpp for the whole list and order), all
// leaves except the poller list lock, which may be held while a subscribed
// poller's own lock is taken:
//   "timestamp lock"       last_sent        (graph inputs only)
//   "published-bound lock" published_bound
//   "poller list lock"     pollers
//   "observer list lock"   observers
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/named_mutex.hpp"
#include "base/timestamp.hpp"
#include "core/packet.hpp"
#include "graph/stats.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::inline engine::graph {

class PollerInner;

// A push subscriber of a graph output: a C function with user data, or a
// shared closure. Called on the delivering thread with no engine lock held.
struct Observer {
  using CFn = void (*)(void* user_data, const VorlitPacket* packet);
  using Closure = std::shared_ptr<const std::function<void(const Packet&)>>;
  CFn c_fn = nullptr;
  void* user_data = nullptr;
  Closure closure;  // set for a closure observer
  bool observe_bounds = false;
};

// The live DOT views keep two statistics baselines here; the runtime only
// clears them at start and reset.
struct DotWindowState {
  std::shared_ptr<const void> compact;
  std::shared_ptr<const void> diagnostics;
};

class Edge {
 public:
  Edge(std::optional<std::size_t> producer, std::string name,
       std::vector<std::pair<std::size_t, std::size_t>> consumers, bool is_graph_input, bool is_graph_output)
      : producer(producer), name(std::move(name)), consumers(std::move(consumers)),
        is_graph_input(is_graph_input), is_graph_output(is_graph_output) {}
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  const std::optional<std::size_t> producer;  // none for a graph input
  const std::string name;
  const std::vector<std::pair<std::size_t, std::size_t>> consumers;  // (node, input port)
  const bool is_graph_input;
  const bool is_graph_output;

  std::atomic<std::uint64_t> dropped{0};
  BlockedMeter watermark;  // sends waiting at the graph-wide watermark
  std::atomic<bool> closed{false};
  // Set once some poller or observer asked for bounds; never cleared.
  std::atomic<bool> has_bound_observers{false};
  // Whether any poller or observer is subscribed; lets delivery skip both
  // list locks on the common edge without subscribers.
  std::atomic<bool> has_pollers{false};
  std::atomic<bool> has_observers{false};

  NamedMutex last_sent_lock{"timestamp lock"};
  Timestamp last_sent = Timestamp::Unset();  // guarded by last_sent_lock

  NamedMutex published_bound_lock{"published-bound lock"};
  Timestamp published_bound = Timestamp::Unstarted();  // guarded by published_bound_lock

  NamedMutex pollers_lock{"poller list lock"};
  std::vector<std::shared_ptr<PollerInner>> pollers;  // guarded by pollers_lock

  NamedMutex observers_lock{"observer list lock"};
  std::vector<Observer> observers;  // guarded by observers_lock
};

}  // namespace vorlit::inline engine::graph
