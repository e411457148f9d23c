// Dispatch and node tasks: claiming an activation, moving its inputs into a
// slot context, running the kernel on whatever thread the executor chose,
// and completing activations in dispatch order.
#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/arith.hpp"
#include "base/log.hpp"
#include "core/buffer_pool.hpp"
#include "core/type_registry.hpp"
#include "graph/graph.hpp"

namespace vorlit::inline engine::graph {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

std::string port_label(const PortTable& t, std::size_t p) { return p < t.size() ? t.name(p) : std::string("?"); }

constexpr std::string_view kForeignHint =
    " (the packet carries no declared type: its type_id is VORLIT_TYPE_NONE, which means \"skip type checking\"; "
    "set a real VORLIT_TYPE_* on the packet you submit, or declare this port as any-type)";
constexpr std::string_view kNativeHint =
    " (the packet carries no declared type: it was built as an engine-native object with Packet::new, which has "
    "type_id VORLIT_TYPE_NONE; build it with a typed constructor instead -- Packet::from_i64, Packet::from_f64, "
    "Packet::from_builtin, or Packet::from_interop with the InteropType interface for a custom type (or the "
    "unchecked Packet::new_interop after proving the layout) -- or declare this port as any-type)";

}  // namespace

void GraphInner::fail(Error error) {
  const bool first = !shared_->has_error();
  shared_->record_error(std::move(error));
  if (first) drop_source_wakes();
  notify_progress();
  notify_quiet();
}

