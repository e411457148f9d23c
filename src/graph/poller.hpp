// Pull subscriptions on a graph output: delivery puts copies of the
// stream's packets (and, when asked, its bound events) into the poller's
// own queue; the host takes them out with blocking, timed or non-blocking
// receives. A bounded poller applies its overflow policy when the host
// falls behind.
//
// Locks: "poller lock" guards the queue only; it is taken alone or under
// the edge's poller list lock, never held while waiting, calling out or
// releasing a dropped packet (release callbacks run after it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/named_lock.hpp"
#include "base/named_mutex.hpp"
#include "base/parking.hpp"
#include "base/status.hpp"
#include "core/packet.hpp"
#include "core/packet_queue.hpp"
#include "graph/stats.hpp"

namespace vorlit::inline engine::graph {

class GraphInner;

enum class PollerOverflow : std::uint8_t { Block = 0, DropOldest = 1, DropNewest = 2, Latest = 3 };
// "Block", "DropOldest", "DropNewest", "Latest".
std::string_view overflow_name(PollerOverflow o) noexcept;

struct PollerOptions {
  std::uint64_t capacity = 1;
  PollerOverflow overflow = PollerOverflow::Block;
  // How long a Block poller lets a producer wait; none: without limit.
  std::optional<std::chrono::nanoseconds> block_timeout;

