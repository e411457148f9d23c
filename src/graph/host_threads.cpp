/*
 * Keeps, per poller and run, a count of the live threads that received from it. One 64-bit word
 * holds the run in its high half and the count in its low half, so a compare-exchange can change
 * the count only while the run stands. A thread's first receive in a run adds one and records it
 * in a thread-local list, whose destructor takes it back at thread exit.
 */
#include "graph/host_threads.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

namespace vorlit::inline engine::graph {

namespace {

[[gnu::tls_model("initial-exec")]] constinit thread_local std::uint64_t t_thread_token = 0;

struct Consumed {
  // Weak, so a thread's record never keeps a poller alive.
  std::weak_ptr<PollerInner> poller;
  std::uint64_t id = 0;
  std::uint32_t run = 0;
};

// Takes the thread back out of every count it is in when it exits.
class ConsumerRoles {
 public:
  ConsumerRoles() = default;
  ConsumerRoles(const ConsumerRoles&) = delete;
  ConsumerRoles& operator=(const ConsumerRoles&) = delete;
  ~ConsumerRoles() {
    for (const Consumed& c : entries)
      if (const auto p = c.poller.lock()) leave(*p, c.run);
  }

  static void leave(PollerInner& p, std::uint32_t run) noexcept {
    std::uint64_t w = p.consumer_word.load(std::memory_order_acquire);
    for (;;) {
      // A reset since then started the count again without this thread.
      if (static_cast<std::uint32_t>(w >> 32) != run || static_cast<std::uint32_t>(w) == 0) return;
      // With run 3 and two consumers, 0x3'00000002 becomes 0x3'00000001; a failed exchange reloads
      // w, so the run is checked again.
      if (p.consumer_word.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel)) return;
    }
  }

  std::vector<Consumed> entries;
};

thread_local ConsumerRoles t_roles;

}  // namespace

std::uint64_t this_thread_token() noexcept {
  static std::atomic<std::uint64_t> next{0};
  // Zero means no number yet, hence the + 1: the first thread gets 1.
  if (t_thread_token == 0) t_thread_token = next.fetch_add(1, std::memory_order_relaxed) + 1;
  return t_thread_token;
}

bool note_consumer_slow(const std::shared_ptr<PollerInner>& poller) {
  auto& entries = t_roles.entries;
  // Pollers whose handles and streams are gone count nobody any more.
  std::erase_if(entries, [](const Consumed& c) { return c.poller.expired(); });
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Consumed& c) { return c.id == poller->id; });
  std::uint64_t w = poller->consumer_word.load(std::memory_order_acquire);
  for (;;) {
    const auto run = static_cast<std::uint32_t>(w >> 32);
    // Already counted; only the two-word shortcut had moved to another poller or run.
    if (it != entries.end() && it->run == run) {
      t_consumed_poller = poller->id;
      t_consumed_run = run;
      return false;
    }
    if (poller->consumer_word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) {
      if (it != entries.end()) {
        // The old run's count is gone, so nothing is subtracted for it.
        it->run = run;
      } else {
        entries.push_back(Consumed{poller, poller->id, run});
      }
      t_consumed_poller = poller->id;
      t_consumed_run = run;
      return true;
    }
  }
}

bool is_consumer_of(const PollerInner& poller) noexcept {
  const std::uint32_t run = poller.consumer_run();
  // The shortcut remembers one poller only, so a miss still needs the list.
  if (t_consumed_poller == poller.id && t_consumed_run == run) return true;
  return std::any_of(t_roles.entries.begin(), t_roles.entries.end(),
                     [&](const Consumed& c) { return c.id == poller.id && c.run == run; });
}

}  // namespace vorlit::inline engine::graph