void GraphInner::drop_source_wakes() {
  for (auto& n : nodes_) {
    n->wake_pending.store(false, std::memory_order_release);
    n->wake_reason.store(0, kRelaxed);
    n->wake_due_us.store(0, kRelaxed);
    n->wake_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  for (Executor& e : executors_) e.clear_delayed();
}

void GraphInner::schedule_node(std::size_t index, bool freed_here, bool known_queued) {
  // After a claim this thread holds the latest hint itself: the hint is
  // written only under the scheduler lock or, for a node with one slot, by
  // read-modify-writes that claim and free its slot, and a slot freed since
  // then was freed by a thread that reads the queue after freeing it.
  for (bool current = freed_here; dispatch_ready(index, current, known_queued); current = true) {
    known_queued = false;
    submit_claimed(index);
    // The dispatch took packets out of this node's queues.
    retry_producers_of(index);
  }
}

void GraphInner::submit_claimed_queued(std::size_t index) {
  Executor& ex = executors_[nodes_[index]->executor];
  // A task handed to a pool lets no waiter proceed before it ends, and its
  // end notifies; delegated work is what a pumping waiter waits for (told
  // at the end of the pump when this thread is pumping: no other thread
  // can pump before), and a refused task changes the in-flight count a
  // waiter reads. The pumping thread ran it next when it could (see
  // submit_claimed): no queue, and nobody to wake.
  if (DelegatingExecutor* const delegating = ex.delegating()) {
    delegating->submit(index);  // never refuses
    fire_wakeup();
    if (t_pumping != this) notify_progress();
  } else if (!ex.submit(index)) {
    sub_in_flight();
    notify_progress();
  }
}

void GraphInner::schedule_each_consumer(std::size_t edge, const ConsumerMarks& marks) {
  const auto& consumers = edges_[edge]->consumers;
  for (std::size_t k = 0; k < consumers.size(); ++k) {
    const std::size_t node = consumers[k].first;
    // A consumer handed its packet has its activation claimed and nothing
    // queued (the queue was empty): only the submission is left.
    if (k < 64 && (marks.handed >> k & 1) != 0) {
      submit_claimed(node);
    } else if (k >= 64 || (marks.behind >> k & 1) == 0) {
      schedule_node(node);
    }
  }
}

void GraphInner::add_in_flight() noexcept {
  if (t_pumping == this) {
    ++pump_in_flight_delta_;
  } else if (t_task_unit == this) {
    t_task_unit = nullptr;  // the running pool task's unit moves to this claim
  } else {
    in_flight.fetch_add(1, std::memory_order_acq_rel);
  }
}

void GraphInner::sub_in_flight() noexcept {
  if (t_pumping == this) {
    --pump_in_flight_delta_;
  } else {
    in_flight.fetch_sub(1, std::memory_order_acq_rel);
  }
}

// Inlined into the hand-over and the dispatch, which claim every activation.
[[gnu::always_inline]] inline Context& GraphInner::claim_activation(Node& n, NodeSchedState& s) {
  std::uint32_t slot = 0;
  if (n.max_in_flight != 1) {
    if (s.free_slots.empty()) internal_fault("a free slot must exist when in_flight < max");
    slot = s.free_slots.back();
    s.free_slots.pop_back();
    ++s.in_flight;
    n.in_flight_hint.store(s.in_flight, std::memory_order_release);
  }
  // The number orders completions and times a source's activations; a
  // one-slot node completes in claim order anyway, so only a source of them
  // counts (its claims are made under the scheduler lock).
  const std::uint64_t seq = n.max_in_flight != 1 || n.is_source() ? s.next_seq++ : 0;
  s.ready.push_back({slot, seq});
  add_in_flight();
  Context& ctx = n.context(slot);
  ctx.reset();
  if (n.is_source()) ctx.set_input_timestamp(Timestamp(static_cast<std::int64_t>(seq)));
  return ctx;
}

bool GraphInner::hand_over(std::size_t index, Packet& packet, bool take) {
  Node& n = *nodes_[index];
  if (!n.single_front_port()) return false;
  if (aborted() || paused.load(std::memory_order_acquire) || !dispatch_open.load(std::memory_order_acquire))
    return false;
  InputPort& ip = n.port(0);
  // Plain loads: a stale value only sends the packet through the queue,
  // whose push is followed by a dispatch attempt as always.
  if (n.in_flight_hint.load(std::memory_order_acquire) >= n.max_in_flight ||
      n.closing_hint.load(std::memory_order_acquire) || ip.length.load(std::memory_order_acquire) != 0)
    return false;
  const bool counting = stats_level_ != StatsLevel::Off;
  // Everything but the claim itself: the activation is this thread's.
  auto fill = [&](NodeSchedState& s) __attribute__((always_inline)) {
    const bool closed = ip.closed.load(std::memory_order_acquire);
    const Timestamp t = packet.timestamp();
    // What queueing and taking the packet at once leaves behind: the
    // port's peaks (written by this port's producer alone, as under the
    // queue lock) and the node's input count (written by the slot's
    // holder); the queued bytes and the graph's queued totals go up and
    // down again.
    owned_max(ip.meter.peak_packets, 1);
    const std::uint64_t bytes = packet.byte_size();
    if (bytes != 0) owned_max(ip.meter.peak_bytes, ip.queued_bytes.load(std::memory_order_relaxed) + bytes);
    if (counting) {
      atomic_max(n.stats.peak_queued, 1);
      owned_add(n.stats.inputs, 1);
    }
    Context& ctx = claim_activation(n, s);
    if (take) {
      ctx.set_input(0, std::move(packet));
    } else {
      ctx.set_input(0, packet);
    }
    ctx.set_input_done(0, closed);
    // The port is the node's single front port, whose bound is not kept
    // (see raise_input_bound).
    ctx.set_input_timestamp(t);
  };
  if (n.max_in_flight == 1) {
    // The slot is the claim; the scheduler lock is not needed. The graph
    // was opened before dispatch did (so every node is), a close takes the
    // free slot for itself (so a claim excludes it), and parked outputs
    // keep theirs. This thread is the queue's only pusher, and only the
    // slot's holder takes from it: the queue found empty above stays empty.
    if (!n.claim_single_slot()) return false;
    NodeSchedState& s = n.unlocked_sched();
    s.left_queued = false;
    fill(s);
    return true;
  }
  return n.with_sched([&](NodeSchedState& s) {
    if (!s.opened || s.closing || !s.parked.none() || s.in_flight >= n.max_in_flight) return false;
    // Takes happen under this lock and this thread is the only pusher, so
    // the length mirror read here is the queue's length (a removal outside
    // this lock, a drop at cancel, only shortens it).
    if (ip.length.load(std::memory_order_acquire) != 0) return false;
    fill(s);
    return true;
  });
}

bool GraphInner::dispatch_ready(std::size_t index, bool hint_current, bool known_queued) {
  if (aborted() || paused.load(std::memory_order_acquire) || !dispatch_open.load(std::memory_order_acquire))
    return false;
  Node& n = *nodes_[index];
  // A hint below the slot count sends this thread to the scheduler lock,
  // which decides under the lock as the freeing thread does (finish_slot
  // frees under it and reads the queue after; a node with one slot is
  // claimed and freed by read-modify-writes of the hint, which pair as the
  // confirmation below does), so a plain load is enough.
  // A full hint would let this thread leave without the lock: that is
  // confirmed with a read-modify-write, paired with the exchange of the
  // thread that frees a slot: whichever comes second in the hint's order
  // sees the other's work, so either this thread sees the freed slot or the
  // freeing thread, dispatching next, sees the packet this thread queued. A
  // plain load could miss both and leave a packet unclaimed.
  // The thread that freed a slot reads its own write, and its queue read
  // below comes after its exchange.
  std::uint64_t hint = n.in_flight_hint.load(std::memory_order_acquire);
  if (hint >= n.max_in_flight && !hint_current) hint = n.in_flight_hint.fetch_add(0, std::memory_order_acq_rel);
  if (hint >= n.max_in_flight ||
      n.closing_hint.load(std::memory_order_acquire))
    return false;
  // An empty queue selects nothing: read from its length mirror, after the
  // hint as the locked read would be (a producer's push is followed by its
  // own dispatch attempt, and the pairing above covers a slot freed since).
  if (n.single_front_port() && !known_queued && n.port(0).length.load(std::memory_order_acquire) == 0)
    return false;
  const bool counting = stats_level_ != StatsLevel::Off;
  const bool single = n.max_in_flight == 1;
  // The packets taken leave the graph's totals together once the locks are
  // released (however the claim ends): one change of the graph-wide line
  // for a set taken from several ports, and the wake-up of a sender held at
  // the watermark, when this brings the total down to its low-water mark,
  // made without this node's locks held.
  struct Taken {
    GraphShared& shared;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    ~Taken() { shared.on_dequeue_many(packets, bytes); }
  } taken{*shared_};
  return n.with_sched([&](NodeSchedState& s) {
    if (!s.opened || s.closing || !s.parked.none() || (!single && s.in_flight >= n.max_in_flight)) return false;
    auto claim = [&]() -> Context& { return claim_activation(n, s); };
    auto take = [&](std::size_t port, PacketQueue& q) {
      Packet p = std::move(q.front());
      q.pop_front();
      const std::uint64_t bytes = p.byte_size();
      // The port's byte count changes only under its queue lock, the
      // node's input count only under its scheduler lock or, for a node
      // with one slot, by the slot's holder (held here).
      if (bytes != 0) owned_sat_sub(n.port(port).queued_bytes, bytes);
      ++taken.packets;
      taken.bytes = arith::sat_add(taken.bytes, bytes);
      if (counting) owned_add(n.stats.inputs, 1);
      return p;
    };

    // One input port without a back edge under a policy that takes the
    // oldest packet (sync, fixed_size, immediate): the oldest packet is the
    // whole selection, so it is found and taken under one queue lock hold.
    if (n.single_front_port()) {
      InputPort& ip = n.port(0);
      const bool closed = ip.closed.load(std::memory_order_acquire);
      std::optional<Packet> in;
      bool empty_after = false;
      const bool pumping = t_pumping == this;
      for (;;) {
        // A one-slot node's slot is claimed before its queue is taken from:
        // its holder alone takes, and a producer handing a packet straight
        // to the node claims the slot without this lock.
        if (single && !n.claim_single_slot()) return false;
        n.with_queue(0, [&](PacketQueue& q) {
          if (q.empty()) return;
          in.emplace(take(0, q));
          empty_after = q.empty();
          // The next packet's body, written by its producer on another
          // thread, is fetched while this activation runs (a pumping thread
          // made it itself).
          if (!empty_after && !pumping)
            if (const PacketBody* next = q.front().body()) __builtin_prefetch(next);
        });
        // So is the payload of this one, for whoever reads it.
        if (in && !in->empty() && !pumping) __builtin_prefetch(in->body()->payload.get());
        if (in || !single) break;
        // Emptied meanwhile (a drop at cancel): the slot goes back. A packet
        // queued by a thread that found the slot claimed here is this
        // thread's to dispatch (the release comes later in the hint's
        // order than that thread's read of it).
        n.free_single_slot();
        if (ip.length.load(std::memory_order_acquire) == 0) return false;
      }
      if (!in) return false;
      const Timestamp t = in->timestamp();
      if (single) s.left_queued = !empty_after;
      Context& ctx = claim();
      ctx.set_input(0, std::move(*in));
      ctx.set_input_done(0, closed && empty_after);
      n.raise_input_bound(0, successor(t));
      ctx.set_input_timestamp(t);
      return true;
    }

    const std::optional<InputSelection> sel = n.select_ready_inputs(s);
    if (!sel) return false;
    if (single && !n.claim_single_slot()) return false;
    Context& ctx = claim();
    if (n.is_source()) return true;
    auto take_back_edges = [&] {
      for (std::size_t p = 0; p < n.num_inputs(); ++p) {
        InputPort& ip = n.port(p);
        if (!ip.back_edge) continue;
        const bool closed = ip.closed.load(std::memory_order_acquire);
        bool empty_after = true;
        n.with_queue(p, [&](PacketQueue& q) {
          if (!q.empty()) {
            ctx.set_input(p, take(p, q));
          }
          empty_after = q.empty();
        });
        ctx.set_input_done(p, closed && empty_after);
      }
    };
    if (sel->batch) {
      for (const auto& [port, count] : s.batch_counts) {
        InputPort& ip = n.port(port);
        const bool closed = ip.closed.load(std::memory_order_acquire);
        bool empty_after = false;
        std::vector<Packet>& batch = ctx.batch(port);
        n.with_queue(port, [&](PacketQueue& q) {
          for (std::size_t i = 0; i < count && !q.empty(); ++i) {
            batch.push_back(take(port, q));
          }
          empty_after = q.empty();
        });
        n.raise_input_bound(port, successor(sel->last));
        ctx.set_input_done(port, closed && empty_after);
      }
      take_back_edges();
      ctx.set_input_timestamp(sel->last);
      return true;
    }
    const std::vector<std::size_t>* group = sel->group ? &n.policy.groups[*sel->group] : nullptr;
    for (std::size_t p = 0; p < n.num_inputs(); ++p) {
      InputPort& ip = n.port(p);
      if (ip.back_edge) continue;
      if (group && std::find(group->begin(), group->end(), p) == group->end()) continue;
      const bool closed = ip.closed.load(std::memory_order_acquire);
      bool empty_after = false;
      n.with_queue(p, [&](PacketQueue& q) {
        if (!q.empty() && q.front().timestamp() == sel->t) {
          ctx.set_input(p, take(p, q));
        }
        empty_after = q.empty();
      });
      ctx.set_input_done(p, closed && empty_after);
      n.raise_input_bound(p, successor(sel->t));
    }
    take_back_edges();
    ctx.set_input_timestamp(sel->t);
    return true;
  });
}

namespace {

// The error of a packet on port `p` (an input port, or an output port)
// whose type failed the quick look of check_input_types or
// check_output_types, or none when the closer look clears it.
[[gnu::noinline, gnu::cold]] std::optional<Error> port_type_error(const Node& n, bool input, std::size_t p,
                                                                  const Packet& packet, std::uint64_t declared,
                                                                  std::uint64_t actual) {
  const std::string_view side = input ? "input" : "output";
  const std::string port = port_label(input ? *n.input_table : *n.output_table, p);
  // Built-in ids are valid, and a declared id was checked at build.
  if (actual > kTypeBuffer && actual != declared)
    if (auto st = packet::validate_type_id(actual); !st)
      return Error::kernel_failed(
          fmt::format("[{}] {} port `{}` carries an invalid type: {}", n.name, side, port, st.error().message()));
  if (declared == 0 || declared == actual) return std::nullopt;
  std::string_view hint;
  if (input && actual == 0) hint = packet.payload()->foreign() ? kForeignHint : kNativeHint;
  return Error::kernel_failed(fmt::format("[{}] {} port `{}` type mismatch: contract declares {}, actual {}{}", n.name,
                                          side, port, packet::type_name(declared), packet::type_name(actual), hint));
}

std::optional<Error> check_input_types(const Node& n, Context& ctx) {
  for (std::size_t p = 0; p < n.input_types.size() && p < ctx.num_inputs(); ++p) {
    const std::optional<Packet>& in = ctx.slot(p);
    if (!in || in->empty()) continue;
    const std::uint64_t actual = in->type_id();
    const std::uint64_t declared = n.input_types[p];
    if ((actual > kTypeBuffer || declared != 0) && actual != declared) [[unlikely]]
      if (auto e = port_type_error(n, /*input=*/true, p, *in, declared, actual)) return e;
  }
  return std::nullopt;
}

// What check_output_types finds for the common node, looked at without its
// call: one output port with no declared type, whose staged packets all
// pass unchecked (none of a type that needs declaring). False leaves the
// answer to the full check. `unstamped` as there.
bool outputs_pass_undeclared(const Node& n, const Context& ctx, bool* unstamped) noexcept {
  if (ctx.num_outputs() != 1 || (!n.output_types.empty() && n.output_types[0] != kTypeNone)) return false;
  for (const Packet& p : ctx.outputs(0)) {
    if (p.type_id() > kTypeBuffer) return false;
    if (unstamped != nullptr && !p.empty() && p.ingress_us() == 0) *unstamped = true;
  }
  return true;
}

}  // namespace

std::optional<Error> GraphInner::check_output_types(std::size_t index, std::size_t slot, bool* unstamped) {
  Node& n = *nodes_[index];
  Context& ctx = n.context(slot);
  for (std::size_t j = 0; j < ctx.num_outputs(); ++j) {
    const std::uint64_t declared = j < n.output_types.size() ? n.output_types[j] : 0;
    for (const Packet& p : ctx.outputs(j)) {
      if (p.empty()) continue;
      if (unstamped != nullptr && p.ingress_us() == 0) *unstamped = true;
      const std::uint64_t actual = p.type_id();
      if ((actual > kTypeBuffer || declared != 0) && actual != declared) [[unlikely]]
        if (auto e = port_type_error(n, /*input=*/false, j, p, declared, actual)) return e;
    }
  }
  return std::nullopt;
}

bool GraphInner::handle_kernel_error(std::size_t index, std::size_t slot, Error error, bool fault) {
  Node& n = *nodes_[index];
  const std::uint64_t count = n.stats.errors.fetch_add(1, kRelaxed) + 1;
  if (n.on_error_skip && !fault) {
    if (is_power_of_two(count))
      base::log_warn(fmt::format("node `{}`: skipping a failed packet (on_error=skip), {} so far: {}", n.name, count,
                                 error.display()));
    n.context(slot).discard_staging();
    return true;
  }
  fail(std::move(error));
  return false;
}

void GraphInner::note_source_call(Node& n, Context& ctx) {
  if (ctx.source_yield()) n.yields.fetch_add(1, kRelaxed);
  if (ctx.source_done()) {
    n.source_done.store(true, std::memory_order_release);
    n.wake_pending.store(false, std::memory_order_release);
    n.wake_reason.store(0, kRelaxed);
    n.wake_due_us.store(0, kRelaxed);
    n.with_sched([](NodeSchedState& s) { s.pending_wake.reset(); });
  } else {
    std::optional<std::chrono::nanoseconds> rate_delay;
    if (n.rate_period) {
      const auto last = n.with_last_fire([](auto& l) { return l; });
      if (last) {
        const auto elapsed = std::chrono::steady_clock::now() - *last;
        if (elapsed <= *n.rate_period)
          rate_delay = std::chrono::duration_cast<std::chrono::nanoseconds>(*n.rate_period - elapsed);
      }
    }
    std::optional<std::chrono::nanoseconds> yield_delay;
    if (const auto& y = ctx.source_yield()) {
      // Saturates instead of wrapping for absurdly long yields.
      const std::uint64_t ns = arith::sat_add<std::uint64_t>(arith::sat_mul<std::uint64_t>(y->secs, 1'000'000'000), y->nanos);
      yield_delay = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ns, INT64_MAX)));
    }
    std::optional<PendingWake> pending;
    std::uint8_t reason = 0;
    if (rate_delay && yield_delay) {
      pending = PendingWake{std::max(*rate_delay, *yield_delay), PendingWake::Kind::Both};
      reason = 3;
    } else if (rate_delay) {
      pending = PendingWake{*rate_delay, PendingWake::Kind::Rate};
      reason = 1;
    } else if (yield_delay) {
      pending = PendingWake{*yield_delay, PendingWake::Kind::Yield};
      reason = 2;
    }
    if (pending) {
      n.wake_reason.store(reason, kRelaxed);
      n.wake_pending.store(true, std::memory_order_release);
      n.with_sched([&](NodeSchedState& s) { s.pending_wake = pending; });
    }
  }
}

