// The running graph: GraphInner, the engine object shared by the public Graph
// handle, every Input and every Poller; pool workers hold it weakly and
// upgrade per task. Its topology (nodes, edges, executors, name maps, port
// tables, kernel instances, contexts) is fixed when it is built; only run
// state changes, and reset clears that for another run.
//
// ---------------------------------------------------------------------------
// Locks of a running graph, with the internal fault raised when one is found
// poisoned (its holder hit an internal fault):
//
//   per graph   state lock            changes of state_      "state lock poisoned"
//               blocked flush lock    blocked_               "blocked flush lock poisoned"
//               side packet lock      side_packets_          "side packet lock poisoned"
//               DOT interval lock     dot_window_            "DOT interval lock poisoned"
//               progress mutex        progress generation    poisoning ignored
//               wake-up mutex         wake-up callback       poisoning ignored
//   per node    scheduler lock        NodeSchedState         "scheduler lock poisoned"
//               last_fire lock        last fire instant      "last_fire lock poisoned"
//   per port    queue lock            one input queue        "queue lock poisoned"
//   per edge    timestamp lock        last_sent              "timestamp lock poisoned"
//               published-bound lock  published bound        "published-bound lock poisoned"
//               poller list lock      subscribed pollers     "poller list lock poisoned"
//               observer list lock    observers              "observer list lock poisoned"
//   per poller  poller lock           its queue              "poller lock poisoned"
//   GraphShared keeps its error and counter locks and the trace ring's lock,
//   all leaves; executors keep their own mutexes (poisoning ignored).
//
// A port's timestamp bound is not a lock: it is an atomic raised by a
// compare-and-swap maximum, since nothing else has to change with it.
//
// Lock order:
//   - a node's scheduler lock may be held while taking that node's queue
//     locks (one at a time) or the graph's blocked flush lock; never the
//     reverse;
//   - a poller list lock may be held while a subscribed poller's lock is
//     taken;
//   - the state, side packet, last_fire, timestamp and published-bound locks
//     are never held while another engine lock is taken;
//   - the DOT interval lock is taken with no other lock held;
//   - the progress mutex is innermost: nothing is locked while it is held;
//     so is each poller's parking mutex (base::ParkingSpot), which may be
//     taken under the poller list lock;
//   - no executor mutex is held while a task runs;
//   - no engine lock is held while a kernel entry point, an observer or the
//     log callback runs; the wake-up callback runs under the wake-up mutex.
//
// Named locks are taken through NamedMutex::with, whose normal path costs
// what a plain mutex costs.
//
// Atomics read without a lock: in_flight, pump_cursor, wakeup_requests,
// wakeup_armed, pumping, paused, the e2e histogram, every node's statistics,
// source wake state and source_done, every port's bound, reserved,
// queued_bytes, meter and closed flag, and every edge's dropped count,
// watermark meter and closed flag. Flags that decide a transition (an edge's
// closed flag, wakeup_armed, pumping) are claimed by exchange or
// compare-and-swap so exactly one thread performs the transition. Statistics
// are relaxed; flags that publish state use acquire/release.
// ---------------------------------------------------------------------------
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/index_set.hpp"
#include "base/named_mutex.hpp"
#include "base/parking.hpp"
#include "base/status.hpp"
#include "base/tick_clock.hpp"
#include "config/records.hpp"
#include "executor/executor.hpp"
#include "executor/task_sink.hpp"
#include "kernel/context.hpp"
#include "kernel/graph_shared.hpp"
#include "graph/edge.hpp"
#include "graph/host_threads.hpp"
#include "graph/node.hpp"
#include "graph/poller.hpp"
#include "graph/stats.hpp"

