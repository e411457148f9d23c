// The life cycle of a running graph: start, closing streams and nodes,
// cancel, pause and resume, the host waits, reset and teardown.
#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/arith.hpp"
#include "base/log.hpp"
#include "graph/graph.hpp"
#include "graph/poller.hpp"

namespace vorlit::inline engine::graph {

using namespace std::chrono_literals;

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}

// A kernel call that may fault (a poisoned lock): the fault becomes an
// InternalPanic error and a failed status.
std::int32_t guarded_call(GraphInner& g, std::size_t node, KernelCallKind kind, std::optional<Error>& fault) {
  try {
    return g.call_kernel(node, 0, kind);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    fault = Error::internal_panic(e.what());
    return -1;
  }
}

}  // namespace

// ---- the run gate ----

namespace {

// The calling thread's run-gate slot: threads take slots in turn as they
// first enter some graph.
std::size_t run_slot_of_thread() noexcept {
  static std::atomic<std::size_t> next{0};
  [[gnu::tls_model("initial-exec")]] constinit thread_local std::size_t slot = SIZE_MAX;
  if (slot == SIZE_MAX) slot = next.fetch_add(1, std::memory_order_relaxed) % GraphInner::kRunSlots;
  return slot;
}

}  // namespace

std::size_t GraphInner::enter_run() {
  const std::size_t slot = run_slot_of_thread();
  std::atomic<std::uint64_t>& users = run_slots[slot].users;
  for (;;) {
    users.fetch_add(1, std::memory_order_seq_cst);
    if (!run_resetting.load(std::memory_order_seq_cst)) return slot;
    // A reset is running: step out and wait until it is over.
    leave_run(slot);
    for (;;) {
      const std::uint64_t seen = run_gate.epoch();
      if (!run_resetting.load(std::memory_order_seq_cst)) break;
      if (!run_gate.spin(seen)) run_gate.park(seen, std::nullopt);
    }
  }
}

void GraphInner::leave_run(std::size_t slot) noexcept {
  run_slots[slot].users.fetch_sub(1, std::memory_order_seq_cst);
  // A reset waiting for those inside counts again.
  if (run_resetting.load(std::memory_order_seq_cst)) run_gate.signal();
}

std::uint64_t GraphInner::run_users() const noexcept {
  std::uint64_t n = 0;
  for (const RunSlot& s : run_slots) n += s.users.load(std::memory_order_seq_cst);
  return n;
}

// ---- start ----

Status GraphInner::start() {
  const RunScope scope(*this);
  if (starting.exchange(true, std::memory_order_acq_rel))
    return unexpected(Error::invalid_state("start is already in progress on another thread"));
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false, std::memory_order_release); }
  } done{starting};
  // A close attempt that claimed a node before this start did finishes
  // first (see try_close_node); later ones wait for the start.
  while (closes_in_progress.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();

  const GraphState st = state();
  if (st != GraphState::Initialized)
    return unexpected(Error::invalid_state(
        fmt::format("start can only be called in Initialized (current {})", state_name(st))));

  std::shared_ptr<const SidePacketMap> run_side_packets;
  VORLIT_TRY(with_side_packets([&](SidePacketMap& sp) -> Status {
    for (const auto& [name, node] : required_side_packets_)
      if (sp.find(name) == sp.end())
        return unexpected(Error::invalid_argument(
            fmt::format("missing required side packet `{}` -- node `{}` declared it in GetContract; inject it with "
                        "set_side_packet before start",
                        name, node)));
    run_side_packets = std::make_shared<const SidePacketMap>(sp);
    return {};
  }));

  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    Node& n = *nodes_[i];
    const bool opened = n.with_sched([](NodeSchedState& s) { return s.opened; });
    for (std::size_t slot = 0; slot < n.num_contexts(); ++slot) {
      Context& ctx = n.context(slot);
      ctx.set_side_packets(run_side_packets);
      ctx.reset();
      ctx.set_input_timestamp(Timestamp::Unstarted());
    }
    if (opened) continue;
    std::optional<Error> fault;
    const std::int32_t status = guarded_call(*this, i, KernelCallKind::Open, fault);
    if (status != 0) {
      Error error = fault ? std::move(*fault) : n.context(0).take_error(status);
      fail(error);
      return unexpected(std::move(error));
    }
    n.with_sched([](NodeSchedState& s) { s.opened = true; });
  }

  // The pools are started before the graph is Running: a worker that cannot
  // be started leaves it Initialized.
  std::vector<bool> used(executors_.size(), false);
  for (const auto& n : nodes_) used[n->executor] = true;
  for (std::size_t i = 0; i < executors_.size(); ++i) {
    if (!used[i]) continue;
    try {
      executors_[i].start(std::weak_ptr<TaskSink>(weak_from_this()));
    } catch (const InternalFault& f) {
      return unexpected(Error::internal_panic(f.what()));
    }
  }

  set_state(GraphState::Running);
  dispatch_open.store(true, std::memory_order_release);
  run_started_us.store(std::min<std::uint64_t>(arith::sat_add<std::uint64_t>(now_us(), 1), INT64_MAX),
                       kRelaxed);
  with_dot_window([](DotWindowState& w) { w = DotWindowState{}; });
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i]->is_source()) schedule_node(i);
  return {};
}

