#include "graph/graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/arith.hpp"
#include "graph/poller.hpp"
#include "kernel/registry.hpp"

namespace vorlit::inline engine::graph {

std::string_view state_name(GraphState s) noexcept {
  switch (s) {
    case GraphState::Created: return "Created";
    case GraphState::Initialized: return "Initialized";
    case GraphState::Running: return "Running";
    case GraphState::Draining: return "Draining";
    case GraphState::Terminated: return "Terminated";
  }
  return "Created";
}

std::string_view call_kind_name(KernelCallKind k) noexcept {
  switch (k) {
    case KernelCallKind::Open: return "Open";
    case KernelCallKind::Process: return "Process";
    case KernelCallKind::Close: return "Close";
  }
  return "Process";
}

std::optional<std::string> watchdog_warning(std::string_view node, KernelCallKind kind, std::uint64_t m_us,
                                            std::uint64_t watchdog_ms) {
  if (watchdog_ms == 0 || m_us <= arith::sat_mul<std::uint64_t>(watchdog_ms, 1000)) return std::nullopt;
  return fmt::format("node `{}`: one {} took {} ms, exceeding watchdog {} ms", node, call_kind_name(kind),
                     m_us / 1000, watchdog_ms);
}

namespace {

std::uint64_t next_graph_id() noexcept {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

GraphInner::GraphInner(GraphParts parts)
    : nodes_(std::move(parts.nodes)),
      edges_(std::move(parts.edges)),
      graph_input_edges_(std::move(parts.graph_input_edges)),
      graph_output_edges_(std::move(parts.graph_output_edges)),
      executors_(std::move(parts.executors)),
      required_side_packets_(std::move(parts.required_side_packets)),
      shared_(std::move(parts.shared)),
      graph_input_by_name_(std::move(parts.graph_input_by_name)),
      graph_output_by_name_(std::move(parts.graph_output_by_name)),
      edge_by_name_(std::move(parts.edge_by_name)),
      stats_level_(parts.stats_level),
      trace_(shared_->trace()),
      watchdog_ms_(shared_->config().watchdog_ms),
      epoch_(std::chrono::steady_clock::now()),
      id_(next_graph_id()) {
  for (std::size_t i = 0; i < executors_.size(); ++i) {
    if (executors_[i].kind() == ExecutorKind::Delegating) delegating_.push_back(i);
    // The calls of Python kernels share the interpreter lock. A pool limits
    // how many calls of nodes that may run several at once run together,
    // and runs very short calls of any Python node one at a time; it leaves
    // longer calls of one-slot nodes alone, since the one-slot nodes of a
    // chain of Python kernels ran slower held to two workers.
    if (ThreadPool* pool = executors_[i].pool()) {
      std::vector<std::size_t> several;
      std::vector<std::size_t> one_slot;
      for (std::size_t n = 0; n < nodes_.size(); ++n) {
        Node& node = *nodes_[n];
        if (node.executor != i || node.kernel().language() != kernel::kLanguagePython) continue;
        (node.max_in_flight > 1 ? several : one_slot).push_back(n);
      }
      if (!several.empty() || !one_slot.empty()) pool->set_lock_nodes(several, one_slot);
    }
  }
  std::size_t outputs = 0;
  bool produced = true;
  for (auto& e : edges_) {
    for (const auto& [c, p] : e->consumers)
      if (nodes_[c]->bounded_for_delivery(p)) ++e->bounded_consumers;
    if (e->producer && e->consumers.size() == 1) {
      const Node& c = *nodes_[e->consumers.front().first];
      e->sole_hand = c.takes_handed_packets();
    }
    if (e->is_graph_output) {
      ++outputs;
      produced = produced && e->producer.has_value() && !e->is_graph_input;
    }
  }
  e2e_owned_ = outputs == 1 && produced;
  // A pool lets the tasks queued for a worker go first when a quick node
  // there follows itself up, so that its next packet finds a consumer free
  // to take it straight; a node that hands no packet on gains nothing by it.
  for (std::size_t i = 0; i < executors_.size(); ++i) {
    if (ThreadPool* pool = executors_[i].pool()) {
      const std::vector<std::size_t> steady = nodes_without_hand_over(i);
      if (!steady.empty()) pool->set_nodes_without_hand_over(steady);
    }
  }
  for (const auto& n : nodes_) {
    call_recording_.push_back({n->max_in_flight == 1 && executors_[n->executor].worker_count() == 1,
                               trace_ == nullptr && watchdog_ms_ == 0});
  }
  shared_->count_on_read(this);
}

void GraphInner::queued_totals(std::uint64_t& packets, std::uint64_t& bytes) const {
  packets = 0;
  bytes = 0;
  try {
    for (const auto& n : nodes_) {
      for (std::size_t p = 0; p < n->num_inputs(); ++p) {
        const InputPort& ip = n->port(p);
        packets += ip.queue_lock.run_locked([&] { return ip.queue.size(); });
        bytes = arith::sat_add(bytes, ip.queued_bytes.load(std::memory_order_relaxed));
      }
    }
    for (const auto& e : edges_) {
      if (!e->has_pollers.load(std::memory_order_acquire)) continue;
      const auto pollers = e->pollers_lock.run_locked([&] { return e->pollers; });
      if (!pollers) continue;
      for (const auto& poller : *pollers) {
        const auto [count, size] = poller->queued_totals();
        packets += count;
        bytes = arith::sat_add(bytes, size);
      }
    }
  } catch (const std::exception&) {
    // A poisoned queue lock: its holder failed the run; count what was read.
  }
}



GraphState GraphInner::state() {
  // A poisoned state lock is still a fault for readers: the locked read
  // raises it.
  if (state_lock_.poisoned()) [[unlikely]]
    return state_lock_.run_locked([&] { return state_.load(std::memory_order_seq_cst); });
  return state_.load(std::memory_order_seq_cst);
}

void GraphInner::set_state(GraphState s) {
  // Terminated is entered only from Running or Draining (or from
  // Initialized when there are no nodes), and the wake-up fires only on
  // that change: a finished graph pumped again neither rewrites its state
  // nor wakes its host again.
  const bool entered_terminated = state_lock_.run_locked([&] {
    if (s != GraphState::Terminated) {
      state_.store(s, std::memory_order_seq_cst);
      return false;
    }
    const GraphState was = state_.load(std::memory_order_relaxed);
    const bool allowed = was == GraphState::Running || was == GraphState::Draining ||
                         (was == GraphState::Initialized && nodes_.empty());
    if (!allowed) return false;
    state_.store(GraphState::Terminated, std::memory_order_seq_cst);
    return true;
  });
  if (entered_terminated) {
    notify_quiet();
    fire_wakeup();
  }
}

namespace {

// Bumps `generation` and wakes its sleepers, if any. One broadcast per
// sleep, not per event (see wait_progress). Taking the mutex orders this
// notify after the waiter's check: it either saw the new generation or is
// already asleep.
void bump_and_wake(std::atomic<std::uint64_t>& generation, const std::atomic<std::uint64_t>& waiters,
                   std::atomic<bool>& wake_wanted, std::mutex& mutex, std::condition_variable& cv) noexcept {
  generation.fetch_add(1, std::memory_order_seq_cst);
  if (waiters.load(std::memory_order_seq_cst) == 0) return;
  if (!wake_wanted.exchange(false, std::memory_order_seq_cst)) return;
  { std::lock_guard<std::mutex> held(mutex); }
  cv.notify_all();
}

// Now plus `timeout`, saturating at the clock's end.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  return timeout >= std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max()
                                                                        : now + timeout;
}

}  // namespace

void GraphInner::notify_progress() noexcept {
  bump_and_wake(generation_, waiters_, wake_wanted_, progress_mutex_, progress_cv_);
}

void GraphInner::notify_if_quiet() noexcept {
  // Pairs with the fence in wait_quiet: this step's own updates (its task
  // recorded as complete, its send gate left) come before the read below.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (quiet_waiters_.load(std::memory_order_seq_cst) == 0) return;
  bool busy = true;
  try {
    busy = is_busy();
  } catch (...) {
    // A poisoned executor lock: wake the waiter, which finds the fault itself.
    busy = false;
  }
  if (!busy || aborted()) notify_quiet();
}

void GraphInner::notify_quiet() noexcept {
  bump_and_wake(quiet_generation_, quiet_waiters_, quiet_wake_wanted_, progress_mutex_, progress_cv_);
  // Parked receivers and senders count as quiet waiters too (park_receiver,
  // park_sender), so a step that left the graph quiet comes here and finds
  // them.
  wake_parked_receivers();
  if (shared_->senders_parked.load(std::memory_order_seq_cst) != 0) shared_->watermark_room.signal();
}

void GraphInner::wake_parked_receivers() noexcept {
  if (parked_receivers_.load(std::memory_order_seq_cst) == 0) return;
  try {
    for (std::size_t id : graph_output_edges_) {
      Edge& e = *edges_[id];
      if (!e.has_pollers.load(std::memory_order_acquire)) continue;
      e.pollers_lock.run_locked([&] {
        if (e.pollers)
          for (const auto& p : *e.pollers) p->arrivals.signal();
      });
    }
  } catch (...) {
    // A poisoned poller list lock: its receivers meet the fault themselves.
  }
}

void GraphInner::park_sender(std::uint64_t limit, std::uint64_t seen, std::chrono::nanoseconds slice,
                             bool quiet_ends) {
  GraphShared& sh = *shared_;
  // Counted as parked first, then spinning on the room signal rather than
  // on the total: every enqueue and dequeue writes the total, and a sender
  // polling it would pull its line from the workers at every hop. A
  // dequeue that reaches the low-water mark signals the room once a sender
  // is counted, so the spin ends with a stretch of room, not one place.
  sh.senders_parked.fetch_add(1, std::memory_order_seq_cst);
  struct LeaveParked {
    GraphShared& sh;
    ~LeaveParked() { sh.senders_parked.fetch_sub(1, std::memory_order_seq_cst); }
  } leave_parked{sh};
  // Re-checked after counting itself parked: a dequeue that took the total
  // to the low-water mark before this read is seen here, one after it sees
  // this sender. Fewer places than that are left to the graph while it
  // works: a sender that came back for every place a hop frees would run its
  // loop per packet, and each pass reads lines the workers write (the
  // nodes' hints, the executors' counts).
  const std::uint64_t low = sh.low_water();
  if (sh.total_queued() <= low || aborted()) return;
  if (sh.watermark_room.spin(seen)) return;
  // Counted as a quiet waiter only for the sleep: while one is counted,
  // the end of every step looks at the executors.
  quiet_waiters_.fetch_add(1, std::memory_order_seq_cst);
  struct LeaveQuiet {
    GraphInner& g;
    ~LeaveQuiet() { g.quiet_waiters_.fetch_sub(1, std::memory_order_seq_cst); }
  } leave_quiet{*this};
  // A step that left the graph quiet before this registration is seen
  // here, one after it signals the room (see park_receiver). A quiet graph
  // frees no more places of its own, so whatever room there is is taken.
  if (sh.total_queued() <= low || aborted()) return;
  if ((quiet_ends || sh.total_queued() < limit) && !is_busy()) return;
  task_may_block();
  const auto now = std::chrono::steady_clock::now();
  sh.watermark_room.park(seen, slice >= std::chrono::steady_clock::time_point::max() - now
                                   ? std::nullopt
                                   : std::optional(now + slice));
}

void GraphInner::park_receiver(PollerInner& poller, std::uint64_t seen,
                               std::optional<std::chrono::steady_clock::time_point> deadline, bool quiet_ends) {
  quiet_waiters_.fetch_add(1, std::memory_order_seq_cst);
  parked_receivers_.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    GraphInner& g;
    ~Leave() {
      g.parked_receivers_.fetch_sub(1, std::memory_order_seq_cst);
      g.quiet_waiters_.fetch_sub(1, std::memory_order_seq_cst);
    }
  } leave{*this};
  // Checked after registering, as in wait_quiet: a step that ended before
  // the registration left the graph in the state read here; one that ends
  // after it finds this receiver and signals its poller.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (aborted() || (quiet_ends && is_quiescent())) return;
  // A worker receiving here hands on what it queued for itself.
  task_may_block();
  poller.arrivals.park(seen, deadline);
}

void GraphInner::wait_quiet(std::chrono::nanoseconds timeout) {
  // A graph about to go quiet (the last packets of a run on their way out)
  // ends the wait here, without a sleep and without registering: while
  // nobody is registered, the end of a step does not look at the executors.
  for (int i = 0; i < base::ParkingSpot::kSpinPolls; ++i) {
    if (aborted() || !is_busy()) return;
    base::cpu_relax();
  }
  const auto deadline = deadline_after(timeout);
  quiet_waiters_.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    std::atomic<std::uint64_t>& waiters;
    ~Leave() { waiters.fetch_sub(1, std::memory_order_seq_cst); }
  } leave{quiet_waiters_};
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::uint64_t seen = quiet_generation_.load(std::memory_order_seq_cst);
  // Checked after registering: a step that ended before the registration
  // left the graph in the state read here.
  if (!is_busy() || aborted()) return;
  // A worker waiting here hands on what it queued for itself.
  task_may_block();
  std::unique_lock<std::mutex> held(progress_mutex_);
  for (;;) {
    // As in wait_progress: asked for under the mutex before every sleep.
    quiet_wake_wanted_.store(true, std::memory_order_seq_cst);
    if (quiet_generation_.load(std::memory_order_seq_cst) != seen) return;
    if (progress_cv_.wait_until(held, deadline) == std::cv_status::timeout) return;
  }
}

