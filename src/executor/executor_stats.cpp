#include "executor/executor_stats.hpp"

#include <limits>

#include "base/arith.hpp"

namespace vorlit::inline engine {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
}  // namespace

ExecutorStats::ExecutorStats(StatsLevel level, std::size_t lanes)
    : timing_(level == StatsLevel::Full),
      started_at_(StatsClock::now()),
      lane_count_(lanes == 0 ? 1 : lanes),
      lanes_(std::make_unique<Lane[]>(lane_count_)) {}

void ExecutorStats::record_enqueue(ExecutorClock::time_point now) noexcept {
  const std::uint64_t before = queued_.load(relaxed);
  const std::uint64_t after = arith::sat_add<std::uint64_t>(before, 1);
  queued_.store(after, relaxed);
  if (!timing_) return;
  if (before == 0) {
    backlog_since_us_.store(arith::sat_add<std::uint64_t>(duration_micros(now - started_at_), 1), relaxed);
  }
  if (after > peak_queued_.load(relaxed)) peak_queued_.store(after, relaxed);
}

void ExecutorStats::record_dequeue(std::optional<std::uint64_t> wait_us) noexcept {
  // Floored: a reset while tasks are queued must not make the count wrap.
  const std::uint64_t before = queued_.load(relaxed);
  const std::uint64_t after = before == 0 ? 0 : before - 1;
  queued_.store(after, relaxed);
  if (timing_ && after == 0) backlog_since_us_.store(0, relaxed);
  dequeued_.store(dequeued_.load(relaxed) + 1, relaxed);
  if (wait_us) total_wait_us_.store(arith::sat_add(total_wait_us_.load(relaxed), *wait_us), relaxed);
}

void ExecutorStats::record_completion(std::size_t lane, std::optional<std::uint64_t> run_us) noexcept {
  Lane& l = lanes_[lane < lane_count_ ? lane : lane % lane_count_];
  // Release: a reader that sees this finish also sees the dequeue before it.
  l.finished.fetch_add(1, std::memory_order_release);
  if (!timing_) return;
  l.completed.fetch_add(1, relaxed);
  if (run_us) l.busy_us.fetch_add(*run_us, relaxed);
}

void ExecutorStats::forget_queued(std::uint64_t n) noexcept {
  const std::uint64_t before = queued_.load(relaxed);
  queued_.store(n >= before ? 0 : before - n, relaxed);
  if (timing_ && n >= before) backlog_since_us_.store(0, relaxed);
}

void ExecutorStats::reset() noexcept {
  queued_.store(0, relaxed);
  dequeued_.store(0, relaxed);
  peak_queued_.store(0, relaxed);
  total_wait_us_.store(0, relaxed);
  backlog_since_us_.store(0, relaxed);
  for (std::size_t i = 0; i < lane_count_; ++i) {
    lanes_[i].direct.store(0, relaxed);
    lanes_[i].finished.store(0, relaxed);
    lanes_[i].completed.store(0, relaxed);
    lanes_[i].busy_us.store(0, relaxed);
  }
}

void ExecutorStats::record_direct(std::size_t lane) noexcept {
  lanes_[lane < lane_count_ ? lane : lane % lane_count_].direct.fetch_add(1, std::memory_order_release);
}

void ExecutorStats::undo_direct(std::size_t lane) noexcept {
  lanes_[lane < lane_count_ ? lane : lane % lane_count_].direct.fetch_sub(1, std::memory_order_release);
}

std::uint64_t ExecutorStats::running() const noexcept {
  // Finished first: every finish counted here follows a dequeue that the
  // later read of `dequeued_` sees, so the difference does not go below the
  // tasks actually running except across a reset, which the floor covers.
  std::uint64_t finished = 0;
  for (std::size_t i = 0; i < lane_count_; ++i) finished += lanes_[i].finished.load(std::memory_order_acquire);
  std::uint64_t started = dequeued_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < lane_count_; ++i) started += lanes_[i].direct.load(std::memory_order_acquire);
  return started > finished ? started - finished : 0;
}

ExecutorStatsSnapshot ExecutorStats::snapshot() const noexcept {
  ExecutorStatsSnapshot s;
  s.running = running();
  s.queued = queued_.load(relaxed);
  s.peak_queued = peak_queued_.load(relaxed);
  s.total_wait_us = total_wait_us_.load(relaxed);
  for (std::size_t i = 0; i < lane_count_; ++i) {
    s.completed = arith::sat_add(s.completed, lanes_[i].completed.load(relaxed));
    s.total_busy_us = arith::sat_add(s.total_busy_us, lanes_[i].busy_us.load(relaxed));
  }
  const std::uint64_t since = backlog_since_us_.load(relaxed);
  if (timing_ && since != 0) {
    const std::uint64_t now_us = duration_micros(StatsClock::now() - started_at_);
    s.backlog_age_us = arith::sat_sub<std::uint64_t>(now_us, since - 1);
  }
  return s;
}

}  // namespace vorlit::inline engine