// A Process call below the full level: nothing is timed or traced and no
// copy is counted. With the graph's buffer pool lent to the thread (or
// current already), what is left is the running count and the scopes every
// call into host code opens; a rated node or another pool current take the
// whole path. Every hop of a pipeline runs this.
[[gnu::always_inline]] inline std::int32_t GraphInner::call_process_untimed(std::size_t node_index, std::size_t slot,
                                                                            Node& n, Context& ctx) {
  if (n.rate_period) [[unlikely]]
    return call_kernel(node_index, slot, KernelCallKind::Process);
  const buffer_pool::LendResult lend = buffer_pool::lend_unless_current(shared().buffer_pool());
  if (lend == buffer_pool::LendResult::Refused) [[unlikely]]
    return call_kernel(node_index, slot, KernelCallKind::Process);
  t_task_started = {};
  const bool single = n.max_in_flight == 1;
  n.stats.enter_call(single);
  struct Ending {
    NodeStats& stats;
    bool single;
    bool lent;
    ~Ending() {
      stats.leave_call(single);
      if (lent) buffer_pool::end_lend();
    }
  } const ending{n.stats, single, lend == buffer_pool::LendResult::Lent};
  const MayBlockScope may_block;
  const InsideCallback inside(this);
  return n.kernel().process(ctx);
}

