#include "executor/thread_pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fault.hpp"
#include "fake_sink.hpp"

namespace vorlit {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeSink;
using testing::Gate;
using testing::Rendezvous;

// The names of this process's threads, from /proc.
std::multiset<std::string> process_thread_names() {
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

TEST(ThreadPoolNamingTest, WorkerNamesCutThePoolNameNeverTheIndex) {
  struct Case {
    std::string pool;
    std::size_t index;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"default", 0, "default-0"},
      {"p", 12, "p-12"},
      {"exactly13bytes", 0, "exactly13byte-0"},
      {"a_very_long_pool_name", 3, "a_very_long_p-3"},
      {"io", 123456789012, "io-123456789012"},
      {"io", 12345678901234, "-12345678901234"},
      // Cut at a character boundary: 13 bytes would split the seventh "é".
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 0, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9-0"},
  };
  for (const Case& c : cases) {
    const std::string name = thread_pool::worker_name(c.pool, c.index);
    EXPECT_EQ(name, c.expected) << c.pool << " " << c.index;
    EXPECT_LE(name.size(), thread_pool::kThreadNameLimit);
  }
}

TEST(ThreadPoolNamingTest, PinningAndPriorityFollowTheConfiguration) {
  const std::vector<std::uint64_t> two_three = {2, 3};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(thread_pool::worker_cpu(two_three, i), i % 2 == 0 ? 2u : 3u) << i;
  EXPECT_EQ(thread_pool::worker_cpu({}, 0), std::nullopt);
  const std::vector<std::uint64_t> large = {1023, 1024, std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(thread_pool::worker_cpu(large, 0), 1023u);
  EXPECT_EQ(thread_pool::worker_cpu(large, 1), std::nullopt);
  EXPECT_EQ(thread_pool::worker_cpu(large, 2), std::nullopt);

  const std::vector<std::pair<std::int32_t, std::optional<int>>> priorities = {
      {150, 99}, {99, 99}, {1, 1}, {0, std::nullopt}, {-5, std::nullopt}};
  for (const auto& [configured, applied] : priorities) EXPECT_EQ(thread_pool::fifo_priority(configured), applied);
}

TEST(ThreadPoolTest, ZeroThreadsRunOneWorkerNamedAfterThePool) {
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("zq", 0, {}, 0);
  EXPECT_EQ(pool.worker_count(), 1u);
  pool.start(sink);
  pool.start(sink);  // a second start spawns nothing
  ASSERT_TRUE(pool.submit(7));
  ASSERT_TRUE(sink->wait_completed(1));
  const auto calls = sink->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].node, 7u);
  EXPECT_FALSE(calls[0].wake);
  EXPECT_EQ(calls[0].thread, "zq-0");
  const auto names = process_thread_names();
  EXPECT_EQ(names.count("zq-0"), 1u);
  EXPECT_EQ(names.count("zq-1"), 0u);
}

TEST(ThreadPoolTest, StartingTwiceKeepsTheWorkerCount) {
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("twice", 2, {}, 0);
  pool.start(sink);
  pool.start(sink);
  const auto names = process_thread_names();
  EXPECT_EQ(names.count("twice-0"), 1u);
  EXPECT_EQ(names.count("twice-1"), 1u);
  EXPECT_EQ(names.count("twice-2"), 0u);
}

// The CPUs this process may run on.
std::vector<unsigned> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  std::vector<unsigned> cpus;
  for (unsigned c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

TEST(ThreadPoolTest, WorkersArePinnedRoundRobinAndFailuresLeaveThemUnpinned) {
  const std::vector<unsigned> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  // CPUs this process may use, then the highest number a worker may name,
  // which no machine this runs on has (pinning there fails and the worker
  // keeps the mask it inherited). A CPU that exists but lies outside this
  // process's mask would not do: a thread may widen a mask its parent only
  // narrowed (taskset), and pinning there works.
  const std::uint64_t forbidden = thread_pool::kCpuLimit - 1;
  if (std::find(cpus.begin(), cpus.end(), static_cast<unsigned>(forbidden)) != cpus.end())
    GTEST_SKIP() << "this machine has a CPU " << forbidden;
  const std::vector<std::uint64_t> affinity = {cpus.front(), cpus.size() > 1 ? cpus[1] : cpus.front(), forbidden};

  std::mutex mutex;
  std::map<std::string, std::vector<unsigned>> seen;  // worker name -> its CPU set
  Rendezvous all(4);
  auto sink = std::make_shared<FakeSink>();
  sink->on_run = [&](std::size_t) {
    // Every worker holds one task until all four are running, so each of
    // the four workers reports once.
    std::vector<unsigned> mine = allowed_cpus();
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen[testing::current_thread_name()] = mine;
    }
    all.arrive_and_wait();
  };
  ThreadPool pool("pin", 4, affinity, 0);
  pool.start(sink);
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit(i));
  ASSERT_TRUE(sink->wait_completed(4));
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& mask = seen[thread_pool::worker_name("pin", i)];
    const std::uint64_t wanted = affinity[i % affinity.size()];
    if (std::find(cpus.begin(), cpus.end(), static_cast<unsigned>(wanted)) != cpus.end()) {
      EXPECT_EQ(mask, std::vector<unsigned>{static_cast<unsigned>(wanted)}) << "worker " << i;
    } else {
      EXPECT_EQ(mask, cpus) << "worker " << i;
    }
  }
}

TEST(ThreadPoolTest, APriorityThePlatformRefusesStillRuns) {
  auto sink = std::make_shared<FakeSink>();
  int policy = -1;
  sched_param param{};
  sink->on_run = [&](std::size_t) { pthread_getschedparam(pthread_self(), &policy, &param); };
  ThreadPool pool("rt", 1, {}, 150);
  pool.start(sink);
  ASSERT_TRUE(pool.submit(1));
  ASSERT_TRUE(sink->wait_completed(1));
  // Either the host allowed real time (clamped to 99) or the worker runs at
  // normal priority, silently.
  if (policy == SCHED_FIFO) {
    EXPECT_EQ(param.sched_priority, 99);
  } else {
    EXPECT_EQ(policy, SCHED_OTHER);
  }
}

TEST(ThreadPoolTest, TasksQueuedBeforeShutdownRunAndLaterOnesAreRefused) {
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("sd", 2, {}, 0);
  // Queued before the workers exist: they wait for them.
  ASSERT_TRUE(pool.submit(1));
  ASSERT_TRUE(pool.submit(2));
  ASSERT_TRUE(pool.submit_source_wake(3, 9, 0ns));
  ASSERT_TRUE(pool.submit_source_wake(4, 9, 1h));  // not due: dropped with the pool
  EXPECT_EQ(pool.pending(), 3u);
  pool.start(sink);
  pool.shutdown();  // joins after the ready queue ran dry
  EXPECT_EQ(sink->completed(), 3u);
  std::set<std::pair<bool, std::size_t>> ran;
  for (const auto& c : sink->calls()) ran.insert({c.wake, c.node});
  EXPECT_EQ(ran, (std::set<std::pair<bool, std::size_t>>{{false, 1}, {false, 2}, {true, 3}}));

  EXPECT_FALSE(pool.submit(5));
  EXPECT_FALSE(pool.submit_source_wake(6, 1, 0ns));
  EXPECT_FALSE(pool.submit_source_wake(6, 1, 1ms));
  EXPECT_EQ(pool.pending(), 0u);
  pool.shutdown();  // again: nothing left to join
  EXPECT_EQ(sink->completed(), 3u);
}

