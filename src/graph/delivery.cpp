// Delivery onto one stream: end-to-end latency, observers, consumer queues
// (with the drop-oldest limits of back edges and fixed_size ports), then the
// stream's published bound.
#include <fmt/format.h>

#include "base/arith.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "graph/graph.hpp"
#include "graph/poller.hpp"

namespace vorlit::inline engine::graph {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Packets dropped under a queue lock are parked here and released after the
// lock, since a release callback may take a host lock or read the graph.
// Per thread and reused, so dropping allocates nothing once warm; a nested
// use (a release that delivers) takes the vector over and starts fresh.
[[gnu::tls_model("initial-exec")]] thread_local std::vector<Packet> t_dropped;

// How many packets a consumer port keeps before it drops its oldest: one on
// a back edge, the policy's size under fixed_size; 0 for a port that never
// drops.
std::uint64_t drop_limit(const Node& n, const InputPort& ip) noexcept {
  if (ip.back_edge) return 1;
  if (n.policy.kind == InputPolicy::Kind::FixedSize) return n.policy.n;
  return 0;
}

}  // namespace

void settle_arrival(TickClock::Reading end) noexcept {
  const PendingArrival a = std::exchange(t_pending_arrival, {});
  const std::uint64_t now = a.graph->us_since_epoch(end.instant());
  const std::uint64_t latency = now > a.ingress_us ? now - a.ingress_us : 0;
  if (a.owned) {
    a.graph->e2e().record_owned(latency);
  } else {
    a.graph->e2e().record(latency);
  }
}