bool GraphInner::has_delegating_executor() const noexcept { return !delegating_.empty(); }

std::vector<std::size_t> GraphInner::nodes_without_hand_over(std::size_t executor) const {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    const Node& node = *nodes_[n];
    if (node.executor != executor) continue;
    bool hands = false;
    for (const std::size_t e : node.output_edges) {
      for (const auto& [c, p] : edges_[e]->consumers) {
        const Node& consumer = *nodes_[c];
        hands = hands || (consumer.executor == executor && consumer.takes_handed_packets());
      }
    }
    if (!hands) found.push_back(n);
  }
  return found;
}

// ---- host threads ----

void GraphInner::note_producer_slow() {
  const std::uint64_t me = this_thread_token();
  std::lock_guard<std::mutex> held(producers_mutex_);
  if (std::find(producers_.begin(), producers_.end(), me) == producers_.end()) producers_.push_back(me);
  t_sent_graph = id_;
  t_sent_run = host_run_.load(std::memory_order_relaxed);
}

bool GraphInner::sent_this_run() {
  if (t_sent_graph == id_ && t_sent_run == host_run_.load(std::memory_order_relaxed)) return true;
  const std::uint64_t me = this_thread_token();
  std::lock_guard<std::mutex> held(producers_mutex_);
  return std::find(producers_.begin(), producers_.end(), me) != producers_.end();
}