TEST(ThreadPoolTest, ReadyTasksRunInSubmissionOrderOnOneWorker) {
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("fifo", 1, {}, 0);
  for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE(i % 3 == 0 ? pool.submit_source_wake(i, i, 0ns) : pool.submit(i));
  pool.start(sink);
  ASSERT_TRUE(sink->wait_completed(50));
  const auto calls = sink->calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].node, i);
    EXPECT_EQ(calls[i].wake, i % 3 == 0);
  }
}

TEST(ThreadPoolDelayedTest, EqualDueInstantsKeepSubmissionOrder) {
  using thread_pool::DelayedTask;
  const auto t0 = ExecutorClock::time_point{} + 1s;
  std::vector<DelayedTask> delayed;
  const std::vector<DelayedTask> submitted = {
      {t0 + 5ms, 1, 0}, {t0, 2, 0}, {t0 + 5ms, 3, 0}, {t0, 4, 0}, {t0 + 1ms, 5, 0}, {t0 + 5ms, 6, 0}, {t0, 7, 0},
  };
  for (const auto& d : submitted) thread_pool::insert_delayed(delayed, d);
  std::vector<std::size_t> order;
  for (const auto& d : delayed) order.push_back(d.node);
  EXPECT_EQ(order, (std::vector<std::size_t>{2, 4, 7, 5, 1, 3, 6}));
}

TEST(ThreadPoolDelayedTest, WakesRunByDueInstantNotBySubmission) {
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("due", 2, {}, 0);
  pool.start(sink);
  ASSERT_TRUE(pool.submit_source_wake(1, 11, 60ms));
  ASSERT_TRUE(pool.submit_source_wake(2, 12, 20ms));
  ASSERT_TRUE(pool.submit_source_wake(3, 13, 40ms));
  ASSERT_TRUE(sink->wait_completed(3));
  std::vector<std::pair<std::size_t, std::uint64_t>> order;
  for (const auto& c : sink->calls()) {
    EXPECT_TRUE(c.wake);
    order.emplace_back(c.node, c.generation);
  }
  EXPECT_EQ(order, (std::vector<std::pair<std::size_t, std::uint64_t>>{{2, 12}, {3, 13}, {1, 11}}));
}

TEST(ThreadPoolDelayedTest, ADelayedWakeKeepsThePoolBusyUntilItRuns) {
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("busy", 1, {}, 0);
  pool.start(sink);
  EXPECT_FALSE(pool.is_busy());
  const auto before = ExecutorClock::now();
  ASSERT_TRUE(pool.submit_source_wake(4, 2, 30ms));
  // Not queued until due, but busy.
  EXPECT_EQ(pool.pending(), 0u);
  EXPECT_TRUE(pool.queued_nodes().empty());
  EXPECT_TRUE(pool.is_busy());
  ASSERT_TRUE(sink->wait_completed(1));
  EXPECT_GE(ExecutorClock::now() - before, 30ms);
  EXPECT_TRUE(eventually([&] { return !pool.is_busy(); }));
}

TEST(ThreadPoolDelayedTest, ClearingDelayedWakesEndsTheBusyStateAndDropsThem) {
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("clear", 2, {}, 0);
  pool.start(sink);
  ASSERT_TRUE(pool.submit_source_wake(1, 1, 1h));
  ASSERT_TRUE(pool.submit_source_wake(2, 1, 2h));
  EXPECT_TRUE(pool.is_busy());
  pool.clear_delayed();
  EXPECT_FALSE(pool.is_busy());
  // The pool still serves work afterwards, and the cleared wakes never run.
  ASSERT_TRUE(pool.submit(3));
  ASSERT_TRUE(sink->wait_completed(1));
  pool.shutdown();
  ASSERT_EQ(sink->calls().size(), 1u);
  EXPECT_EQ(sink->calls()[0].node, 3u);
}

TEST(ThreadPoolDelayedTest, TheLargestDelayIsAcceptedAndNeverDue) {
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("far", 1, {}, 0);
  pool.start(sink);
  ASSERT_TRUE(pool.submit_source_wake(1, 1, std::chrono::nanoseconds::max()));
  ASSERT_TRUE(pool.submit_source_wake(2, 1, std::chrono::nanoseconds::max() / 2 + 1s));
  EXPECT_TRUE(pool.is_busy());
  EXPECT_EQ(pool.pending(), 0u);
  // An earlier wake still runs while the far ones wait.
  ASSERT_TRUE(pool.submit_source_wake(3, 1, 5ms));
  ASSERT_TRUE(sink->wait_completed(1));
  EXPECT_EQ(sink->calls()[0].node, 3u);
  EXPECT_TRUE(pool.is_busy());
  pool.reset_run_state();
  EXPECT_FALSE(pool.is_busy());
}

TEST(ThreadPoolDelayedTest, AZeroDelayWakeIsQueuedAtOnce) {
  ThreadPool pool("zero", 1, {}, 0);  // not started: nothing takes it
  ASSERT_TRUE(pool.submit_source_wake(3, 1, 0ns));
  ASSERT_TRUE(pool.submit_source_wake(4, 1, -5ms));
  EXPECT_EQ(pool.pending(), 2u);
  EXPECT_EQ(pool.queued_nodes(), (std::vector<std::size_t>{3, 4}));
}

TEST(ThreadPoolStatsTest, TimingCountersStayZeroWhenTimingIsOff) {
  for (const StatsLevel level : {StatsLevel::Off, StatsLevel::Basic, StatsLevel::Full}) {
    SCOPED_TRACE(static_cast<int>(level));
    const bool timing = level == StatsLevel::Full;
    auto sink = std::make_shared<FakeSink>();
    Gate gate;
    sink->on_run = [&](std::size_t node) {
      if (node == 0) gate.wait();
    };
    ThreadPool pool("stats", 1, {}, 0, level);
    ASSERT_TRUE(pool.submit(0));
    ASSERT_TRUE(pool.submit(1));
    ASSERT_TRUE(pool.submit(2));
    EXPECT_EQ(pool.stats().queued, 3u);
    pool.start(sink);
    // Node 0 holds the only worker: one running, two queued.
    ASSERT_TRUE(eventually([&] { return pool.stats().running == 1; }));
    EXPECT_EQ(pool.stats().queued, 2u);
    gate.open();
    ASSERT_TRUE(sink->wait_completed(3));
    ASSERT_TRUE(eventually([&] { return pool.stats().running == 0; }));
    const ExecutorStatsSnapshot s = pool.stats();
    EXPECT_EQ(s.queued, 0u);
    EXPECT_EQ(s.peak_queued, timing ? 3u : 0u);
    EXPECT_EQ(s.completed, timing ? 3u : 0u);
    EXPECT_EQ(s.backlog_age_us, 0u);
    if (!timing) {
      EXPECT_EQ(s.total_wait_us, 0u);
      EXPECT_EQ(s.total_busy_us, 0u);
    }
    for (const auto& c : sink->calls()) EXPECT_EQ(c.timed, timing);
    pool.reset_stats();
    EXPECT_EQ(pool.stats(), ExecutorStatsSnapshot{});
  }
}