// A Process call at the full level, for the usual hop: the first call of a
// timed task, which starts at the task's reading and is left pending. What
// it keeps beyond call_process_untimed is the copy count, the busy mark and
// the pending record; everything else (a rated node, another pool current,
// a call that reads its own start or end) takes call_kernel's whole path or
// record_process_call. Inline: the call holds its node's slot, and on a
// chain every instruction here delays the node's next packet.
[[gnu::always_inline]] inline std::int32_t GraphInner::call_process_timed(std::size_t node_index, std::size_t slot,
                                                                          Node& n, Context& ctx) {
  const TickClock::Reading start = t_task_started;
  if (n.rate_period || start.empty()) [[unlikely]]
    return call_kernel(node_index, slot, KernelCallKind::Process);
  const buffer_pool::LendResult lend = buffer_pool::lend_unless_current(shared().buffer_pool());
  if (lend == buffer_pool::LendResult::Refused) [[unlikely]]
    return call_kernel(node_index, slot, KernelCallKind::Process);
  t_task_started = {};
  // What call_kernel's scope undoes, for the one case taken here.
  struct Scope {
    NodeStats& stats;
    const bool single;
    const bool lent;
    bool inside = true;
    packet::CowFrame cow{};
    ~Scope() {
      if (inside) {
        packet::leave_cow_frame(cow);
        stats.leave_call(single);
      }
      if (lent) buffer_pool::end_lend();
    }
  } scope{n.stats, n.max_in_flight == 1, lend == buffer_pool::LendResult::Lent};
  packet::enter_cow_frame(scope.cow);
  if (n.stats.enter_call(scope.single) == 0) note_busy_since(n.stats, start);

  const MayBlockScope may_block;
  const InsideCallback inside(this);
  const std::int32_t status = n.kernel().process(ctx);

  const CowCopyCounters cow = packet::leave_cow_frame(scope.cow);
  n.stats.add_copies(cow.copies, cow.bytes, scope.single);
  n.stats.leave_call(scope.single);
  scope.inside = false;
  if (!pend_call(node_index, n.stats, start)) [[unlikely]]
    record_process_call(node_index, n, ctx, start);
  return status;
}

