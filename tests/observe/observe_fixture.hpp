// Test kernels and graph building for the introspection tests.
//
// ObsRelay does nothing in any entry point; ObsForward emits its input 0 on
// output 0. ObsHold blocks inside Process
// until the test releases it, so a test can look at a node with a call in
// flight; the gate is bounded in time so a broken test cannot hang.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "config/records.hpp"
#include "graph/graph.hpp"
#include "kernel/context.hpp"
#include "kernel/registry.hpp"

namespace vorlit::observe_test {

class Gate {
 public:
  static Gate& instance() {
    static Gate g;
    return g;
  }
  void reset() {
    std::lock_guard held(mutex_);
    entered_ = 0;
    open_ = false;
  }
  // Called by the held kernel: counts itself in and waits for the release.
  void enter_and_wait() {
    std::unique_lock held(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(held, std::chrono::seconds(30), [&] { return open_; });
  }
  // Waits until `n` calls are inside.
  bool wait_entered(int n) {
    std::unique_lock held(mutex_);
    return cv_.wait_for(held, std::chrono::seconds(30), [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard held(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

namespace detail {
inline int state_token = 0;
inline void* create(void*) { return &state_token; }
inline std::int32_t ok(void*, VorlitContext*) { return 0; }
inline std::int32_t hold(void*, VorlitContext*) {
  Gate::instance().enter_and_wait();
  return 0;
}
inline std::int32_t forward(void*, VorlitContext* handle) {
  Context* ctx = Context::from_handle(handle);
  Packet p = ctx->take_input(0);
  if (p.empty()) return 0;
  return ctx->emit(0, std::move(p)) ? 0 : 3;
}
inline void destroy(void*) {}
}  // namespace detail

inline void register_kernels() {
  static const bool done = [] {
    vorlit_kernel_vtable relay{detail::create, nullptr, detail::ok, detail::ok, detail::ok, detail::destroy};
    vorlit_kernel_vtable held{detail::create, nullptr, detail::ok, detail::hold, detail::ok, detail::destroy};
    EXPECT_TRUE(kernel::register_kernel("ObsRelay", relay, nullptr));
    vorlit_kernel_vtable fwd{detail::create, nullptr, detail::ok, detail::forward, detail::ok, detail::destroy};
    EXPECT_TRUE(kernel::register_kernel("ObsHold", held, nullptr));
    EXPECT_TRUE(kernel::register_kernel("ObsForward", fwd, nullptr));
    return true;
  }();
  (void)done;
}

inline graph::Graph build(std::string_view yaml) {
  register_kernels();
  auto config = GraphConfig::from_yaml(yaml);
  EXPECT_TRUE(config.has_value()) << yaml << "\n-> " << (config ? "" : config.error().message());
  if (!config) std::abort();
  auto g = graph::Graph::from_config(std::move(*config));
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().display());
  if (!g) std::abort();
  return std::move(*g);
}

inline Packet stamped(std::int64_t ts, std::int64_t value = 0) {
  Packet p = Packet::from_i64(value);
  p.set_timestamp(Timestamp(ts));
  return p;
}

}  // namespace vorlit::observe_test