TEST(ThreadPoolTest, FailingToCreateAWorkerIsAnInternalFault) {
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("nothread", 2, {}, 0);
  thread_pool::testing::fail_next_spawns(1);
  try {
    pool.start(sink);
    FAIL() << "start succeeded";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "failed to create worker thread");
  }
  pool.shutdown();
}

// ---- Faults and shutdown from inside tasks ----

TEST(ThreadPoolFaultTest, AThrowingTaskLeavesTheWorkerServing) {
  auto sink = std::make_shared<FakeSink>();
  sink->on_run = [](std::size_t node) {
    if (node == 1) internal_fault("broken invariant in a task");
    if (node == 2) throw std::runtime_error("host code threw");
  };
  std::atomic<int> completions{0};
  sink->on_completed = [&] {
    if (completions.fetch_add(1) == 1) throw std::runtime_error("completion hook threw");
  };
  ThreadPool pool("faulty", 1, {}, 0);  // one worker: it must survive both faults
  pool.start(sink);
  ASSERT_TRUE(pool.submit(1));
  ASSERT_TRUE(pool.submit(2));
  ASSERT_TRUE(pool.submit(3));
  ASSERT_TRUE(sink->wait_completed(3));
  // Only node 3 got past its fault-free run; every task was completed.
  const auto calls = sink->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].node, 3u);
  ASSERT_TRUE(eventually([&] { return pool.stats().running == 0; }));
  EXPECT_EQ(pool.stats().completed, 3u);
  ASSERT_TRUE(pool.submit(4));
  ASSERT_TRUE(sink->wait_completed(4));
}

TEST(ThreadPoolShutdownTest, ShutdownInsideATaskReturnsWithoutJoiningItsOwnWorker) {
  auto sink = std::make_shared<FakeSink>();
  auto pool = std::make_unique<ThreadPool>("self", 2, std::vector<std::uint64_t>{}, 0);
  std::atomic<bool> returned{false};
  sink->on_run = [&](std::size_t node) {
    if (node == 1) {
      pool->shutdown();
      returned = true;
    }
  };
  pool->start(sink);
  ASSERT_TRUE(pool->submit(1));
  ASSERT_TRUE(sink->wait_completed(1));
  EXPECT_TRUE(returned);
  EXPECT_FALSE(pool->submit(2));
}

// A sink that owns its executor, as a graph does: when a worker drops the
// last reference, the sink's destructor shuts the pool down on that worker.
class OwningSink : public FakeSink {
 public:
  OwningSink(std::atomic<bool>& destroyed) : destroyed_(destroyed) {}
  ~OwningSink() override {
    pool.reset();  // shuts down from whichever thread runs this
    destroyed_ = true;
  }
  std::unique_ptr<ThreadPool> pool;

 private:
  std::atomic<bool>& destroyed_;
};

TEST(ThreadPoolShutdownTest, ASinkDestroyedOnItsOwnWorkerDetachesThatWorker) {
  std::atomic<bool> destroyed{false};
  auto sink = std::make_shared<OwningSink>(destroyed);
  sink->pool = std::make_unique<ThreadPool>("owned", 2, std::vector<std::uint64_t>{}, 0);
  Gate release;
  std::atomic<bool> in_task{false};
  sink->on_run = [&](std::size_t) {
    in_task = true;
    release.wait();
  };
  sink->pool->start(sink);
  ASSERT_TRUE(sink->pool->submit(1));
  ASSERT_TRUE(eventually([&] { return in_task.load(); }));
  sink.reset();  // the worker now holds the last reference
  release.open();
  EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
}

TEST(ThreadPoolShutdownTest, IdleWorkersKeepNoReferenceToTheSink) {
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("idle", 3, {}, 0);
  pool.start(sink);
  for (std::size_t n = 0; n < 30; ++n) ASSERT_TRUE(pool.submit(n));
  ASSERT_TRUE(sink->wait_completed(30));
  // Once the workers find nothing to take they let go, so dropping the last
  // outside reference destroys the sink on the dropping thread.
  EXPECT_TRUE(eventually([&] { return sink.use_count() == 1; }));
  std::weak_ptr<FakeSink> weak = sink;
  sink.reset();
  EXPECT_TRUE(weak.expired());
  // Tasks for a sink that is gone end the workers quietly.
  ASSERT_TRUE(pool.submit(99));
  pool.shutdown();
}

// ---- Waking ----

TEST(ThreadPoolWakeTest, HostSubmissionsWakeAsManyWorkersAsThereAreTasks) {
  // Four tasks that each wait for all four: they finish only if four workers
  // were woken for them.
  Rendezvous all(4);
  auto sink = std::make_shared<FakeSink>();
  sink->on_run = [&](std::size_t) { EXPECT_TRUE(all.arrive_and_wait()); };
  ThreadPool pool("wake", 4, {}, 0);
  pool.start(sink);
  for (std::size_t node = 0; node < 4; ++node) ASSERT_TRUE(pool.submit(node));
  ASSERT_TRUE(sink->wait_completed(4));
}

TEST(ThreadPoolWakeTest, TasksSubmittedFromATaskWakeWorkersBeyondTheSubmitter) {
  // Node 0 fans out three tasks that wait for each other: the submitting
  // worker can take one of them, the other two need sleeping workers.
  Rendezvous three(3);
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("fan", 3, {}, 0);
  sink->on_run = [&](std::size_t node) {
    if (node == 0) {
      for (std::size_t n = 1; n <= 3; ++n) ASSERT_TRUE(pool.submit(n));
    } else {
      EXPECT_TRUE(three.arrive_and_wait());
    }
  };
  pool.start(sink);
  ASSERT_TRUE(pool.submit(0));
  ASSERT_TRUE(sink->wait_completed(4));
}

