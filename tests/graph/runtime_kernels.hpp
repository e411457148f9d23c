// Kernels for the tests that run graphs, registered once per process. They
// use the engine-side Context through the C handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/registry.hpp"

namespace vorlit::testing {

inline Context& ctx_of(VorlitContext* h) { return *Context::from_handle(h); }

// What the close entries saw, by node name.
struct CloseLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint32_t>> closes;  // (node, reason)
  void add(std::string node, std::uint32_t reason) {
    std::lock_guard<std::mutex> held(mutex);
    closes.emplace_back(std::move(node), reason);
  }
  std::vector<std::pair<std::string, std::uint32_t>> take() {
    std::lock_guard<std::mutex> held(mutex);
    return std::exchange(closes, {});
  }
};
inline CloseLog& close_log() {
  static CloseLog l;
  return l;
}

namespace rk {
inline std::int32_t logged_close(void*, VorlitContext* h) {
  close_log().add(ctx_of(h).node_name(), ctx_of(h).close_reason());
  return 0;
}
// Forwards input 0 to output 0; option "fail_on" fails every packet whose
// timestamp it divides; option "sleep_max_us" sleeps a random time first.
inline std::int32_t pass(void*, VorlitContext* h) {
  Context& c = ctx_of(h);
  if (auto us = c.options().i64("sleep_max_us")) {
    thread_local std::minstd_rand rng(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<std::uint64_t>(*us + 1)));
  }
  const Packet* in = c.input(0);
  if (in == nullptr) return 0;
  if (auto fail_on = c.options().i64("fail_on"); fail_on && *fail_on > 0 && c.input_timestamp().value() % *fail_on == 0) {
    c.set_error("bad packet");
    return 1;
  }
  if (c.num_outputs() > 0) (void)c.forward(0, 0);
  return 0;
}
// Emits its activation number as an i64 until option "count" (default 3)
// is reached, then reports done. Option "yield_ms" yields after each.
inline std::int32_t counter_source(void*, VorlitContext* h) {
  Context& c = ctx_of(h);
  const std::int64_t count = c.options().i64("count").value_or(3);
  const std::int64_t i = c.input_timestamp().value();
  if (i >= count) {
    c.set_source_done();
    return 0;
  }
  (void)c.emit(0, Packet::from_i64(i));
  if (auto y = c.options().i64("yield_ms")) c.set_source_yield_ms(static_cast<std::uint64_t>(*y));
  return 0;
}
// A source that never finishes (for cancel tests); option "yield_ms".
inline std::int32_t endless_source(void*, VorlitContext* h) {
  Context& c = ctx_of(h);
  (void)c.emit(0, Packet::from_i64(c.input_timestamp().value()));
  if (auto y = c.options().i64("yield_ms")) c.set_source_yield_ms(static_cast<std::uint64_t>(*y));
  return 0;
}
// Emits a packet without timestamp from its close entry.
inline std::int32_t close_emitter_close(void*, VorlitContext* h) {
  Context& c = ctx_of(h);
  close_log().add(c.node_name(), c.close_reason());
  (void)c.emit(0, Packet::from_i64(-1));
  return 0;
}
// Emits option "n" copies of input 0.
inline std::int32_t burst(void*, VorlitContext* h) {
  Context& c = ctx_of(h);
  const std::int64_t n = c.options().i64("n").value_or(2);
  if (c.input(0) == nullptr) return 0;
  for (std::int64_t i = 0; i < n; ++i) (void)c.forward(0, 0);
  return 0;
}
// Holds its worker until gate_open() is set (at most 20 s), then forwards.
inline std::atomic<bool>& gate_open() {
  static std::atomic<bool> open{false};
  return open;
}
inline std::int32_t gated_pass(void* s, VorlitContext* h) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!gate_open().load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return pass(s, h);
}
inline std::int32_t fail_open(void*, VorlitContext* h) {
  ctx_of(h).set_error("no device");
  return 3;
}
}  // namespace rk

// Pass, CounterSource, EndlessSource, CloseEmitter, Burst, GatedPass, FailOpen.
inline void register_runtime_kernels() {
  static const bool done = [] {
    auto reg = [](const char* name, vorlit_kernel_vtable v) { EXPECT_TRUE(kernel::register_kernel(name, v, nullptr)); };
    reg("Pass", {nullptr, nullptr, nullptr, rk::pass, rk::logged_close, nullptr});
    reg("CounterSource", {nullptr, nullptr, nullptr, rk::counter_source, rk::logged_close, nullptr});
    reg("EndlessSource", {nullptr, nullptr, nullptr, rk::endless_source, rk::logged_close, nullptr});
    reg("CloseEmitter", {nullptr, nullptr, nullptr, rk::pass, rk::close_emitter_close, nullptr});
    reg("Burst", {nullptr, nullptr, nullptr, rk::burst, rk::logged_close, nullptr});
    reg("GatedPass", {nullptr, nullptr, nullptr, rk::gated_pass, rk::logged_close, nullptr});
    reg("FailOpen", {nullptr, nullptr, rk::fail_open, rk::pass, rk::logged_close, nullptr});
    return true;
  }();
  (void)done;
}

}  // namespace vorlit::testing