void GraphInner::deliver_to_edge(std::size_t edge_id, std::vector<Packet>& packets, ConsumerMarks* marks,
                                 bool hand) {
  if (packets.empty()) return;
  Edge& e = *edges_[edge_id];

  // A node's single packet for its stream's one consumer: the common hop of
  // a chain. A node with one output stream has tried this already
  // (hand_on_sole_output), and passes `hand` false when the consumer refused;
  // here it serves the streams of nodes with several. When the consumer is
  // busy the packet goes down the full path below, which would find the
  // same consumer busy.
  if (hand && marks != nullptr && packets.size() == 1 && e.consumers.size() == 1) {
    switch (hand_to_sole_consumer(edge_id, packets.front())) {
      case SoleHand::Handed: marks->handed |= 1; return;
      case SoleHand::Refused: hand = false; break;
      case SoleHand::NotTried: break;
    }
  }

  // 1. End-to-end latency, once per body. Inside a timed pool task of this
  // graph the first arrival waits for the task's end reading.
  if (e.is_graph_output && full_stats()) {
    std::uint64_t now = 0;
    for (const Packet& p : packets) {
      if (p.empty() || !const_cast<Packet&>(p).mark_e2e_recorded()) continue;
      const std::uint64_t ingress = p.ingress_us();
      if (ingress == 0) continue;
      if (t_timed_task_graph == this && t_pending_arrival.graph == nullptr) {
        // Its settling comes after the delivering node's slot is free, so
        // only an executor that runs one task at a time keeps it in order.
        t_pending_arrival =
            PendingArrival{this, ingress, e2e_owned_ && e.producer && call_recording_[*e.producer].owned};
        continue;
      }
      if (now == 0) {
        // The reading also settles the producing call, if it is pending.
        const TickClock::Reading t = TickClock::read();
        settle_call_timing(t);
        now = us_since_epoch(t.instant());
      }
      const std::uint64_t latency = now > ingress ? now - ingress : 0;
      if (e2e_owned_) {
        e2e_.record_owned(latency);
      } else {
        e2e_.record(latency);
      }
    }
  }

  // Read once: an observer added meanwhile sees the next delivery.
  const bool observed = e.has_observers.load(std::memory_order_acquire);
  const Timestamp last = packets.back().timestamp();

  // 2. Pollers, on a copy of the list, outside every lock. With nobody after
  // them (a graph output without observers), the last poller takes the
  // batch's own references.
  if (e.has_pollers.load(std::memory_order_acquire)) {
    const auto pollers = e.pollers_lock.run_locked([&] { return e.pollers; });
    bool queued = false;
    if (pollers) {
      const std::size_t count = pollers->size();
      const bool give = !observed && e.consumers.empty();
      for (std::size_t i = 0; i < count; ++i) {
        PollerInner& p = *(*pollers)[i];
        if (give && i + 1 == count) {
          for (Packet& pk : packets) queued = p.push(*this, std::move(pk)) || queued;
        } else {
          for (const Packet& pk : packets) queued = p.push(*this, pk) || queued;
        }
      }
    }
    if (queued) notify_progress();
  }

  // 3. Observers, on a copy of the list, outside every lock.
  if (observed) {
    const auto observers = e.observers_lock.run_locked([&] { return e.observers; });
    // An observer may block: what this worker queued for itself goes on.
    MayBlockScope may_block;
    const InsideCallback inside(this);
    for (const Observer& o : *observers)
      for (const Packet& p : packets) (*o.closure)(p);
  }

  // 4. Consumer queues.
  const bool counting = stats_level_ != StatsLevel::Off;
  const std::uint64_t soft_limit = shared_->config().max_queue_size;
  // The graph's totals count the batch for every consumer still to come
  // when the first one queues it, before its push (see
  // GraphShared::on_enqueue_many): one change of the graph-wide line per
  // delivery rather than one per packet and consumer. What was counted for
  // a later consumer that queued nothing (handed its packet directly, or
  // never reached because a push faulted) is taken back at the end.
  struct CountedAhead {
    GraphShared& shared;
    std::uint64_t packets = 0;    // per consumer
    std::uint64_t bytes = 0;      // per consumer
    std::uint64_t consumers = 0;  // counted, not yet queued into
    ~CountedAhead() {
      if (consumers != 0)
        shared.on_dequeue_many(arith::sat_mul(packets, consumers), arith::sat_mul(bytes, consumers));
    }
  } ahead{*shared_};
  bool counted_ahead = false;
  auto count_ahead = [&](std::size_t k) {
    if (counted_ahead) return;
    counted_ahead = true;
    ahead.packets = packets.size();
    for (const Packet& p : packets) ahead.bytes = arith::sat_add(ahead.bytes, p.byte_size());
    const std::uint64_t consumers = e.consumers.size() - k;
    shared_->on_enqueue_many(arith::sat_mul(ahead.packets, consumers), arith::sat_mul(ahead.bytes, consumers));
    ahead.consumers = consumers;
  };
  for (std::size_t k = 0; k < e.consumers.size(); ++k) {
    const auto [c, port] = e.consumers[k];
    // The last consumer takes the batch's own references: once queued, a
    // packet may be taken and written in place by that consumer at once.
    const bool take = k + 1 == e.consumers.size();
    Node& n = *nodes_[c];
    InputPort& ip = n.port(port);
    const std::uint64_t limit = drop_limit(n, ip);
    // A single packet for an idle single-port consumer with nothing queued
    // goes straight into a claimed activation (the caller submits it). Only
    // on a stream with a producing node, whose deliveries are one at a time
    // (graph inputs take sends from any number of threads at once).
    if (hand && marks != nullptr && k < 64 && packets.size() == 1 && limit == 0 && e.producer &&
        hand_over(c, packets.front(), take)) {
      marks->handed |= std::uint64_t{1} << k;
      continue;
    }
    count_ahead(k);
    // Only a port that drops the oldest borrows the thread's drop list.
    std::vector<Packet> dropped;
    if (limit != 0) dropped = std::move(t_dropped);
    std::size_t len = 0;
    bool behind = false;
    std::uint64_t dropped_bytes = 0;
    n.with_queue(port, [&](PacketQueue& q) {
      behind = !q.empty();
      for (Packet& p : packets) {
        while (limit != 0 && q.size() >= limit) {
          const std::uint64_t bytes = q.front().byte_size();
          owned_sat_sub(ip.queued_bytes, bytes);
          dropped_bytes = arith::sat_add(dropped_bytes, bytes);
          dropped.push_back(std::move(q.front()));
          q.pop_front();
        }
        const std::uint64_t bytes = p.byte_size();
        // The port's byte count and meters change only under its queue lock.
        if (bytes != 0) owned_sat_add(ip.queued_bytes, bytes);
        if (take) {
          q.push_back(std::move(p));
        } else {
          q.push_back(p);
        }
      }
      len = q.size();
      owned_max(ip.meter.peak_packets, len);
      owned_max(ip.meter.peak_bytes, ip.queued_bytes.load(kRelaxed));
      if (counting) atomic_max(n.stats.peak_queued, len);
    });
    --ahead.consumers;
    // The drops leave the totals after the queue lock, as a take does (a
    // sender held at the watermark is woken without it).
    if (!dropped.empty()) shared_->on_dequeue_many(dropped.size(), dropped_bytes);
    const bool ignored = n.single_front_port() || (limit == 0 && n.selection_ignores_behind(port));
    if (behind && marks != nullptr && k < 64 && ignored) marks->behind |= std::uint64_t{1} << k;
    const std::size_t drops = dropped.size();
    if (limit != 0) {
      dropped.clear();  // release callbacks run here, after the queue lock
      if (t_dropped.capacity() < dropped.capacity()) t_dropped = std::move(dropped);
    }
    n.raise_input_bound(port, successor(last));
    if (drops != 0) {
      const std::uint64_t before = e.dropped.fetch_add(drops, kRelaxed);
      const std::uint64_t total = before + drops;
      if (before == 0 || is_power_of_two(total))
        base::log_warn(fmt::format("edge `{}` has dropped {} packets total due to the fixed_size policy (consumer "
                                   "can't keep up; observe with dropped_count)",
                                   e.name, total));
    }
    // The text is made only for a log callback: a queue held between the
    // limit and twice it meets the rule at every delivery.
    if (soft_limit != 0 && len > soft_limit && is_power_of_two(len / soft_limit) && base::log_enabled())
      base::log_warn(fmt::format("edge `{}` has {} packets backlogged (soft limit {}); consumer may not be keeping up",
                                 e.name, len, soft_limit));
  }

  // 5. The stream's bound.
  publish_bound(edge_id, successor(last));
}