TEST(ThreadPoolWakeTest, ATaskThatMayBlockHandsItsSubmissionToASleepingWorker) {
  auto sink = std::make_shared<FakeSink>();
  Gate second_ran;
  ThreadPool pool("hand", 2, {}, 0);
  sink->on_run = [&](std::size_t node) {
    if (node == 0) {
      ASSERT_TRUE(pool.submit(1));
      task_may_block();
      // Without the hand-over node 1 would wait for this very worker.
      EXPECT_TRUE(second_ran.wait());
    } else {
      second_ran.open();
    }
  };
  pool.start(sink);
  ASSERT_TRUE(pool.submit(0));
  ASSERT_TRUE(sink->wait_completed(2));
}

TEST(ThreadPoolWakeTest, ATaskQueuedForABlockedWorkerRunsOnAnother) {
  // A quick task's submissions beyond its slot, and a host submission for a
  // node whose last worker is still busy, are queued for that worker. Here
  // that worker then blocks (in node 1) without saying so, until node 2 has
  // run: another worker must take node 2 rather than leave it waiting.
  struct Case {
    const char* name;
    bool from_host;  // node 2 is submitted by the host after node 1 started
  };
  for (const Case c : {Case{"a task's own follow-up", false}, Case{"a host submission", true}}) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<FakeSink>();
    ThreadPool pool("kept", 2, {}, 0);
    Gate blocked;
    Gate node2_ran;
    std::atomic<int> runs_of_2{0};
    std::string blocked_on;
    std::string ran_on;
    sink->on_run = [&](std::size_t node) {
      if (node == 0) {
        ASSERT_TRUE(pool.submit(1));  // the slot: runs next on this worker
        if (!c.from_host) {
          ASSERT_TRUE(pool.submit(2));
        }
      } else if (node == 2 && c.from_host && runs_of_2.fetch_add(1) == 0) {
        // First run: makes this worker node 2's last worker, then hands
        // node 0 to its slot.
        ASSERT_TRUE(pool.submit(0));
      } else if (node == 1) {
        blocked_on = testing::current_thread_name();
        blocked.open();
        EXPECT_TRUE(node2_ran.wait()) << "node 2 waited for the blocked worker";
      } else if (node == 2) {
        ran_on = testing::current_thread_name();
        node2_ran.open();
      }
    };
    pool.start(sink);
    ASSERT_TRUE(pool.submit(c.from_host ? 2 : 0));
    if (c.from_host) {
      ASSERT_TRUE(blocked.wait());
      ASSERT_TRUE(pool.submit(2));
    }
    ASSERT_TRUE(sink->wait_completed(c.from_host ? 4 : 3));
    EXPECT_NE(ran_on, blocked_on);
    EXPECT_TRUE(eventually([&] { return !pool.is_busy(); }));
  }
}

TEST(ThreadPoolWakeTest, ATaskThatMayBlockFreesWhatItQueuedForItself) {
  // Node 0 submits node 1 (its slot) and node 2 (queued for this worker),
  // announces that it blocks and waits for both: both must run elsewhere.
  auto sink = std::make_shared<FakeSink>();
  Rendezvous others(2);
  Gate both_ran;
  ThreadPool pool("freed", 3, {}, 0);
  sink->on_run = [&](std::size_t node) {
    if (node == 0) {
      ASSERT_TRUE(pool.submit(1));
      ASSERT_TRUE(pool.submit(2));
      task_may_block();
      EXPECT_TRUE(both_ran.wait());
    } else {
      EXPECT_TRUE(others.arrive_and_wait());
      both_ran.open();
    }
  };
  pool.start(sink);
  ASSERT_TRUE(pool.submit(0));
  ASSERT_TRUE(sink->wait_completed(3));
}

TEST(ThreadPoolWakeTest, ANodeThatAlwaysFollowsItselfUpLeavesOlderTasksWaitingOnlyABoundedTime) {
  // One worker. Node 0 hands node 1 to its slot and queues its own follow-up
  // 500 times over; nodes 100 and 101 were queued behind node 0 from the
  // start. A node's follow-up may go ahead of older tasks, but only a bounded
  // number of times in a row: the older tasks run long before node 0's last
  // follow-up.
  constexpr std::size_t kRuns = 500;
  auto sink = std::make_shared<FakeSink>();
  std::atomic<std::size_t> runs_of_0{0};
  ThreadPool pool("ahead", 1, {}, 0);
  sink->on_run = [&](std::size_t node) {
    if (node == 0 && runs_of_0.fetch_add(1) + 1 < kRuns) {
      ASSERT_TRUE(pool.submit(1));
      ASSERT_TRUE(pool.submit(0));
    }
  };
  ASSERT_TRUE(pool.submit(0));
  ASSERT_TRUE(pool.submit(100));
  ASSERT_TRUE(pool.submit(101));
  pool.start(sink);
  ASSERT_TRUE(sink->wait_completed(2 * kRuns + 1));
  std::size_t zeros = 0;
  std::map<std::size_t, std::size_t> zeros_before;
  for (const auto& c : sink->calls()) {
    if (c.node == 0) ++zeros;
    if (c.node >= 100) zeros_before[c.node] = zeros;
  }
  ASSERT_EQ(zeros_before.size(), 2u);
  for (const auto& [node, before] : zeros_before) EXPECT_LT(before, 200u) << "node " << node;
  EXPECT_EQ(zeros, kRuns);
}

// Counts every task quick while in scope (the keep rules below apply to
// quick tasks only; a sanitizer build can make any task slow).
struct EveryTaskQuick {
  EveryTaskQuick() { thread_pool::testing::count_every_task_quick(true); }
  ~EveryTaskQuick() { thread_pool::testing::count_every_task_quick(false); }
};

std::vector<std::size_t> run_order(const FakeSink& sink) {
  std::vector<std::size_t> order;
  for (const auto& c : sink.calls()) order.push_back(c.node);
  return order;
}

