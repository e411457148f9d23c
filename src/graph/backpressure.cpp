// Internal backpressure: room is reserved in every bounded consumer queue
// before a slot's outputs are delivered; a producer that finds no room is
// parked (slot and outputs kept, worker released) and retried whenever
// packets are taken out. No thread ever waits for room.
#include <fmt/format.h>

#include <limits>

#include "base/arith.hpp"
#include "base/log.hpp"
#include "graph/graph.hpp"

namespace vorlit::inline engine::graph {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

struct Reservation {
  std::size_t node;
  std::size_t port;
  std::uint64_t count;
};

// Reservations of the deliveries in progress on this thread, used as a
// stack (a nested delivery pushes above its caller's and pops back), so a
// delivery allocates nothing once warm.
[[gnu::tls_model("initial-exec")]] thread_local std::vector<Reservation> t_reservations;

// The graph whose parked producers this thread is retrying, whether a nested
// flush asked for another pass, and the producers a nested retry left for
// the outer loop (a retry inside a retry would grow the stack with every
// parked producer of a long chain).
[[gnu::tls_model("initial-exec")]] thread_local const void* t_flushing = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool t_flush_again = false;
thread_local std::vector<std::size_t> t_retries;

// Makes this thread the one retrying `graph`'s parked producers until the
// scope ends. A retry of another graph's producers nested inside (an
// observer sending into a second graph) keeps that graph's pending retries
// aside and gives them back.
class RetryScope {
 public:
  explicit RetryScope(const void* graph)
      : saved_graph_(t_flushing), saved_again_(t_flush_again), swapped_(t_flushing != nullptr) {
    if (swapped_) saved_retries_.swap(t_retries);
    t_flushing = graph;
    t_flush_again = false;
  }
  RetryScope(const RetryScope&) = delete;
  RetryScope& operator=(const RetryScope&) = delete;
  ~RetryScope() {
    t_flushing = saved_graph_;
    t_flush_again = saved_again_;
    if (swapped_) {
      t_retries.swap(saved_retries_);
    } else {
      t_retries.clear();
    }
  }

 private:
  const void* saved_graph_;
  bool saved_again_;
  bool swapped_;
  std::vector<std::size_t> saved_retries_;
};

std::string port_label(const PortTable& t, std::size_t p) { return p < t.size() ? t.name(p) : std::string("?"); }

std::uint64_t since_value(std::uint64_t now) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::min(arith::sat_add<std::uint64_t>(now, 1), kMax);
}

// The packets kept for release when the thread's innermost completion
// ends (see LateReleases). Reused, so keeping allocates nothing once warm;
// touched only once something is kept.
[[gnu::tls_model("initial-exec")]] thread_local std::vector<Packet> t_late;

// Whether dropping `p` runs a release callback of the host: it holds the
// last reference to an external buffer or to a foreign object with one.
bool releases_host_object(const Packet& p) noexcept {
  if (p.ref_count() != 1) return false;
  const Payload* payload = p.payload();
  if (payload->ref_count() != 1) return false;
  if (payload->external_buffer() != nullptr) return true;
  const Foreign* f = payload->foreign();
  return f != nullptr && f->ptr != nullptr && f->release != nullptr;
}

}  // namespace

void GraphInner::LateReleases::release_kept() noexcept {
  t_late_kept = false;
  std::vector<Packet> late;
  late.swap(t_late);
  (void)hand_on_to_idle_worker();
  late.clear();  // the callbacks run here
  if (t_late.empty()) t_late.swap(late);  // keeps the capacity
}

void GraphInner::keep_late(Packet& p) noexcept {
  if (t_completing != this || p.empty() || !releases_host_object(p)) return;
  try {
    t_late.push_back(std::move(p));
    t_late_kept = true;
  } catch (...) {
    // No room to keep it: it is dropped where it is, as without a scope.
  }
}

void GraphInner::note_blocked(const Node& producer, Node& cn, std::size_t p, std::uint64_t queued,
                              std::uint64_t reserved, std::uint64_t incoming) {
  InputPort& ip = cn.port(p);
  std::uint64_t expected = 0;
  if (!ip.meter.blocked_since_us.compare_exchange_strong(expected, since_value(now_us()), std::memory_order_acq_rel))
    return;
  const std::uint64_t events = ip.meter.block_events.fetch_add(1, kRelaxed) + 1;
  if (is_power_of_two(events))
    base::log_warn(fmt::format(
        "internal backpressure #{}: producer `{}` paused by consumer `{}` input `{}` (capacity={} packets, "
        "queued={}, reserved={}, incoming={}); the worker was released and will resume after dequeue",
        events, producer.name, cn.name, port_label(*cn.input_table, p), *ip.capacity, queued, reserved, incoming));
}

