#include "executor/delegating.hpp"

namespace vorlit::inline engine {

namespace {
// The ring's first size (a power of two): larger costs every executor
// memory it may never use, smaller makes the first bursts grow it; a chain
// pumped in batches (BM_HopOneThread) queues a few tasks at a time.
constexpr std::size_t kFirstRingSlots = 16;
}  // namespace

DelegatingExecutor::DelegatingExecutor(std::string name, StatsLevel level, LaneWriters completions)
    : name_(std::move(name)),
      stats_(level, 1, completions),
      ring_(std::make_unique<delegating::QueuedTask[]>(kFirstRingSlots)),
      mask_(kFirstRingSlots - 1) {}

void DelegatingExecutor::grow() {
  const std::size_t size = tail_ - head_;
  const std::size_t slots = (mask_ + 1) * 2;
  auto ring = std::make_unique_for_overwrite<delegating::QueuedTask[]>(slots);
  for (std::size_t i = 0; i < size; ++i) ring[i] = ring_[(head_ + i) & mask_];
  ring_ = std::move(ring);
  mask_ = slots - 1;
  head_ = 0;
  tail_ = size;
}

void DelegatingExecutor::clear() {
  const NamedLock::Hold hold(lock_);
  stats_.forget_queued(tail_ - head_);
  head_ = tail_;
}

std::size_t DelegatingExecutor::pending() const {
  const NamedLock::Hold hold(lock_);
  return tail_ - head_;
}

bool DelegatingExecutor::is_busy() const {
  {
    const NamedLock::Hold hold(lock_);
    if (head_ != tail_) return true;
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
  nodes.reserve(tail_ - head_);
  for (std::size_t i = head_; i != tail_; ++i) nodes.push_back(ring_[i & mask_].node);
  return nodes;
}

}  // namespace vorlit::inline engine
