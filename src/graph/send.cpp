// Sending into a graph input: the checks in order, the graph-wide watermark
// with its blocking wait, the strictly increasing timestamp rule, ingress
// stamping, delivery and the consumers' scheduling.
#include <fmt/format.h>

#include <chrono>

#include "base/log.hpp"
#include "graph/graph.hpp"

namespace vorlit::inline engine::graph {

using namespace std::chrono_literals;

namespace {

// Sends this thread is delivering right now (as the delivering sender of
// some input). Such a thread never waits for another delivery: the one it
// would wait for may be waiting for it.
[[gnu::tls_model("initial-exec")]] constinit thread_local int t_delivering_sends = 0;

}  // namespace

void GraphInner::leave_watermark_wait(std::size_t edge_id, bool log) {
  Edge& e = *edges_[edge_id];
  const auto left = e.watermark.leave(now_us());
  if (!left || !log) return;
  const auto [events, blocked] = *left;
  if (is_power_of_two(events))
    base::log_info(fmt::format("global watermark backpressure #{} cleared: graph input `{}` resumed after {}us "
                               "(queued={}, limit={})",
                               events, e.name, blocked, shared_->total_queued(), shared_->config().max_queued_packets));
}

void GraphInner::leave_send_gate(std::size_t edge_id) {
  Edge& e = *edges_[edge_id];
  const std::uint64_t after = e.send_gate.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (after == Edge::kGateClosed) finish_close_edge(edge_id);
}

namespace {

// A send counts as work in progress (GraphInner::sends_in_progress) from
// its first check to its end, except while it waits at the watermark: it
// is counted before it reads the run's state, so a wait that finds the run
// over and the graph idle has seen every send that could still deliver,
// and every later send sees the run over.
class CountedSend {
 public:
  explicit CountedSend(GraphInner& g) noexcept : g_(g) { enter(); }
  CountedSend(const CountedSend&) = delete;
  CountedSend& operator=(const CountedSend&) = delete;
  ~CountedSend() { leave(); }
  void enter() noexcept {
    g_.sends_in_progress.fetch_add(1, std::memory_order_seq_cst);
    counted_ = true;
  }
  void leave() noexcept {
    if (!counted_) return;
    counted_ = false;
    g_.sends_in_progress.fetch_sub(1, std::memory_order_seq_cst);
    g_.notify_if_quiet();
  }