TEST(ThreadPoolWakeTest, AFollowUpLetsTheTasksQueuedForItsWorkerGoFirstOnceUnlessItsNodeHandsNothingOn) {
  // One worker. Node 10 hands node 11 its slot and queues node 12 for the
  // worker (the slot is taken). Node 11 then follows itself up three times:
  // the first follow-up lets node 12 go first, the later ones run straight
  // on from the slot. Named as a node that hands no packet on, node 11 runs
  // all its follow-ups from the slot before node 12.
  struct Case {
    bool hands_over;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {{true, {10, 11, 12, 11, 11, 11}}, {false, {10, 11, 11, 11, 11, 12}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hands_over ? "hands over" : "hands nothing on");
    const EveryTaskQuick quick;
    auto sink = std::make_shared<FakeSink>();
    std::atomic<int> runs_of_11{0};
    ThreadPool pool("yield", 1, {}, 0);
    if (!c.hands_over) pool.set_nodes_without_hand_over(std::vector<std::size_t>{11});
    sink->on_run = [&](std::size_t node) {
      if (node == 10) {
        ASSERT_TRUE(pool.submit(11));
        ASSERT_TRUE(pool.submit(12));
      } else if (node == 11 && runs_of_11.fetch_add(1) < 3) {
        ASSERT_TRUE(pool.submit(11));
      }
    };
    pool.start(sink);
    ASSERT_TRUE(pool.submit(10));
    ASSERT_TRUE(sink->wait_completed(6));
    EXPECT_EQ(run_order(*sink), c.order);
  }
}

TEST(ThreadPoolWakeTest, EveryNodeOfAChainWithABacklogDrainsItInARow) {
  // One worker runs a chain of four nodes, each with a backlog of packets
  // and a task queued for the worker, scheduled as the graph does: a run
  // takes one packet, passes it on (submitting the consumer unless it has a
  // task already) and then follows itself up while its backlog lasts. Each
  // node must drain its backlog in a row: a follow-up that let the others
  // go first every time would pass one packet round the whole chain per
  // turn.
  const EveryTaskQuick quick;
  constexpr std::size_t kNodes = 4;
  constexpr int kBacklog = 20;
  constexpr std::size_t kKickOff = 100;
  std::array<int, kNodes> backlog{};
  std::array<bool, kNodes> scheduled{};
  backlog.fill(kBacklog);
  scheduled.fill(true);
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("drain", 1, {}, 0);
  sink->on_run = [&](std::size_t node) {
    if (node == kKickOff) {
      for (std::size_t n = 0; n < kNodes; ++n) ASSERT_TRUE(pool.submit(n));
      return;
    }
    scheduled[node] = false;
    ASSERT_GT(backlog[node], 0);
    --backlog[node];
    if (node + 1 < kNodes) {
      ++backlog[node + 1];
      if (!scheduled[node + 1]) {
        scheduled[node + 1] = true;
        ASSERT_TRUE(pool.submit(node + 1));
      }
    }
    if (backlog[node] > 0 && !scheduled[node]) {
      scheduled[node] = true;
      ASSERT_TRUE(pool.submit(node));
    }
  };
  pool.start(sink);
  ASSERT_TRUE(pool.submit(kKickOff));
  // Node n runs for its own backlog and everything upstream of it.
  constexpr std::size_t kRuns = 1 + kBacklog * (1 + 2 + 3 + 4);
  ASSERT_TRUE(sink->wait_completed(kRuns));
  const std::vector<std::size_t> order = run_order(*sink);
  ASSERT_EQ(order.size(), kRuns);
  std::size_t switches = 0;
  for (std::size_t i = 1; i < order.size(); ++i)
    if (order[i] != order[i - 1]) ++switches;
  EXPECT_LE(switches, 3 * kNodes) << "the backlogs were not drained in a row";
  EXPECT_TRUE(eventually([&] { return !pool.is_busy(); }));
}

TEST(ThreadPoolWakeTest, AFollowUpLeftBehindABlockedSlotTaskRunsOnAnotherWorker) {
  // Node 0 hands node 1 its slot and then follows itself up: the follow-up
  // waits for this worker until node 1 has run. Node 1 then blocks until
  // node 0 has run again: another worker (asleep until then) must take the
  // follow-up, whether node 1 blocks without saying so or announces it.
  const EveryTaskQuick quick;
  for (const bool announced : {false, true}) {
    SCOPED_TRACE(announced ? "announced" : "silent");
    auto sink = std::make_shared<FakeSink>();
    ThreadPool pool("deferred", 2, {}, 0);
    std::atomic<int> runs_of_0{0};
    Gate zero_again;
    std::string blocked_on;
    std::string ran_on;
    sink->on_run = [&](std::size_t node) {
      if (node == 0 && runs_of_0.fetch_add(1) == 0) {
        ASSERT_TRUE(pool.submit(1));
        ASSERT_TRUE(pool.submit(0));
      } else if (node == 0) {
        ran_on = testing::current_thread_name();
        zero_again.open();
      } else {
        blocked_on = testing::current_thread_name();
        if (announced) task_may_block();
        EXPECT_TRUE(zero_again.wait()) << "the follow-up waited for the blocked worker";
      }
    };
    pool.start(sink);
    ASSERT_TRUE(pool.submit(0));
    ASSERT_TRUE(sink->wait_completed(3));
    EXPECT_NE(ran_on, blocked_on);
    EXPECT_TRUE(eventually([&] { return !pool.is_busy() && pool.stats().running == 0; }));
  }
}

TEST(ThreadPoolWakeTest, AWorkerFollowingItselfUpBehindItsSlotRunsEveryTaskOnce) {
  // Several chains at once on four workers, each link following itself up
  // behind the consumer it hands its slot: every submission runs exactly
  // once (a follow-up taken from a worker's lane by another is not run
  // twice nor lost), and the pool ends idle with nothing counted running.
  const EveryTaskQuick quick;
  constexpr std::size_t kChains = 8;
  constexpr std::size_t kLinks = 4;
  constexpr int kRounds = 300;
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("rounds", 4, {}, 0);
  std::array<std::atomic<int>, kChains * kLinks> left{};
  for (auto& l : left) l.store(kRounds);
  sink->on_run = [&](std::size_t node) {
    const std::size_t link = node % kLinks;
    if (left[node].fetch_sub(1) > 1) {
      if (link + 1 < kLinks) {
        ASSERT_TRUE(pool.submit(node + 1));
      }
      ASSERT_TRUE(pool.submit(node));
    } else if (link + 1 < kLinks) {
      ASSERT_TRUE(pool.submit(node + 1));
    }
  };
  // The first link runs kRounds times; each later one once per run of the
  // link before it plus its own kRounds - 1 follow-ups.
  std::array<int, kLinks> expected{};
  std::size_t total = 0;
  for (std::size_t k = 0; k < kLinks; ++k) {
    expected[k] = k == 0 ? kRounds : expected[k - 1] + kRounds - 1;
    total += kChains * static_cast<std::size_t>(expected[k]);
  }
  pool.start(sink);
  for (std::size_t c = 0; c < kChains; ++c) ASSERT_TRUE(pool.submit(c * kLinks));
  ASSERT_TRUE(sink->wait_completed(total));
  EXPECT_TRUE(eventually([&] { return !pool.is_busy() && pool.stats().running == 0; }));
  std::map<std::size_t, int> runs;
  for (const auto& c : sink->calls()) ++runs[c.node];
  for (std::size_t n = 0; n < kChains * kLinks; ++n) EXPECT_EQ(runs[n], expected[n % kLinks]) << "node " << n;
  EXPECT_EQ(sink->completed(), total);
  EXPECT_EQ(pool.pending(), 0u);
}

TEST(ThreadPoolWakeTest, ChainedResubmissionRunsEveryLink) {
  constexpr std::size_t kLinks = 2000;
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("chain", 4, {}, 0);
  sink->on_run = [&](std::size_t node) {
    if (node + 1 < kLinks) {
      ASSERT_TRUE(pool.submit(node + 1));
    }
  };
  pool.start(sink);
  ASSERT_TRUE(pool.submit(0));
  ASSERT_TRUE(sink->wait_completed(kLinks));
  // A link may be recorded after the one it submitted: compare as a set.
  std::set<std::size_t> nodes;
  for (const auto& c : sink->calls()) nodes.insert(c.node);
  EXPECT_EQ(nodes.size(), kLinks);
}

TEST(ThreadPoolWakeTest, AWakeDueWhileEveryWorkerSleepsIsRun) {
  // Several delayed wakes with all workers asleep: the timer keeper moves
  // them, and the ones due together are spread over the workers.
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("timer", 2, {}, 0);
  pool.start(sink);
  for (std::uint64_t g = 1; g <= 6; ++g) ASSERT_TRUE(pool.submit_source_wake(g, g, std::chrono::milliseconds(5 * g)));
  ASSERT_TRUE(sink->wait_completed(6));
  EXPECT_TRUE(eventually([&] { return !pool.is_busy(); }));
}

// Keeps the calling thread busy for `d`: a task the pool counts as slow.
void busy_for(std::chrono::microseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Starts `pool` on a tree of `count` tasks from task 0: each task keeps its
// worker busy for `work`, then submits its two children, some as ready tasks
// and some as short timed wakes. Every task must run and the pool go idle.
void run_task_tree(ThreadPool& pool, const std::shared_ptr<FakeSink>& sink, std::size_t count,
                   std::chrono::microseconds work) {
  const auto submit_child = [&pool, count](std::size_t child) {
    if (child >= count) return;
    const bool timed = child % 5 == 0;
    EXPECT_TRUE(timed ? pool.submit_source_wake(child, 0, std::chrono::microseconds(child % 200)) : pool.submit(child));
  };
  sink->on_run = [submit_child, work](std::size_t node) {
    busy_for(work);
    submit_child(2 * node + 1);
    submit_child(2 * node + 2);
  };
  pool.start(sink);
  ASSERT_TRUE(pool.submit(0));
  ASSERT_TRUE(sink->wait_completed(count));
  std::set<std::size_t> nodes;
  for (const auto& c : sink->calls()) nodes.insert(c.node);
  EXPECT_EQ(nodes.size(), count);
  EXPECT_TRUE(eventually([&] { return !pool.is_busy(); }));
}

TEST(ThreadPoolWakeTest, ATreeOfSubmissionsFromTasksStrandsNoTask) {
  // Every task submits its two children while the host adds its own; all
  // must run for any worker count.
  for (const std::size_t workers : {1, 2, 5}) {
    SCOPED_TRACE(workers);
    auto sink = std::make_shared<FakeSink>();
    ThreadPool pool("tree", workers, {}, 0);
    ASSERT_NO_FATAL_FAILURE(run_task_tree(pool, sink, 4000, 0us));
  }
}

TEST(ThreadPoolWakeTest, ConcurrentSubmittersLoseNoTask) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kEach = 500;
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("many", 3, {}, 0);
  pool.start(sink);
  std::vector<std::thread> submitters;
  for (std::size_t t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (std::size_t i = 0; i < kEach; ++i) {
        if (i % 50 == 0) {
          ASSERT_TRUE(pool.submit_source_wake(t * kEach + i, 1, std::chrono::microseconds(i)));
        } else {
          ASSERT_TRUE(pool.submit(t * kEach + i));
        }
      }
    });
  }
  for (auto& s : submitters) s.join();
  ASSERT_TRUE(sink->wait_completed(kThreads * kEach));
  std::set<std::size_t> nodes;
  for (const auto& c : sink->calls()) nodes.insert(c.node);
  EXPECT_EQ(nodes.size(), kThreads * kEach);
  EXPECT_TRUE(eventually([&] { return !pool.is_busy(); }));
}

