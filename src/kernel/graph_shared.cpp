#include "kernel/graph_shared.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/arith.hpp"
#include "config/records.hpp"

namespace vorlit::inline engine {

namespace {

// ---- tuning of the watermark's wake-up ----
// Senders held at the watermark are woken once the total has fallen by the
// watermark divided by this (at least one packet): a larger batch of room
// wakes them fewer times, and each wake-up is a system call on the thread
// that takes a packet out (tens of microseconds on a virtual machine, inside
// a worker's task), against less queued work left for the workers while a
// woken sender gets going. Set by bench/graph_bench
// BM_BoundedInPlaceBuffersPaired/1 (watermark 8, five 30 us stages on one
// worker): at a quarter the worker woke the sender every second buffer,
// which took 8% of its time; at a half, every fourth, with four buffers
// (over half a millisecond of work) still queued.
constexpr std::uint64_t kRoomBatchDivisor = 2;
// A run of tasks that a worker hands itself settles the packets its tasks
// took out of queues once this many are pending, and when the run ends:
// a held sender sees the room a long run makes without waiting for its end.
constexpr std::uint64_t kMaxDeferredTakes = 16;

// The packets this thread's running tasks took out of one graph's queues
// and have not yet taken off its packet total (see GraphShared::defer_takes).
struct DeferredTakes {
  const GraphShared* shared = nullptr;
  std::uint64_t packets = 0;
};
[[gnu::tls_model("initial-exec")]] constinit thread_local DeferredTakes t_takes{};

// Both totals are written by every thread that queues or takes a packet, so
// their line is mostly in another processor's cache. The exchanges below
// start from a guess rather than a read: a read would fetch the line to
// share it and the exchange fetch it again to write it, two trips where a
// failed exchange makes one (it takes the line for writing and returns the
// value, and the retry finds the line here).
//
// Subtracts without going below 0; returns the new value. The exchange is
// sequentially consistent (on x86 it costs what a relaxed one does).
std::uint64_t saturating_sub(std::atomic<std::uint64_t>& total, std::uint64_t amount) noexcept {
  std::uint64_t current = std::max<std::uint64_t>(amount, 1);
  while (current != 0 &&
         !total.compare_exchange_weak(current, arith::sat_sub(current, amount), std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
  }
  return arith::sat_sub(current, amount);
}

// Adds without going past the 64-bit maximum.
void saturating_add(std::atomic<std::uint64_t>& total, std::uint64_t amount) noexcept {
  std::uint64_t current = 0;
  while (current != UINT64_MAX &&
         !total.compare_exchange_weak(current, arith::sat_add(current, amount), std::memory_order_relaxed)) {
  }
}

}  // namespace

GraphShared::GraphShared(GraphConfig config)
    : config_(std::make_unique<const GraphConfig>(std::move(config))),
      buffer_pool_(std::make_shared<BufferPool>(config_->buffer_pool_max_bytes)) {
  if (config_->trace_capacity > 0) trace_.emplace(config_->trace_capacity);
  const std::uint64_t limit = config_->max_queued_packets;
  low_water_ = limit - std::max<std::uint64_t>(1, limit / kRoomBatchDivisor);
  if (limit == 0) low_water_ = 0;
  watermark_ = limit != 0;
}

GraphShared::~GraphShared() = default;

void GraphShared::record_error(Error error) {
  std::string text = error.display();
  bool first = false;
  {
    auto guard = error_lock_.lock();
    if (!first_error_) {
      first_error_ = std::move(error);
      stop_.fetch_or(kStopError, std::memory_order_release);
      first = true;
    }
  }
  if (first) {
    base::log(0, text);
  } else if (base::log_enabled()) {
    base::log(1, fmt::format("(subsequent error, ignored) {}", text));
  }
}

std::optional<Error> GraphShared::first_error() const {
  auto guard = error_lock_.lock();
  return first_error_;
}

std::uint32_t GraphShared::close_reason() const noexcept {
  if (is_cancelled()) return CLOSE_CANCELLED;
  if (has_error()) return CLOSE_ERROR;
  return CLOSE_NORMAL;
}

const char* GraphShared::error_cstr() {
  std::optional<Error> error = first_error();
  return arena_.intern(error ? error->display() : std::string());
}

namespace {

template <class Map>
void add_locked(Map& counters, std::string_view name, std::int64_t delta) {
  auto it = counters.find(name);
  if (it == counters.end()) it = counters.emplace(std::string(name), 0).first;
  it->second = arith::wrap_add(it->second, delta);
}

}  // namespace

void GraphShared::counter_add(std::string_view name, std::int64_t delta) {
  auto guard = counter_lock_.lock();
  add_locked(counters_, name, delta);
}

void GraphShared::counter_add_each(std::span<const std::string_view> names, std::int64_t delta) {
  auto guard = counter_lock_.lock();
  for (std::string_view name : names) add_locked(counters_, name, delta);
}

std::vector<std::string> GraphShared::counter_names() const {
  std::vector<std::string> names;
  auto guard = counter_lock_.lock();
  names.reserve(counters_.size());
  for (const auto& entry : counters_) names.push_back(entry.first);
  return names;
}

std::optional<std::int64_t> GraphShared::counter_value(std::string_view name) const {
  auto guard = counter_lock_.lock();
  auto it = counters_.find(name);
  if (it == counters_.end()) return std::nullopt;
  return it->second;
}

void GraphShared::count_on_read(const QueuedTotalsSource* source) noexcept {
  totals_source_.store(source, std::memory_order_release);
}

std::uint64_t GraphShared::total_queued() const noexcept {
  const QueuedTotalsSource* source = totals_source_.load(std::memory_order_acquire);
  if (!counts_packets(source)) {
    std::uint64_t packets = 0, bytes = 0;
    source->queued_totals(packets, bytes);
    return packets;
  }
  return total_queued_.load(std::memory_order_seq_cst);
}

std::uint64_t GraphShared::total_queued_before_enqueue() noexcept {
  if (!counts_packets(totals_source_.load(std::memory_order_acquire))) return total_queued();
  // A send from inside one of this graph's tasks sees the total without
  // what its own task took.
  if (t_takes.shared == this && t_takes.packets != 0) lower_total(std::exchange(t_takes.packets, 0));
  return total_queued_.fetch_add(0, std::memory_order_seq_cst);
}

std::uint64_t GraphShared::total_queued_bytes() const noexcept {
  if (const QueuedTotalsSource* source = totals_source_.load(std::memory_order_acquire)) {
    std::uint64_t packets = 0, bytes = 0;
    source->queued_totals(packets, bytes);
    return bytes;
  }
  return total_queued_bytes_.load(std::memory_order_relaxed);
}

void GraphShared::on_enqueue(std::uint64_t bytes) noexcept { on_enqueue_many(1, bytes); }

void GraphShared::on_enqueue_many(std::uint64_t packets, std::uint64_t bytes) noexcept {
  // The packet count cannot reach the maximum (each packet is queued
  // somewhere); a byte size is any 64-bit value a payload reports.
  const QueuedTotalsSource* source = totals_source_.load(std::memory_order_relaxed);
  if (packets != 0 && counts_packets(source)) {
    // Takes of this thread's task not yet counted pay for these first: the
    // total still holds them, so it stays at or above what is queued.
    if (t_takes.shared == this && t_takes.packets != 0) {
      const std::uint64_t netted = std::min(packets, t_takes.packets);
      t_takes.packets -= netted;
      packets -= netted;
    }
    if (packets != 0) total_queued_.fetch_add(packets, std::memory_order_relaxed);
  }
  if (bytes != 0 && source == nullptr) saturating_add(total_queued_bytes_, bytes);
}

void GraphShared::on_dequeue(std::uint64_t bytes) noexcept { on_dequeue_many(1, bytes); }

void GraphShared::on_dequeue_many(std::uint64_t packets, std::uint64_t bytes) noexcept {
  const QueuedTotalsSource* source = totals_source_.load(std::memory_order_relaxed);
  if (bytes != 0 && source == nullptr) saturating_sub(total_queued_bytes_, bytes);
  if (packets == 0 || !counts_packets(source)) return;
  if (t_takes.shared == this) {
    t_takes.packets += packets;
    return;
  }
  lower_total(packets);
}

void GraphShared::lower_total(std::uint64_t packets) noexcept {
  const std::uint64_t left = saturating_sub(total_queued_, packets);
  // Sequentially consistent against the sender's count-then-check: either
  // the sender reads this lower total or this reads the sender parked. (A
  // total already at 0 was not lowered here, and a sender never waits then.)
  if (left <= low_water_ && senders_parked.load(std::memory_order_seq_cst) != 0) watermark_room.signal();
}

bool GraphShared::defer_takes() noexcept {
  if (t_takes.shared == nullptr) t_takes.shared = this;
  return t_takes.shared == this;
}

void GraphShared::settle_takes(bool run_goes_on) noexcept {
  if (t_takes.shared != this) return;
  if (run_goes_on && t_takes.packets < kMaxDeferredTakes) return;
  const std::uint64_t packets = std::exchange(t_takes.packets, 0);
  if (!run_goes_on) t_takes.shared = nullptr;
  if (packets != 0) lower_total(packets);
}

bool GraphShared::over_watermark() const noexcept {
  const std::uint64_t limit = config_->max_queued_packets;
  return limit != 0 && total_queued() >= limit;
}

std::vector<TraceEvent> GraphShared::trace_snapshot() const {
  if (!trace_) return {};
  return trace_->snapshot();
}

void GraphShared::reset_run_state() {
  {
    // Cleared together so that has_error() true always finds an error.
    auto guard = error_lock_.lock();
    first_error_.reset();
    stop_.fetch_and(static_cast<std::uint8_t>(~kStopError), std::memory_order_release);
  }
  stop_.fetch_and(static_cast<std::uint8_t>(~kStopCancelled), std::memory_order_release);
  total_queued_.store(0, std::memory_order_relaxed);
  total_queued_bytes_.store(0, std::memory_order_relaxed);
  watermark_room.signal();
  {
    auto guard = counter_lock_.lock();
    counters_.clear();
  }
  if (trace_) trace_->clear();
}

}  // namespace vorlit::inline engine
