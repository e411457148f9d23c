#include "graph/poller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/arith.hpp"
#include "base/log.hpp"
#include "base/number_text.hpp"
#include "executor/task_sink.hpp"
#include "graph/graph.hpp"
#include "graph/host_threads.hpp"

namespace vorlit::inline engine::graph {

using namespace std::chrono_literals;

namespace {

// The poller whose blocking receive the calling thread is in. That receive
// runs delegated producers on this thread; a producer's Block push into this
// poller must not wait for a drainer that is the waiting thread itself.
// Initial-exec: every receive writes it twice, and in the shared library a
// thread-local of the default model is found through a call to
// __tls_get_addr.
[[gnu::tls_model("initial-exec")]] constinit thread_local const PollerInner* t_receiving = nullptr;

// What a test runs at a receive's quiet look (see test_hooks).
std::atomic<void (*)()> g_quiet_look_hook{nullptr};

}  // namespace

void test_hooks::on_quiet_look(void (*hook)()) noexcept {
  g_quiet_look_hook.store(hook, std::memory_order_release);
}

std::string_view overflow_name(PollerOverflow o) noexcept {
  switch (o) {
    case PollerOverflow::Block: return "Block";
    case PollerOverflow::DropOldest: return "DropOldest";
    case PollerOverflow::DropNewest: return "DropNewest";
    case PollerOverflow::Latest: return "Latest";
  }
  return "Block";
}

PollerInner::PollerInner(std::string port_name, std::size_t edge_id, std::optional<PollerOptions> options,
                         bool bounds)
    : capacity(options ? std::optional<std::uint64_t>(options->capacity) : std::nullopt),
      port(std::move(port_name)),
      block_timeout(options ? options->block_timeout : std::nullopt),
      edge(edge_id),
      observe_bounds(bounds),
      overflow(options ? options->overflow : PollerOverflow::Block) {}

template <class F>
decltype(auto) PollerInner::with_queue(F&& f) {
  return lock_.run_locked([&]() -> decltype(auto) {
    struct Mirror {
      PollerInner& p;
      ~Mirror() { p.length_.store(p.queued_count(), std::memory_order_release); }
    } mirror{*this};
    return std::forward<F>(f)();
  });
}

std::size_t PollerInner::size() const {
  return lock_.run_locked([&] { return queued_count(); });
}

std::pair<std::uint64_t, std::uint64_t> PollerInner::queued_totals() const {
  return lock_.run_locked([&] {
    std::uint64_t bytes = holds_first() ? first_.byte_size() : 0;
    for (const Packet& p : queue_) bytes = arith::sat_add(bytes, p.byte_size());
    return std::pair<std::uint64_t, std::uint64_t>(queued_count(), bytes);
  });
}

void PollerInner::log_overflow(std::uint64_t d, std::uint64_t queued) const {
  if (!is_power_of_two(d)) return;
  base::log_warn(fmt::format("poller overflow: output `{}` policy={} capacity={} queued={} dropped_total={}", port,
                             overflow_name(overflow), capacity.value_or(0), queued, d));
}

bool PollerInner::push(GraphInner& g, Packet packet) {
  if (!active.load(std::memory_order_acquire)) return false;
  if (capacity) return push_bounded(g, std::move(packet));
  // Unbounded: the packet is queued unless the poller went inactive, with
  // none of the overflow policies' or the Block wait's state.
  GraphShared& shared = g.shared();
  const bool queued = with_queue([&] {
    if (!active.load(std::memory_order_acquire)) return false;
    shared.on_enqueue(packet.byte_size());
    if (queue_.empty() && !holds_first() && holds_entry(packet)) {
      first_ = std::move(packet);
    } else {
      queue_.push_back(std::move(packet));
    }
    return true;
  });
  if (!queued) return false;
  arrivals.signal();
  return true;
}

bool PollerInner::push_bounded(GraphInner& g, Packet packet) {
  GraphShared& shared = g.shared();
  bool entered = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  enum class Outcome : std::uint8_t { Queued, DroppedNewest, Full, Inactive };
  for (;;) {
    // Read before the look at the queue, for the wait below (only a Block
    // poller waits).
    const std::uint64_t gen = blocking_producers_ ? g.progress_generation() : 0;
    // Packets pushed out by the policy are released after the lock.
    std::vector<Packet> removed;
    std::uint64_t queued = 0;
    const Outcome outcome = with_queue([&] {
      if (!active.load(std::memory_order_acquire)) return Outcome::Inactive;
      // A Block push from inside this poller's own receive queues past the
      // capacity for that one packet: the receive takes it next.
      if (!capacity || queue_.size() < *capacity || (overflow == PollerOverflow::Block && t_receiving == this)) {
        shared.on_enqueue(packet.byte_size());
        queue_.push_back(std::move(packet));
        queued = queue_.size();
        return Outcome::Queued;
      }
      switch (overflow) {
        case PollerOverflow::DropOldest:
          shared.on_dequeue(queue_.front().byte_size());
          removed.push_back(std::move(queue_.front()));
          queue_.pop_front();
          break;
        case PollerOverflow::Latest:
          for (Packet& p : queue_) {
            shared.on_dequeue(p.byte_size());
            removed.push_back(std::move(p));
          }
          queue_.clear();
          break;
        case PollerOverflow::DropNewest:
          queued = queue_.size();
          return Outcome::DroppedNewest;
        case PollerOverflow::Block:
          queued = queue_.size();
          return Outcome::Full;
      }
      shared.on_enqueue(packet.byte_size());
      queue_.push_back(std::move(packet));
      queued = queue_.size();
      return Outcome::Queued;
    });
    switch (outcome) {
      case Outcome::Inactive:
        if (entered) meter.leave(g.now_us());
        return false;
      case Outcome::DroppedNewest:
        log_overflow(dropped.fetch_add(1, std::memory_order_relaxed) + 1, queued);
        return false;
      case Outcome::Queued:
        arrivals.signal();
        if (!removed.empty()) log_overflow(dropped.fetch_add(removed.size(), std::memory_order_relaxed) + removed.size(), queued);
        if (entered) {
          if (auto left = meter.leave(g.now_us()); left && is_power_of_two(left->first))
            base::log_info(fmt::format("poller backpressure #{} cleared: output `{}` resumed after {}us", left->first,
                                       port, left->second));
        }
        return true;
      case Outcome::Full:
        break;
    }
    // Block: wait for the host to take something.
    const auto now = std::chrono::steady_clock::now();
    if (!entered) {
      entered = true;
      // The wait is no part of the call whose outputs these are.
      settle_call_timing_now();
      if (auto [opened, events] = meter.enter(g.now_us()); opened && is_power_of_two(events))
        base::log_warn(fmt::format(
            "poller backpressure #{}: output `{}` blocked (policy=Block, capacity={}, queued={}, timeout={}); waiting "
            "for the host to drain concurrently",
            events, port, capacity.value_or(0), queued,
            block_timeout ? fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(*block_timeout).count())
                          : std::string("none")));
      if (block_timeout) {
        if (*block_timeout < std::chrono::steady_clock::time_point::max() - now) deadline = now + *block_timeout;
      }
    }
    if (!active.load(std::memory_order_acquire) || g.aborted()) {
      meter.leave(g.now_us());
      return false;
    }
    if (deadline && now >= *deadline) {
      meter.leave(g.now_us());
      g.fail(Error::kernel_failed(fmt::format(
          "poller on output port `{}`: blocked for {} waiting for the host to free a slot (capacity {}, queued {}). "
          "`PollerOverflow::Block` requires a host that drains the poller *concurrently*; a host that sends/waits "
          "first and drains afterwards will deadlock, because the producer parks inside dispatch and never reaches "
          "`poller.next()`. Use `Latest`/`DropOldest`/`DropNewest`, raise the capacity, drain from another thread, "
          "or set `PollerOptions::with_block_timeout(None)` if you are certain a concurrent drainer exists.",
          port, text::duration_to_string(*block_timeout), capacity.value_or(0), queued)));
      return false;
    }
    // Work this thread handed on goes to another worker while it waits.
    task_may_block();
    auto slice = std::chrono::nanoseconds(100ms);
    if (deadline) slice = std::min<std::chrono::nanoseconds>(slice, *deadline - now);
    g.wait_progress(gen, slice);
  }
}