bool GraphInner::inputs_all_closed() const noexcept {
  return std::all_of(graph_input_edges_.begin(), graph_input_edges_.end(),
                     [&](std::size_t e) { return edges_[e]->closed.load(std::memory_order_acquire); });
}

bool GraphInner::input_closes_delivered() const noexcept {
  for (std::size_t id : graph_input_edges_) {
    const Edge& e = *edges_[id];
    if (!e.closed.load(std::memory_order_acquire)) return false;
    for (const auto& [c, p] : e.consumers)
      if (!nodes_[c]->port(p).closed.load(std::memory_order_acquire)) return false;
  }
  return true;
}

void GraphInner::wake_held_senders() noexcept {
  notify_progress();
  if (shared_->senders_parked.load(std::memory_order_seq_cst) != 0) shared_->watermark_room.signal();
}

void GraphInner::wait_progress(std::uint64_t seen, std::chrono::nanoseconds timeout) {
  // The next step is usually microseconds away: watch the generation (every
  // step moves it, registered or not) before paying for a sleep.
  for (int i = 0; i < base::ParkingSpot::kSpinPolls; ++i) {
    if (generation_.load(std::memory_order_relaxed) != seen) return;
    base::cpu_relax();
  }
  if (generation_.load(std::memory_order_seq_cst) != seen) return;
  // A worker waiting here hands on what it queued for itself.
  task_may_block();
  const auto deadline = deadline_after(timeout);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  {
    std::unique_lock<std::mutex> held(progress_mutex_);
    for (;;) {
      // Asked for again before every sleep, under the mutex: a notifier
      // that finds the flag set takes the mutex, so it cannot slip in
      // between this check and the sleep; one that finds it clear bumped
      // the generation before this store, so the check below sees it.
      wake_wanted_.store(true, std::memory_order_seq_cst);
      if (generation_.load(std::memory_order_seq_cst) != seen) break;
      if (progress_cv_.wait_until(held, deadline) == std::cv_status::timeout) break;
    }
  }
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
}

