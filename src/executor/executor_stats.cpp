#include "executor/executor_stats.hpp"

#include <limits>

#include "base/arith.hpp"
#include "base/fault.hpp"

namespace vorlit::inline engine {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
}  // namespace

ExecutorStats::ExecutorStats(StatsLevel level, std::size_t lanes, LaneWriters writers)
    : timing_(level == StatsLevel::Full),
      started_at_(StatsClock::now()),
      lane_count_(lanes == 0 ? 1 : lanes),
      owned_(writers == LaneWriters::Owned),
      lanes_(std::make_unique<Lane[]>(lane_count_)) {}

ExecutorStats::OwnedLane ExecutorStats::owned_lane(std::size_t lane_index) {
  VORLIT_INVARIANT(owned_ && lane_index < lane_count_);
  return OwnedLane(&lanes_[lane_index].live, timing_);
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
  // Finished before direct: a lane's worker going on meanwhile can then only
  // make `running` read low (a hand-over between the two reads counts as
  // before the reset, its finish as after), never leave it above 0 once the
  // lanes are idle.
  for (std::size_t i = 0; i < lane_count_; ++i) {
    Lane& l = lanes_[i];
    l.base.finished.store(l.live.finished.load(std::memory_order_acquire), relaxed);
    l.base.direct.store(l.live.direct.load(std::memory_order_acquire), relaxed);
    l.base.busy_us.store(l.live.busy_us.load(relaxed), relaxed);
  }
}

std::uint64_t ExecutorStats::running() const noexcept {
  // Counted with wrapping arithmetic from the bases (a direct task recorded
  // before a reset and undone after it takes its lane below its base), the
  // difference read as signed. Finished first: every finish counted here
  // follows a dequeue or hand-over that the later reads see, so the
  // difference does not go below the tasks actually running except across
  // a reset, which the floor covers.
  std::uint64_t finished = 0;
  for (std::size_t i = 0; i < lane_count_; ++i) {
    const Lane& l = lanes_[i];
    finished += l.live.finished.load(std::memory_order_acquire) - l.base.finished.load(relaxed);
  }
  std::uint64_t started = dequeued_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < lane_count_; ++i) {
    const Lane& l = lanes_[i];
    started += l.live.direct.load(std::memory_order_acquire) - l.base.direct.load(relaxed);
  }
  const auto running = static_cast<std::int64_t>(started - finished);
  return running > 0 ? static_cast<std::uint64_t>(running) : 0;
}

ExecutorStatsSnapshot ExecutorStats::snapshot() const noexcept {
  ExecutorStatsSnapshot s;
  s.running = running();
  s.queued = queued_.load(relaxed);
  s.peak_queued = peak_queued_.load(relaxed);
  s.total_wait_us = total_wait_us_.load(relaxed);
  for (std::size_t i = 0; i < lane_count_; ++i) {
    const Lane& l = lanes_[i];
    // Base first: a reset between the two reads then shows the counts since
    // the reset before it, never a count below zero.
    const std::uint64_t finished_base = l.base.finished.load(relaxed);
    const std::uint64_t busy_base = l.base.busy_us.load(relaxed);
    if (timing_) s.completed = arith::sat_add(s.completed, arith::sat_sub(l.live.finished.load(relaxed), finished_base));
    s.total_busy_us = arith::sat_add(s.total_busy_us, arith::sat_sub(l.live.busy_us.load(relaxed), busy_base));
  }
  const std::uint64_t since = backlog_since_us_.load(relaxed);
  if (timing_ && since != 0) {
    const std::uint64_t now_us = duration_micros(StatsClock::now() - started_at_);
    s.backlog_age_us = arith::sat_sub<std::uint64_t>(now_us, since - 1);
  }
  return s;
}

}  // namespace vorlit::inline engine