// ---- closing ----

namespace {
// What a test runs as a graph input closes (see test_hooks).
std::atomic<void (*)()> g_input_close_hook{nullptr};
}  // namespace

void test_hooks::on_input_close(void (*hook)()) noexcept { g_input_close_hook.store(hook, std::memory_order_release); }

void GraphInner::close_edge(std::size_t edge_id) {
  Edge& e = *edges_[edge_id];
  if (e.closed.exchange(true, std::memory_order_acq_rel)) return;
  if (e.is_graph_input) {
    if (void (*const hook)() = g_input_close_hook.load(std::memory_order_acquire)) [[unlikely]]
      hook();
    // Sends in the middle of delivering finish first; the last of them
    // completes the close.
    const std::uint64_t old = e.send_gate.fetch_or(Edge::kGateClosed, std::memory_order_acq_rel);
    if ((old & ~Edge::kGateClosed) != 0) return;
  }
  finish_close_edge(edge_id);
}

void GraphInner::finish_close_edge(std::size_t edge_id) {
  Edge& e = *edges_[edge_id];
  if (e.close_finished.exchange(true, std::memory_order_acq_rel)) return;
  publish_bound(edge_id, Timestamp::Done());
  for (const auto& [c, p] : e.consumers) {
    Node& n = *nodes_[c];
    n.port(p).closed.store(true, std::memory_order_release);
    n.raise_input_bound(p, Timestamp::Done());
    schedule_node(c);
  }
  // Every poller of the stream hands out what it holds, then the end.
  if (e.has_pollers.load(std::memory_order_acquire)) {
    e.pollers_lock.run_locked([&] {
      if (e.pollers)
        for (const auto& p : *e.pollers) {
          p->closed.store(true, std::memory_order_release);
          p->arrivals.signal();
        }
    });
  }
  // A consumer left idle by this close closes at the next close attempt,
  // which a parked receiver makes when it wakes.
  wake_parked_receivers();
  notify_progress();
  fire_wakeup();
  flush_blocked();
}

bool GraphInner::try_close_quiet_node(std::size_t index, bool abort) {
  Node& n = *nodes_[index];
  const bool single = n.max_in_flight == 1;
  bool slot_taken = false;
  const bool claimed = n.with_sched([&](NodeSchedState& s) {
    if (s.closing || (!single && s.in_flight != 0) || !s.opened) return false;
    if (!abort && !n.inputs_finished()) return false;
    // Counted before the claim is visible: whoever sees the node closing
    // sees the graph busy until the close is over.
    closes_in_progress.fetch_add(1, std::memory_order_seq_cst);
    // A start prepares every context for its run: no close runs meanwhile.
    // Either this close sees the start, or the start sees this close and
    // waits for it (both sides sequentially consistent).
    if (starting.load(std::memory_order_seq_cst)) {
      closes_in_progress.fetch_sub(1, std::memory_order_seq_cst);
      return false;
    }
    // A one-slot node's free slot becomes the close's, so no activation
    // is claimed from here on; one claimed first keeps the node open, and
    // its completion tries again.
    if (single && !n.close_single_slot()) {
      closes_in_progress.fetch_sub(1, std::memory_order_seq_cst);
      slot_taken = true;
      return false;
    }
    s.closing = true;
    n.closing_hint.store(true, std::memory_order_release);
    return true;
  });
  if (!claimed) {
    // A waiter may have seen the close counted meanwhile.
    if (slot_taken) notify_if_quiet();
    return false;
  }
  struct CloseDone {
    GraphInner& g;
    ~CloseDone() {
      g.closes_in_progress.fetch_sub(1, std::memory_order_seq_cst);
      g.notify_if_quiet();
    }
  } close_done{*this};

  Context& ctx = n.context(0);
  ctx.reset();
  ctx.set_close_reason(shared_->close_reason());
  ctx.set_input_timestamp(Timestamp::Done());
  std::optional<Error> fault;
  const std::int32_t status = guarded_call(*this, index, KernelCallKind::Close, fault);
  if (status != 0) {
    Error error = fault ? std::move(*fault) : ctx.take_error(status);
    ctx.discard_staging();
    fail(std::move(error));
  } else if (auto e = check_output_types(index, 0)) {
    ctx.discard_staging();
    fail(std::move(*e));
  } else {
    Result<DeliverOutcome> r = deliver_outputs(index, 0);
    if (!r) {
      ctx.discard_staging();
      fail(std::move(r).error());
    } else if (!r->delivered) {
      park_delivery(index, Parked{Parked::Kind::Close, 0, true}, *r);
      return false;
    }
  }
  ctx.clear_inputs();
  n.with_sched([](NodeSchedState& s) { s.closed = true; });
  // Counted before its streams end: a receiver told the end of the last
  // stream reads the run as over. (The close is still counted in
  // progress, so no wait finds the graph idle before the streams end.)
  count_closed_node();
  for (std::size_t e : n.output_edges) close_edge(e);
  notify_progress();
  return true;
}

