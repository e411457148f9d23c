// The run state every part of one running graph shares: its settings, its
// first error, the cancelled flag and the close reason derived from both, the
// graph-wide named counters, the totals of queued packets and bytes that the
// watermark is compared with, the buffer pool, the optional trace ring and an
// arena for the first error's C string. Held behind a shared pointer by the
// running graph and by each of its kernel contexts; a kernel runner has its
// own. Every operation is safe from any thread at any time.
//
// Locks: "error lock" (first_error_) and "counter lock" (counters_) are
// leaves: nothing else is taken while either is held, and record_error logs
// only after releasing the error lock, so a log callback may read the error.
// The trace ring and the arena have their own locks, also leaves.
//
// Memory ordering: the error bit of stop_ is set (release) while the error
// lock is held, so a thread that sees it (acquire) and then calls
// first_error() always gets the error. The totals are relaxed: their readers (the
// watermark, statistics) accept a momentarily stale value.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/buffer_pool.hpp"
#include "base/named_mutex.hpp"
#include "base/parking.hpp"
#include "base/cstr_arena.hpp"
#include "base/log.hpp"
#include "base/status.hpp"
#include "core/trace_ring.hpp"

namespace vorlit::inline engine {

// Only held here: a kernel's view of its context does not carry the
// configuration reader with it.
struct GraphConfig;

// Why a kernel's close entry runs.
inline constexpr std::uint32_t CLOSE_NORMAL = 0;
inline constexpr std::uint32_t CLOSE_ERROR = 1;
inline constexpr std::uint32_t CLOSE_CANCELLED = 2;

// Counts the packets and payload bytes a running graph holds in its input
// and poller queues, when asked.
class QueuedTotalsSource {
 public:
  virtual void queued_totals(std::uint64_t& packets, std::uint64_t& bytes) const = 0;

 protected:
  ~QueuedTotalsSource() = default;
};

class GraphShared {
 public:
  // A pool bounded by buffer_pool_max_bytes, and a trace ring when
  // trace_capacity is above 0. Cannot fail.
  explicit GraphShared(GraphConfig config);
  ~GraphShared();
  GraphShared(const GraphShared&) = delete;
  GraphShared& operator=(const GraphShared&) = delete;

  const GraphConfig& config() const noexcept { return *config_; }
  const BufferPoolRef& buffer_pool() const noexcept { return buffer_pool_; }
  // Null when tracing is off.
  TraceRing* trace() noexcept { return trace_ ? &*trace_ : nullptr; }

  // Keeps the first error of the run and logs its display text at level 0;
  // later ones are logged at level 1 as "(subsequent error, ignored) ..." and
  // dropped.
  void record_error(Error error);
  std::optional<Error> first_error() const;
  bool has_error() const noexcept { return (stop_.load(std::memory_order_acquire) & kStopError) != 0; }
  bool is_cancelled() const noexcept { return (stop_.load(std::memory_order_acquire) & kStopCancelled) != 0; }
  // Failed or cancelled: one load, which every hop makes.
  bool stopped() const noexcept { return stop_.load(std::memory_order_acquire) != 0; }
  // Returns whether the run was already cancelled.
  bool cancel() noexcept { return (stop_.fetch_or(kStopCancelled, std::memory_order_acq_rel) & kStopCancelled) != 0; }
  // CLOSE_CANCELLED over CLOSE_ERROR over CLOSE_NORMAL.
  std::uint32_t close_reason() const noexcept;
  // The first error's display text ("" without one) as a C string that stays
  // valid as long as this state, across resets.
  const char* error_cstr();

  // Adds to the named counter (created at 0), wrapping on overflow.
  void counter_add(std::string_view name, std::int64_t delta);
  // Adds `delta` to each named counter under one taking of the counter lock
  // (a name listed twice gets it twice).
  void counter_add_each(std::span<const std::string_view> names, std::int64_t delta);
  // Names in ascending byte order ("Z" before "a").
  std::vector<std::string> counter_names() const;
  // None when no counter of that exact name exists.
  std::optional<std::int64_t> counter_value(std::string_view name) const;