std::optional<Packet> PollerInner::pop(GraphInner& g) {
  // An empty queue, from its mirror: a push stores the length before it
  // releases the lock and then moves the arrivals' epoch, so a receiver that
  // read the moved epoch (or pushed itself) reads the new length here.
  if (length_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::optional<Packet> out = with_queue([&]() -> std::optional<Packet> {
    if (holds_first()) return std::optional<Packet>(std::exchange(first_, Packet()));
    if (queue_.empty()) return std::nullopt;
    Packet p = std::move(queue_.front());
    queue_.pop_front();
    return p;
  });
  // The packet leaves the graph's totals after the lock, as a node's take
  // does: the dequeue may wake a sender held at the watermark, which must
  // not happen while the delivering worker waits for this lock.
  if (out) g.shared().on_dequeue(out->byte_size());
  // Room came back: only a producer held by this poller's Block policy, or a
  // sender at the watermark that sleeps on the graph's progress (one that may
  // pump delegated work; others wait on the queued total itself), waits for
  // that. Other receives write no graph-wide line per packet.
  if (out && (blocking_producers_ ||
              (g.shared().config().max_queued_packets != 0 && g.has_delegating_executor())))
    g.notify_progress();
  return out;
}

PollerInner::Taken PollerInner::take_all(GraphInner& g) {
  return with_queue([&] {
    Taken taken;
    if (holds_first()) taken.first = std::exchange(first_, Packet());
    taken.rest = std::exchange(queue_, {});
    taken.for_each([&](const Packet& p) { g.shared().on_dequeue(p.byte_size()); });
    return taken;
  });
}

void PollerInner::drain(GraphInner& g) {
  Taken taken = take_all(g);
  taken = {};  // released after the lock
  g.notify_progress();
}

void PollerInner::new_consumer_run() noexcept {
  std::uint64_t w = consumer_word.load(std::memory_order_acquire);
  while (!consumer_word.compare_exchange_weak(w, ((w >> 32) + 1) << 32, std::memory_order_acq_rel)) {
  }
}

PollerEvent PollerEvent::from(vorlit::Packet p) {
  PollerEvent e;
  if (!p.empty()) {
    e.kind = Kind::Packet;
    e.packet = std::move(p);
  } else if (p.timestamp() == Timestamp::Done()) {
    e.kind = Kind::Done;
  } else {
    e.kind = Kind::TimestampBound;
    e.bound = p.timestamp();
  }
  return e;
}

// ---- Poller ----

Poller& Poller::operator=(Poller&& other) noexcept {
  if (this != &other) {
    unsubscribe();
    graph_ = std::move(other.graph_);
    inner_ = std::move(other.inner_);
  }
  return *this;
}

Poller::~Poller() { unsubscribe(); }

void Poller::unsubscribe() noexcept {
  if (!inner_ || !graph_) return;
  try {
    inner_->active.exchange(false, std::memory_order_acq_rel);
    Edge& e = graph_->edge(inner_->edge);
    e.pollers_lock.run_locked([&] {
      if (!e.pollers) return;
      auto next = std::make_shared<std::vector<std::shared_ptr<PollerInner>>>();
      for (const auto& p : *e.pollers)
        if (p != inner_) next->push_back(p);
      e.pollers = std::move(next);
    });
    inner_->drain(*graph_);
    graph_->notify_progress();
  } catch (const std::exception& ex) {
    base::log_warn(fmt::format("poller unsubscription failed: {}", ex.what()));
  }
}

Poller::Deadline Poller::deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  // A timeout too large for the clock means no deadline.
  if (timeout >= std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
  return now + timeout;
}

Result<std::optional<Packet>> Poller::wait_next(Deadline deadline) {
  GraphInner& g = *graph_;
  // The receive would wait for the run, which waits for the callback this
  // thread is in; with a deadline it would only wait that out.
  if (inside_callback_of(&g)) return unexpected(GraphInner::waiting_inside_callback("a poller receive"));
  const RunScope scope(g);
  if (note_consumer(inner_)) g.wake_held_senders();
  // A packet that is there already is taken before any of the wait's state
  // is set up: a receiver that keeps up with a steady stream finds one on
  // most calls. Taking nothing changes nothing, and the wait looks again.
  if (auto p = inner_->pop(g)) return std::optional<Packet>(std::move(*p));
  return wait_for_packet(g, deadline);
}

// Out of line: the first look in wait_next then sets up none of its frame.
[[gnu::noinline]] Result<std::optional<Packet>> Poller::wait_for_packet(GraphInner& g, Deadline deadline) {
  struct Receiving {
    const PollerInner* outer;
    explicit Receiving(const PollerInner* p) noexcept : outer(t_receiving) { t_receiving = p; }
    Receiving(const Receiving&) = delete;
    Receiving& operator=(const Receiving&) = delete;
    ~Receiving() { t_receiving = outer; }
  } receiving(inner_.get());
  // A receiver that may have delegated work to run wakes at every step of
  // the graph; any other waits for this poller alone.
  const bool pumps = g.has_delegating_executor();
  bool spun = false;
  // The progress generation at which the graph was last found stalled in
  // internal backpressure: a stall is reported only once it has lasted a
  // whole wait slice with nothing moving.
  // (A flag beside the value rather than an optional: GCC 12 takes the
  // optional's payload for read uninitialised here.)
  bool stall_seen = false;
  std::uint64_t stalled_at = 0;
  for (;;) {
    // Both counters are read before the pop: a packet pushed after the pop
    // found nothing then ends the wait at once. The generation only for a
    // receiver that waits on it: a receiver reading it per packet would pull
    // the line away from the thread delivering to the poller, which writes it.
    const std::uint64_t gen = pumps ? g.progress_generation() : 0;
    const std::uint64_t seen = inner_->arrivals.epoch();
    if (auto p = inner_->pop(g)) return std::optional<Packet>(std::move(*p));
    if (g.shared().has_error())
      if (auto err = g.shared().first_error()) return unexpected(std::move(*err));
    if (is_closed()) return inner_->pop(g);
    if (pumps) {
      // A chain of handed-on tasks could run long past a deadline, which is
      // looked at between runs: a receive with one runs a task at a time.
      if (deadline ? g.run_one_main_task() : g.run_main_chain()) continue;
    } else if (!spun) {
      // The next packet of a steady stream is usually a few microseconds
      // away: catch it before paying for the checks below and a sleep.
      spun = true;
      if (inner_->arrivals.spin(seen)) continue;
    }
    spun = false;
    // Whether every input's close has reached its consumers, looked at
    // before the close attempt and the look at the graph below: another
    // thread may send and then close meanwhile, and what it sent after a
    // quiet look is still to come; and a close that has reached the ports
    // lets the close attempt close the nodes it leaves with nothing to do,
    // which hand on whatever they emit as they close before their streams
    // end.
    const bool closed = g.input_closes_delivered();
    if (g.try_close_all()) continue;
    // Nothing in the graph can move. The end for a thread that sent into it
    // this run: the next packet would have to be its own. With every input
    // closed and nothing parked, nothing can arrive any more either. Any
    // other receiver waits for another host thread to send or close.
    bool quiet = g.is_quiescent();
    if (quiet) [[unlikely]]
      if (void (*const hook)() = g_quiet_look_hook.load(std::memory_order_acquire)) hook();
    if (quiet && (closed || g.sent_this_run())) return inner_->pop(g);
    // Producers parked on an idle graph whose inputs are closed, and still
    // so a wait slice later with nothing moved meanwhile: a stall, recorded
    // as the run's error, which the next pass returns.
    bool watching = false;
    if (!quiet && g.backpressure_stalled()) {
      const std::uint64_t now_gen = g.progress_generation();
      if (stall_seen && stalled_at == now_gen) {
        g.record_backpressure_stall();
        continue;
      }
      stall_seen = true;
      stalled_at = now_gen;
      watching = true;
    } else {
      stall_seen = false;
    }
    auto slice = g.wait_slice(deadline);
    if (!slice) return unexpected(Error::timeout());
    if (pumps) {
      g.wait_progress(gen, *slice);
    } else if (watching) {
      g.park_receiver(*inner_, seen, std::chrono::steady_clock::now() + *slice, false);
    } else {
      g.park_receiver(*inner_, seen, deadline, !quiet);
    }
  }
}

std::optional<Packet> Poller::next() {
  auto r = wait_next(std::nullopt);
  return r ? std::move(*r) : std::nullopt;
}

Result<std::optional<Packet>> Poller::next_timeout(std::chrono::nanoseconds timeout) {
  return wait_next(deadline_after(timeout));
}

std::optional<PollerEvent> Poller::next_event() {
  auto p = next();
  if (!p) return std::nullopt;
  return PollerEvent::from(std::move(*p));
}

Result<std::optional<PollerEvent>> Poller::next_event_timeout(std::chrono::nanoseconds timeout) {
  auto r = next_timeout(timeout);
  if (!r) return unexpected(std::move(r).error());
  if (!*r) return std::optional<PollerEvent>();
  return std::optional<PollerEvent>(PollerEvent::from(std::move(**r)));
}

std::optional<Packet> Poller::try_next() {
  const RunScope scope(*graph_);
  if (note_consumer(inner_)) graph_->wake_held_senders();
  return inner_->pop(*graph_);
}

std::optional<PollerEvent> Poller::try_next_event() {
  const RunScope scope(*graph_);
  if (note_consumer(inner_)) graph_->wake_held_senders();
  auto p = inner_->pop(*graph_);
  if (!p) return std::nullopt;
  return PollerEvent::from(std::move(*p));
}

Result<std::optional<Packet>> Poller::try_next_result() {
  const RunScope scope(*graph_);
  if (note_consumer(inner_)) graph_->wake_held_senders();
  if (auto p = inner_->pop(*graph_)) return std::optional<Packet>(std::move(*p));
  if (auto err = graph_->shared().first_error()) return unexpected(std::move(*err));
  if (is_closed()) return inner_->pop(*graph_);
  return std::optional<Packet>();
}

PollerBackpressureStats Poller::backpressure_stats() const {
  PollerBackpressureStats s;
  s.capacity = inner_->capacity;
  s.port = inner_->port;
  s.queued = inner_->size();
  s.dropped = inner_->dropped.load(std::memory_order_relaxed);
  const BlockedMeter::Snapshot m = inner_->meter.snapshot(graph_->now_us());
  s.waiters = m.waiters;
  s.current_blocked_us = m.current_us;
  s.events = m.events;
  s.total_blocked_us = m.total_us;
  s.blocked = m.blocked;
  s.overflow = inner_->overflow;
  return s;
}

std::string Poller::debug_string() const {
  std::size_t pending = 0;
  try {
    pending = inner_->size();
  } catch (const InternalFault&) {
  }
  return fmt::format("Poller{{port:`{}`, pending:{}}}", graph_->edge(inner_->edge).name, pending);
}

}  // namespace vorlit::inline engine::graph