void GraphInner::note_unblocked(Node& cn, std::size_t p) {
  InputPort& ip = cn.port(p);
  const std::optional<std::uint64_t> blocked = ip.meter.fold(now_us());
  if (!blocked) return;
  const std::uint64_t events = ip.meter.block_events.load(kRelaxed);
  if (!is_power_of_two(events)) return;
  const Edge& feed = *edges_[cn.input_edges[p]];
  const std::string producer = feed.producer ? nodes_[*feed.producer]->name : std::string("<graph input>");
  base::log_info(fmt::format(
      "internal backpressure #{} cleared: producer `{}` resumed after consumer `{}` input `{}` drained "
      "(blocked {}us)",
      events, producer, cn.name, port_label(*cn.input_table, p), *blocked));
}

Result<DeliverOutcome> GraphInner::deliver_outputs(std::size_t index, std::size_t slot) {
  bool counted = false;
  Node& n = *nodes_[index];
  const SoleHand sole = hand_on_sole_output(n, n.context(slot), counted);
  if (sole == SoleHand::Handed) return DeliverOutcome{};
  return deliver_outputs_fully(index, slot, sole, counted);
}

Result<DeliverOutcome> GraphInner::deliver_outputs_fully(std::size_t index, std::size_t slot, SoleHand sole,
                                                         bool sole_counted) {
  Node& n = *nodes_[index];
  Context& ctx = n.context(slot);
  const bool counting = stats_level_ != StatsLevel::Off;

  // Reservations are made only when several bounded queues are filled
  // (`reserve` below); without them the thread's list is not touched.
  std::size_t base = SIZE_MAX;
  auto give_back = [&] {
    if (base == SIZE_MAX) return;
    for (std::size_t i = base; i < t_reservations.size(); ++i) {
      const Reservation& r = t_reservations[i];
      nodes_[r.node]->port(r.port).reserved.fetch_sub(r.count, std::memory_order_acq_rel);
    }
    t_reservations.resize(base);
  };

  // 1. Reserve room for each whole batch in every bounded consumer queue.
  //
  // Nothing but this node's delivery adds to the queues its streams feed,
  // and a node delivers one activation at a time, so room found in a queue
  // only grows until this delivery fills it. Reserving keeps the room of
  // several queues for one all-or-nothing delivery; with a single bounded
  // queue to fill, finding the room is enough, and the queue's length
  // mirror finds it without the queue lock (a stale, longer length only
  // sends the check to the lock).
  const std::size_t k = std::min(ctx.num_outputs(), n.output_edges.size());
  std::size_t bounded = 0;
  for (std::size_t i = 0; i < k && bounded < 2; ++i)
    if (!ctx.outputs(i).empty()) bounded += edges_[n.output_edges[i]]->bounded_consumers;
  const bool reserve = bounded > 1;
  if (reserve) base = t_reservations.size();
  for (std::size_t i = 0; i < k && bounded != 0; ++i) {
    const std::uint64_t m = ctx.outputs(i).size();
    if (m == 0) continue;
    const Edge& e = *edges_[n.output_edges[i]];
    if (e.bounded_consumers == 0) continue;
    for (const auto& [c, p] : e.consumers) {
      Node& cn = *nodes_[c];
      if (!cn.bounded_for_delivery(p)) continue;
      InputPort& ip = cn.port(p);
      const std::uint64_t cap = *ip.capacity;
      if (cap < m) {
        give_back();
        const std::string pname = port_label(*cn.input_table, p);
        return unexpected(Error::kernel_failed(fmt::format(
            "node `{}` emits a batch of {} packets to edge `{}`, exceeding consumer `{}` input port `{}` effective "
            "packet capacity {}; set `input_queues.packets` or `input_queues.ports.{}.packets` to at least {}, or "
            "emit smaller batches",
            n.name, m, e.name, cn.name, pname, cap, pname, m)));
      }
      std::uint64_t queued = 0, reserved = 0;
      const bool full =
          (reserve || ip.length.load(std::memory_order_acquire) + m > cap) &&
          cn.with_queue(p, [&](PacketQueue& q) {
            queued = q.size();
            reserved = ip.reserved.load(std::memory_order_acquire);
            if (queued + reserved + m > cap) return true;
            if (reserve) ip.reserved.fetch_add(m, std::memory_order_acq_rel);
            return false;
          });
      if (full) {
        note_blocked(n, cn, p, queued, reserved, m);
        give_back();
        return DeliverOutcome{false, c, p, m};
      }
      if (reserve) t_reservations.push_back({c, p, m});
      if (ip.meter.blocked_since_us.load(std::memory_order_acquire) != 0) [[unlikely]]
        note_unblocked(cn, p);
    }
  }

  // 2. Deliver, or propagate a bound for an output without packets.
  const Timestamp t = ctx.input_timestamp();
  for (std::size_t i = 0; i < n.output_edges.size(); ++i) {
    const std::size_t edge_id = n.output_edges[i];
    const bool has_list = i < ctx.num_outputs();
    const std::optional<Timestamp> kernel_bound = has_list ? ctx.next_ts_bound(i) : std::nullopt;
    if (has_list && !ctx.outputs(i).empty()) {
      std::vector<Packet>& list = ctx.outputs(i);
      // A node delivers one activation (or its close) at a time.
      if (counting && !sole_counted) owned_add(n.stats.outputs, list.size());
      ConsumerMarks marks;
      // A consumer that refused the hand-over above is not asked again.
      deliver_to_edge(edge_id, list, &marks, /*hand=*/sole != SoleHand::Refused);
      // What nobody took (a stream without consumers) is dropped here,
      // unless it is kept for later.
      if (edges_[edge_id]->consumers.empty() && t_completing == this)
        for (Packet& p : list) keep_late(p);
      list.clear();
      schedule_consumers(edge_id, marks);
      continue;
    }
    std::optional<Timestamp> bound = kernel_bound;
    if (!bound && t != Timestamp::Unset() && t != Timestamp::Unstarted() && t != Timestamp::OneOverPostStream() &&
        t != Timestamp::Done())
      bound = successor(t);
    if (!bound) continue;
    for (const auto& [c, p] : edges_[edge_id]->consumers) {
      nodes_[c]->raise_input_bound(p, *bound);
      schedule_node(c);
    }
    publish_bound(edge_id, *bound);
  }
  ctx.discard_staging();

  // 3. Give back the reservations. They were held on the queues this node
  // alone feeds, so no other producer waits for them: the dequeues retry the
  // producers parked on them (retry_producers_of).
  give_back();
  return DeliverOutcome{};
}

