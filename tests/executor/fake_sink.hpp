// A task sink for executor tests: records every call and lets a test run
// code inside a task, and wait for what it expects with a deadline.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "executor/task_sink.hpp"

namespace vorlit::testing {

inline constexpr auto kDeadline = std::chrono::seconds(30);

inline std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

class FakeSink : public TaskSink {
 public:
  struct Call {
    bool wake;  // a source wake rather than a node run
    std::size_t node;
    std::uint64_t generation;
    std::string thread;
    bool timed;
  };

  // Runs inside a task of either kind, before it is recorded; may throw.
  std::function<void(std::size_t node)> on_run;
  std::function<void()> on_completed;
  // Whether each call records the name of its thread (reading it costs a
  // system call or more, longer than a short task).
  bool record_threads = true;

  void run_node(std::size_t node, TaskTiming* timing) override {
    if (on_run) on_run(node);
    record({false, node, 0, record_threads ? current_thread_name() : std::string(), timing != nullptr});
  }
  void wake_source(std::size_t node, std::uint64_t generation, TaskTiming* timing) override {
    if (on_run) on_run(node);
    record({true, node, generation, record_threads ? current_thread_name() : std::string(), timing != nullptr});
  }
  void task_completed() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++completed_;
    }
    cv_.notify_all();
    if (on_completed) on_completed();
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::size_t completed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
  }
  // Waits until `n` tasks have completed; false at the deadline.
  bool wait_completed(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return completed_ >= n; });
  }

 private:
  void record(Call c) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(c));
    }
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::size_t completed_ = 0;
};

// A one-shot gate that tasks wait on, with a deadline so a broken pool fails
// the test instead of hanging it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts arrivals; each arrival waits until `n` have arrived.
class Rendezvous {
 public:
  explicit Rendezvous(std::size_t n) : n_(n) {}
  bool arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, kDeadline, [&] { return arrived_ >= n_; });
  }
  bool wait_arrivals(std::size_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return arrived_ >= k; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t n_;
  std::size_t arrived_ = 0;
};

// Polls `pred` until it holds or the deadline passes (for state that no
// condition variable announces, such as an executor's statistics).
inline bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace vorlit::testing
