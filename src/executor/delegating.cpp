#include "executor/delegating.hpp"

namespace vorlit::inline engine {

DelegatingExecutor::DelegatingExecutor(std::string name, StatsLevel level, LaneWriters completions)
    : name_(std::move(name)), stats_(level, 1, completions) {}

bool DelegatingExecutor::submit(std::size_t node) {
  const NamedLock::Hold hold(lock_);
  const auto now = stats_.timing() ? StatsClock::now() : ExecutorClock::time_point{};
  queue_.push_back({node, now});
  stats_.record_enqueue(now);
  return true;
}

std::optional<std::size_t> DelegatingExecutor::take() {
  const NamedLock::Hold hold(lock_);
  if (queue_.empty()) return std::nullopt;
  const delegating::QueuedTask task = queue_.front();
  queue_.pop_front();
  std::optional<std::uint64_t> wait;
  if (task.stamp != ExecutorClock::time_point{}) wait = duration_micros(StatsClock::now() - task.stamp);
  stats_.record_dequeue(wait);
  return task.node;
}

void DelegatingExecutor::complete(std::optional<std::uint64_t> run_us) noexcept { stats_.record_completion(0, run_us); }

void DelegatingExecutor::clear() {
  const NamedLock::Hold hold(lock_);
  stats_.forget_queued(queue_.size());
  queue_.clear();
}

std::size_t DelegatingExecutor::pending() const {
  const NamedLock::Hold hold(lock_);
  return queue_.size();
}

bool DelegatingExecutor::is_busy() const {
  {
    const NamedLock::Hold hold(lock_);
    if (!queue_.empty()) return true;
  }
  return stats_.running() > 0;
}

void DelegatingExecutor::reset_stats() {
  const NamedLock::Hold hold(lock_);
  stats_.reset();
}

std::vector<std::size_t> DelegatingExecutor::queued_nodes() const {
  const NamedLock::Hold hold(lock_);
  std::vector<std::size_t> nodes;
  nodes.reserve(queue_.size());
  for (const auto& t : queue_) nodes.push_back(t.node);
  return nodes;
}

}  // namespace vorlit::inline engine