// ---- statistics snapshots ----

std::optional<NodeStatsSnapshot> GraphInner::node_stats(std::size_t index) {
  if (index >= nodes_.size()) return std::nullopt;
  Node& n = *nodes_[index];
  const NodeStats& s = n.stats;
  constexpr auto r = std::memory_order_relaxed;
  NodeStatsSnapshot out;
  out.name = n.name;
  out.kernel = n.kernel_name;
  const std::uint64_t running = s.running.load(r);
  if (running > 0 && full_stats()) {
    const auto mark = TickClock::Reading::from_bits(s.busy_since_us.load(r));
    const std::uint64_t since = mark.raw() ? us_since_epoch(mark.instant()) : mark.bits();
    const std::uint64_t now = now_us();
    out.busy_us = now > since ? now - since : 0;
  }
  out.processed = s.processed.load(r);
  out.errors = s.errors.load(r);
  out.total_us = s.total_us.load(r);
  out.max_us = s.max_us.load(r);
  out.inputs = s.inputs.load(r);
  out.outputs = s.outputs.load(r);
  out.peak_queued = s.peak_queued.load(r);
  for (std::size_t p = 0; p < n.num_inputs(); ++p) out.queued += n.input_queue_len(p);
  out.running = running > 0;
  return out;
}

std::optional<InputQueueStats> GraphInner::input_queue_stats(std::size_t node, std::size_t port,
                                                             std::uint64_t now) {
  if (node >= nodes_.size()) return std::nullopt;
  Node& n = *nodes_[node];
  if (port >= n.num_inputs()) return std::nullopt;
  const InputPort& ip = n.port(port);
  constexpr auto r = std::memory_order_relaxed;
  InputQueueStats out;
  out.capacity = ip.capacity;
  out.node = n.name;
  out.port = port < n.input_table->size() ? n.input_table->name(port) : std::string("?");
  const Edge& e = *edges_[n.input_edges[port]];
  if (e.producer) out.producer = nodes_[*e.producer]->name;
  out.queued = n.input_queue_len(port);
  out.queued_bytes = ip.queued_bytes.load(r);
  out.reserved = ip.reserved.load(r);
  out.peak_packets = ip.meter.peak_packets.load(r);
  out.peak_bytes = ip.meter.peak_bytes.load(r);
  const std::uint64_t since = ip.meter.blocked_since_us.load(std::memory_order_acquire);
  out.blocked_current_us = open_interval_us(since, now);
  out.block_events = ip.meter.block_events.load(r);
  out.blocked_total_us = arith::sat_add(ip.meter.blocked_total_us.load(r), out.blocked_current_us);
  out.blocked_now = since != 0;
  return out;
}