namespace vorlit::inline engine::graph {

enum class GraphState : std::uint8_t { Created = 0, Initialized = 1, Running = 2, Draining = 3, Terminated = 4 };
// The variant name: "Created", "Initialized", ...
std::string_view state_name(GraphState s) noexcept;

enum class KernelCallKind : std::uint8_t { Open = 0, Process = 1, Close = 2 };
// "Open", "Process", "Close".
std::string_view call_kind_name(KernelCallKind k) noexcept;

// The watchdog's warning for one call of m microseconds, or none when the
// watchdog is off (0) or the call did not exceed it. The limit in
// microseconds saturates instead of wrapping.
std::optional<std::string> watchdog_warning(std::string_view node, KernelCallKind kind, std::uint64_t m_us,
                                            std::uint64_t watchdog_ms);

using NameMap = std::map<std::string, std::size_t, std::less<>>;

// Everything a GraphInner is assembled from; built by Graph::from_config
// (tests may assemble one by hand).
struct GraphParts {
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<Edge>> edges;
  std::vector<std::size_t> graph_input_edges;
  std::vector<std::size_t> graph_output_edges;
  std::vector<Executor> executors;  // "default" first
  std::vector<std::pair<std::string, std::string>> required_side_packets;  // (side packet, node)
  GraphSharedRef shared;
  NameMap graph_input_by_name;
  NameMap graph_output_by_name;
  NameMap edge_by_name;
  StatsLevel stats_level = StatsLevel::Basic;
};

// Result of delivering one slot's outputs.
struct DeliverOutcome {
  bool delivered = true;
  // When blocked: the full port and the batch that did not fit.
  std::size_t node = 0;
  std::size_t port = 0;
  std::uint64_t incoming = 0;
};

// The reading a timed task started at (a pool task, or a delegated task
// run by a pumping thread), offered to the task's first kernel call; empty
// otherwise.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local TickClock::Reading t_task_started{};

// A Process call whose end was not read (see GraphInner::record_timed_call): the
// node's counters and the call's start; empty otherwise. It is settled with
// the next reading its thread takes: the end of the task that made the call,
// or, before that, the start of anything that may take long (a kernel call,
// an observer, a wait for a poller), so only the engine's own hand-off of
// the call's outputs can lie between the call's end and that reading.
struct PendingCallTiming {
  NodeStats* stats = nullptr;
  TickClock::Reading start{};
  // The node's calls are recorded by one thread at a time.
  bool owned = false;
};
[[gnu::tls_model("initial-exec")]] inline constinit thread_local PendingCallTiming t_pending_call{};

class GraphInner;

// A packet's arrival on a graph output, made by a timed pool task of its
// graph, whose end-to-end latency is left for the task's end reading: a
// reading of its own would hold up the delivering node while it hands its
// outputs on. Settled like a pending call (see settle_call_timing), and by
// the task before its unit of work ends, so a graph found quiet has every
// arrival counted. Empty otherwise.
struct PendingArrival {
  GraphInner* graph = nullptr;
  std::uint64_t ingress_us = 0;
  // The graph's latencies are recorded by one thread at a time.
  bool owned = false;
};
[[gnu::tls_model("initial-exec")]] inline constinit thread_local PendingArrival t_pending_arrival{};
// The graph whose timed pool task runs on this thread (null otherwise): only
// that graph's arrivals are left pending.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local const GraphInner* t_timed_task_graph = nullptr;
// Records the pending arrival's latency up to `end`.
void settle_arrival(TickClock::Reading end) noexcept;

// Records the pending call's time of `m` microseconds (see settle_call_timing).
void settle_call_timing_us(NodeStats& s, std::uint64_t m, bool owned) noexcept;
// Records the pending call's time and arrival up to `end`, if either is
// pending. The usual call, under a microsecond, adds one to its node's
// first bucket and nothing else.
inline void settle_call_timing(TickClock::Reading end) noexcept {
  if (t_pending_arrival.graph != nullptr) settle_arrival(end);
  NodeStats* const s = t_pending_call.stats;
  if (s == nullptr) return;
  t_pending_call.stats = nullptr;
  if (t_pending_call.start.under_us_until(end)) {
    if (t_pending_call.owned) {
      owned_add(s->buckets[0], 1);
    } else {
      s->buckets[0].fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  settle_call_timing_us(*s, t_pending_call.start.micros_until(end), t_pending_call.owned);
}
// The same with a reading of its own, taken only when something is pending.
inline void settle_call_timing_now() noexcept {
  if (t_pending_call.stats != nullptr || t_pending_arrival.graph != nullptr) settle_call_timing(TickClock::read());
}

// The graph whose delegated task the calling thread is running (pumping),
// if any. The pump notifies progress when its task ends, so what the task
// dispatches meanwhile needs no notification of its own.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local const GraphInner* t_pumping = nullptr;

// The graph whose activation the calling thread is completing (the
// innermost one), and whether packets were kept since for release when it
// ends (see GraphInner::LateReleases). Plain values: read on every
// completion without a thread-local initialisation check.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local const GraphInner* t_completing = nullptr;
[[gnu::tls_model("initial-exec")]] inline constinit thread_local bool t_late_kept = false;

class GraphInner final : public TaskSink,
                         public QueuedTotalsSource,
                         public std::enable_shared_from_this<GraphInner> {
 public:
  // State Initialized; epoch = now.
  explicit GraphInner(GraphParts parts);
  GraphInner(const GraphInner&) = delete;
  GraphInner& operator=(const GraphInner&) = delete;
  // Shuts the pools down, closes every node still open (its outputs are
  // never delivered) and then destroys the kernel instances.
  ~GraphInner() override;

  // Packets and payload bytes in every input and poller queue, one queue
  // lock at a time (the graph's totals when no watermark counts them live).
  void queued_totals(std::uint64_t& packets, std::uint64_t& bytes) const override;

  // ---- topology ----
  std::size_t num_nodes() const noexcept { return nodes_.size(); }
  Node& node(std::size_t i) noexcept { return *nodes_[i]; }
  std::size_t num_edges() const noexcept { return edges_.size(); }
  Edge& edge(std::size_t i) noexcept { return *edges_[i]; }
  const std::vector<std::size_t>& graph_input_edges() const noexcept { return graph_input_edges_; }
  const std::vector<std::size_t>& graph_output_edges() const noexcept { return graph_output_edges_; }
  std::vector<Executor>& executors() noexcept { return executors_; }
  const std::vector<std::pair<std::string, std::string>>& required_side_packets() const noexcept {
    return required_side_packets_;
  }
  const NameMap& graph_input_by_name() const noexcept { return graph_input_by_name_; }
  const NameMap& graph_output_by_name() const noexcept { return graph_output_by_name_; }
  const NameMap& edge_by_name() const noexcept { return edge_by_name_; }
  GraphShared& shared() noexcept { return *shared_; }
  const GraphSharedRef& shared_ref() const noexcept { return shared_; }
  StatsLevel stats_level() const noexcept { return stats_level_; }
  bool full_stats() const noexcept { return stats_level_ == StatsLevel::Full; }
  std::chrono::steady_clock::time_point epoch() const noexcept { return epoch_; }

  // ---- clock ----
  // Microseconds since the epoch, saturating at the signed 64-bit maximum.
  std::uint64_t us_since_epoch(std::chrono::steady_clock::time_point t) const noexcept {
    if (t <= epoch_) return 0;
    // Nanoseconds fit 64 bits for centuries, so the microseconds stay below
    // the signed maximum.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - epoch_).count()) / 1000;
  }
  // Statistics and meters read the cheaper clock (the same instants).
  std::uint64_t now_us() const noexcept { return us_since_epoch(TickClock::now()); }

  // ---- state ----
  GraphState state();
  // Writes the state under the state lock.
  void set_state(GraphState s);

  // ---- progress ----
  // Bumps the generation; wakes waiters only when some are registered, so
  // with nobody waiting this is one atomic add and one load.
  void notify_progress() noexcept;
  std::uint64_t progress_generation() const noexcept { return generation_.load(std::memory_order_seq_cst); }
  // Returns once the generation differs from `seen` or the timeout passed.
  void wait_progress(std::uint64_t seen, std::chrono::nanoseconds timeout);
  std::uint64_t progress_waiters() const noexcept { return waiters_.load(std::memory_order_relaxed); }
  // The quiet points, for a waiter that can do nothing on its own thread
  // while the graph is busy (wait_done on a graph without delegating
  // executors): it sleeps through the steps and is woken only once nothing
  // is busy any more or the run aborted, so a run's packets cost it no
  // wake-ups. `notify_if_quiet` is called where a step ends (task
  // completion, the end of a send); `notify_quiet` where the run aborts or
  // changes state.
  void notify_if_quiet() noexcept;
  void notify_quiet() noexcept;
  // Returns once the graph is not busy, the run aborted, a quiet point was
  // notified or the timeout passed.
  void wait_quiet(std::chrono::nanoseconds timeout);
  bool has_delegating_executor() const noexcept;
  // The nodes on executor `executor` none of whose packets can go straight
  // into a consumer's activation (hand_over): no stream of theirs feeds a
  // node on the same executor that takes them (Node::takes_handed_packets).
  // Their pool lets their follow-ups run on
  // (ThreadPool::set_nodes_without_hand_over).
  std::vector<std::size_t> nodes_without_hand_over(std::size_t executor) const;
  // A receiver of `poller` with nothing to take, on a graph without
  // delegating executors: sleeps until the poller's arrivals move from
  // `seen` (a packet, its stream's end), the graph goes quiet, the run
  // aborts, or the deadline passes.
  // `quiet_ends`: false for a receiver that found the graph quiet already
  // and waits for another host thread, which the graph going quiet again
  // does not concern.
  void park_receiver(PollerInner& poller, std::uint64_t seen,
                     std::optional<std::chrono::steady_clock::time_point> deadline, bool quiet_ends);
  // A blocking send held at the watermark on a graph without delegating
  // executors: spins, then sleeps, until the total falls to the low-water
  // mark (GraphShared::watermark_room moves from `seen`), the graph goes
  // quiet, the run aborts, or `watermark_slice` passes, after which the
  // caller looks again. While the graph works, room short of the low-water
  // mark does not end the wait.
  // `quiet_ends`: the graph going quiet also ends the sleep (the sender
  // waits for the graph's own work, which has then stopped).
  void park_sender(std::uint64_t limit, std::uint64_t seen, std::chrono::nanoseconds slice, bool quiet_ends);
  // The longest a held sender sleeps before it looks at the total again: a
  // total that stops between the low-water mark and the limit while the
  // graph stays busy wakes nobody. Tests lengthen it to show that the
  // wake-ups alone release a sender.
  std::chrono::nanoseconds watermark_slice{std::chrono::milliseconds(100)};
  // How long a held sender waits once no one but itself could make room
  // before it gives up: time for a consumer thread to take its first packet.
  std::chrono::nanoseconds watermark_grace{std::chrono::milliseconds(100)};
  // Signals every graph output's pollers when some receiver is parked: the
  // graph went quiet, or a stream closed and a receiver's close attempts
  // may now close a node.
  void wake_parked_receivers() noexcept;

  // ---- kernel calls ----
  // Calls the node's open, process or close entry on the slot's context,
  // with the graph's buffer pool current on this thread, keeping the node's
  // running count and, at the full level, timing, latency buckets,
  // copy-on-write counts, trace events and the watchdog. Returns the
  // kernel's status. Whatever leaves the call (a poisoned lock included),
  // the running count, the thread's current pool and its copy-on-write
  // stack are as they were before it.
  std::int32_t call_kernel(std::size_t node, std::size_t slot, KernelCallKind kind);
  // A Process call as call_kernel makes it, by shorter ways for what nearly
  // every hop is: at the full level, and below it (where nothing is timed).
  // `n` and `ctx` are the node and the slot's context, looked up already.
  std::int32_t call_process_timed(std::size_t node_index, std::size_t slot, Node& n, Context& ctx);
  std::int32_t call_process_untimed(std::size_t node_index, std::size_t slot, Node& n, Context& ctx);

  // ---- dispatch and node tasks ----
  // `freed_here`: the calling thread has just freed one of the node's slots
  // (see dispatch_ready's `hint_current`); `known_queued`: it knows the
  // node's single front port to hold packets (see dispatch_ready).
  void schedule_node(std::size_t node, bool freed_here = false, bool known_queued = false);
  // What a delivery onto a stream left for the scheduling of its consumers,
  // bit k for consumer k of the edge (the first 64).
  struct ConsumerMarks {
    // Handed its packet directly (hand_over): its claimed activation is
    // submitted instead of scheduling the node again.
    std::uint64_t handed = 0;
    // A node whose port already held packets before this delivery queued
    // behind them, where that leaves its selection as it was (a
    // single-front node, or any policy but batch on a port that drops
    // nothing, see Node::selection_ignores_behind): the dispatch attempt
    // that followed the push of those packets, or the completion of the
    // activation that will take them, looks at the queues again, and the
    // packets queued behind change nothing that node selects, so it needs
    // no attempt of its own.
    std::uint64_t behind = 0;
  };
  void schedule_consumers(std::size_t edge, const ConsumerMarks& marks) {
    const auto& consumers = edges_[edge]->consumers;
    // A chain's common hop: the stream's one consumer took the packet.
    if (marks.handed == 1 && consumers.size() == 1) {
      submit_claimed(consumers.front().first);
    } else {
      schedule_each_consumer(edge, marks);
    }
  }
  void schedule_each_consumer(std::size_t edge, const ConsumerMarks& marks);
  // `hint_current`: the calling thread wrote the node's in-flight hint last
  // (it freed or claimed a slot since the producers' pushes it must see were
  // paired), so a load reads it. `known_queued`: the caller knows the
  // node's single front port to hold packets, so the port's length is not
  // looked at before its lock is taken (the line is pulled from the thread
  // pushing into it once, by the lock, rather than by a read and again by
  // the lock).
  bool dispatch_ready(std::size_t node, bool hint_current = false, bool known_queued = false);
  void run_node_task(std::size_t node);
  // A source's call done: its yield count, its end, or the pause it asked
  // for (its rate, its yield) before its next activation. Kept out of
  // run_node_task, which every hop of a pipeline runs.
  [[gnu::noinline]] void note_source_call(Node& n, Context& ctx);
  // With `unstamped`, also sets it when a staged packet with a body has no
  // ingress stamp yet (left as it is otherwise).
  std::optional<Error> check_output_types(std::size_t node, std::size_t slot, bool* unstamped = nullptr);
  bool handle_kernel_error(std::size_t node, std::size_t slot, Error error, bool fault = false);
  // `outputs_stamped`: every staged output is known to carry an ingress
  // stamp already, so none needs the activation's origin.
  void complete_invocation(std::size_t node, std::size_t slot, std::uint64_t seq, bool success,
                           bool outputs_stamped = false);
  // Records the run's error; on the first one, pending source wakes are
  // dropped as on cancel, so a failed run never waits for a far-off wake.
  void fail(Error error);
  bool aborted() noexcept { return shared_->stopped(); }

  // ---- delivery ----
  // Delivers the batch onto the stream. The packets are moved into the last
  // consumer queue (the others get shared copies), so the batch's holder
  // keeps no reference that would make a consumer's in-place write copy;
  // the batch is left holding empty packets. On a stream without consumers
  // or observers the last poller takes them instead.
  // `marks`, when given: consumers that took their packet straight into a
  // claimed activation (see hand_over), and single-front consumers whose
  // packets queued behind others, are marked there; the caller passes them
  // on to schedule_consumers. Only a producing node's delivery may hand
  // packets over, so only it asks for the hand-over (`hand`).
  void deliver_to_edge(std::size_t edge, std::vector<Packet>& packets, ConsumerMarks* marks = nullptr,
                       bool hand = false);
  // One packet of a producing node onto a stream with one consumer and
  // nobody else to serve (no poller, observer or latency to record): handed
  // straight into the consumer's claimed activation (hand_over), the
  // stream's bound published. Otherwise the packet is untouched: `Refused`
  // when the consumer could not take it (busy, packets queued), so the
  // delivery need not try again; `NotTried` when the stream or the port
  // needs the full delivery.
  enum class SoleHand : std::uint8_t { Handed, Refused, NotTried };
  SoleHand hand_to_sole_consumer(std::size_t edge_id, Packet& packet) {
    const Edge& e = *edges_[edge_id];
    if (e.consumers.size() != 1) return SoleHand::NotTried;
    // A consumer that never takes a packet so (several ports, a port that
    // drops) needs the queue.
    if (!e.sole_hand) return SoleHand::Refused;
    // Latency to record, or a poller or an observer to serve first.
    if ((e.is_graph_output && full_stats()) || e.has_pollers.load(std::memory_order_acquire) ||
        e.has_observers.load(std::memory_order_acquire))
      return SoleHand::NotTried;
    const std::size_t c = e.consumers.front().first;
    const Timestamp last = packet.timestamp();
    if (!hand_over(c, packet, /*take=*/true)) return SoleHand::Refused;
    // publish_bound, with the bound worked out only when someone observes it.
    if (e.has_bound_observers.load(std::memory_order_acquire)) publish_bound_now(edge_id, successor(last));
    return SoleHand::Handed;
  }
  // Every delivery ends here; without a bound observer it is this check.
  void publish_bound(std::size_t edge, Timestamp bound) {
    if (edges_[edge]->has_bound_observers.load(std::memory_order_acquire)) publish_bound_now(edge, bound);
  }
  void publish_bound_now(std::size_t edge, Timestamp bound);
  // Closure observers; allowed in any state.
  Status add_observer_fn(std::string_view port, std::function<void(const Packet&)> fn, bool observe_bounds);

  // Packets an activation drops whose last reference runs a release
  // callback of the host (an external buffer, a foreign object with a
  // release function): the outputs nobody took (on streams without
  // consumers) and the inputs of a node without outputs. While the thread
  // completes an activation of this graph (a scope, opened first in
  // `complete_invocation`), `keep_late` keeps them instead of dropping them,
  // and the scope releases them as it closes: after the activation freed
  // its slot, handed on the node's next activation and retried the
  // producers parked on it, so a slow callback holds up no node. Before
  // releasing, it offers the worker's next task to an idle worker
  // (hand_on_to_idle_worker). A scope opened inside another (the completion
  // of another graph's activation inside a callback) releases at its end
  // whatever was kept so far, the outer scope's packets with its own; the
  // callbacks run in the outer scope, whose graph keeps what it drops
  // there.
  class LateReleases {
   public:
    explicit LateReleases(const GraphInner* graph) noexcept : outer_(t_completing) { t_completing = graph; }
    ~LateReleases() {
      t_completing = outer_;
      if (t_late_kept) release_kept();
    }
    LateReleases(const LateReleases&) = delete;
    LateReleases& operator=(const LateReleases&) = delete;

   private:
    [[gnu::cold, gnu::noinline]] static void release_kept() noexcept;
    const GraphInner* const outer_;
  };
  // Keeps `p` for the open scope when the scope is this graph's and
  // dropping `p` would run a host release callback.
  void keep_late(Packet& p) noexcept;
  // keep_late for every input of the activation in `ctx`.
  [[gnu::cold, gnu::noinline]] void keep_inputs_late(Context& ctx) noexcept;

  // ---- internal backpressure ----
  enum class FinishMode : std::uint8_t { Failed = 0, Succeeded = 1, Resume = 2 };
  // The meters and logs of a delivery that found consumer `cn`'s port `p`
  // full (the producer parks), and of one that found room again on a port
  // whose producer was parked; off the path of an ordinary delivery.
  [[gnu::cold, gnu::noinline]] void note_blocked(const Node& producer, Node& cn, std::size_t p,
                                                 std::uint64_t queued, std::uint64_t reserved,
                                                 std::uint64_t incoming);
  [[gnu::cold, gnu::noinline]] void note_unblocked(Node& cn, std::size_t p);
  Result<DeliverOutcome> deliver_outputs(std::size_t node, std::size_t slot);
  // The common hop of a chain, tried first by every delivery: the node's one
  // packet on its one stream goes straight into the idle consumer's claimed
  // activation. That consumer's queue is empty, so there is no room to find
  // or reserve. The output is counted before the hand-over (`counted`), as
  // the full delivery counts before it delivers; that delivery is what is
  // left when the packet was not handed.
  SoleHand hand_on_sole_output(Node& n, Context& ctx, bool& counted) {
    if (n.output_edges.size() != 1 || ctx.num_outputs() == 0) return SoleHand::NotTried;
    std::vector<Packet>& list = ctx.outputs(0);
    if (list.size() != 1) return SoleHand::NotTried;
    const std::size_t edge_id = n.output_edges[0];
    if (stats_level_ != StatsLevel::Off) {
      owned_add(n.stats.outputs, 1);
      counted = true;
    }
    const SoleHand sole = hand_to_sole_consumer(edge_id, list.front());
    if (sole != SoleHand::Handed) return sole;
    list.clear();
    const auto [c, p] = edges_[edge_id]->consumers.front();
    Node& cn = *nodes_[c];
    if (cn.port(p).meter.blocked_since_us.load(std::memory_order_acquire) != 0) [[unlikely]]
      note_unblocked(cn, p);
    submit_claimed(c);
    ctx.discard_staging();
    return sole;
  }
  Result<DeliverOutcome> deliver_outputs_fully(std::size_t node, std::size_t slot, SoleHand sole, bool sole_counted);
  void finish_slot(std::size_t node, std::size_t slot, FinishMode mode);
  // A successful activation's delivery that did not go through: an error
  // drops the outputs and fails the run (false: the slot is freed as after
  // a delivery); a full queue parks the slot with its outputs (true).
  [[gnu::noinline]] bool park_or_fail(std::size_t node, std::uint32_t slot, Result<DeliverOutcome>& r);
  // Parks the node's blocked delivery (an activation's outputs or its
  // close's) until the full queue has room, and tells the waiters.
  void park_delivery(std::size_t node, Parked parked, const DeliverOutcome& blocked);
  // Retries every parked producer (abort, cancel, close, the host waits'
  // progress drive); a dequeue retries only the producer parked on its port.
  void flush_blocked();
  void fold_blocked_time();
  std::vector<std::string> blocked_queue_report(const std::vector<std::size_t>& parked);
  std::vector<std::size_t> blocked_nodes();

  // ---- sending ----
  Status send(std::size_t edge, Packet packet, bool blocking);
  // Waits as a blocking send held at the watermark does, until a send on
  // the edge would not be held: success when there is room; else what the
  // send would answer (its refusals, WouldBlock when no one but the caller
  // could make room), or Timeout at the deadline.
  Status wait_room(std::size_t edge, std::optional<std::chrono::steady_clock::time_point> deadline);
  void leave_watermark_wait(std::size_t edge, bool log);

  // ---- pumping, wake-up, source wakes ----
  void run_node(std::size_t node, TaskTiming* timing) override;
  void wake_source(std::size_t node, std::uint64_t generation, TaskTiming* timing) override;
  void task_completed() override;
  bool run_one_main_task();
  // Runs up to `limit` delegated tasks on the calling thread under one claim
  // of the pumping flag; the number run (0 when another thread is pumping).
  // With `follow`, also runs what those tasks hand on to this thread.
  std::size_t run_main_tasks(std::size_t limit, bool follow = false);
  // One queued task and the chain of activations it hands on, for a thread
  // that waits on the graph (a held sender, a pumping receiver).
  bool run_main_chain();
  bool pump_step();
  bool drive_progress();
  void fire_wakeup() {
    // Without a callback there is nobody to tell, and the count is read only
    // to tell a callback: a fire then costs this load. A callback installed
    // meanwhile is told at installation about whatever work this fire
    // announced (its task was queued before this load, the installation
    // looks at the queues after storing the flag this load reads).
    if (has_wakeup_callback.load(std::memory_order_acquire)) fire_wakeup_now();
  }
  void fire_wakeup_now();
  void set_wakeup_callback(std::shared_ptr<const std::function<void()>> callback);
  // Called after every activation; only a source with a pending wake has
  // anything to arm.
  void arm_source_wake(std::size_t node) {
    const Node& n = *nodes_[node];
    if (n.is_source() && n.wake_pending.load(std::memory_order_acquire)) arm_pending_source_wake(node);
  }
  void arm_pending_source_wake(std::size_t node);
  bool is_quiescent();
  bool is_busy();

  // ---- host threads (graph/host_threads.hpp) ----
  // Counts the calling thread as one that sent into the graph this run.
  void note_producer() {
    if (t_sent_graph == id_ && t_sent_run == host_run_.load(std::memory_order_relaxed)) return;
    note_producer_slow();
  }
  // Whether the calling thread sent into the graph this run.
  bool sent_this_run();
  // Every graph input is closed (true for a graph without inputs).
  bool inputs_all_closed() const noexcept;
  // Every graph input's close has reached its consumers: their ports are
  // closed, so a close attempt made from now on closes every node it leaves
  // with nothing to do. (A close marks the input closed first and its
  // consumers' ports after, or after the sends still delivering.)
  bool input_closes_delivered() const noexcept;
  // Tells the senders held at the watermark to look again at who could make
  // room (a consumer arrived).
  void wake_held_senders() noexcept;
  // Every input closed, the graph idle and producers parked, and a round of
  // progress driven here moved nothing: unless something moves later, the
  // run can never finish.
  bool backpressure_stalled();
  // Records the parked producers' stall as the run's error (record_stall).
  void record_backpressure_stall();
  // Records a stall of internal backpressure (`report`: the blocked queues)
  // as the run's error: its nodes then close, the graph ends, and the state
  // and the last error show what happened.
  void record_stall(const std::string& report);

  // ---- life cycle ----
  Status start();
  void close_edge(std::size_t edge);
  // Tried after every activation, so the looks that keep a busy or open
  // node open are made here, without a call.
  bool try_close_node(std::size_t node) {
    const Node& n = *nodes_[node];
    if (n.closing_hint.load(std::memory_order_acquire) || n.in_flight_hint.load(std::memory_order_acquire) != 0)
      return false;
    // An open input port (read as inputs_finished reads it) keeps the node
    // open: decided without the scheduler lock, which every completion
    // would otherwise take once more.
    const bool abort = aborted();
    if (!abort && !n.inputs_may_be_finished()) return false;
    return try_close_quiet_node(node, abort);
  }
  bool try_close_quiet_node(std::size_t node, bool abort);
  bool try_close_all();
  // Counts a node closed in this run; the last one ends the run.
  void count_closed_node();
  void check_inputs_closed();
  bool all_nodes_closed();
  std::vector<std::string> unclosed_node_names();
  std::vector<std::string> open_input_names();
  void cancel();
  void pause() noexcept { paused.exchange(true); }
  void resume();

  // ---- waiting and reset ----
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  Status wait_done(Deadline deadline);
  Status wait_until_idle(Deadline deadline);
  // The next sleep of a host wait: `host_wait_slice`, cut to the deadline;
  // none once the deadline has passed.
  std::optional<std::chrono::nanoseconds> wait_slice(Deadline deadline) const;
  // The longest a host wait (wait_done, wait_until_idle, a receive) sleeps
  // before it looks at the graph again. Tests lengthen it to show that the
  // wake-ups alone end a wait.
  std::chrono::nanoseconds host_wait_slice{std::chrono::milliseconds(50)};
  // Host waits asleep on the quiet points or on the progress condition (a
  // hint, for tests).
  std::uint64_t parked_host_waits() const noexcept {
    return quiet_waiters_.load(std::memory_order_relaxed) + waiters_.load(std::memory_order_relaxed);
  }
  // The refusal of a wait made from inside one of this graph's own kernel
  // calls or observers (`op` names the wait).
  static Error waiting_inside_callback(std::string_view op);
  Status reset();
  // Shuts down every thread pool (a pool already shut down is unaffected).
  void shutdown_pools() noexcept;

  // ---- lookups and queries ----
  std::optional<std::size_t> edge_id_by_name(std::string_view name) const;
  std::optional<std::size_t> input_edge_by_name(std::string_view port) const;
  std::optional<std::size_t> node_input_ports_len(std::size_t node) const;
  // Closes the edge, then moves a running graph to Draining when it was the
  // last open input.
  void close_edge_pub(std::size_t edge);
  // Sum of the stream's consumer queue lengths; none for an unknown stream.
  std::optional<std::uint64_t> queue_depth_by_name(std::string_view name);
  std::optional<std::uint64_t> dropped_by_name(std::string_view name) const;
  std::vector<std::string_view> executor_names() const;
  std::optional<ExecutorStatsView> executor_stats(std::string_view name) const;
  // ---- statistics ----
  std::optional<NodeStatsSnapshot> node_stats(std::size_t node);
  std::optional<InputQueueStats> input_queue_stats(std::size_t node, std::size_t port, std::uint64_t now_us);
  E2eStats& e2e() noexcept { return e2e_; }

  // ---- live DOT views (defined with the views) ----
  // View 0 topology, 1 compact, 2 diagnostics; any other number draws view 0
  // and touches no baseline.
  std::string to_dot(std::uint8_t view);

  // ---- per-graph locked state ----
  template <class F>
  decltype(auto) with_blocked(F&& f) {
    return blocked_lock_.run_locked([&]() -> decltype(auto) { return std::forward<F>(f)(blocked_); });
  }
  template <class F>
  decltype(auto) with_side_packets(F&& f) {
    return side_packets_lock_.run_locked([&]() -> decltype(auto) { return std::forward<F>(f)(side_packets_); });
  }
  template <class F>
  decltype(auto) with_dot_window(F&& f) {
    return dot_window_lock_.run_locked([&]() -> decltype(auto) { return std::forward<F>(f)(dot_window_); });
  }
  NamedMutex& state_lock() noexcept { return state_lock_; }

  // ---- introspection texts (written in observe/) ----
  // The fixed-width text dump: graph line, node table with input lines,
  // stream lines with watermark and poller lines. Reads only; any state.
  std::string dump();
  std::string dump_pub();
  // The trace ring as chrome-trace JSON; the fixed empty text without a ring.
  std::string to_chrome_trace();

  // ---- run-state atomics ----
  // Node tasks handed to executors and not yet finished. Alone on its cache
  // line: every worker writes it per task it neither hands on nor takes over
  // (see t_task_unit). The thread pumping this graph
  // counts its own claims and finished tasks in pump_in_flight_delta_ and
  // adds them up before it gives the pumping flag back: the count is read
  // only together with that flag (is_busy), and the graph is busy while the
  // flag is held whatever the count says.
  alignas(kCacheLine) std::atomic<std::uint64_t> in_flight{0};
  // One more task in flight (a claim; it may take over the unit of the
  // calling pool task, see t_task_unit), or one fewer (a refused
  // submission).
  void add_in_flight() noexcept;
  void sub_in_flight() noexcept;
  // Read by every dispatch and completion, written rarely (start, pause,
  // reset, parking, installing a callback, pumping): kept apart from the
  // counters that senders and pumps write per packet, whose every write
  // would otherwise cost each worker's next read a miss.
  alignas(kCacheLine) std::atomic<std::uint64_t> pump_cursor{0};
  std::atomic<std::uint64_t> wakeup_requests{0};
  std::atomic<bool> wakeup_armed{false};
  std::atomic<bool> pumping{false};
  std::atomic<bool> paused{false};
  // Set by start once the graph is Running, cleared by reset: nothing is
  // dispatched in Initialized, whatever schedules a node (a resume, a close
  // of an input, a wait driving progress).
  std::atomic<bool> dispatch_open{false};
  // The host freed the graph's handle: sends on inputs kept past that are
  // refused as closed.
  std::atomic<bool> retired{false};
  std::atomic<std::uint64_t> run_started_us{0};
  // Number of nodes in the blocked set, readable without its lock.
  std::atomic<std::size_t> blocked_count{0};
  std::atomic<bool> starting{false};
  std::atomic<bool> has_wakeup_callback{false};
  // Sends between their first check and their end (not while held at the
  // watermark): a packet they queue is about to be taken, so the graph is
  // not idle. Written twice per send, on a line of its own.
  alignas(kCacheLine) std::atomic<std::uint64_t> sends_in_progress{0};
  // Node closes between their claim and the close of their output streams:
  // the graph is busy while one runs, whichever thread runs it.
  std::atomic<std::uint64_t> closes_in_progress{0};
  // Nodes closed in this run.
  std::atomic<std::size_t> closed_nodes{0};

  // ---- the run gate ----
  // Host threads inside an operation on the run state (start, cancel,
  // resume, sends, receives, waits, pump steps, input closes). A reset
  // clears the run state only once it is alone: it raises run_resetting,
  // lets those inside leave (on a terminated, idle graph every such
  // operation ends promptly) and checks the graph again; a thread arriving
  // meanwhile waits until the reset is over. Kernel and observer calls of
  // this graph never wait here: the graph is not idle while one runs, so no
  // reset passes its check. See RunScope.
  //
  // The count is spread over slots of a cache line each, a thread always
  // using the same one, so a sending and a receiving host thread, which
  // both enter per packet, do not pass one line back and forth. Entering
  // adds to the thread's slot and then reads the flag; a reset raises the
  // flag and then reads every slot, all sequentially consistent: either the
  // reset sees the thread inside, or the thread sees the reset and steps
  // back out.
  static constexpr std::size_t kRunSlots = 16;
  struct alignas(kCacheLine) RunSlot {
    std::atomic<std::uint64_t> users{0};
  };
  std::array<RunSlot, kRunSlots> run_slots;
  alignas(kCacheLine) std::atomic<bool> run_resetting{false};
  base::ParkingSpot run_gate;
  // Enter and leave return and take the calling thread's slot.
  std::size_t enter_run();
  void leave_run(std::size_t slot) noexcept;
  // Threads inside the gate now (exact while run_resetting is raised).
  std::uint64_t run_users() const noexcept;

  // The wake-up callback (poisoning ignored).
  std::mutex wakeup_mutex;
  std::shared_ptr<const std::function<void()>> wakeup_callback;  // guarded by wakeup_mutex

 private:
  void finish_close_edge(std::size_t edge);
  // The end of a timed kernel call of the node, which began at `start`
  // (`shared_start`: its task's start reading): its time recorded, traced
  // and watched, or a Process call's left pending.
  void record_timed_call(std::size_t node_index, Node& n, Context& ctx, KernelCallKind kind,
                         TickClock::Reading start, bool shared_start);
  // Leaves a Process call that began at its task's start reading pending
  // (see record_timed_call) when its node's calls may be left so and have
  // lately taken under a microsecond; false when its end must be read now.
  bool pend_call(std::size_t node_index, NodeStats& s, TickClock::Reading start) noexcept {
    const CallRecording recording = call_recording_[node_index];
    if (!recording.may_pend || s.read_ends.load(std::memory_order_relaxed) != 0) return false;
    t_pending_call = PendingCallTiming{&s, start, recording.owned};
    return true;
  }
  // The end of a timed Process call that was not left pending: read and
  // recorded. Out of line, so that the pending case is all a hop carries.
  [[gnu::noinline]] void record_process_call(std::size_t node_index, Node& n, Context& ctx,
                                             TickClock::Reading start);
  // A raw reading is stored as it is and placed only when a snapshot asks
  // how long the node has been busy (see NodeStats).
  void note_busy_since(NodeStats& s, TickClock::Reading start) const noexcept {
    s.busy_since_us.store(start.raw() ? start.bits() : us_since_epoch(start.instant()), std::memory_order_relaxed);
  }
  // Claims an activation of the node (scheduler lock held, a free slot
  // available) and returns its context, reset.
  Context& claim_activation(Node& n, NodeSchedState& s);
  // Hands a claimed activation to the node's executor. The thread pumping
  // this graph keeps it to run next when it can (hand_to_pump): every hop of
  // a pumped chain goes that way, so that look is made where the hop is.
  void submit_claimed(std::size_t node) {
    if (t_pumping == this)
      if (DelegatingExecutor* const d = executors_[nodes_[node]->executor].delegating(); d && hand_to_pump(node, *d))
        return;
    submit_claimed_queued(node);
  }
  void submit_claimed_queued(std::size_t node);
  // Keeps a claimed activation of a node on a delegating executor for the
  // thread pumping this graph (this thread) to run next (pump_next_), when
  // that slot is free and the streak allows; false when it must be queued.
  bool hand_to_pump(std::size_t node, DelegatingExecutor& ex) noexcept;
  // Queues the activation left in pump_next_, if any, as submit_claimed
  // would have (the run of tasks ends before it), waking as it does.
  void queue_pump_next();
  // One packet for a single-port node (Node::single_front_port) whose
  // stream has a producing node: when the node's queue is empty and an
  // activation can be claimed now, the packet goes straight into the
  // claimed slot instead of through the queue (queued and taken at once,
  // under the scheduler lock alone). The producer is the queue's only
  // pusher and takes happen under the scheduler lock, so an empty queue
  // seen under it stays empty: no queued packet is overtaken. False (the
  // packet untouched) when the caller queues it as usual.
  bool hand_over(std::size_t node, Packet& packet, bool take);
  void leave_send_gate(std::size_t edge);
  // The input still takes packets in this run: open, the run going on.
  bool still_accepting(const Edge& e);
  // A send's checks before its timestamp's, in order: the state, the run's
  // cancellation or error, the input closed.
  Status check_sendable(const Edge& e);
  void drop_source_wakes();
  void finish_parked_close(std::size_t node);
  // After parking: if the port that was full has room now, retry at once,
  // since a dequeue between the full check and the parking found nobody to
  // retry.
  void recheck_parked(const DeliverOutcome& blocked);
  // After packets were taken out of `consumer`'s queues: retries the
  // producer parked on each of its ports that now has room for the
  // producer's batch (InputPort::parked_incoming). Room comes back to a
  // port only this way, so no other dequeue needs to look.
  void retry_producers_of(std::size_t consumer);
  // Retries one parked producer now, or, inside a retry on this thread,
  // after the current one (retries do not nest).
  void retry_parked(std::size_t producer);
  void retry_one(std::size_t producer);
  void drain_retries();
  void close_node_at_teardown(std::size_t node);
  void note_producer_slow();
  // Who could still take out the packets that hold a send at the watermark:
  // room may come when the pollers no other live thread takes from hold
  // fewer than `limit` packets and either some poller has such a consumer
  // or the graph is busy. With `describe`, `where` names the pollers
  // nobody drains and what they hold.
  struct WatermarkOutlook {
    bool room_may_come = false;
    std::uint64_t undrained = 0;
    std::string where;
  };
  WatermarkOutlook watermark_outlook(std::uint64_t limit, bool describe);
  // The wait of a send held at the watermark `limit` on the edge: success
  // once there is room, else why it gave up (Timeout at the deadline).
  Status hold_at_watermark(std::size_t edge, std::uint64_t limit,
                           std::optional<std::chrono::steady_clock::time_point> deadline);
  // Why a send held at the watermark gave up, for its status text.
  std::string watermark_refusal(const Edge& e, std::uint64_t limit);

  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<Edge>> edges_;
  std::vector<std::size_t> graph_input_edges_;
  std::vector<std::size_t> graph_output_edges_;
  std::vector<Executor> executors_;
  // Indices of the delegating executors, ascending: what a pump looks at.
  std::vector<std::size_t> delegating_;
  std::vector<std::pair<std::string, std::string>> required_side_packets_;
  GraphSharedRef shared_;
  NameMap graph_input_by_name_;
  NameMap graph_output_by_name_;
  NameMap edge_by_name_;
  StatsLevel stats_level_;
  // What every timed kernel call looks at, fixed for the graph's life and
  // kept here rather than read from the shared state per call (that state
  // keeps its error lock beside the trace ring).
  TraceRing* const trace_;
  const std::uint64_t watchdog_ms_;
  // Per node, how its timed calls are recorded (see record_timed_call): by one
  // thread at a time (a one-slot node on an executor that runs one task at
  // a time: one pool worker, or a delegating executor's one pumping thread
  // at a time), and whether a call's end may be left pending (not when the
  // graph traces or watches its calls).
  struct CallRecording {
    bool owned = false;
    bool may_pend = false;
  };
  std::vector<CallRecording> call_recording_;
  // The graph has one graph output stream, a node produces it and no host
  // sends on it: a node delivers one activation (or its close) at a time,
  // so end-to-end latencies are recorded by one thread at a time.
  bool e2e_owned_ = false;
  std::chrono::steady_clock::time_point epoch_;
  // The graph's number, unique in the process, and its run's: what a
  // thread's note of having sent into it is compared with (note_producer).
  const std::uint64_t id_;
  std::atomic<std::uint64_t> host_run_{1};
  std::mutex producers_mutex_;
  std::vector<std::uint64_t> producers_;  // guarded by producers_mutex_; thread tokens

  // Claims minus finished tasks of the run of delegated tasks in progress
  // (run_main_tasks), wrapping; written only by the thread holding the
  // pumping flag, whose claim and release order it between pumping threads.
  std::uint64_t pump_in_flight_delta_ = 0;
  // The activation the pumping thread runs next, handed to it by its own
  // task instead of queued (kNoPumpNext: none), and how many such it ran
  // back to back. Written only by the thread holding the pumping flag; the
  // flag is not given back while one is held here (see run_main_tasks).
  static constexpr std::size_t kNoPumpNext = SIZE_MAX;
  std::size_t pump_next_ = kNoPumpNext;
  std::uint32_t pump_streak_ = 0;

  // On a line of its own: every send and every pass of a held sender reads
  // the state, and the read-mostly fields above are read by every hop.
  // Changed only under the state lock (a transition reads the state it
  // leaves); read without it, sequentially consistent, so a reader that
  // counted itself in (a send, a close) before reading is ordered against
  // the transition as it was under the lock.
  alignas(kCacheLine) NamedMutex state_lock_{"state lock"};
  std::atomic<GraphState> state_{GraphState::Initialized};  // written under state_lock_

  // The progress condition. The generation is an atomic so that a notifier
  // with nobody waiting takes no lock; waiters register in waiters_ before
  // they lock and re-check, and the notifier reads waiters_ after bumping
  // (both sequentially consistent), so a wake-up is never lost.
  alignas(kCacheLine) std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> waiters_{0};
  // Set by a waiter about to sleep, cleared by the notification that wakes
  // it: events between two sleeps cost no lock and no system call.
  std::atomic<bool> wake_wanted_{false};
  std::mutex progress_mutex_;
  std::condition_variable progress_cv_;
  // The quiet points, on the same mutex and condition: waiters register in
  // quiet_waiters_ and then check the graph, a step's end updates the graph
  // and then reads quiet_waiters_, with a full fence on each side, so either
  // the waiter sees the graph quiet or the step's end sees the waiter. Every
  // send's end reads quiet_waiters_: on a line apart from generation_, which
  // the thread delivering to a poller writes per packet.
  alignas(kCacheLine) std::atomic<std::uint64_t> quiet_generation_{0};
  std::atomic<std::uint64_t> quiet_waiters_{0};
  std::atomic<bool> quiet_wake_wanted_{false};
  // Poller receivers parked on their own poller (park_receiver); a quiet
  // point signals every graph output's pollers while some are.
  std::atomic<std::uint64_t> parked_receivers_{0};

  NamedMutex blocked_lock_{"blocked flush lock"};
  base::IndexSet blocked_;  // guarded by blocked_lock_

  NamedMutex side_packets_lock_{"side packet lock"};
  SidePacketMap side_packets_;  // guarded by side_packets_lock_

  NamedMutex dot_window_lock_{"DOT interval lock"};
  DotWindowState dot_window_;  // guarded by dot_window_lock_

  E2eStats e2e_;
};

// The host callbacks a thread is inside, innermost first: one frame per
// kernel entry point or observer call of a graph. A wait on a graph whose
// callback the thread is inside would wait for that very call, so the waits
// look here first and refuse.
struct CallbackFrame {
  const GraphInner* graph;
  const CallbackFrame* outer;
};
[[gnu::tls_model("initial-exec")]] inline constinit thread_local const CallbackFrame* t_callback_frame = nullptr;

// The graph whose pool task the calling thread runs while that task still
// holds its own unit of the graph's in-flight count. The first activation
// the task claims takes the unit over instead of adding one (and the task's
// end then gives none back): the count is only ever compared with 0, it
// stays above 0 from the claim to the end of the claimed activation's task,
// and the task that handed its unit on is counted running by its pool until
// it ends. A chain of tasks then writes the graph-wide count at neither
// end of a hop.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local const GraphInner* t_task_unit = nullptr;

// Marks the calling thread as inside a callback of `graph` for its lifetime.
class InsideCallback {
 public:
  explicit InsideCallback(const GraphInner* graph) noexcept : frame_{graph, t_callback_frame} {
    t_callback_frame = &frame_;
    // Host code may take long: it never counts in a kernel call's time.
    settle_call_timing_now();
  }
  InsideCallback(const InsideCallback&) = delete;
  InsideCallback& operator=(const InsideCallback&) = delete;
  ~InsideCallback() { t_callback_frame = frame_.outer; }

 private:
  CallbackFrame frame_;
};

// True when the calling thread is inside one of `graph`'s kernel calls or
// observers (a callback of another graph does not count).
inline bool inside_callback_of(const GraphInner* graph) noexcept {
  for (const CallbackFrame* f = t_callback_frame; f != nullptr; f = f->outer)
    if (f->graph == graph) return true;
  return false;
}

// The operations on a graph's run state this thread is inside, innermost
// first: a nested operation (an observer called from a send that sends
// again, a wait inside a pump step's task) does not enter the run gate a
// second time, so a reset waiting for the outer one never blocks it.
struct RunFrame {
  const GraphInner* graph;
  const RunFrame* outer;
};
[[gnu::tls_model("initial-exec")]] inline constinit thread_local const RunFrame* t_run_frame = nullptr;

inline bool inside_run_of(const GraphInner* graph) noexcept {
  for (const RunFrame* f = t_run_frame; f != nullptr; f = f->outer)
    if (f->graph == graph) return true;
  return false;
}

// A host thread inside an operation on `graph`'s run state for its
// lifetime: holds a place in the graph's run gate, unless the thread is
// already inside one or inside one of the graph's own callbacks.
class RunScope {
 public:
  explicit RunScope(GraphInner& graph) : frame_{&graph, t_run_frame} {
    if (!inside_run_of(&graph) && !inside_callback_of(&graph)) {
      slot_ = graph.enter_run();
      counted_ = &graph;
    }
    t_run_frame = &frame_;
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  ~RunScope() {
    t_run_frame = frame_.outer;
    if (counted_ != nullptr) counted_->leave_run(slot_);
  }

 private:
  RunFrame frame_;
  GraphInner* counted_ = nullptr;
  std::size_t slot_ = 0;
};

// The public handle of a running graph.
class Graph {
 public:
  // Builds the plan, logs its warnings, creates the executors (not started),
  // every node's contract, kernel instance, contexts and run records. The
  // graph is Initialized; nothing is opened and no thread runs. A failure
  // leaves nothing behind: every kernel instance already created is
  // destroyed once.
  static Result<Graph> from_config(GraphConfig config);

  explicit Graph(std::shared_ptr<GraphInner> inner) noexcept : inner_(std::move(inner)) {}
  Graph(Graph&&) noexcept = default;
  Graph& operator=(Graph&& other) noexcept;
  // Shuts the graph's thread pools down, then releases the reference. On
  // one of the graph's own workers that worker is detached, never joined.
  ~Graph();

  Status start() { return inner_->start(); }
  GraphState state() { return inner_->state(); }
  void cancel() { inner_->cancel(); }
  void pause() noexcept { inner_->pause(); }
  void resume() { inner_->resume(); }
  Status wait_done() { return inner_->wait_done(std::nullopt); }
  Status wait_done_timeout(std::chrono::nanoseconds timeout);
  Status wait_until_idle() { return inner_->wait_until_idle(std::nullopt); }
  Status reset() { return inner_->reset(); }
  bool pump_step() { return inner_->pump_step(); }
  bool is_idle() { return inner_->is_quiescent(); }
  Result<class Input> input(std::string_view port);
  Status close_input(std::string_view port);
  void close_all_inputs();
  Status set_side_packet(std::string_view name, Packet packet);
  void set_wakeup_callback(std::function<void()> callback);
  Status add_observer(std::string_view port, std::function<void(const Packet&)> fn, bool observe_bounds = false) {
    return inner_->add_observer_fn(port, std::move(fn), observe_bounds);
  }

  // ---- construction from YAML ----
  static Result<Graph> from_yaml(std::string_view text);
  static Result<Graph> from_yaml_file(std::string_view path);

  // ---- pollers (before start only) ----
  Result<Poller> add_poller(std::string_view port);
  Result<Poller> add_poller_with_timestamp_bounds(std::string_view port);
  Result<Poller> add_poller_with_options(std::string_view port, const PollerOptions& options);
  Result<Poller> attach_poller(std::string_view port, const std::optional<PollerOptions>& options,
                                     bool observe_bounds);

  // ---- state, driving, waiting ----
  bool is_paused() const noexcept { return inner_->paused.load(std::memory_order_acquire); }
  std::vector<std::string_view> input_port_names() const;
  std::vector<std::string_view> output_port_names() const;
  // Pump steps until one makes no progress or n made progress; the count of
  // those that did.
  std::size_t pump_steps(std::size_t n);
  Status wait_until_idle_timeout(std::chrono::nanoseconds timeout);
  void clear_wakeup_callback() { inner_->set_wakeup_callback(nullptr); }
  std::uint64_t progress_generation() const noexcept { return inner_->progress_generation(); }

  // ---- queries ----
  std::optional<NodeStatsSnapshot> node_stats(std::size_t node) { return inner_->node_stats(node); }
  std::optional<InputQueueStats> input_queue_stats(std::size_t node, std::size_t port) {
    return inner_->input_queue_stats(node, port, inner_->now_us());
  }
  std::optional<std::uint64_t> queue_depth(std::string_view stream) { return inner_->queue_depth_by_name(stream); }
  std::optional<std::uint64_t> dropped_count(std::string_view stream) const { return inner_->dropped_by_name(stream); }
  std::vector<std::string> counter_names() const { return inner_->shared().counter_names(); }
  std::optional<std::int64_t> counter_value(std::string_view name) const { return inner_->shared().counter_value(name); }
  std::vector<std::string_view> executor_names() const { return inner_->executor_names(); }
  // "Graph{state:{}, nodes:{}, inputs:[...], outputs:[...]}".
  std::string debug_string() const;

  // ---- live DOT views ----
  std::string to_dot() { return inner_->to_dot(0); }
  std::string to_dot_compact() { return inner_->to_dot(1); }
  std::string to_dot_with_stats() { return inner_->to_dot(2); }
  std::string to_dot_with_view(std::uint8_t view) { return inner_->to_dot(view); }

  GraphInner& inner() noexcept { return *inner_; }

  // GraphInner::dump and GraphInner::to_chrome_trace of the shared graph.
  std::string dump();
  std::string to_chrome_trace();
  const std::shared_ptr<GraphInner>& inner_ref() const noexcept { return inner_; }

 private:
  std::shared_ptr<GraphInner> inner_;
};

}  // namespace vorlit::inline engine::graph

namespace vorlit::inline engine::graph {

struct InputBackpressureStats {
  std::string port;
  std::uint64_t limit = 0;
  std::uint64_t queued = 0;
  std::uint64_t waiters = 0;
  std::uint64_t current_blocked_us = 0;
  std::uint64_t events = 0;
  std::uint64_t total_blocked_us = 0;
  bool blocked = false;
};

// The handle of one graph input port; keeps its graph alive.
class Input {
 public:
  Input(std::shared_ptr<GraphInner> graph, std::size_t edge) noexcept : graph_(std::move(graph)), edge_(edge) {}
  Status send(Packet packet) { return graph_->send(edge_, std::move(packet), true); }
  Status try_send(Packet packet) { return graph_->send(edge_, std::move(packet), false); }
  Status wait_room(std::optional<std::chrono::steady_clock::time_point> deadline) {
    return graph_->wait_room(edge_, deadline);
  }
  void close();
  std::size_t edge() const noexcept { return edge_; }
  InputBackpressureStats backpressure_stats() const;
  // "Input{port:`{}`}".
  std::string debug_string() const;

 private:
  std::shared_ptr<GraphInner> graph_;
  std::size_t edge_;
};

namespace test_hooks {
// Runs `hook` on the thread closing a graph input, after the input is marked
// closed and before the close reaches its consumers (null: none), so that a
// test can act at that moment from another thread.
void on_input_close(void (*hook)()) noexcept;
}  // namespace test_hooks

}  // namespace vorlit::inline engine::graph
