// The trace ring: the most recent kernel calls of a graph run, kept for a
// timeline view. When full, each new event drops the oldest one.
//
// One lock, "trace ring", guards everything; it is taken after the traced
// call has ended, with no other engine lock held, and is held for one hash
// lookup and at most one pop and one push.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/named_mutex.hpp"
#include "base/timestamp.hpp"

namespace vorlit::inline engine {

struct TraceEvent {
  std::int64_t start_us = 0;     // from graph start to the start of the call
  std::int64_t duration_us = 0;  // how long the call took
  Timestamp input_ts;            // the context's timestamp at the end of the call
  std::uint32_t node = 0;        // node index
  std::uint32_t tid = 0;         // small thread number, in order of first record
  std::uint8_t phase = 0;        // 0 open, 1 process, 2 close

  friend bool operator==(const TraceEvent&, const TraceEvent&) = default;
};

class TraceRing {
 public:
  // A capacity of 0 is taken as 1. At most 1024 events are reserved up
  // front, so a huge capacity does not allocate before it is used.
  explicit TraceRing(std::size_t capacity);
  TraceRing(const TraceRing&) = delete;
  TraceRing& operator=(const TraceRing&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

  // Appends one event for the calling thread.
  void record(std::uint32_t node, std::uint8_t phase, std::int64_t start_us, std::int64_t duration_us,
              Timestamp input_ts);
  // A copy of every event, oldest first.
  std::vector<TraceEvent> snapshot() const;
  // Drops every event and thread number; the next thread seen gets 0 again.
  void clear();

 private:
  static constexpr std::size_t kInitialReserve = 1024;

  const std::size_t capacity_;
  mutable NamedMutex lock_{"trace ring"};
  // A circular buffer that grows by push_back up to capacity_ and is then
  // overwritten in place, so a full ring never allocates; head_ indexes the
  // oldest event (always 0 while the buffer is still growing).
  std::vector<TraceEvent> events_;                             // guarded by lock_
  std::size_t head_ = 0;                                       // guarded by lock_
  std::unordered_map<std::thread::id, std::uint32_t> threads_;  // guarded by lock_
  std::uint32_t next_tid_ = 0;                                 // guarded by lock_
};

}  // namespace vorlit::inline engine