  // Sequentially consistent: a sender held at the watermark pairs this read
  // with its parked count (see on_dequeue).
  std::uint64_t total_queued() const noexcept;
  // The same read for a thread about to queue a packet: it takes the
  // totals' line for writing at once (see saturating_sub), so the count
  // that follows finds it here.
  std::uint64_t total_queued_before_enqueue() noexcept;
  std::uint64_t total_queued_bytes() const noexcept;
  // For every packet pushed into a consumer input queue or a poller queue;
  // both totals stop at the 64-bit maximum instead of wrapping, as they stop
  // at 0 going down.
  void on_enqueue(std::uint64_t bytes) noexcept;
  // For every packet taken out of such a queue, dropped or drained; neither
  // total goes below 0.
  void on_dequeue(std::uint64_t bytes) noexcept;
  // The same for `packets` packets of `bytes` bytes in all, in one change of
  // each total: a delivery onto several queues counts them before its first
  // push, an activation taking one packet from each of several ports counts
  // them after its last take. Either way the totals run ahead of the queues
  // for a moment, never behind them: no sender gets past the watermark on
  // their account, and a take never meets a total that has not counted its
  // packet yet.
  void on_enqueue_many(std::uint64_t packets, std::uint64_t bytes) noexcept;
  void on_dequeue_many(std::uint64_t packets, std::uint64_t bytes) noexcept;
  // Within a task of this graph, the packets the calling thread takes out of
  // queues leave the packet total when the task settles them, net of those
  // it queues meanwhile: a take and the queueing of what the activation
  // emits, which a pass-through node makes in every task, then write the
  // graph-wide line not at all, and a task that takes more than it queues
  // writes it once. The total runs ahead of the queues meanwhile, as it
  // may. defer_takes opens the deferral for the calling thread unless it
  // holds another graph's (false then: this graph's takes count at once);
  // settle_takes applies what is pending and closes it, or, when the
  // thread's run of tasks goes on (a task it handed itself runs next),
  // keeps it open unless many takes are pending. A deferral left open is
  // settled by the next task of the run: a thread leaves none behind.
  bool defer_takes() noexcept;
  void settle_takes(bool run_goes_on) noexcept;
  // True when max_queued_packets is set and the total has reached it.
  bool over_watermark() const noexcept;
  // A running graph hands its queues over as the source of the byte total,
  // which only introspection reads, and of the packet total too when no
  // max_queued_packets makes senders read it per packet: enqueues and
  // dequeues then write no graph-wide counter for it (one written per
  // packet costs every worker). Set before the graph runs; null again (the
  // owner's teardown) goes back to counting both.
  void count_on_read(const QueuedTotalsSource* source) noexcept;

  // Senders held at the watermark park here (GraphInner::send). A dequeue
  // that brings the total down to the low-water mark signals it while some
  // sender is parked, so a held sender wakes once for a stretch of room
  // rather than once per freed place. The runtime also signals it when the
  // graph goes quiet or the run aborts.
  base::ParkingSpot watermark_room;
  // Sender count on watermark_room, kept by the senders around their park.
  std::atomic<std::uint64_t> senders_parked{0};
  // max_queued_packets minus half of it (at least 1): the total at which
  // parked senders are woken.
  std::uint64_t low_water() const noexcept { return low_water_; }

  // The trace ring's events oldest first; empty when tracing is off.
  std::vector<TraceEvent> trace_snapshot() const;

  // Prepares another run: no first error, both flags false, totals 0, no
  // counters, an empty trace. The configuration, the pool with its pooled
  // blocks and the arena with its texts stay.
  void reset_run_state();

 private:
  const std::unique_ptr<const GraphConfig> config_;  // never null
  const BufferPoolRef buffer_pool_;
  std::optional<TraceRing> trace_;

  mutable NamedMutex error_lock_{"error lock"};
  std::optional<Error> first_error_;  // guarded by error_lock_
  // Whether the run has an error (set under error_lock_) and whether it was
  // cancelled, as bits of one byte.
  static constexpr std::uint8_t kStopError = 1;
  static constexpr std::uint8_t kStopCancelled = 2;
  std::atomic<std::uint8_t> stop_{0};

  mutable NamedMutex counter_lock_{"counter lock"};
  std::map<std::string, std::int64_t, std::less<>> counters_;  // guarded by counter_lock_

  // With a watermark, every enqueue and dequeue writes the packet total: it
  // sits on a line of its own, so the flags every hop reads (stop_) do not
  // move with it, and what its writers only read sits on the next one: a
  // writer whose first touch of the totals' line were a read would fetch it
  // twice (see saturating_sub).
  static constexpr std::size_t kLine = 64;
  alignas(kLine) std::atomic<std::uint64_t> total_queued_{0};
  std::atomic<std::uint64_t> total_queued_bytes_{0};
  alignas(kLine) std::atomic<const QueuedTotalsSource*> totals_source_{nullptr};
  std::uint64_t low_water_ = 0;
  // With a watermark a held sender reads the live packet total, so it is
  // counted whatever the source; the bytes are only ever read by
  // introspection.
  bool watermark_ = false;
  bool counts_packets(const QueuedTotalsSource* source) const noexcept { return watermark_ || source == nullptr; }
  // Lowers the packet total by `packets`, waking held senders at the
  // low-water mark.
  void lower_total(std::uint64_t packets) noexcept;

  alignas(kLine) base::CStrArena arena_;
};

using GraphSharedRef = std::shared_ptr<GraphShared>;

}  // namespace vorlit::inline engine