void GraphInner::count_closed_node() {
  // Whichever thread closes the last node ends the run: a host that reads
  // the state sees it end without waiting for it.
  if (closed_nodes.fetch_add(1, std::memory_order_acq_rel) + 1 == nodes_.size()) set_state(GraphState::Terminated);
}

bool GraphInner::try_close_all() {
  bool any = false;
  for (std::size_t i = 0; i < nodes_.size(); ++i) any = try_close_node(i) || any;
  return any;
}

void GraphInner::check_inputs_closed() {
  for (std::size_t e : graph_input_edges_)
    if (!edges_[e]->closed.load(std::memory_order_acquire)) return;
  state_lock_.run_locked([&] {
    if (state_.load(std::memory_order_relaxed) == GraphState::Running)
      state_.store(GraphState::Draining, std::memory_order_seq_cst);
  });
}

bool GraphInner::all_nodes_closed() {
  for (auto& n : nodes_)
    if (!n->with_sched([](NodeSchedState& s) { return s.closed; })) return false;
  return true;
}

std::vector<std::string> GraphInner::unclosed_node_names() {
  std::vector<std::string> out;
  for (auto& n : nodes_)
    if (!n->with_sched([](NodeSchedState& s) { return s.closed; })) out.push_back(n->name);
  return out;
}

std::vector<std::string> GraphInner::open_input_names() {
  std::vector<std::string> out;
  for (std::size_t e : graph_input_edges_)
    if (!edges_[e]->closed.load(std::memory_order_acquire)) out.push_back(edges_[e]->name);
  return out;
}

// ---- cancel, pause, resume ----

void GraphInner::cancel() {
  const RunScope scope(*this);
  shared_->cancel();
  drop_source_wakes();
  flush_blocked();
  fold_blocked_time();
  notify_progress();
  notify_quiet();
  fire_wakeup();
}

void GraphInner::resume() {
  const RunScope scope(*this);
  paused.store(false, std::memory_order_release);
  for (std::size_t i = 0; i < nodes_.size(); ++i) schedule_node(i);
  notify_progress();
}

// ---- waiting ----

std::optional<std::chrono::nanoseconds> GraphInner::wait_slice(Deadline deadline) const {
  if (!deadline) return host_wait_slice;
  const auto now = std::chrono::steady_clock::now();
  if (now >= *deadline) return std::nullopt;
  return std::min<std::chrono::nanoseconds>(host_wait_slice, *deadline - now);
}

Error GraphInner::waiting_inside_callback(std::string_view op) {
  return Error::invalid_state(fmt::format(
      "{} called from inside one of the graph's own kernel calls or observers, which the wait would wait for; wait "
      "from another thread instead",
      op));
}