// Workers whose last task was slow keep looking for work (yielding their
// processor between looks) while other tasks of the pool run, instead of
// sleeping at once; they are counted awake, so nothing wakes them.

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(ThreadPoolLookTest, SlowTasksHandingOnWorkLoseNoneAndTheIdlePoolStopsLooking) {
  // A tree of slow tasks, some children as short timed wakes: every task
  // runs, and once the pool is idle its workers stop looking and sleep
  // (workers that kept looking would use a processor each).
  for (const std::size_t workers : {2, 4}) {
    SCOPED_TRACE(workers);
    auto sink = std::make_shared<FakeSink>();
    ThreadPool pool("look", workers, {}, 0);
    ASSERT_NO_FATAL_FAILURE(run_task_tree(pool, sink, 600, 40us));
    // A look lasts about a millisecond; then the workers sleep.
    std::this_thread::sleep_for(20ms);
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(process_cpu_seconds() - before, 0.1) << "idle workers kept using the processor";
  }
}

TEST(ThreadPoolLookTest, AWorkerLookingBesideALongTaskTakesWhatArrives) {
  // Worker A runs a slow task and then looks for work while worker B runs a
  // task that waits for the next one: a ready task or a due wake submitted
  // then must run while B still waits, by A (counted awake, so nothing
  // wakes it) or by a worker woken for it.
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "timed wake" : "ready task");
    auto sink = std::make_shared<FakeSink>();
    Gate probe_ran;
    Gate long_started;
    ThreadPool pool("beside", 2, {}, 0);
    sink->on_run = [&](std::size_t node) {
      if (node == 0) {
        long_started.open();
        EXPECT_TRUE(probe_ran.wait());
      } else if (node == 1) {
        busy_for(200us);
      } else {
        probe_ran.open();
      }
    };
    pool.start(sink);
    ASSERT_TRUE(pool.submit(0));
    ASSERT_TRUE(long_started.wait());
    ASSERT_TRUE(pool.submit(1));
    ASSERT_TRUE(sink->wait_completed(1));
    ASSERT_TRUE(timed ? pool.submit_source_wake(2, 0, 1ms) : pool.submit(2));
    ASSERT_TRUE(sink->wait_completed(3));
    EXPECT_TRUE(eventually([&] { return !pool.is_busy(); }));
  }
}