void GraphInner::run_node_task(std::size_t index) {
  Node& n = *nodes_[index];
  const std::optional<ReadyEntry> entry = n.max_in_flight == 1
                                              ? n.take_ready_of_single_slot()
                                              : n.with_sched([](NodeSchedState& s) { return s.ready.pop_front(); });
  if (!entry) {
    arm_source_wake(index);
    schedule_node(index);
    try_close_node(index);
    return;
  }
  const std::size_t slot = entry->slot;
  Context& ctx = n.context(slot);
  bool success = false;
  bool fault = false;
  // At the full level the output check also looks for outputs without an
  // ingress stamp, which spares the completion its own pass over them.
  bool unstamped = false;
  std::optional<Error> error;
  try {
    error = check_input_types(n, ctx);
    if (!error) {
      const std::int32_t status =
          full_stats() ? call_process_timed(index, slot, n, ctx) : call_process_untimed(index, slot, n, ctx);
      if (!n.is_source() && ctx.source_yield() && status == 0) {
        error = Error::kernel_failed(fmt::format("[{}] source_yield is only valid for source nodes", n.name));
      }
      if (n.is_source()) note_source_call(n, ctx);
      if (!error) {
        if (status != 0) {
          error = ctx.take_error(status);
        } else if (bool* const stamps = full_stats() ? &unstamped : nullptr;
                   auto e = outputs_pass_undeclared(n, ctx, stamps) ? std::nullopt
                                                                    : check_output_types(index, slot, stamps)) {
          error = std::move(e);
        } else {
          success = true;
          if (stats_level_ != StatsLevel::Off) {
            // One slot: one activation of the node runs at a time.
            if (n.max_in_flight == 1) {
              owned_add(n.stats.processed, 1);
            } else {
              n.stats.processed.fetch_add(1, kRelaxed);
            }
          }
        }
      }
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    // A fault inside the task (a poisoned lock, a broken invariant) fails
    // the run; the activation still completes so its slot and the counts
    // come back.
    error = Error::internal_panic(e.what());
    fault = true;
  }
  if (error) success = handle_kernel_error(index, slot, std::move(*error), fault);
  complete_invocation(index, slot, entry->seq, success, success && !unstamped);
}

void GraphInner::keep_inputs_late(Context& ctx) noexcept {
  for (std::size_t p = 0; p < ctx.num_inputs(); ++p) {
    if (auto& in = ctx.slot(p)) keep_late(*in);
    for (Packet& b : ctx.batch(p)) keep_late(b);
  }
}

void GraphInner::complete_invocation(std::size_t index, std::size_t slot, std::uint64_t seq, bool success,
                                     bool outputs_stamped) {
  // Declared first: the host objects this activation drops (and those of the
  // parked producers it resumes) are released once the node is rescheduled.
  const LateReleases late(this);
  Node& n = *nodes_[index];
  Context& ctx = n.context(slot);
  // A stamp, once set, stays: outputs found stamped by the output check
  // still are.
  if (full_stats() && !outputs_stamped) {
    // The origin is worked out only when an output still lacks a stamp:
    // an output forwarded from an input (the common case) carries its own.
    std::uint64_t origin = 0;
    bool have_origin = false;
    for (std::size_t j = 0; j < ctx.num_outputs(); ++j) {
      for (Packet& out : ctx.outputs(j)) {
        if (out.empty() || out.ingress_us() != 0) continue;
        if (!have_origin) {
          auto consider = [&](const Packet& p) {
            const std::uint64_t t = p.ingress_us();
            if (t != 0 && (origin == 0 || t < origin)) origin = t;
          };
          for (std::size_t p = 0; p < ctx.num_inputs(); ++p) {
            if (const auto& in = ctx.slot(p)) consider(*in);
            for (const Packet& b : ctx.batch(p)) consider(b);
          }
          if (origin == 0) origin = now_us();
          have_origin = true;
        }
        out.stamp_ingress_if_unset(static_cast<std::int64_t>(origin));
      }
    }
  }
  // A node without outputs drops every input here (a node with outputs
  // mostly passes its inputs on, and is not looked at).
  if (n.output_edges.empty()) [[unlikely]]
    keep_inputs_late(ctx);
  ctx.clear_inputs();
  // With one slot the activation finishing here is the node's only one:
  // every earlier activation delivered and freed the slot before this one
  // was claimed, and nothing is parked or waiting in the reorder buffer, so
  // it is delivered at once. `delivering` guards deliveries of several
  // slots against each other and is left alone (no one reads it while the
  // only slot is claimed).
  if (n.max_in_flight == 1) {
    // Nothing can follow this completion (nothing parked, nothing to
    // reorder), so it is delivered here rather than through finish_slot,
    // and the slot is freed without the scheduler lock. A chain's every hop
    // runs this.
    bool parked = false;
    bool counted = false;
    // Read while this activation holds the slot.
    const bool left_queued = n.unlocked_sched().left_queued;
    if (success && !aborted()) {
      if (const SoleHand sole = hand_on_sole_output(n, ctx, counted); sole != SoleHand::Handed) {
        Result<DeliverOutcome> r = deliver_outputs_fully(index, slot, sole, counted);
        if (!r || !r->delivered) parked = park_or_fail(index, static_cast<std::uint32_t>(slot), r);
      }
    } else {
      ctx.discard_staging();
    }
    if (!parked) {
      ctx.clear_inputs();
      n.free_single_slot();
    }
    arm_source_wake(index);
    // An empty queue selects nothing (dispatch_ready's own look, read here
    // after the slot was freed as it would be there): a chain's hop leaves
    // without the call. A queue that held more when this activation took
    // its input still does: its length, which its producer writes with
    // every push, is not read before the dispatch takes the queue's lock.
    if (!n.single_front_port() || left_queued || n.port(0).length.load(std::memory_order_acquire) != 0)
      schedule_node(index, /*freed_here=*/true, /*known_queued=*/left_queued);
    try_close_node(index);
    return;
  }
  std::optional<FinishMode> mode = n.with_sched([&](NodeSchedState& s) -> std::optional<FinishMode> {
    if (!s.delivering && s.parked.none() && s.reorder.empty() && seq == s.next_complete) {
      s.delivering = true;
      return success ? FinishMode::Succeeded : FinishMode::Failed;
    }
    s.reorder.insert(seq, {static_cast<std::uint32_t>(slot), success});
    if (s.delivering) return std::nullopt;
    s.delivering = true;
    return FinishMode::Resume;
  });
  if (mode) finish_slot(index, slot, *mode);
  arm_source_wake(index);
  schedule_node(index, /*freed_here=*/mode.has_value());
  try_close_node(index);
}

}  // namespace vorlit::inline engine::graph