Status GraphInner::wait_done(Deadline deadline) {
  if (inside_callback_of(this)) return unexpected(waiting_inside_callback("wait_done"));
  const RunScope scope(*this);
  auto finish = [&]() -> Status {
    if (all_nodes_closed()) set_state(GraphState::Terminated);
    if (shared_->is_cancelled()) return unexpected(Error::cancelled());
    if (auto err = shared_->first_error()) return unexpected(std::move(*err));
    return {};
  };
  // The graph looked idle with nodes open. Another thread (a pool worker, a
  // poller's receive, a pump) may have closed the last nodes between the
  // reads, so the closing is tried and read once more before any stall is
  // reported; a run that was cancelled or has failed is never diagnosed: its
  // nodes close at their next attempt whatever their inputs hold.
  auto nothing_left_to_close = [&]() -> bool {
    if (try_close_all() || all_nodes_closed()) return false;
    if (aborted() && state() != GraphState::Initialized) return false;
    return !is_busy();
  };
  for (;;) {
    while (run_main_tasks(SIZE_MAX) != 0) {
    }
    if (try_close_all()) continue;
    const bool all_closed = all_nodes_closed();
    if (all_closed) set_state(GraphState::Terminated);
    const std::uint64_t g = progress_generation();
    const bool busy = is_busy();
    if (all_closed && !busy) return finish();
    if (busy || !nothing_left_to_close()) {
      const auto slice = wait_slice(deadline);
      if (!slice) return unexpected(Error::timeout());
      // With no delegated work this thread could run, only the graph going
      // quiet (or the run aborting) gives it anything to do.
      if (busy && !has_delegating_executor()) {
        wait_quiet(*slice);
      } else if (busy) {
        wait_progress(g, *slice);
      } else if (!all_nodes_closed()) {
        // Idle and aborted, nodes still open: the next pass closes them;
        // until something changes there is nothing to retry.
        wait_progress(g, *slice);
      }
      continue;
    }
    flush_blocked();
    if (const auto open = open_input_names(); !open.empty())
      return unexpected(Error::invalid_state(
          fmt::format("wait_done: graph input ports [{}] still open, the graph won't finish on its own -- call "
                      "close_input/close_all_inputs first",
                      join(open, ", "))));
    // Nothing runs before start, nor while dispatch is paused: no kernel is
    // at fault. (A start whose open failed has its kernel at fault, and the
    // stall below names the node that never opened.)
    if (const GraphState st = state(); st == GraphState::Initialized && !shared_->has_error())
      return unexpected(Error::invalid_state(
          fmt::format("wait_done: the graph is not running (current {}); call start first", state_name(st))));
    if (paused.load(std::memory_order_acquire))
      return unexpected(Error::invalid_state(
          "wait_done: the graph is paused, nothing is dispatched and it won't finish on its own -- call resume first"));
    if (const auto parked = blocked_nodes(); !parked.empty()) {
      if (drive_progress()) continue;
      if (!nothing_left_to_close()) continue;
      const std::string report = join(blocked_queue_report(parked), "; ");
      record_stall(report);
      return unexpected(Error::kernel_failed(
          fmt::format("wait_done: internal backpressure cannot make progress; blocked queues: [{}]. increase the "
                      "input queue packet capacity or inspect downstream alignment",
                      report)));
    }
    if (drive_progress()) continue;
    if (try_close_all()) continue;
    if (all_nodes_closed()) {
      set_state(GraphState::Terminated);
      return finish();
    }
    const auto slice = wait_slice(deadline);
    if (!slice) return unexpected(Error::timeout());
    wait_progress(g, *slice);
    if (progress_generation() == g && nothing_left_to_close()) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return unexpected(Error::timeout());
      return unexpected(Error::kernel_failed(
          fmt::format("wait_done: all inputs closed but the graph is still idle, nodes not closed: [{}]. usually "
                      "some kernel's output/close condition is unmet (use dump to inspect queue backlog)",
                      join(unclosed_node_names(), ", "))));
    }
  }
}

void GraphInner::record_stall(const std::string& report) {
  fail(Error::kernel_failed(fmt::format("internal backpressure cannot make progress; blocked queues: [{}]. increase "
                                        "the input queue packet capacity or inspect downstream alignment",
                                        report)));
  // Nothing else would attempt the closes now.
  while (try_close_all()) {
  }
}

bool GraphInner::backpressure_stalled() {
  if (aborted() || !inputs_all_closed() || is_busy() || blocked_nodes().empty()) return false;
  if (drive_progress()) return false;
  return !blocked_nodes().empty() && !aborted() && !is_busy();
}

void GraphInner::record_backpressure_stall() {
  const auto parked = blocked_nodes();
  if (!parked.empty()) record_stall(join(blocked_queue_report(parked), "; "));
}

