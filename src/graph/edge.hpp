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

#include "base/inline_list.hpp"
#include "base/named_mutex.hpp"
#include "base/parking.hpp"
#include "base/timestamp.hpp"
#include "core/packet.hpp"
#include "graph/stats.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::inline engine::graph {

class PollerInner;

// A push subscriber of a graph output: a shared closure called on the
// delivering thread with no engine lock held, for every packet and, when it
// asked for them, every bound event (an empty packet stamped with the
// bound). A C observer is wrapped into a closure by the C interface, which
// builds the borrowed packet record.
struct Observer {
  using Closure = std::shared_ptr<const std::function<void(const Packet&)>>;
  Closure closure;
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
      : producer(producer), consumers(consumers), is_graph_input(is_graph_input), is_graph_output(is_graph_output),
        name(std::move(name)) {}
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  // What every delivery reads comes first, on the edge's first line.
  const std::optional<std::size_t> producer;  // none for a graph input
  const base::InlineList<std::pair<std::size_t, std::size_t>, 1> consumers;  // (node, input port)
  const bool is_graph_input;
  const bool is_graph_output;
  // Whether any poller or observer is subscribed; lets delivery skip both
  // list locks on the common edge without subscribers.
  std::atomic<bool> has_pollers{false};
  std::atomic<bool> has_observers{false};
  // Set once some poller or observer asked for bounds; never cleared.
  std::atomic<bool> has_bound_observers{false};
  // How many consumers' queues are bounded by a capacity a delivery has to
  // find room in (not a back edge and not fixed_size, which drop instead);
  // counted once when the graph is assembled.
  std::uint32_t bounded_consumers = 0;
  // A producing node's stream whose one consumer may take a packet straight
  // into a claimed activation (a single-front port that drops nothing); set
  // once when the graph is assembled.
  bool sole_hand = false;
  const std::string name;

  std::atomic<std::uint64_t> dropped{0};
  BlockedMeter watermark;  // sends waiting at the graph-wide watermark
  // When the senders held at the watermark last found that no one but
  // themselves could make room (microseconds since the epoch, plus 1; 0:
  // not so, or no sender held).
  std::atomic<std::uint64_t> hopeless_since_us{0};
  std::atomic<bool> closed{false};

  // Graph inputs: sends in the middle of delivering, with kGateClosed set
  // once the input closed. A close that finds sends in progress leaves the
  // rest of the close to the last of them, so nothing is delivered after
  // the end of the stream and the close never waits behind a send.
  static constexpr std::uint64_t kGateClosed = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> send_gate{0};
  // Claimed by whoever completes the close (the closer or the last send).
  std::atomic<bool> close_finished{false};

  // The timestamp lock orders the sends of one input: it admits a packet
  // (strictly increasing timestamps) and hands it a ticket. It is never held
  // while the packet is delivered, since delivery calls pollers and
  // observers, which may send into this very input. One sender at a time
  // delivers; packets admitted meanwhile are handed to it in `handoff` and
  // delivered by it in ticket order, so one input's deliveries keep their
  // admitted order.
  NamedMutex last_sent_lock{"timestamp lock"};
  Timestamp last_sent = Timestamp::Unset();  // guarded by last_sent_lock
  bool delivering = false;                   // guarded by last_sent_lock
  std::vector<Packet> handoff;               // guarded by last_sent_lock
  std::uint64_t admitted = 0;                // tickets handed out; guarded by last_sent_lock
  // The highest ticket whose packet has been delivered and its consumers
  // scheduled; a sender that handed its packet on waits here for it.
  std::atomic<std::uint64_t> delivered{0};
  base::ParkingSpot delivered_spot;

  NamedMutex published_bound_lock{"published-bound lock"};
  Timestamp published_bound = Timestamp::Unstarted();  // guarded by published_bound_lock

  NamedMutex pollers_lock{"poller list lock"};
  // Replaced whole on (un)subscription, like the observer list.
  std::shared_ptr<std::vector<std::shared_ptr<PollerInner>>> pollers;  // guarded by pollers_lock

  NamedMutex observers_lock{"observer list lock"};
  // Replaced whole on registration, so a delivery copies one pointer
  // instead of the list.
  std::shared_ptr<const std::vector<Observer>> observers;  // guarded by observers_lock
};

}  // namespace vorlit::inline engine::graph