  PollerOptions with_block_timeout(std::optional<std::chrono::nanoseconds> t) const {
    PollerOptions o = *this;
    o.block_timeout = t;
    return o;
  }
};

struct PollerBackpressureStats {
  std::optional<std::uint64_t> capacity;
  std::string port;
  std::uint64_t queued = 0;
  std::uint64_t dropped = 0;
  std::uint64_t waiters = 0;
  std::uint64_t current_blocked_us = 0;
  std::uint64_t events = 0;
  std::uint64_t total_blocked_us = 0;
  bool blocked = false;
  PollerOverflow overflow = PollerOverflow::Block;
};

// A process-wide identity for each poller, never reused (an address can be),
// so readers that compare two moments can tell pollers apart.
inline std::uint64_t next_poller_id() noexcept {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Whether a packet slot holds a queued entry: every packet a poller queues
// has a body or a timestamp (a bound, the end), and an empty slot has
// neither.
inline bool holds_entry(const Packet& p) noexcept { return !p.empty() || !p.timestamp().is_unset(); }

class PollerInner {
 public:
  PollerInner(std::string port, std::size_t edge, std::optional<PollerOptions> options, bool observe_bounds);
  PollerInner(const PollerInner&) = delete;
  PollerInner& operator=(const PollerInner&) = delete;

  const std::optional<std::uint64_t> capacity;
  const std::string port;
  const std::optional<std::chrono::nanoseconds> block_timeout;
  const std::size_t edge;
  const bool observe_bounds;
  const PollerOverflow overflow;
  const std::uint64_t id = next_poller_id();

  std::atomic<std::uint64_t> dropped{0};
  BlockedMeter meter;
  std::atomic<bool> closed{false};
  std::atomic<bool> active{true};

  // The live host threads that took from this poller in the current run
  // (see graph/host_threads.hpp), with that run's number: (run << 32) |
  // count, changed by compare-and-swap, so a thread that leaves after a
  // reset does not count against the new run.
  std::atomic<std::uint64_t> consumer_word{0};
  std::uint32_t consumer_run() const noexcept {
    return static_cast<std::uint32_t>(consumer_word.load(std::memory_order_acquire) >> 32);
  }
  std::uint32_t consumer_count() const noexcept {
    return static_cast<std::uint32_t>(consumer_word.load(std::memory_order_acquire));
  }
  // A new run: nobody has taken from the poller in it yet.
  void new_consumer_run() noexcept;

  // True when the packet was queued (the caller then notifies progress).
  bool push(GraphInner& graph, Packet packet);
  std::optional<Packet> pop(GraphInner& graph);
  void drain(GraphInner& graph);
  void log_overflow(std::uint64_t dropped_total, std::uint64_t queued) const;
  std::size_t size() const;
  // The queue's length as of the last change, without the lock.
  std::uint64_t queued_now() const noexcept { return length_.load(std::memory_order_acquire); }
  // Queued packets and their payload bytes.
  std::pair<std::uint64_t, std::uint64_t> queued_totals() const;
  // Empties the queue and hands its packets to the caller, who releases
  // them where no release callback can get in the way (a reset).
  struct Taken {
    Packet first;  // the oldest, when it was kept apart (see first_); else unused
    PacketQueue rest;
    template <class F>
    void for_each(F&& f) {
      if (holds_entry(first)) f(first);
      for (Packet& p : rest) f(p);
    }
  };
  Taken take_all(GraphInner& graph);

 private:
  // A full queue holds its producer (bounded, Block policy).
  const bool blocking_producers_ = capacity.has_value() && overflow == PollerOverflow::Block;

  // What a push and a receive write for every packet share one cache line
  // from here on: the lock, the length mirror and the queue's ends (16, 8
  // and 24 bytes), so a packet passed from the delivering thread to a
  // receiver moves that line and the packet's slot. The members above are
  // written at subscription changes, close and overflow only, and a push
  // reads them without pulling a line the receiver writes.
  alignas(kCacheLine) mutable NamedLock lock_{"poller lock"};
  // queue_.size() as of the last release of lock_, readable without it: a
  // receive that finds the poller empty does not take the lock, which the
  // next push would have to take back.
  std::atomic<std::uint64_t> length_{0};
  PacketQueue queue_;  // guarded by lock_
  // The oldest queued packet of an unbounded poller, when a push found the
  // poller empty; queue_ holds the rest (guarded by lock_). A receiver that
  // keeps up finds one packet at a time, and passing it here, on the line
  // of the lock, spares both sides the ring slot's line, which the receive
  // before had written. Unused while empty (no body, timestamp unset), which
  // no packet a push queues looks like: one that did would go to queue_.
  Packet first_;
  bool holds_first() const noexcept { return holds_entry(first_); }
  std::size_t queued_count() const noexcept { return queue_.size() + (holds_first() ? 1 : 0); }

 public:
  // Where this poller's receivers park on a graph without delegating
  // executors: signalled when a packet is queued, when the stream closes and
  // when the graph goes quiet or the run aborts, and for nothing else. On a
  // line of its own: a receiver spins reading the epoch, which would pull
  // the line above away from a push halfway through it.
  alignas(kCacheLine) base::ParkingSpot arrivals;

 private:
  // push for a poller with a capacity (an active one when called): applies
  // the overflow policy, a Block poller waits for room.
  bool push_bounded(GraphInner& graph, Packet packet);

  // Runs `f` on the queue under the lock and mirrors its length on the way
  // out.
  template <class F>
  decltype(auto) with_queue(F&& f);
};
// The lock, the length mirror, the ring's ends and the first packet fill
// one line (see PollerInner::first_).
static_assert(sizeof(NamedLock) + sizeof(std::atomic<std::uint64_t>) + sizeof(PacketQueue) + sizeof(Packet) <=
              kCacheLine);

// A receive's event: a packet, a bound other than Done, or the end.
struct PollerEvent {
  enum class Kind : std::uint8_t { Packet, TimestampBound, Done };
  Kind kind = Kind::Done;
  vorlit::Packet packet;  // Kind::Packet
  Timestamp bound;        // Kind::TimestampBound
  static PollerEvent from(vorlit::Packet p);
};

// The host's handle; keeps the graph alive and unsubscribes when dropped.
class Poller {
 public:
  Poller(std::shared_ptr<GraphInner> graph, std::shared_ptr<PollerInner> inner) noexcept
      : graph_(std::move(graph)), inner_(std::move(inner)) {}
  Poller(Poller&&) noexcept = default;
  Poller& operator=(Poller&& other) noexcept;
  ~Poller();

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Blocks until a packet, the run's error, the end of the stream (none),
  // a quiescent graph (none) or the deadline (Timeout). Runs delegated
  // tasks and closes finished nodes while it waits.
  Result<std::optional<Packet>> wait_next(Deadline deadline);
  std::optional<Packet> next();
  Result<std::optional<Packet>> next_result() { return wait_next(std::nullopt); }
  Result<std::optional<Packet>> next_timeout(std::chrono::nanoseconds timeout);
  std::optional<PollerEvent> next_event();
  Result<std::optional<PollerEvent>> next_event_timeout(std::chrono::nanoseconds timeout);
  std::optional<Packet> try_next();
  std::optional<PollerEvent> try_next_event();
  Result<std::optional<Packet>> try_next_result();

  std::uint64_t dropped_count() const noexcept { return inner_->dropped.load(std::memory_order_relaxed); }
  bool is_empty() const { return inner_->size() == 0; }
  bool is_closed() const noexcept { return inner_->closed.load(std::memory_order_acquire); }
  PollerBackpressureStats backpressure_stats() const;
  // "Poller{port:`{}`, pending:{}}".
  std::string debug_string() const;
  PollerInner& inner() noexcept { return *inner_; }

 private:
  static Deadline deadline_after(std::chrono::nanoseconds timeout);
  // wait_next once its first look found nothing: waits in its run scope.
  Result<std::optional<Packet>> wait_for_packet(GraphInner& graph, Deadline deadline);
  void unsubscribe() noexcept;

  std::shared_ptr<GraphInner> graph_;
  std::shared_ptr<PollerInner> inner_;
};

namespace test_hooks {
// Runs `hook` on every receiving thread that has found its graph quiet, just
// before it decides whether that is the end of the stream (null: none), so
// that a test can act at that moment from another thread.
void on_quiet_look(void (*hook)()) noexcept;
}  // namespace test_hooks

}  // namespace vorlit::inline engine::graph