Status GraphInner::wait_until_idle(Deadline deadline) {
  if (inside_callback_of(this)) return unexpected(waiting_inside_callback("wait_until_idle"));
  const RunScope scope(*this);
  auto result = [&]() -> Status {
    if (auto err = shared_->first_error()) return unexpected(std::move(*err));
    return {};
  };
  for (;;) {
    while (run_main_tasks(SIZE_MAX) != 0) {
    }
    flush_blocked();
    const std::uint64_t g = progress_generation();
    if (is_quiescent()) return result();
    if (!is_busy()) {
      const auto parked = blocked_nodes();
      if (!parked.empty() && drive_progress()) continue;
      if (is_quiescent()) return result();
      if (!parked.empty()) {
        const std::string report = join(blocked_queue_report(parked), "; ");
        // With an input open the host may still send what unblocks them.
        if (inputs_all_closed()) record_stall(report);
        return unexpected(Error::kernel_failed(
            fmt::format("wait_until_idle: internal backpressure cannot make progress; blocked queues: [{}]", report)));
      }
    }
    const auto slice = wait_slice(deadline);
    if (!slice) return unexpected(Error::timeout());
    // As in wait_done: while busy with nothing this thread could run, only
    // the graph going quiet changes the answer.
    if (is_busy() && !has_delegating_executor()) {
      wait_quiet(*slice);
    } else {
      wait_progress(g, *slice);
    }
  }
}

// ---- reset ----

Status GraphInner::reset() {
  auto refused = [] {
    return unexpected(Error::invalid_state("reset requires the graph to be Terminated and idle; call wait_done() first"));
  };
  // What the reset drops is released once the gate has reopened (declared
  // before it, so destroyed after it): a release callback may call into
  // this graph, which would otherwise wait for the reset that waits for it.
  std::vector<Packet> dropped;
  auto resettable = [&] {
    return state() == GraphState::Terminated && is_quiescent() &&
           closes_in_progress.load(std::memory_order_seq_cst) == 0;
  };
  // A thread inside one of this graph's operations or callbacks is part of
  // a run that is not over.
  if (inside_run_of(this) || inside_callback_of(this) || state() != GraphState::Terminated) return refused();
  // Alone in the run gate, or refused: a second reset at once is refused.
  if (run_resetting.exchange(true, std::memory_order_seq_cst)) return refused();
  struct Reopen {
    GraphInner& g;
    ~Reopen() {
      g.run_resetting.store(false, std::memory_order_seq_cst);
      g.run_gate.signal();
    }
  } reopen{*this};
  // Those inside leave promptly on a terminated graph (a send refuses, a
  // held send gives up, a receive finds its stream closed, a wait finds the
  // run over); wake the sleepers among them.
  if (run_users() != 0) {
    notify_progress();
    notify_quiet();
  }
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (run_users() != 0) {
    // Another reset and a start got in before this reset closed the gate:
    // those inside belong to a new run, which this reset must not wait for.
    // (Nothing else keeps a thread inside a terminated graph for long; the
    // limit is only a backstop.)
    if (state() != GraphState::Terminated || std::chrono::steady_clock::now() > give_up) return refused();
    const std::uint64_t seen = run_gate.epoch();
    if (run_users() == 0) break;
    if (!run_gate.spin(seen)) run_gate.park(seen, std::chrono::steady_clock::now() + 10ms);
  }
  if (!resettable()) return refused();
  shared_->reset_run_state();
  with_blocked([](base::IndexSet& b) { b.clear(); });
  blocked_count.store(0, std::memory_order_release);

  {
    std::lock_guard<std::mutex> held(producers_mutex_);
    producers_.clear();
    host_run_.fetch_add(1, std::memory_order_relaxed);
  }
  closed_nodes.store(0, std::memory_order_release);
  for (auto& ep : edges_) {
    Edge& e = *ep;
    e.closed.store(false, std::memory_order_release);
    e.dropped.store(0, kRelaxed);
    e.watermark.reset();
    e.hopeless_since_us.store(0, kRelaxed);
    e.send_gate.store(0, std::memory_order_release);
    e.close_finished.store(false, std::memory_order_release);
    if (e.last_sent_lock.poisoned()) internal_fault("last_sent lock poisoned");
    e.last_sent_lock.run_locked([&] {
      e.last_sent = Timestamp::Unset();
      e.delivering = false;
      for (Packet& pk : e.handoff) dropped.push_back(std::move(pk));
      e.handoff.clear();
      e.admitted = 0;
      e.delivered.store(0, std::memory_order_release);
    });
    e.published_bound_lock.run_locked([&] { e.published_bound = Timestamp::Unstarted(); });
    const auto pollers = e.pollers_lock.run_locked([&] { return e.pollers; });
    if (pollers)
      for (const auto& p : *pollers) {
        p->take_all(*this).for_each([&](Packet& pk) { dropped.push_back(std::move(pk)); });
        p->new_consumer_run();
        p->closed.store(false, std::memory_order_release);
        p->dropped.store(0, kRelaxed);
        p->meter.reset();
      }
  }
  for (auto& np : nodes_) {
    Node& n = *np;
    n.with_sched([&](NodeSchedState& s) { s.reset_run(n.max_in_flight); });
    n.in_flight_hint.store(0, std::memory_order_release);
    n.closing_hint.store(false, std::memory_order_release);
    n.stats.reset();
    n.kernel().reset_route_counters();
    for (std::size_t p = 0; p < n.num_inputs(); ++p) {
      InputPort& ip = n.port(p);
      n.with_queue(p, [&](PacketQueue& q) {
        for (Packet& pk : q) dropped.push_back(std::move(pk));
        q.clear();
      });
      ip.queued_bytes.store(0, kRelaxed);
      ip.reserved.store(0, kRelaxed);
      ip.meter.reset();
      ip.closed.store(false, std::memory_order_release);
      ip.bound.store(Timestamp::PreStream().value(), std::memory_order_release);
    }
    n.source_done.store(false, std::memory_order_release);
    n.wake_pending.store(false, std::memory_order_release);
    n.wake_reason.store(0, kRelaxed);
    n.wake_due_us.store(0, kRelaxed);
    n.yields.store(0, kRelaxed);
    n.wake_generation.fetch_add(1, std::memory_order_acq_rel);
    n.with_last_fire([](auto& last) { last.reset(); });
    for (std::size_t slot = 0; slot < n.num_contexts(); ++slot) n.context(slot).reset();
  }
  for (Executor& ex : executors_) ex.reset_run_state();
  in_flight.store(0, std::memory_order_release);
  pump_cursor.store(0, kRelaxed);
  pumping.store(false, std::memory_order_release);
  wakeup_armed.store(false, std::memory_order_release);
  wakeup_requests.store(0, kRelaxed);
  // The progress waiter count is left alone: a host thread may be asleep
  // in a wait right now, and zeroing its registration would lose its
  // wake-up and underflow the count when it leaves.
  paused.store(false, std::memory_order_release);
  dispatch_open.store(false, std::memory_order_release);
  run_started_us.store(0, kRelaxed);
  e2e_.reset();
  with_dot_window([](DotWindowState& w) { w = DotWindowState{}; });
  state_lock_.run_locked([&] { state_.store(GraphState::Initialized, std::memory_order_seq_cst); });
  return {};
}