TEST(ThreadPoolLookTest, ASlotTaskHandedOnRunsOnceBesideItsSubmitterOrAfterIt) {
  // Worker A runs node 3, which hands its slot task (node 2) on while worker
  // B looks for work after a slow task (node 0): B takes it at once, while
  // node 3 still runs. When the hand-over does not happen (B went to sleep
  // first), node 2 runs on A after node 3. Either way it runs once and the
  // pool ends idle.
  int handed_count = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto sink = std::make_shared<FakeSink>();
    Gate hand_now;
    Gate started;
    Gate beside_ran;
    bool handed = false;
    std::string submitter;
    ThreadPool pool("handon", 2, {}, 0);
    sink->on_run = [&](std::size_t node) {
      if (node == 3) {
        submitter = testing::current_thread_name();
        started.open();
        EXPECT_TRUE(hand_now.wait());
        ASSERT_TRUE(pool.submit(2));
        handed = hand_on_to_idle_worker();
        // Handed on, node 2 runs while this task waits for it.
        if (handed) {
          EXPECT_TRUE(beside_ran.wait());
        }
      } else if (node == 0) {
        busy_for(200us);
      } else if (node == 2) {
        beside_ran.open();
      }
    };
    pool.start(sink);
    ASSERT_TRUE(pool.submit(3));
    ASSERT_TRUE(started.wait());
    ASSERT_TRUE(pool.submit(0));
    ASSERT_TRUE(sink->wait_completed(1));
    hand_now.open();
    ASSERT_TRUE(sink->wait_completed(3));
    EXPECT_TRUE(eventually([&] { return !pool.is_busy(); }));
    std::size_t runs = 0;
    for (const FakeSink::Call& c : sink->calls()) {
      if (c.node != 2) continue;
      ++runs;
      if (handed) {
        EXPECT_NE(c.thread, submitter) << "handed on, yet it ran on its submitter";
      } else {
        EXPECT_EQ(c.thread, submitter) << "kept, yet it ran elsewhere";
      }
    }
    EXPECT_EQ(runs, 1u);
    handed_count += handed ? 1 : 0;
  }
  // Outside a pool's task there is nothing to hand on.
  EXPECT_FALSE(hand_on_to_idle_worker());
  EXPECT_GT(handed_count, 0) << "a looking worker never took a handed-on task";
}

// Nodes 0 to n - 1, as a pool's lock nodes.
std::vector<std::size_t> first_nodes(std::size_t n) {
  std::vector<std::size_t> nodes(n);
  std::iota(nodes.begin(), nodes.end(), std::size_t{0});
  return nodes;
}

// Reports every long lock task's processor time as `permille` thousandths
// of its wall time while in scope.
struct LockCpuShare {
  explicit LockCpuShare(std::uint32_t permille) { thread_pool::testing::report_lock_cpu_share(permille); }
  ~LockCpuShare() { thread_pool::testing::report_lock_cpu_share(0); }
};

