// The one wrapper around every kernel entry point a running graph calls.
#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "base/tick_clock.hpp"
#include "core/buffer_pool.hpp"
#include "core/packet.hpp"
#include "graph/graph.hpp"

namespace vorlit::inline engine::graph {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Undoes whatever part of the call's set-up was done, in reverse order, also
// when a fault leaves the call half way. The normal path disarms each step
// as it completes it.
struct CallScope {
  explicit CallScope(NodeStats& s) noexcept : stats(s) {}
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  NodeStats& stats;
  packet::CowFrame cow;
  bool cow_pushed = false;
  bool counted = false;
  bool single = false;
  bool pool_installed = false;
  bool pool_lent = false;
  BufferPoolRef previous_pool;

  ~CallScope() {
    if (cow_pushed) packet::leave_cow_frame(cow);
    if (counted) stats.leave_call(single);
    if (pool_lent) buffer_pool::end_lend();
    if (pool_installed) buffer_pool::restore_current(std::move(previous_pool));
  }
};

// Once a Process call whose end was not read turns out to have taken a
// microsecond or more, this many of the node's next calls have their ends
// read (the count starts again at every call that takes that long).
constexpr std::uint32_t kReadEnds = 64;

// A Process call's time into the node's counters. `owned`: the node's
// calls are recorded by one thread at a time (see record_timed_call), so no
// read-modify-write is needed.
void add_process_time(NodeStats& s, std::uint64_t m, bool owned) noexcept {
  // A call of 0 microseconds changes neither the sum nor the maximum, which
  // lie on another line than its bucket (see NodeStats).
  if (owned) {
    if (m != 0) {
      owned_add(s.total_us, m);
      owned_max(s.max_us, m);
    }
    owned_add(s.buckets[latency_bucket(m)], 1);
  } else {
    if (m != 0) {
      s.total_us.fetch_add(m, kRelaxed);
      atomic_max(s.max_us, m);
    }
    s.buckets[latency_bucket(m)].fetch_add(1, kRelaxed);
  }
}

// The host's log callback is host code too (see settle_call_timing_now).
const bool g_log_hook = (base::set_before_log_callback([]() noexcept { settle_call_timing_now(); }), true);
}  // namespace

void settle_call_timing_us(NodeStats& s, std::uint64_t m, bool owned) noexcept {
  // The reading came after the engine handed the call's outputs on: a
  // microsecond or more may be partly that, so the node's next calls are
  // timed at their ends.
  if (m != 0 && s.read_ends.load(kRelaxed) != kReadEnds) s.read_ends.store(kReadEnds, kRelaxed);
  add_process_time(s, m, owned);
}

namespace {

// Where a timed call starts: the first Process call of a timed task starts
// from the reading its executor took when the task started (only the claim
// of the activation lies between them); every other call reads the clock.
// The task's reading is withdrawn either way (it is used once). `shared`:
// the call took the task's reading.
inline TickClock::Reading timed_call_start(bool may_share, bool& shared) noexcept {
  const TickClock::Reading task_started = std::exchange(t_task_started, {});
  shared = may_share && !task_started.empty();
  return shared ? task_started : TickClock::read();
}

}  // namespace