 private:
  GraphInner& g_;
  bool counted_ = false;
};

}  // namespace

bool GraphInner::still_accepting(const Edge& e) {
  return !e.closed.load(std::memory_order_acquire) && !retired.load(std::memory_order_acquire) &&
         state() == GraphState::Running;
}

Status GraphInner::check_sendable(const Edge& e) {
  const GraphState st = state();
  // A run that failed or was cancelled ends as soon as its nodes have
  // closed: its sends report why it ended rather than that it did.
  if (st == GraphState::Terminated && !retired.load(std::memory_order_acquire) && aborted()) {
    if (shared_->is_cancelled()) return unexpected(Error::cancelled());
    if (auto err = shared_->first_error()) return unexpected(std::move(*err));
  }
  if (st == GraphState::Draining || st == GraphState::Terminated || retired.load(std::memory_order_acquire))
    return unexpected(Error::closed());
  if (st != GraphState::Running)
    return unexpected(Error::invalid_state(
        fmt::format("send requires the graph to be Running (current {}); call start first", state_name(st))));
  if (shared_->is_cancelled()) return unexpected(Error::cancelled());
  // The flag first: the error lock's line is not pulled from the threads
  // that read the graph's shared state per hop.
  if (shared_->has_error())
    if (auto err = shared_->first_error()) return unexpected(std::move(*err));
  if (e.closed.load(std::memory_order_acquire)) return unexpected(Error::closed());
  return {};
}

Status GraphInner::send(std::size_t edge_id, Packet packet, bool blocking) {
  // A send belongs to the run it began in: no reset runs while it is inside.
  const RunScope scope(*this);
  CountedSend counted(*this);
  Edge& e = *edges_[edge_id];
  // 1-5: state, cancellation, failure, closed input, timestamp present.
  VORLIT_TRY(check_sendable(e));
  if (packet.timestamp().is_unset())
    return unexpected(
        Error::invalid_argument("packets on a graph input port must carry an explicit timestamp (UNSET is invalid)"));

  note_producer();

  // 6: the watermark.
  const std::uint64_t limit = shared_->config().max_queued_packets;
  if (limit != 0 && shared_->total_queued_before_enqueue() >= limit) {
    // Inside one of this graph's own kernel calls or observers, the packets
    // holding the watermark may wait for this very call: refused at once,
    // as try_send is.
    if (!blocking || inside_callback_of(this)) return unexpected(Error::would_block());
    // A held send is not work in progress: it waits for others' work.
    counted.leave();
    VORLIT_TRY(hold_at_watermark(edge_id, limit, std::nullopt));
    // The input may have closed, or the run ended, while this send waited:
    // a send never delivers after the end of its stream or of its run.
    counted.enter();
    if (shared_->is_cancelled()) return unexpected(Error::cancelled());
    if (shared_->has_error())
      if (auto err = shared_->first_error()) return unexpected(std::move(*err));
    if (!still_accepting(e)) return unexpected(Error::closed());
  }

  // 7. Admission under the timestamp lock: the order check, the send gate,
  // the ingress stamp and a ticket. The lock is released before delivery.
  bool entered = false;  // this send holds a place in the send gate
  bool deliverer = false;
  std::uint64_t ticket = 0;
  Status admitted;
  try {
    admitted = e.last_sent_lock.run_locked([&]() -> Status {
      if (!(e.last_sent.is_unset() || e.last_sent < packet.timestamp()))
        return unexpected(Error::invalid_argument(
            fmt::format("graph input port `{}` timestamps must be strictly increasing: previous {}, this one {}",
                        e.name, e.last_sent.to_string(), packet.timestamp().to_string())));
      // Enter the send gate; a close that got there first refuses the send.
      entered = true;
      if (e.send_gate.fetch_add(1, std::memory_order_acq_rel) & Edge::kGateClosed)
        return unexpected(Error::closed());  // leaves the gate below, after the lock
      if (full_stats() && !packet.empty()) {
        const std::int64_t now = static_cast<std::int64_t>(now_us());
        // A body nobody else holds is stamped in place; a shared one gets a
        // body of its own so the other holders keep theirs.
        if (packet.ref_count() == 1) {
          packet.body()->ingress_us.store(static_cast<std::uint64_t>(now > 0 ? now : 1), std::memory_order_release);
          packet.body()->e2e_recorded.store(false, std::memory_order_release);
        } else {
          packet.stamp_ingress(now);
        }
      }
      const Timestamp ts = packet.timestamp();
      if (e.delivering) e.handoff.push_back(std::move(packet));  // may throw: nothing changed yet
      e.last_sent = ts;
      ticket = ++e.admitted;
      if (!e.delivering) e.delivering = deliverer = true;
      return {};
    });
  } catch (...) {
    if (entered) leave_send_gate(edge_id);
    throw;
  }
  if (!admitted) {
    if (entered) leave_send_gate(edge_id);
    return admitted;
  }

  if (!deliverer) {
    // Another thread is delivering this input and delivers this packet after
    // the ones admitted before it. A thread inside one of this graph's
    // callbacks, or delivering a send itself, may be what that delivery
    // waits for: it returns at once. Any other sender returns once its
    // packet is queued, as when it delivers itself.
    if (!inside_callback_of(this) && t_delivering_sends == 0) {
      while (e.delivered.load(std::memory_order_acquire) < ticket) {
        const std::uint64_t seen = e.delivered_spot.epoch();
        if (e.delivered.load(std::memory_order_acquire) >= ticket) break;
        if (e.delivered_spot.spin(seen)) continue;
        task_may_block();
        e.delivered_spot.park(seen, std::nullopt);
      }
    }
    leave_send_gate(edge_id);
    return {};
  }

  // 8-9. Deliver this packet, then whatever was handed on meanwhile, with no
  // engine lock held; the consumers are scheduled after each batch.
  struct Delivering {
    Delivering() noexcept { ++t_delivering_sends; }
    ~Delivering() { --t_delivering_sends; }
  };
  // Initial-exec: in the shared library a thread-local of the default model
  // is found through a call to __tls_get_addr at every use.
  [[gnu::tls_model("initial-exec")]] thread_local std::vector<Packet> spare;
  std::vector<Packet> batch = std::move(spare);
  batch.clear();
  batch.push_back(std::move(packet));
  std::uint64_t last = ticket;
  bool handed = false;  // some sender may be waiting for this batch
  try {
    const Delivering delivering;
    for (;;) {
      ConsumerMarks marks;
      deliver_to_edge(edge_id, batch, &marks);
      batch.clear();
      schedule_consumers(edge_id, marks);
      e.delivered.store(last, std::memory_order_release);
      if (handed) e.delivered_spot.signal();
      handed = e.last_sent_lock.run_locked([&] {
        if (e.handoff.empty()) {
          e.delivering = false;
          return false;
        }
        batch.swap(e.handoff);
        last = e.admitted;
        return true;
      });
      if (!handed) break;
    }
  } catch (...) {
    // A fault inside delivery: the packets handed on are dropped, and their
    // senders are released rather than left waiting.
    std::vector<Packet> lost;
    try {
      e.last_sent_lock.run_locked([&] {
        lost.swap(e.handoff);
        e.delivering = false;
        e.delivered.store(e.admitted, std::memory_order_release);
      });
    } catch (...) {
    }
    e.delivered_spot.signal();
    leave_send_gate(edge_id);
    throw;
  }
  spare = std::move(batch);
  // Leaving the gate after the consumers were scheduled: when the input
  // closed meanwhile, this send completes the close.
  leave_send_gate(edge_id);
  return {};
}

Status GraphInner::hold_at_watermark(std::size_t edge_id, std::uint64_t limit, Deadline deadline) {
  Edge& e = *edges_[edge_id];
  bool waiting = false;
  // Since when nothing but the senders could make room (see below), kept on
  // the edge so that a host waiting in slices (wait_room) sees one grace
  // period across them; cleared whenever a wait ends otherwise.
  struct Hope {
    std::atomic<std::uint64_t>& since;
    bool keep = false;
    ~Hope() {
      if (!keep) since.store(0, std::memory_order_relaxed);
    }
  } hope{e.hopeless_since_us};
  for (;;) {
    if (shared_->total_queued() < limit) {
      if (waiting) leave_watermark_wait(edge_id, true);
      return {};
    }
    if (!waiting) {
      waiting = true;
      const auto [opened, events] = e.watermark.enter(now_us());
      if (opened && is_power_of_two(events))
        base::log_warn(fmt::format("global watermark backpressure #{}: graph input `{}` blocked (queued={}, "
                                   "limit={}); waiting for downstream queues and pollers to drain",
                                   events, e.name, shared_->total_queued(), limit));
    }
    if (shared_->is_cancelled()) {
      leave_watermark_wait(edge_id, false);
      return unexpected(Error::cancelled());
    }
    if (shared_->has_error())
      if (auto err = shared_->first_error()) {
        leave_watermark_wait(edge_id, false);
        return unexpected(std::move(*err));
      }
    // A held send belongs to its run: once its input closed or the run
    // stopped taking input, it gives up instead of waiting for room.
    if (!still_accepting(e)) {
      leave_watermark_wait(edge_id, false);
      return unexpected(Error::closed());
    }
    const std::uint64_t g = progress_generation();
    const std::uint64_t seen = shared_->watermark_room.epoch();
    // Without a deadline the sender runs what each task hands on too; with
    // one it looks at the clock after every task, as the receive does.
    if (deadline ? run_one_main_task() : run_main_chain()) continue;
    if (try_close_all()) continue;
    // Whether anyone but this sender can still make room: a live consumer
    // of a poller that holds packets, or the graph's own work on what its
    // queues hold. A source that only adds to pollers nobody drains makes
    // none, however long it runs.
    const WatermarkOutlook outlook = watermark_outlook(limit, false);
    // Room that came meanwhile is taken at once where nothing else could
    // add to it or this thread pumps; while the graph's workers may make
    // more, the sender waits for a stretch of it (park_sender) rather than
    // coming back for every place a hop frees.
    const std::uint64_t queued = shared_->total_queued();
    if (queued < limit &&
        (!outlook.room_may_come || has_delegating_executor() || queued <= shared_->low_water()))
      continue;
    std::chrono::nanoseconds slice = watermark_slice;
    if (outlook.room_may_come) {
      e.hopeless_since_us.store(0, std::memory_order_relaxed);
    } else {
      // A consumer thread may be about to take its first packet: the
      // sender gives up only once no one could make room for a whole
      // grace period, so a host whose consumer starts just after its
      // producer does not see a refusal.
      const std::uint64_t now = now_us() + 1;
      std::uint64_t since = e.hopeless_since_us.load(std::memory_order_relaxed);
      if (since == 0) {
        e.hopeless_since_us.compare_exchange_strong(since, now, std::memory_order_relaxed);
        if (since == 0) since = now;
      }
      const auto hopeless_for = std::chrono::microseconds(now > since ? now - since : 0);
      if (hopeless_for >= watermark_grace) {
        std::string why = watermark_refusal(e, limit);
        leave_watermark_wait(edge_id, false);
        return unexpected(Error::would_block(std::move(why)));
      }
      slice = std::min<std::chrono::nanoseconds>(slice, watermark_grace - hopeless_for);
    }
    if (deadline) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) {
        // The host looks again in a moment: the grace goes on.
        hope.keep = true;
        leave_watermark_wait(edge_id, false);
        return unexpected(Error::timeout());
      }
      slice = std::min<std::chrono::nanoseconds>(slice, *deadline - now);
    }
    if (has_delegating_executor()) {
      // This thread may have delegated work to run: every step counts.
      wait_progress(g, slice);
    } else {
      // While room may come only from the graph's own work, the graph
      // going quiet is news; otherwise only room or a new consumer is.
      park_sender(limit, seen, slice, outlook.room_may_come && outlook.undrained == 0);
    }
  }
}

