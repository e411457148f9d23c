/*
 * Zeroes the live counters and measures how long producers or waiters stay blocked. An open
 * interval is a single atomic marker; closing it swaps in 0 and adds the length to a saturating
 * total. Overlapping BlockedMeter waiters share one interval, so each enter needs one matching
 * leave, with times from the same clock.
 */
#include "graph/stats.hpp"

#include <limits>

#include "base/arith.hpp"

namespace vorlit::inline engine::graph {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr std::uint64_t kMaxSince = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}  // namespace

void LatencyHistogram::reset() noexcept {
  for (auto& b : buckets) b.store(0, kRelaxed);
  count.store(0, kRelaxed);
  sum_us.store(0, kRelaxed);
  max_us.store(0, kRelaxed);
}

void NodeStats::reset() noexcept {
  for (auto& b : buckets) b.store(0, kRelaxed);
  for (auto* c : {&processed, &errors, &total_us, &max_us, &cow_copies, &cow_bytes, &inputs, &outputs,
                  &peak_queued, &running, &busy_since_us})
    c->store(0, kRelaxed);
  // Kept out of the loop because it is 32 bits wide and the pointer list holds 64-bit atomics.
  read_ends.store(0, kRelaxed);
}

void QueueMeter::reset() noexcept {
  for (auto* c : {&peak_packets, &peak_bytes, &block_events, &blocked_total_us, &blocked_since_us})
    c->store(0, kRelaxed);
}

std::optional<std::uint64_t> QueueMeter::fold(std::uint64_t now_us) noexcept {
  // The exchange hands the marker to one caller, so concurrent folds cannot add the same interval
  // twice.
  const std::uint64_t since = blocked_since_us.exchange(0, std::memory_order_acq_rel);
  if (since == 0) return std::nullopt;
  const std::uint64_t blocked = open_interval_us(since, now_us);
  atomic_sat_add(blocked_total_us, blocked);
  return blocked;
}

std::pair<bool, std::uint64_t> BlockedMeter::enter(std::uint64_t now_us) noexcept {
  if (waiters.fetch_add(1, std::memory_order_acq_rel) > 0) return {false, 0};
  // A start of 0 is stored as 1, distinct from no interval; entering at 500 stores 501, and
  // leaving at 800 yields 300.
  since.store(std::min(arith::sat_add<std::uint64_t>(now_us, 1), kMaxSince), std::memory_order_release);
  return {true, events.fetch_add(1, kRelaxed) + 1};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> BlockedMeter::leave(std::uint64_t now_us) noexcept {
  // fetch_sub returns the count before this departure, so above 1 means others still wait.
  if (waiters.fetch_sub(1, std::memory_order_acq_rel) > 1) return std::nullopt;
  const std::uint64_t old = since.exchange(0, std::memory_order_acq_rel);
  const std::uint64_t blocked = open_interval_us(old, now_us);
  atomic_sat_add(total_us, blocked);
  return std::pair{events.load(kRelaxed), blocked};
}

std::uint64_t BlockedMeter::reset() noexcept {
  waiters.store(0, kRelaxed);
  events.store(0, kRelaxed);
  total_us.store(0, kRelaxed);
  return since.exchange(0, std::memory_order_acq_rel);
}

BlockedMeter::Snapshot BlockedMeter::snapshot(std::uint64_t now_us) const noexcept {
  Snapshot s;
  s.waiters = waiters.load(kRelaxed);
  s.current_us = open_interval_us(since.load(std::memory_order_acquire), now_us);
  s.events = events.load(kRelaxed);
  // Includes the open interval, which leave has not added yet: 1000 closed plus 300 open reads
  // 1300.
  s.total_us = arith::sat_add(total_us.load(kRelaxed), s.current_us);
  s.blocked = s.waiters > 0;
  return s;
}

}  // namespace vorlit::inline engine::graph
