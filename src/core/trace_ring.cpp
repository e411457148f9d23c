/*
 * Keeps recent trace events in a circular buffer whose contents and head index change together
 * under one lock, so a snapshot copies a consistent sequence.
 */
#include "core/trace_ring.hpp"

#include <algorithm>

namespace vorlit::inline engine {

// With a capacity of 0, record would take its overwrite branch and index an empty vector.
TraceRing::TraceRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  events_.reserve(std::min(capacity_, kInitialReserve));
}

void TraceRing::record(std::uint32_t node, std::uint8_t phase, std::int64_t start_us, std::int64_t duration_us,
                       Timestamp input_ts) {
  const std::thread::id self = std::this_thread::get_id();
  auto guard = lock_.lock();
  auto [it, inserted] = threads_.try_emplace(self, next_tid_);
  if (inserted) ++next_tid_;
  TraceEvent event{start_us, duration_us, input_ts, node, it->second, phase};
  if (events_.size() < capacity_) {
    events_.push_back(event);
  } else {
    events_[head_] = event;
    // With capacity 3 and head_ 2, slot 2 is overwritten and head_ wraps to 0, now the oldest.
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
  }
}

std::vector<TraceEvent> TraceRing::snapshot() const {
  auto guard = lock_.lock();
  std::vector<TraceEvent> out;
  out.reserve(events_.size());
  // Slots d, e, c with head_ 2 come out as c, then d, e.
  out.insert(out.end(), events_.begin() + static_cast<std::ptrdiff_t>(head_), events_.end());
  out.insert(out.end(), events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(head_));
  return out;
}

void TraceRing::clear() {
  auto guard = lock_.lock();
  events_.clear();
  // Refilling by push_back leaves head_ alone, so a stale index could put snapshot's start past
  // the end.
  head_ = 0;
  threads_.clear();
  next_tid_ = 0;
}

}  // namespace vorlit::inline engine