// ---- teardown ----

void GraphInner::shutdown_pools() noexcept {
  for (Executor& ex : executors_) {
    try {
      ex.shutdown();
    } catch (...) {
      base::log_warn("thread pool shutdown failed during graph teardown");
    }
  }
}

void GraphInner::close_node_at_teardown(std::size_t index) {
  Node& n = *nodes_[index];
  const bool close = n.with_sched([](NodeSchedState& s) { return s.opened && !s.closing; });
  if (!close) return;
  Context& ctx = n.context(0);
  ctx.reset();
  ctx.set_close_reason(shared_->close_reason());
  ctx.set_input_timestamp(Timestamp::Done());
  std::optional<Error> fault;
  const std::int32_t status = guarded_call(*this, index, KernelCallKind::Close, fault);
  if (status != 0)
    base::log_warn(fmt::format("node `{}`: close returned {} during graph destruction (ignored)", n.name, status));
  ctx.clear_inputs();
  ctx.discard_staging();
  n.with_sched([](NodeSchedState& s) {
    s.closing = true;
    s.closed = true;
  });
}

GraphInner::~GraphInner() {
  shutdown_pools();
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    try {
      close_node_at_teardown(i);
    } catch (const std::exception& e) {
      base::log_warn(fmt::format("node `{}`: close failed during graph destruction: {}", nodes_[i]->name, e.what()));
    }
  }
  // The shared state may outlive this graph (a kernel may keep it).
  shared_->count_on_read(nullptr);
}

}  // namespace vorlit::inline engine::graph
