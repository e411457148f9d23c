// Shared pieces of the graph tests: test kernels registered once per
// process, a log capture, and packets with a timestamp.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "config/records.hpp"
#include "core/packet.hpp"
#include "graph/graph.hpp"
#include "kernel/registry.hpp"

namespace vorlit::testing {

// Counts of the "Counting*" kernels' entry points.
struct KernelCounts {
  // Atomic members let kernel entry points on different threads count at once without losing an
  // increment.
  std::atomic<int> create{0};
  std::atomic<int> open{0};
  std::atomic<int> process{0};
  std::atomic<int> close{0};
  std::atomic<int> destroy{0};
  // The counts live as long as the process and add up across tests, so a test that expects exact
  // numbers clears them first. Each member is stored separately: a kernel call running meanwhile
  // can leave some counts cleared and others not.
  void clear() {
    create = open = process = close = destroy = 0;
  }
};
// The local static of an inline function is one object for the whole program, so each test source
// that includes this header sees the same counts.
inline KernelCounts& counts() {
  static KernelCounts c;
  return c;
}

namespace detail {
// Only its address matters: it gives the counting kernels a non-null state without an allocation,
// so count_destroy has nothing to free.
inline int state_token = 0;
inline void* count_create(void*) {
  ++counts().create;
  return &state_token;
}
inline std::int32_t count_open(void*, VorlitContext*) {
  ++counts().open;
  return 0;
}
// Reads no input and emits no output, so a Counting node passes no packet downstream by itself.
inline std::int32_t count_process(void*, VorlitContext*) {
  ++counts().process;
  return 0;
}
inline std::int32_t count_close(void*, VorlitContext*) {
  ++counts().close;
  return 0;
}
inline void count_destroy(void*) { ++counts().destroy; }
inline void contract_i64_in(void*, VorlitContract* h) { Contract::from_handle(h)->set_input_type(0, VORLIT_TYPE_I64); }
inline void contract_str_out(void*, VorlitContract* h) { Contract::from_handle(h)->set_output_type(0, VORLIT_TYPE_STR); }
inline void contract_bad_type(void*, VorlitContract* h) { Contract::from_handle(h)->set_output_type(0, 7); }
inline void contract_dup_side(void*, VorlitContract* h) {
  Contract::from_handle(h)->require_side_packet("calib");
  Contract::from_handle(h)->require_side_packet("calib");
}
inline void contract_sides(void*, VorlitContract* h) {
  Contract::from_handle(h)->set_input_type(0, VORLIT_TYPE_I64);
  Contract::from_handle(h)->require_side_packet("calib");
  Contract::from_handle(h)->require_side_packet("lut");
}
inline void contract_fails(void*, VorlitContract* h) { Contract::from_handle(h)->set_error("no camera"); }
}  // namespace detail

// Registers, once: Counting (counting every entry),
// I64Sink (input 0 declares I64), StrSource (output 0 declares Str),
// SideKernel (input 0 I64, requires "calib" and "lut"), BadTypeKernel (output 0 declares the reserved id 7), DupSideKernel (the
// same side packet twice), FailingContract (get_contract reports an error).
inline void register_test_kernels() {
  // The initializer of a local static runs once even when threads race to it, so every test may
  // call this without registering a name twice.
  static const bool done = [] {
    using namespace detail;
    // The slots are positional: create, get_contract, open, process, close, destroy. The null
    // second slot is the one with_contract fills in.
    vorlit_kernel_vtable counting{count_create, nullptr, count_open, count_process, count_close, count_destroy};
    EXPECT_TRUE(kernel::register_kernel("Counting", counting, nullptr));
    // Copies the counting table and replaces just get_contract, so these kernels add to the same
    // counts as Counting.
    auto with_contract = [&](const char* name, void (*c)(void*, VorlitContract*)) {
      vorlit_kernel_vtable v = counting;
      v.get_contract = c;
      EXPECT_TRUE(kernel::register_kernel(name, v, nullptr));
    };
    with_contract("I64Sink", contract_i64_in);
    with_contract("StrSource", contract_str_out);
    with_contract("BadTypeKernel", contract_bad_type);
    with_contract("DupSideKernel", contract_dup_side);
    with_contract("FailingContract", contract_fails);
    with_contract("SideKernel", contract_sides);
    return true;
  }();
  (void)done;
}

// Captures log lines (level, text) while alive.
class LogCapture {
 public:
  // The callback keeps a raw pointer to this object, and the destructor sets null instead of
  // restoring an earlier callback, so two captures should not overlap.
  LogCapture() { base::set_log_callback(&LogCapture::on_log, this); }
  ~LogCapture() { base::set_log_callback(nullptr, nullptr); }
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // logging.
  std::vector<std::pair<std::uint32_t, std::string>> lines() {
    std::lock_guard<std::mutex> held(mutex_);
    return lines_;
  }
  // Matches the whole text and the exact level, not a substring.
  bool contains(std::uint32_t level, const std::string& text) {
    for (const auto& [l, t] : lines())
      if (l == level && t == text) return true;
    return false;
  }

 private:
  // Static because the callback is a plain function pointer; self is the pointer given in the
  // constructor. The text is copied into a string before the call returns.
  static void on_log(void* self, std::uint32_t level, const char* text) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> held(c->mutex_);
    c->lines_.emplace_back(level, text);
  }
  std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::string>> lines_;
};

inline Packet stamped(std::int64_t ts, std::int64_t value = 0) {
  Packet p = Packet::from_i64(value);
  p.set_timestamp(Timestamp(ts));
  return p;
}

// A parse failure is recorded as a non-fatal test failure and yields an empty config, so the
// caller carries on.
inline GraphConfig load_config(std::string_view text) {
  auto config = GraphConfig::from_yaml(text);
  EXPECT_TRUE(config.has_value()) << text << "\n-> " << (config ? "" : config.error().message());
  return config ? *config : GraphConfig{};
}

}  // namespace vorlit::testing