void GraphInner::recheck_parked(const DeliverOutcome& blocked) {
  Node& cn = *nodes_[blocked.node];
  InputPort& ip = cn.port(blocked.port);
  if (!ip.capacity) return;
  // Announced before the look under the queue lock: a dequeue that took its
  // packet before this look leaves the room seen below; one after it reads
  // the announcement (retry_producers_of) once it has taken the same lock.
  ip.parked_incoming.store(blocked.incoming, std::memory_order_seq_cst);
  const bool room = cn.with_queue(blocked.port, [&](PacketQueue& q) {
    return q.size() + ip.reserved.load(std::memory_order_acquire) + blocked.incoming <= *ip.capacity;
  });
  if (room && ip.parked_incoming.exchange(0, std::memory_order_acq_rel) != 0) {
    const Edge& feed = *edges_[cn.input_edges[blocked.port]];
    if (feed.producer) retry_parked(*feed.producer);
  }
}

void GraphInner::retry_producers_of(std::size_t consumer) {
  Node& cn = *nodes_[consumer];
  for (std::size_t p = 0; p < cn.num_inputs(); ++p) {
    InputPort& ip = cn.port(p);
    // Mostly this load alone: a producer is parked on this port only while
    // the queue is full.
    const std::uint64_t incoming = ip.parked_incoming.load(std::memory_order_seq_cst);
    if (incoming == 0 || !ip.capacity) continue;
    const bool room = cn.with_queue(p, [&](PacketQueue& q) {
      return q.size() + ip.reserved.load(std::memory_order_acquire) + incoming <= *ip.capacity;
    });
    // Not enough room for the batch yet: a later dequeue looks again.
    if (!room || ip.parked_incoming.exchange(0, std::memory_order_acq_rel) == 0) continue;
    const Edge& feed = *edges_[cn.input_edges[p]];
    if (feed.producer) retry_parked(*feed.producer);
  }
}