// ---- lookups and queries ----

std::optional<std::size_t> GraphInner::edge_id_by_name(std::string_view name) const {
  auto it = edge_by_name_.find(name);
  if (it == edge_by_name_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> GraphInner::input_edge_by_name(std::string_view port) const {
  auto it = graph_input_by_name_.find(port);
  if (it == graph_input_by_name_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> GraphInner::node_input_ports_len(std::size_t node) const {
  if (node >= nodes_.size()) return std::nullopt;
  return nodes_[node]->num_inputs();
}

void GraphInner::close_edge_pub(std::size_t edge) {
  const RunScope scope(*this);
  close_edge(edge);
  check_inputs_closed();
}

std::optional<std::uint64_t> GraphInner::queue_depth_by_name(std::string_view name) {
  const auto id = edge_id_by_name(name);
  if (!id) return std::nullopt;
  std::uint64_t total = 0;
  for (const auto& [c, p] : edges_[*id]->consumers) total += nodes_[c]->input_queue_len(p);
  return total;
}

std::optional<std::uint64_t> GraphInner::dropped_by_name(std::string_view name) const {
  const auto id = edge_id_by_name(name);
  if (!id) return std::nullopt;
  return edges_[*id]->dropped.load(std::memory_order_relaxed);
}

std::vector<std::string_view> GraphInner::executor_names() const {
  return vorlit::engine::executor_names(executors_);
}

std::optional<ExecutorStatsView> GraphInner::executor_stats(std::string_view name) const {
  return vorlit::engine::executor_stats(executors_, name,
                                        [this](std::size_t i) -> std::string_view { return nodes_[i]->name; });
}

}  // namespace vorlit::inline engine::graph