// The end of a timed call, which has returned: its time into the node's
// counters, the trace and the watchdog, or left pending.
[[gnu::always_inline]] inline void GraphInner::record_timed_call(std::size_t node_index, Node& n, Context& ctx,
                                                                 KernelCallKind kind, TickClock::Reading start,
                                                                 bool shared_start) {
  // Reading the clock costs as much as a cheap node's whole hop on some
  // machines (the time stamp counter waits for every load before it). The
  // first call of a timed task, of a node whose calls take under a
  // microsecond, is left pending instead: its task's end reading settles it
  // (t_pending_call). When that task ends within the microsecond the call
  // began in, the call took 0 microseconds, as a reading here would have
  // said; otherwise its time runs to that reading, and the node's next
  // calls are read here again. Calls that are traced or watched always
  // read their end.
  // A one-slot node whose executor runs one task at a time (a pool of one
  // worker, or a delegating executor: one thread pumps a graph at a time)
  // has its calls recorded in order, by one thread at a time, even when a
  // call is settled after its slot was given back. Otherwise the next call
  // may be recorded on another thread meanwhile.
  if (shared_start && pend_call(node_index, n.stats, start)) return;
  const bool owned = call_recording_[node_index].owned;
  TraceRing* const trace = trace_;
  const std::uint64_t watchdog_ms = watchdog_ms_;
  const std::uint64_t m = start.micros_until(TickClock::read());
  if (trace != nullptr) {
    trace->record(static_cast<std::uint32_t>(node_index), static_cast<std::uint8_t>(kind),
                  static_cast<std::int64_t>(us_since_epoch(start.instant())), static_cast<std::int64_t>(m),
                  ctx.input_timestamp());
  }
  if (kind == KernelCallKind::Process) {
    add_process_time(n.stats, m, owned);
    const std::uint32_t left = n.stats.read_ends.load(kRelaxed);
    if (m != 0) {
      if (left != kReadEnds) n.stats.read_ends.store(kReadEnds, kRelaxed);
    } else if (left != 0) {
      n.stats.read_ends.store(left - 1, kRelaxed);
    }
  }
  if (watchdog_ms != 0) {
    if (auto warning = watchdog_warning(n.name, kind, m, watchdog_ms)) base::log_warn(*warning);
  }
}

std::int32_t GraphInner::call_kernel(std::size_t node_index, std::size_t slot, KernelCallKind kind) {
  Node& n = node(node_index);
  const bool full = full_stats();
  CallScope scope(n.stats);

  if (full) {
    packet::enter_cow_frame(scope.cow);
    scope.cow_pushed = true;
  }
  Context& ctx = n.context(slot);
  TickClock::Reading start{};
  bool shared_start = false;
  if (full) {
    start = timed_call_start(kind == KernelCallKind::Process && !n.rate_period, shared_start);
  } else {
    t_task_started = {};
  }
  const bool single = n.max_in_flight == 1;
  const std::uint64_t was_running = n.stats.enter_call(single);
  scope.single = single;
  scope.counted = true;
  if (full && was_running == 0) note_busy_since(n.stats, start);

  if (kind == KernelCallKind::Process && n.rate_period) {
    const auto fired = full ? start.instant() : std::chrono::steady_clock::now();
    n.with_last_fire([&](std::optional<std::chrono::steady_clock::time_point>& last) { last = fired; });
  }

  // A thread with no pool current (a pool worker, a host thread pumping) is
  // lent the graph's reference for the call: the graph holds it until the
  // call has returned, and no reference count changes. A thread that has
  // this graph's pool current already (a kernel calling into its own graph)
  // keeps it; one with another pool current has this one installed.
  const BufferPoolRef& pool = shared().buffer_pool();
  switch (buffer_pool::lend_unless_current(pool)) {
    case buffer_pool::LendResult::AlreadyCurrent: break;
    case buffer_pool::LendResult::Lent: scope.pool_lent = true; break;
    case buffer_pool::LendResult::Refused:
      scope.previous_pool = buffer_pool::set_current(pool);
      scope.pool_installed = true;
      break;
  }

  std::int32_t status = 0;
  // The kernel may block (or call into a graph that waits).
  MayBlockScope may_block;
  const InsideCallback inside(this);
  switch (kind) {
    case KernelCallKind::Open: status = n.kernel().open(ctx); break;
    case KernelCallKind::Process: status = n.kernel().process(ctx); break;
    case KernelCallKind::Close: status = n.kernel().close(ctx); break;
  }

  if (full) {
    const CowCopyCounters cow = packet::leave_cow_frame(scope.cow);
    scope.cow_pushed = false;
    if (kind == KernelCallKind::Process) n.stats.add_copies(cow.copies, cow.bytes, single);
  }
  n.stats.leave_call(single);
  scope.counted = false;
  if (full) record_timed_call(node_index, n, ctx, kind, start, shared_start);
  return status;
}

void GraphInner::record_process_call(std::size_t node_index, Node& n, Context& ctx, TickClock::Reading start) {
  record_timed_call(node_index, n, ctx, KernelCallKind::Process, start, /*shared_start=*/false);
}

}  // namespace vorlit::inline engine::graph
