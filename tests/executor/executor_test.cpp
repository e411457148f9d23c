/*
 * Checks how an executor is built from a configuration and how the delegating and thread-pool
 * kinds behave behind the same Executor operations. A pool passes its tasks to a TaskSink on its
 * own workers, while a delegating executor holds submitted nodes until the caller takes one and
 * later reports it complete. The last tests read statistics by executor name, with node indices
 * turned into names by a callback. Queue states are made repeatable by leaving a pool unstarted or
 * by holding its tasks at a Gate.
 */
#include "executor/executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "fake_sink.hpp"

namespace vorlit {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeSink;
using testing::Gate;

ExecutorConfig delegating_config(std::uint64_t threads, std::vector<std::uint64_t> affinity, std::int32_t priority) {
  ExecutorConfig c;
  c.type = "DelegatingExecutor";
  c.num_threads = threads;
  c.affinity = std::move(affinity);
  c.priority = priority;
  return c;
}

TEST(BuildExecutorTest, DelegatingExecutorRefusesTheFirstThreadFieldByName) {
  struct Case {
    ExecutorConfig config;
    const char* field;  // null: accepted
  };
  // Rows that set several fields fix the order of the checks: num_threads, then affinity, then
  // priority. Row one sets threads 4 and priority 10, and only num_threads is reported. The -1 row
  // shows that a negative priority is refused too, so 0 is the neutral value.
  const std::vector<Case> cases = {
      {delegating_config(4, {}, 10), "num_threads"},
      {delegating_config(0, {1}, 10), "affinity"},
      {delegating_config(0, {}, 10), "priority"},
      {delegating_config(0, {}, -1), "priority"},
      {delegating_config(0, {}, 0), nullptr},
  };
  for (const Case& c : cases) {
    auto built = build_executor("host", c.config, StatsLevel::Full);
    if (c.field == nullptr) {
      ASSERT_TRUE(built.has_value());
      EXPECT_EQ(built->kind(), ExecutorKind::Delegating);
      EXPECT_EQ(built->name(), "host");
      // It owns no threads but still reports one worker; the saturation test below relies on this,
      // as one running node then counts as full.
      EXPECT_EQ(built->worker_count(), 1u);
      continue;
    }
    ASSERT_FALSE(built.has_value()) << c.field;
    EXPECT_EQ(built.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(built.error().message(),
              std::string("executor `host`: DelegatingExecutor owns no threads, so `") + c.field +
                  "` is meaningless -- it hands ready nodes back to the host thread. Drop the field, or use type: "
                  "\"ThreadPoolExecutor\" if you wanted engine-owned threads");
  }
}

TEST(BuildExecutorTest, AnyOtherTypeBuildsAPoolWithItsThreadFields) {
  // An empty type selects the pool as well, and num_threads 0 becomes one worker rather than an
  // error.
  for (const char* type : {"ThreadPoolExecutor", ""}) {
    ExecutorConfig c;
    c.type = type;
    c.num_threads = 0;
    c.affinity = {2, 3};
    c.priority = 7;
    auto built = build_executor("io", c, StatsLevel::Basic);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->kind(), ExecutorKind::ThreadPool);
    ASSERT_NE(built->pool(), nullptr);
    EXPECT_EQ(built->delegating(), nullptr);
    EXPECT_EQ(built->name(), "io");
    EXPECT_EQ(built->worker_count(), 1u);
    EXPECT_EQ(std::vector<std::uint64_t>(built->affinity().begin(), built->affinity().end()),
              (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(built->priority(), 7);
  }
  ExecutorConfig four;
  four.num_threads = 4;
  // The type keeps its default here, which has to mean a pool: a delegating executor would refuse
  // num_threads 4.
  EXPECT_EQ(build_executor("w", four, StatsLevel::Off)->worker_count(), 4u);
}

TEST(DelegatingExecutorTest, QueuesInOrderAndCountsTakeAndComplete) {
  DelegatingExecutor d("host", StatsLevel::Full);
  EXPECT_EQ(d.take(), std::nullopt);
  EXPECT_EQ(d.stats(), ExecutorStatsSnapshot{});  // an empty take changes nothing
  EXPECT_FALSE(d.is_busy());
  // Node 4 goes in twice and both entries stay, so the queue doesn't merge duplicates.
  for (std::size_t n : {4, 2, 4}) EXPECT_TRUE(d.submit(n));
  EXPECT_EQ(d.pending(), 3u);
  EXPECT_EQ(d.queued_nodes(), (std::vector<std::size_t>{4, 2, 4}));
  EXPECT_EQ(d.stats().peak_queued, 3u);
  // Taking moves one entry from queued to running: 3 queued and 0 running become 2 and 1, while
  // the peak was reached at 3.
  EXPECT_EQ(d.take(), 4u);
  EXPECT_EQ(d.stats().running, 1u);
  EXPECT_EQ(d.stats().queued, 2u);
  d.complete(250);
  EXPECT_EQ(d.stats().running, 0u);
  EXPECT_EQ(d.stats().completed, 1u);
  EXPECT_EQ(d.stats().total_busy_us, 250u);
  EXPECT_TRUE(d.is_busy());  // still queued
  d.clear();
  EXPECT_EQ(d.pending(), 0u);
  EXPECT_EQ(d.stats().queued, 0u);
  EXPECT_EQ(d.stats().backlog_age_us, 0u);
  EXPECT_FALSE(d.is_busy());
}

TEST(ExecutorTest, DelegatingExecutorTakesNoTimedWakesAndIgnoresPoolOperations) {
  auto e = *build_executor("host", delegating_config(0, {}, 0), StatsLevel::Full);
  auto sink = std::make_shared<FakeSink>();
  e.start(sink);  // nothing to start
  // Even a zero delay is refused here, whereas a pool queues such a wake at once.
  EXPECT_FALSE(e.submit_source_wake(1, 1, 0ns));
  EXPECT_FALSE(e.submit_source_wake(1, 1, 10ms));
  EXPECT_EQ(e.pending(), 0u);
  EXPECT_TRUE(e.submit(3));
  e.clear_delayed();  // delegated queues stay
  e.shutdown();       // nothing to shut down
  EXPECT_EQ(e.pending(), 1u);
  EXPECT_EQ(e.take_delegated(), 3u);
  EXPECT_TRUE(e.is_busy());
  // Without a duration the node still stops counting as running, and with the queue empty the
  // executor is no longer busy.
  e.complete_delegated(std::nullopt);
  EXPECT_FALSE(e.is_busy());
  EXPECT_TRUE(e.submit(5));
  e.reset_run_state();
  EXPECT_EQ(e.pending(), 0u);
  EXPECT_EQ(e.stats(), ExecutorStatsSnapshot{});
  // The sink passed to start is never called, because nodes leave this executor through
  // take_delegated.
  EXPECT_TRUE(sink->calls().empty());
}

TEST(ExecutorTest, APoolRunsThroughTheOperationTable) {
  auto e = *build_executor("pool", ExecutorConfig{}, StatsLevel::Full);
  auto sink = std::make_shared<FakeSink>();
  // The delegated operations have no effect on a pool: nothing is taken, and the 5 passed as busy
  // time must not reach the statistics.
  EXPECT_EQ(e.take_delegated(), std::nullopt);
  e.clear_delegated();
  e.complete_delegated(5);
  EXPECT_EQ(e.stats(), ExecutorStatsSnapshot{});
  e.start(sink);
  EXPECT_TRUE(e.submit(1));
  EXPECT_TRUE(e.submit_source_wake(2, 7, 1ms));
  // Both tasks must finish before shutdown, since a timed wake that is not yet due is dropped with
  // the pool.
  ASSERT_TRUE(sink->wait_completed(2));
  e.shutdown();
  EXPECT_FALSE(e.submit(3));
}

TEST(ExecutorTest, TheDefaultPoolHasOneWorkerPerAvailableProcessor) {
  Executor e = Executor::make_default(StatsLevel::Off);
  EXPECT_EQ(e.name(), "default");
  EXPECT_EQ(e.kind(), ExecutorKind::ThreadPool);
  EXPECT_EQ(e.worker_count(), cpu::available_processors());
  EXPECT_TRUE(e.affinity().empty());
  EXPECT_EQ(e.priority(), 0);
}

// ---- executor_names / executor_stats ----

struct StatsFixture : ::testing::Test {
  // Node names deliberately out of index order.
  std::vector<std::string> names = {"zeta", "alpha", "mid", "beta", "gamma", "delta", "eps", "omega"};
  // Returns a view into `names`, so it is valid only while the fixture lives, and the index must
  // be below 8.
  std::function<std::string_view(std::size_t)> node_name = [this](std::size_t n) -> std::string_view {
    return names[n];
  };
  std::vector<Executor> executors;

  void SetUp() override {
    // The push order matters: tests reach these by index, 0 for default, 1 for host and 2 for
    // pair.
    executors.push_back(Executor::make_default(StatsLevel::Full));
    executors.push_back(*build_executor("host", delegating_config(0, {}, 0), StatsLevel::Full));
    ExecutorConfig two;
    two.num_threads = 2;
    executors.push_back(*build_executor("pair", two, StatsLevel::Full));
  }
};

TEST_F(StatsFixture, NamesComeInIndexOrderAndUnknownNamesHaveNoStats) {
  EXPECT_EQ(executor_names(executors), (std::vector<std::string_view>{"default", "host", "pair"}));
  EXPECT_EQ(executor_stats(executors, "nope", node_name), std::nullopt);
  EXPECT_EQ(executor_stats(executors, "", node_name), std::nullopt);
  // A known but idle executor gives a default view, which differs from the nullopt of an unknown
  // name.
  const auto idle = executor_stats(executors, "pair", node_name);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(*idle, ExecutorStatsView{});
}

TEST_F(StatsFixture, QueuedNodesAreRankedByCountThenByName) {
  Executor& pool = executors[0];  // not started: the tasks stay queued
  // zeta twice; alpha, mid once each; index order differs from name order.
  for (std::size_t n : {0, 2, 0, 1}) ASSERT_TRUE(pool.submit(n));
  auto view = executor_stats(executors, "default", node_name);
  ASSERT_TRUE(view.has_value());
  // Submitting 0, 2, 0, 1 queues mid before alpha, yet the tie at one each is settled by name.
  EXPECT_EQ(view->top_queued, (std::vector<std::string>{"zeta (2)", "alpha (1)", "mid (1)"}));
  EXPECT_EQ(view->queued, 4u);
  EXPECT_EQ(view->peak_queued, 4u);
  EXPECT_FALSE(view->saturated);  // nothing running

  // Seven distinct nodes on the delegating executor: five listed.
  Executor& host = executors[1];
  // Indices 0 to 6 leave out omega. Sorted by name, mid and zeta come last and fall off the list
  // of five.
  for (std::size_t n = 0; n < 7; ++n) ASSERT_TRUE(host.submit(n));
  view = executor_stats(executors, "host", node_name);
  EXPECT_EQ(view->top_queued,
            (std::vector<std::string>{"alpha (1)", "beta (1)", "delta (1)", "eps (1)", "gamma (1)"}));
}

TEST_F(StatsFixture, SaturatedWhenTasksWaitAndEveryWorkerIsBusy) {
  // Delegating: one running, one queued.
  Executor& host = executors[1];
  ASSERT_TRUE(host.submit(0));
  ASSERT_TRUE(host.submit(1));
  // Two nodes wait but none runs, so waiting alone is not saturation. After the take, one runs and
  // one waits, which is.
  EXPECT_FALSE(executor_stats(executors, "host", node_name)->saturated);
  ASSERT_EQ(host.take_delegated(), 0u);
  EXPECT_TRUE(executor_stats(executors, "host", node_name)->saturated);
  host.complete_delegated(std::nullopt);
  EXPECT_FALSE(executor_stats(executors, "host", node_name)->saturated);

  // Pool of two: both running, one queued.
  Executor& pair = executors[2];
  auto sink = std::make_shared<FakeSink>();
  Gate gate;
  sink->on_run = [&](std::size_t) { gate.wait(); };
  pair.start(sink);
  ASSERT_TRUE(pair.submit(3));
  ASSERT_TRUE(pair.submit(4));
  // Both workers must hold a task before node 5 is submitted; otherwise node 3 or 4 could still be
  // queued and appear in top_queued.
  ASSERT_TRUE(eventually([&] { return pair.stats().running == 2; }));
  EXPECT_FALSE(executor_stats(executors, "pair", node_name)->saturated);
  ASSERT_TRUE(pair.submit(5));
  const auto view = executor_stats(executors, "pair", node_name);
  EXPECT_TRUE(view->saturated);
  EXPECT_EQ(view->top_queued, (std::vector<std::string>{"delta (1)"}));
  gate.open();
  // The tasks use the local gate by reference, so all three have to complete before it goes out of
  // scope.
  ASSERT_TRUE(sink->wait_completed(3));
}

}  // namespace
}  // namespace vorlit