void GraphInner::retry_parked(std::size_t index) {
  if (t_flushing == this) {
    t_retries.push_back(index);
    return;
  }
  RetryScope scope(this);
  retry_one(index);
  drain_retries();
}

void GraphInner::drain_retries() {
  while (!t_retries.empty()) {
    const std::size_t next = t_retries.back();
    t_retries.pop_back();
    retry_one(next);
  }
}

void GraphInner::retry_one(std::size_t index) {
  Node& n = *nodes_[index];
  const Parked::Kind kind = n.with_sched([](NodeSchedState& s) {
    if (s.delivering || s.parked.none()) return Parked::Kind::None;
    s.delivering = true;
    return s.parked.kind;
  });
  if (kind == Parked::Kind::None) return;
  if (kind == Parked::Kind::Close) {
    Context& ctx = n.context(0);
    if (aborted()) {
      ctx.discard_staging();
      ctx.clear_inputs();
      finish_parked_close(index);
      return;
    }
    Result<DeliverOutcome> r = deliver_outputs(index, 0);
    if (!r) {
      ctx.discard_staging();
      ctx.clear_inputs();
      fail(std::move(r).error());
      finish_parked_close(index);
    } else if (r->delivered) {
      ctx.clear_inputs();
      finish_parked_close(index);
    } else {
      // Still parked, maybe on another queue: announce it there.
      n.with_sched([](NodeSchedState& s) { s.delivering = false; });
      recheck_parked(*r);
    }
    return;
  }
  finish_slot(index, 0, FinishMode::Resume);
  arm_source_wake(index);
  schedule_node(index);
  try_close_node(index);
}

namespace {

// A completion to deliver, packed as (slot << 1) | success; kNoCompletion
// when there is none.
constexpr std::uint64_t kNoCompletion = ~std::uint64_t{0};
constexpr std::uint64_t pack_completion(std::uint32_t slot, bool success) noexcept {
  return (std::uint64_t{slot} << 1) | (success ? 1u : 0u);
}

}  // namespace

bool GraphInner::park_or_fail(std::size_t index, std::uint32_t slot, Result<DeliverOutcome>& r) {
  if (!r) {
    nodes_[index]->context(slot).discard_staging();
    fail(std::move(r).error());
    return false;
  }
  // Park: the slot stays claimed with its outputs and inputs.
  park_delivery(index, Parked{Parked::Kind::Invocation, slot, true}, *r);
  return true;
}

void GraphInner::park_delivery(std::size_t index, Parked parked, const DeliverOutcome& blocked) {
  nodes_[index]->with_sched([&](NodeSchedState& s) {
    s.parked = parked;
    s.delivering = false;
    with_blocked([&](base::IndexSet& b) {
      if (b.insert(index)) blocked_count.fetch_add(1, std::memory_order_acq_rel);
    });
  });
  fire_wakeup();
  recheck_parked(blocked);
}

void GraphInner::finish_slot(std::size_t index, std::size_t slot, FinishMode mode) {
  Node& n = *nodes_[index];
  auto take_next = [&](NodeSchedState& s) -> std::uint64_t {
    if (s.parked.kind == Parked::Kind::Invocation) {
      const std::uint64_t e = pack_completion(s.parked.slot, s.parked.success);
      s.parked = Parked{};
      return e;
    }
    const std::optional<ReorderBuffer::Entry> e = s.reorder.take(s.next_complete);
    return e ? pack_completion(e->slot, e->success) : kNoCompletion;
  };
  auto finish_delivering = [&](NodeSchedState& s) {
    s.delivering = false;
    if (blocked_count.load(std::memory_order_acquire) != 0)
      with_blocked([&](base::IndexSet& b) {
        if (b.erase(index)) blocked_count.fetch_sub(1, std::memory_order_acq_rel);
      });
  };

  std::uint64_t current = kNoCompletion;
  if (mode == FinishMode::Resume) {
    current = n.with_sched([&](NodeSchedState& s) {
      const std::uint64_t next = take_next(s);
      if (next == kNoCompletion) finish_delivering(s);
      return next;
    });
  } else {
    current = pack_completion(static_cast<std::uint32_t>(slot), mode == FinishMode::Succeeded);
  }

  while (current != kNoCompletion) {
    const auto s_slot = static_cast<std::uint32_t>(current >> 1);
    const bool success = (current & 1) != 0;
    Context& ctx = n.context(s_slot);
    if (success && !aborted()) {
      Result<DeliverOutcome> r = deliver_outputs(index, s_slot);
      if ((!r || !r->delivered) && park_or_fail(index, s_slot, r)) return;
    } else {
      ctx.discard_staging();
    }
    ctx.clear_inputs();
    // Freeing the slot, taking the next completion and, when there is none,
    // clearing `delivering` form one critical section: a close cannot start
    // in between, and no other completion can slip past the parked set.
    current = n.with_sched([&](NodeSchedState& s) {
      ++s.next_complete;
      if (n.max_in_flight == 1) {
        n.free_single_slot();
      } else {
        --s.in_flight;
        n.in_flight_hint.exchange(s.in_flight, std::memory_order_acq_rel);  // pairs with dispatch_ready
        s.free_slots.push_back(s_slot);
      }
      const std::uint64_t next = take_next(s);
      if (next == kNoCompletion) finish_delivering(s);
      return next;
    });
  }
}

