// The host threads that take part in a run, as far as the waits need to know
// them. A graph cannot see its host's threads, only what they did: which
// threads sent into it this run (its producers), and, per poller, which live
// threads took packets from it this run (the poller's consumers).
//
// Two waits decide with them once nothing inside the graph can move:
//   - a send held at the watermark keeps waiting while a consumer other than
//     the sender can still take out what the pollers hold, and gives up only
//     when no one but the sender itself could make room;
//   - a receive on a quiet graph reports the end to a producer, which would
//     have to send the next packet itself, and otherwise waits for the next
//     packet, the end of the stream or its deadline.
//
// A consumer counts from its first receive in a run until its thread exits
// or the graph is reset. A thread that stops receiving but lives on still
// counts: the engine cannot tell it from one busy with what it took.
#pragma once

#include <cstdint>
#include <memory>

#include "graph/poller.hpp"

namespace vorlit::inline engine::graph {

// A number for the calling thread, unique in the process and never reused.
std::uint64_t this_thread_token() noexcept;

// The poller the calling thread last counted itself a consumer of, and that
// poller's run then: a receive checks these two words and nothing else.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local std::uint64_t t_consumed_poller = 0;
[[gnu::tls_model("initial-exec")]] inline constinit thread_local std::uint32_t t_consumed_run = 0;

bool note_consumer_slow(const std::shared_ptr<PollerInner>& poller);

// Counts the calling thread as a consumer of `poller` in the poller's current
// run, once; true when it was not counted yet (the caller then tells the
// senders that may be waiting for one).
inline bool note_consumer(const std::shared_ptr<PollerInner>& poller) {
  if (t_consumed_poller == poller->id && t_consumed_run == poller->consumer_run()) return false;
  return note_consumer_slow(poller);
}

// Whether the calling thread counts as a consumer of `poller` in its current
// run.
bool is_consumer_of(const PollerInner& poller) noexcept;

// The producers' side, kept by the graph (GraphInner::note_producer): the
// graph the calling thread last counted itself a producer of, by its number,
// and that graph's run then.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local std::uint64_t t_sent_graph = 0;
[[gnu::tls_model("initial-exec")]] inline constinit thread_local std::uint64_t t_sent_run = 0;

}  // namespace vorlit::inline engine::graph