void GraphInner::publish_bound_now(std::size_t edge_id, Timestamp bound) {
  Edge& e = *edges_[edge_id];
  const bool raised = e.published_bound_lock.run_locked([&] {
    if (bound <= e.published_bound) return false;
    e.published_bound = bound;
    return true;
  });
  if (!raised) return;
  if (e.has_pollers.load(std::memory_order_acquire)) {
    const auto pollers = e.pollers_lock.run_locked([&] { return e.pollers; });
    bool queued = false;
    if (pollers)
      for (const auto& p : *pollers)
        if (p->observe_bounds) queued = p->push(*this, Packet(nullptr, bound)) || queued;
    if (queued) notify_progress();
  }
  if (e.has_observers.load(std::memory_order_acquire)) {
    const auto observers = e.observers_lock.run_locked([&] { return e.observers; });
    const Packet event(nullptr, bound);
    MayBlockScope may_block;
    const InsideCallback inside(this);
    for (const Observer& o : *observers)
      if (o.observe_bounds) (*o.closure)(event);
  }
}

Status GraphInner::add_observer_fn(std::string_view port, std::function<void(const Packet&)> fn, bool observe_bounds) {
  auto it = graph_output_by_name_.find(port);
  if (it == graph_output_by_name_.end())
    return unexpected(Error::not_found(fmt::format("graph output port `{}` does not exist",
                                                   utf8::escape_controls(port))));
  Edge& e = *edges_[it->second];
  Observer o{std::make_shared<const std::function<void(const Packet&)>>(std::move(fn)), observe_bounds};
  e.observers_lock.run_locked([&] {
    auto next = e.observers ? std::make_shared<std::vector<Observer>>(*e.observers)
                            : std::make_shared<std::vector<Observer>>();
    next->push_back(std::move(o));
    e.observers = std::move(next);
  });
  if (observe_bounds) e.has_bound_observers.store(true, std::memory_order_release);
  e.has_observers.store(true, std::memory_order_release);
  return {};
}

}  // namespace vorlit::inline engine::graph
