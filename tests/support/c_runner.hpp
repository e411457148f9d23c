// Test helpers over the C interface alone: an owning packet value and a
// kernel runner that frees itself. Usable from any test file, including the
// kernel SDK's, since they need nothing but vorlit/vorlit.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vorlit/vorlit.h"

namespace vorlit_test {

inline constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();

inline std::string last_error() { return vorlit_last_error(); }

// One owned engine reference, dropped on destruction.
class OwnedPacket {
 public:
  OwnedPacket() noexcept : value_{nullptr, 0, kUnset, nullptr, nullptr} {}
  explicit OwnedPacket(VorlitPacket value) noexcept : value_(value) {}
  OwnedPacket(OwnedPacket&& other) noexcept : value_(other.release()) {}
  OwnedPacket& operator=(OwnedPacket&& other) noexcept {
    if (this != &other) {
      vorlit_packet_drop(&value_);
      value_ = other.release();
    }
    return *this;
  }
  ~OwnedPacket() { vorlit_packet_drop(&value_); }

  const VorlitPacket& value() const noexcept { return value_; }
  VorlitPacket* get() noexcept { return &value_; }
  // Hands the reference over (to a consuming C function).
  VorlitPacket release() noexcept {
    VorlitPacket out = value_;
    value_ = VorlitPacket{nullptr, 0, kUnset, nullptr, nullptr};
    return out;
  }

  std::int64_t ts() const noexcept { return value_.timestamp; }
  bool empty() const noexcept { return value_.data == nullptr; }
  bool i64(std::int64_t* out) const noexcept { return vorlit_packet_as_i64(&value_, out); }

 private:
  VorlitPacket value_;
};

// A kernel runner over the C functions.
class CRunner {
 public:
  CRunner(const char* kernel, std::size_t inputs, std::size_t outputs)
      : handle_(vorlit_kernel_runner_new(kernel, inputs, outputs)) {}
  CRunner(const CRunner&) = delete;
  CRunner& operator=(const CRunner&) = delete;
  ~CRunner() { vorlit_kernel_runner_free(handle_); }

  VorlitKernelRunner* get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

  std::uint32_t options(const char* json) { return vorlit_kernel_runner_set_options_json(handle_, json); }
  std::uint32_t side_packet(const char* name, VorlitPacket packet) {
    return vorlit_kernel_runner_set_side_packet(handle_, name, packet);
  }
  std::uint32_t start() { return vorlit_kernel_runner_start(handle_); }
  std::uint32_t add(std::size_t port, VorlitPacket packet) { return vorlit_kernel_runner_add_input(handle_, port, packet); }
  std::uint32_t add_i64(std::size_t port, std::int64_t value) { return add(port, vorlit_packet_from_i64(value, kUnset)); }
  std::uint32_t process(std::int64_t ts) { return vorlit_kernel_runner_process(handle_, ts); }
  std::uint32_t close() { return vorlit_kernel_runner_close(handle_); }

  // Every packet queued on the port, oldest first.
  std::vector<OwnedPacket> drain(std::size_t port) {
    std::vector<OwnedPacket> out;
    VorlitPacket packet{};
    while (vorlit_kernel_runner_try_next(handle_, port, &packet) == VORLIT_OK) out.emplace_back(packet);
    return out;
  }
  // The integer values queued on the port (a non-integer reads as the
  // minimum), oldest first.
  std::vector<std::int64_t> drain_i64(std::size_t port) {
    std::vector<std::int64_t> values;
    for (const OwnedPacket& p : drain(port)) {
      std::int64_t v = std::numeric_limits<std::int64_t>::min();
      p.i64(&v);
      values.push_back(v);
    }
    return values;
  }

 private:
  VorlitKernelRunner* handle_;
};

}  // namespace vorlit_test
