/*
 * Puts a thread pool and a delegating executor behind one type by holding a pointer to each kind
 * and filling exactly one of them at construction. Every operation tests `pool_` first and
 * forwards to whichever executor is there, or gives a fixed answer where the delegating kind has
 * no counterpart. `build_executor` picks the kind from a configuration entry and reports bad input
 * as an error result instead of building. The two functions at the end work over a list of
 * executors, reading them only through the forwarding operations.
 */
#include "executor/executor.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/fault.hpp"

namespace vorlit::inline engine {

// The check reads the member, since the parameter is already null after the move. The other
// methods rely on it: a null `pool_` must mean that `delegating_` can be dereferenced. A
// moved-from Executor holds neither, so it may only be assigned to or destroyed.
Executor::Executor(std::unique_ptr<ThreadPool> pool) : pool_(std::move(pool)) { VORLIT_INVARIANT(pool_ != nullptr); }

Executor::Executor(std::unique_ptr<DelegatingExecutor> delegating) : delegating_(std::move(delegating)) {
  VORLIT_INVARIANT(delegating_ != nullptr);
}

Executor Executor::make_default(StatsLevel level) { return Executor(ThreadPool::make_default(level)); }

const std::string& Executor::name() const noexcept { return pool_ ? pool_->name() : delegating_->name(); }

std::size_t Executor::worker_count() const noexcept { return pool_ ? pool_->worker_count() : 1; }

std::span<const std::uint64_t> Executor::affinity() const noexcept {
  return pool_ ? pool_->affinity() : std::span<const std::uint64_t>{};
}

std::int32_t Executor::priority() const noexcept { return pool_ ? pool_->priority() : 0; }

void Executor::start(std::weak_ptr<TaskSink> sink) {
  if (pool_) pool_->start(std::move(sink));
}

bool Executor::submit_source_wake(std::size_t node, std::uint64_t generation, std::chrono::nanoseconds delay) {
  return pool_ ? pool_->submit_source_wake(node, generation, delay) : false;
}

void Executor::clear_delayed() {
  if (pool_) pool_->clear_delayed();
}

void Executor::clear_delegated() {
  if (delegating_) delegating_->clear();
}

std::uint64_t Executor::pending() const { return pool_ ? pool_->pending() : delegating_->pending(); }

bool Executor::is_busy() const { return pool_ ? pool_->is_busy() : delegating_->is_busy(); }

ExecutorStatsSnapshot Executor::stats() const noexcept { return pool_ ? pool_->stats() : delegating_->stats(); }

std::vector<std::size_t> Executor::queued_nodes() const {
  return pool_ ? pool_->queued_nodes() : delegating_->queued_nodes();
}

void Executor::reset_run_state() {
  if (pool_) {
    pool_->reset_run_state();
  } else {
    delegating_->clear();
    delegating_->reset_stats();
  }
}

void Executor::shutdown() {
  if (pool_) pool_->shutdown();
}

Result<Executor> build_executor(std::string name, const ExecutorConfig& config, StatsLevel level) {
  if (config.type == "DelegatingExecutor") {
    // The first field set wins, so an entry with both num_threads 4 and a priority of 10 is told
    // about num_threads only. `name` is still intact for the message because it is moved only on
    // the paths that build.
    const char* field = config.num_threads != 0    ? "num_threads"
                        : !config.affinity.empty() ? "affinity"
                        : config.priority != 0     ? "priority"
                                                   : nullptr;
    if (field != nullptr) {
      return unexpected(Error::invalid_argument(
          fmt::format("executor `{}`: DelegatingExecutor owns no threads, so `{}` is meaningless -- it hands ready "
                      "nodes back to the host thread. Drop the field, or use type: \"ThreadPoolExecutor\" if you "
                      "wanted engine-owned threads",
                      name, field)));
    }
    // Only the thread that holds the graph's pumping flag runs and completes
    // delegated tasks (the flag's claim and release order one pumping thread
    // after the other), so the completion count needs no read-modify-write.
    return Executor(std::make_unique<DelegatingExecutor>(std::move(name), level, LaneWriters::Owned));
  }
  const std::size_t threads = config.num_threads == 0 ? 1 : static_cast<std::size_t>(config.num_threads);
  return Executor(std::make_unique<ThreadPool>(std::move(name), threads, config.affinity, config.priority, level));
}

// The views borrow the strings `name()` refers to, so they must not outlive the executors.
std::vector<std::string_view> executor_names(std::span<const Executor> executors) {
  std::vector<std::string_view> names;
  names.reserve(executors.size());
  for (const Executor& e : executors) names.emplace_back(e.name());
  return names;
}

std::optional<ExecutorStatsView> executor_stats(std::span<const Executor> executors, std::string_view name,
                                                const std::function<std::string_view(std::size_t)>& node_name) {
  const auto it = std::find_if(executors.begin(), executors.end(), [&](const Executor& e) { return e.name() == name; });
  if (it == executors.end()) return std::nullopt;
  const Executor& e = *it;
  // The statistics and the queued nodes are read by separate calls, so on a running executor the
  // counts in `top_queued` need not add up to `queued`.
  const ExecutorStatsSnapshot s = e.stats();

  std::unordered_map<std::size_t, std::uint64_t> per_node;
  // A new key starts at 0, so queued nodes 3, 7, 3 give 2 for node 3 and 1 for node 7.
  for (std::size_t node : e.queued_nodes()) ++per_node[node];
  struct Entry {
    std::string_view name;
    std::size_t node;
    std::uint64_t count;
  };
  std::vector<Entry> entries;
  entries.reserve(per_node.size());
  // Asks for each distinct node's name once. The returned view must stay valid until the strings
  // are formatted below.
  for (const auto& [node, count] : per_node) entries.push_back({node_name(node), node, count});
  constexpr std::size_t kTop = 5;
  const auto order = [](const Entry& a, const Entry& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.name != b.name) return a.name < b.name;
    // The map's iteration order is unspecified; ending on the unique node index keeps the result
    // the same even when counts and names are equal.
    return a.node < b.node;
  };
  // Keeps the sort's middle iterator within the list when fewer than five nodes are queued.
  const std::size_t keep = std::min(kTop, entries.size());
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(keep), entries.end(), order);

  ExecutorStatsView view;
  view.top_queued.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) view.top_queued.push_back(fmt::format("{} ({})", entries[i].name, entries[i].count));
  view.queued = s.queued;
  view.running = s.running;
  view.peak_queued = s.peak_queued;
  view.completed = s.completed;
  view.total_wait_us = s.total_wait_us;
  view.total_busy_us = s.total_busy_us;
  view.backlog_age_us = s.backlog_age_us;
  // With 4 workers, 4 running and 1 queued is saturated; 4 running with an empty queue is not, as
  // nothing waits.
  view.saturated = s.queued > 0 && s.running >= e.worker_count();
  return view;
}

}  // namespace vorlit::inline engine