Status GraphInner::wait_room(std::size_t edge_id, Deadline deadline) {
  const RunScope scope(*this);
  // What a send would answer before the watermark, in the same order.
  VORLIT_TRY(check_sendable(*edges_[edge_id]));
  note_producer();
  const std::uint64_t limit = shared_->config().max_queued_packets;
  if (limit == 0 || shared_->total_queued() < limit) return {};
  if (inside_callback_of(this)) return unexpected(Error::would_block());
  return hold_at_watermark(edge_id, limit, deadline);
}

GraphInner::WatermarkOutlook GraphInner::watermark_outlook(std::uint64_t limit, bool describe) {
  WatermarkOutlook o;
  bool consumer = false;
  for (std::size_t id : graph_output_edges_) {
    Edge& out = *edges_[id];
    if (!out.has_pollers.load(std::memory_order_acquire)) continue;
    const auto pollers = out.pollers_lock.run_locked([&] { return out.pollers; });
    if (!pollers) continue;
    for (const auto& p : *pollers) {
      const std::uint32_t mine = is_consumer_of(*p) ? 1 : 0;
      if (p->consumer_count() > mine) {
        consumer = true;
        continue;
      }
      const std::uint64_t held = p->queued_now();
      if (held == 0) continue;
      o.undrained += held;
      if (describe) {
        if (!o.where.empty()) o.where += ", ";
        o.where += fmt::format("`{}` {}", p->port, held);
      }
    }
  }
  o.room_may_come = o.undrained < limit && (consumer || is_busy());
  return o;
}

std::string GraphInner::watermark_refusal(const Edge& e, std::uint64_t limit) {
  const WatermarkOutlook o = watermark_outlook(limit, true);
  const std::uint64_t queued = shared_->total_queued();
  if (o.undrained != 0)
    return fmt::format(
        "graph input `{}` is held at the watermark (max_queued_packets {}, {} packets queued) and nothing else can "
        "make room: {} of them are held in pollers no other thread receives from ({}); receive from them on another "
        "thread, or drain them between sends",
        e.name, limit, queued, o.undrained, o.where);
  return fmt::format(
      "graph input `{}` is held at the watermark (max_queued_packets {}, {} packets queued) and nothing else can "
      "make room: the packets wait in node input queues and nothing runs that could take them",
      e.name, limit, queued);
}

}  // namespace vorlit::inline engine::graph