// Tasks of lock nodes (set_lock_nodes): while two of them run, the next
// ones wait for one to end, but none waits longer than the pool's bound
// (5 ms), so tasks that wait for each other still all run.
TEST(ThreadPoolLockTest, AtMostThreeShortLockTasksRunAtOnceUnlessOneWaitedPastTheBound) {
  constexpr std::size_t kTasks = 8;
  constexpr auto kBound = std::chrono::milliseconds(5);
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("lock", 4, {}, 0);
  pool.set_lock_nodes(first_nodes(kTasks));
  std::array<std::chrono::steady_clock::time_point, kTasks> submitted{};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mutex;
  std::vector<std::string> beyond_three;  // tasks that ran as a fourth without having waited the bound
  // The pool lets lock tasks that average over a millisecond run side by
  // side: the count is only checked when every task was well below that.
  std::atomic<bool> all_short{true};
  Rendezvous first_three(3);
  sink->on_run = [&](std::size_t node) {
    const auto now = std::chrono::steady_clock::now();
    const int was = running.fetch_add(1);
    int seen = most.load();
    while (seen < was + 1 && !most.compare_exchange_weak(seen, was + 1)) {
    }
    if (was >= 3 && now - submitted[node] < kBound) {
      std::lock_guard<std::mutex> lock(mutex);
      beyond_three.push_back(std::to_string(node));
    }
    if (node < 3) {
      // The first three run side by side.
      EXPECT_TRUE(first_three.arrive_and_wait());
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    running.fetch_sub(1);
    if (std::chrono::steady_clock::now() - now >= std::chrono::microseconds(500)) all_short.store(false);
  };
  pool.start(sink);
  for (std::size_t i = 0; i < kTasks; ++i) {
    submitted[i] = std::chrono::steady_clock::now();
    ASSERT_TRUE(pool.submit(i));
  }
  ASSERT_TRUE(sink->wait_completed(kTasks));
  EXPECT_GE(most.load(), 3);
  if (all_short.load()) {
    EXPECT_TRUE(beyond_three.empty()) << "ran beside three others at once: " << ::testing::PrintToString(beyond_three);
  }


  EXPECT_TRUE(eventually([&] { return !pool.is_busy(); }));
}

// Long lock tasks (milliseconds) keep to the three turns only while they
// spend a good part of their time off the processor without being idle
// throughout, that is while they wait for their lock; otherwise they run side
// by side. The processor share is reported by the pool's test hook, so the
// machine's load does not decide the case.
TEST(ThreadPoolLockTest, LongLockTasksKeepToThreeTurnsOnlyWhileTheyWaitForTheLock) {
  struct Case {
    const char* what;
    std::uint32_t busy_permille;
    bool held_to_three;
  };
  const Case cases[] = {
      {"waiting for the lock half the time", 500, true},
      {"on the processor throughout", 1000, false},
      {"asleep nearly throughout", 20, false},
  };
  constexpr std::size_t kTasks = 8;
  constexpr std::size_t kWarmRounds = 3;
  constexpr auto kBound = std::chrono::milliseconds(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LockCpuShare share(c.busy_permille);
    auto sink = std::make_shared<FakeSink>();
    ThreadPool pool("longlock", 6, {}, 0);
    pool.set_lock_nodes(first_nodes(kTasks));
    std::array<std::chrono::steady_clock::time_point, kTasks> submitted{};
    std::atomic<bool> measuring{false};
    std::atomic<int> running{0};
    // Tasks of the measured round that ran beside three others without
    // having waited the shortest bound a kept task waits.
    std::atomic<int> early_fourths{0};
    sink->on_run = [&](std::size_t node) {
      const int was = running.fetch_add(1);
      if (measuring.load() && was >= 3 && std::chrono::steady_clock::now() - submitted[node] < kBound) {
        early_fourths.fetch_add(1);
      }
      std::this_thread::sleep_for(measuring.load() ? std::chrono::milliseconds(4) : std::chrono::milliseconds(2));
      running.fetch_sub(1);
    };
    pool.start(sink);
    std::size_t done = 0;
    // A loaded machine can start even a free worker later than the bound, so
    // a pool that lets a fourth task run early is given a few measured
    // rounds to show it; held to three, no round may.
    constexpr std::size_t kMeasuredRounds = 5;
    for (std::size_t round = 0; round < kWarmRounds + kMeasuredRounds; ++round) {
      if (round > kWarmRounds && (c.held_to_three || early_fourths.load() != 0)) break;
      measuring.store(round >= kWarmRounds);
      for (std::size_t i = 0; i < kTasks; ++i) {
        submitted[i] = std::chrono::steady_clock::now();
        ASSERT_TRUE(pool.submit(i));
      }
      done += kTasks;
      ASSERT_TRUE(sink->wait_completed(done));
    }
    if (c.held_to_three) {
      EXPECT_EQ(early_fourths.load(), 0);
    } else {
      EXPECT_GT(early_fourths.load(), 0);
    }
    EXPECT_TRUE(eventually([&] { return !pool.is_busy(); }));
  }
}

TEST(ThreadPoolLockTest, LockTasksThatWaitForEachOtherAllRun) {
  // Four lock tasks each wait until all four run: one of them (three, for
  // one-slot nodes whose tasks were short so far) only starts once it has
  // waited the bound. Submitted from the host, and from a task (its slot,
  // then the queue).
  for (const bool one_slot : {false, true}) {
    for (const bool from_task : {false, true}) {
      SCOPED_TRACE(std::string(one_slot ? "short one-slot nodes, " : "several-slot nodes, ") +
                   (from_task ? "from a task" : "from the host"));
      auto sink = std::make_shared<FakeSink>();
      ThreadPool pool("meet", 4, {}, 0);
      const std::vector<std::size_t> lock = {1, 2, 3, 4};
      if (one_slot) {
        pool.set_lock_nodes({}, lock);
      } else {
        pool.set_lock_nodes(lock);
      }
      std::atomic<bool> meet{!one_slot};
      Rendezvous all(4);
      sink->on_run = [&](std::size_t node) {
        if (node == 0) {
          for (const std::size_t n : lock) ASSERT_TRUE(pool.submit(n));
        } else if (meet.load()) {
          EXPECT_TRUE(all.arrive_and_wait());
        }
      };
      pool.start(sink);
      std::size_t done = 0;
      if (one_slot) {
        // Quick calls first, so that the pool knows these nodes as short.
        for (int round = 0; round < 8; ++round) {
          for (const std::size_t n : lock) {
            ASSERT_TRUE(pool.submit(n));
            ASSERT_TRUE(sink->wait_completed(++done));
          }
        }
        meet.store(true);
      }
      if (from_task) {
        ASSERT_TRUE(pool.submit(0));
      } else {
        for (const std::size_t n : lock) ASSERT_TRUE(pool.submit(n));
      }
      ASSERT_TRUE(sink->wait_completed(done + (from_task ? 5 : 4)));
      EXPECT_TRUE(eventually([&] { return !pool.is_busy(); }));
    }
  }
}

// Sanitizer builds run the pool's own bookkeeping several times slower,
// enough for tasks of a few microseconds to no longer count as short.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

TEST(ThreadPoolLockTest, ShortTasksOfLockNodesRunOneAtATime) {
  // Four lock nodes, one-slot and several-slot, each given a task at once
  // from the host, round after round, each round once the workers have gone
  // to sleep (so no task is kept for the worker that ran its node last, and
  // each wakes a worker of its own). Once the pool has seen that their tasks
  // are short, none starts beside another unless it waited the bound.
  constexpr std::size_t kRounds = 300;
  constexpr auto kBound = std::chrono::milliseconds(5);
  constexpr auto kBusy = std::chrono::microseconds(5);
  constexpr auto kShort = std::chrono::microseconds(10);
  auto sink = std::make_shared<FakeSink>();
  sink->record_threads = false;
  ThreadPool pool("short", 4, {}, 0);
  const std::vector<std::size_t> several = {0, 1};
  const std::vector<std::size_t> one_slot = {2, 3};
  pool.set_lock_nodes(several, one_slot);
  std::array<std::chrono::steady_clock::time_point, 4> submitted{};
  std::atomic<std::size_t> round{0};
  std::atomic<int> running{0};
  std::atomic<std::size_t> long_tasks{0};
  std::mutex mutex;
  std::vector<std::string> beside;  // tasks that started beside another without having waited the bound
  sink->on_run = [&](std::size_t node) {
    const auto began = std::chrono::steady_clock::now();
    const int was = running.fetch_add(1);
    // The first rounds teach the pool how long the tasks take (on a busy
    // machine some of them may take long).
    if (was >= 1 && round.load() >= 20 && began - submitted[node] < kBound) {
      std::lock_guard<std::mutex> lock(mutex);
      beside.push_back(std::to_string(round.load()) + ":" + std::to_string(node));
    }
    // Busy for a moment, so that tasks let run at once overlap.
    while (std::chrono::steady_clock::now() - began < kBusy) {
    }
    running.fetch_sub(1);
    if (std::chrono::steady_clock::now() - began >= kShort) long_tasks.fetch_add(1);
  };
  pool.start(sink);
  for (std::size_t r = 0; r < kRounds; ++r) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    round.store(r);
    for (std::size_t n = 0; n < 4; ++n) {
      submitted[n] = std::chrono::steady_clock::now();
      ASSERT_TRUE(pool.submit(n));
    }
    // Polled rather than waited for: a waiter would have each task wake it,
    // which is longer than the tasks themselves.
    ASSERT_TRUE(eventually([&] { return sink->completed() == 4 * (r + 1); }));
  }
  // A slow build (a sanitizer's) may make them too long to count as short
  // (there every task must still run); a few preempted ones leave the pool's
  // view of them as it was.
  if (!kSanitizedBuild && long_tasks.load() < kRounds * 4 / 10) {
    EXPECT_TRUE(beside.empty()) << "ran beside another at once: " << ::testing::PrintToString(beside);
  }
  EXPECT_TRUE(eventually([&] { return !pool.is_busy(); }));
}

TEST(ThreadPoolLockTest, LockNodesAmongOthersLoseNoTask) {
  // Every third node is a lock node; tasks submit two follow-ups each (one
  // to the slot, one to the queue) from three host threads at once.
  constexpr std::size_t kRoots = 300;
  constexpr std::size_t kThreads = 3;
  auto sink = std::make_shared<FakeSink>();
  ThreadPool pool("mixed", 4, {}, 0);
  std::vector<std::size_t> lock;
  for (std::size_t n = 0; n < 3 * kRoots * kThreads; n += 3) lock.push_back(n);
  pool.set_lock_nodes(lock);
  sink->on_run = [&](std::size_t node) {
    if (node < kRoots * kThreads) {
      ASSERT_TRUE(pool.submit(kRoots * kThreads + 2 * node));
      ASSERT_TRUE(pool.submit(kRoots * kThreads + 2 * node + 1));
    }
  };
  pool.start(sink);
  std::vector<std::thread> submitters;
  for (std::size_t t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (std::size_t i = 0; i < kRoots; ++i) ASSERT_TRUE(pool.submit(t * kRoots + i));
    });
  }
  for (auto& s : submitters) s.join();
  ASSERT_TRUE(sink->wait_completed(3 * kRoots * kThreads));
  std::set<std::size_t> nodes;
  for (const auto& c : sink->calls()) nodes.insert(c.node);
  EXPECT_EQ(nodes.size(), 3 * kRoots * kThreads);
  EXPECT_TRUE(eventually([&] { return !pool.is_busy(); }));
}

}  // namespace
}  // namespace vorlit