void GraphInner::finish_parked_close(std::size_t index) {
  Node& n = *nodes_[index];
  n.with_sched([&](NodeSchedState& s) {
    s.parked = Parked{};
    s.closed = true;
    s.delivering = false;
    with_blocked([&](base::IndexSet& b) {
      if (b.erase(index)) blocked_count.fetch_sub(1, std::memory_order_acq_rel);
    });
  });
  for (std::size_t e : n.output_edges) close_edge(e);
  count_closed_node();
  notify_progress();
}

void GraphInner::flush_blocked() {
  const bool abort = aborted();
  if (abort) fold_blocked_time();
  // Paired with the parking side's increment, which is followed by a second
  // look at the full queue under its lock (recheck_parked): either that look
  // sees the room this thread made, or this sees the producer. The room may
  // not have been made under that queue lock (a reservation given back, a
  // close), so the count is read with a read-modify-write, which reads the
  // latest value.
  if (blocked_count.fetch_add(0, std::memory_order_acq_rel) == 0) return;
  // A flush nested inside a flush on this thread (retry, deliver, schedule,
  // flush, ...) would grow the stack with every parked producer of a long
  // chain; it only asks the outer call for another pass.
  if (t_flushing == this) {
    t_flush_again = true;
    return;
  }
  RetryScope scope(this);
  do {
    t_flush_again = false;
    const std::vector<std::size_t> parked = blocked_nodes();
    for (std::size_t index : parked) retry_one(index);
    drain_retries();
  } while (t_flush_again);
}

std::vector<std::size_t> GraphInner::blocked_nodes() {
  return with_blocked([](base::IndexSet& b) { return b.to_vector(); });
}

void GraphInner::fold_blocked_time() {
  std::uint64_t now = 0;
  for (auto& n : nodes_) {
    for (std::size_t p = 0; p < n->num_inputs(); ++p) {
      QueueMeter& m = n->port(p).meter;
      if (m.blocked_since_us.load(std::memory_order_acquire) == 0) continue;
      if (now == 0) now = now_us();
      m.fold(now);
    }
  }
}

std::vector<std::string> GraphInner::blocked_queue_report(const std::vector<std::size_t>& parked) {
  const std::set<std::size_t> producers(parked.begin(), parked.end());
  std::vector<std::string> out;
  const std::uint64_t now = now_us();
  for (std::size_t c = 0; c < nodes_.size(); ++c) {
    Node& cn = *nodes_[c];
    for (std::size_t p = 0; p < cn.num_inputs(); ++p) {
      const Edge& feed = *edges_[cn.input_edges[p]];
      if (!feed.producer || producers.count(*feed.producer) == 0) continue;
      const std::optional<InputQueueStats> s = input_queue_stats(c, p, now);
      if (!s || !s->blocked_now) continue;
      out.push_back(fmt::format("{} -> {}.{}(capacity={}, queued={}, reserved={}, blocked={}us)",
                                nodes_[*feed.producer]->name, cn.name, s->port,
                                s->capacity ? fmt::to_string(*s->capacity) : std::string("unbounded"), s->queued,
                                s->reserved, s->blocked_current_us));
    }
  }
  return out;
}

}  // namespace vorlit::inline engine::graph
