// The engine's own route kernel, run by route nodes in place of a registered
// kernel. For each input set it tests the packet on input port 0 against the
// node's rules and stages that same packet (shared, never copied) on the
// outputs the rules name, or applies the node's unmatched policy.
//
// One route kernel may serve several calls at once (one per in-flight slot of
// its node): the configuration never changes after construction and every
// counter is an atomic bumped with one relaxed add, so it holds no lock. The
// graph's named counters are added through GraphShared, which locks for
// itself: once per routed packet, however many counters it bumps. A snapshot reads the counters one by one, so one taken during a call
// may mix counts of that call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "config/route_config.hpp"

namespace vorlit::inline engine {

class Context;

// The registered-name slot of a route instance.
inline constexpr std::string_view kRouteKernelName = "__vorlit.route";

struct RouteRuleCounts {
  std::uint64_t evaluated = 0;  // the condition was tested
  std::uint64_t matched = 0;    // it held
  std::uint64_t emitted = 0;    // the packet was staged on the rule's output
  friend bool operator==(const RouteRuleCounts&, const RouteRuleCounts&) = default;
};

struct RouteStatsSnapshot {
  RouteConfig config;
  std::vector<RouteRuleCounts> rules;  // in rule order
  std::uint64_t default_hits = 0;
  std::uint64_t unmatched = 0;
  std::uint64_t dropped = 0;
  std::uint64_t errored = 0;
  std::uint64_t missing_keys = 0;
  std::uint64_t evaluation_errors = 0;
};

class RouteKernel {
 public:
  // Every counter starts at 0.
  explicit RouteKernel(RouteConfig config);
  RouteKernel(const RouteKernel&) = delete;
  RouteKernel& operator=(const RouteKernel&) = delete;

  const RouteConfig& config() const noexcept { return config_; }

  // One input set: 0 on success; -1 after storing the failure's full display
  // text in the context's error slot. Packets staged by earlier rules of a
  // failed call stay staged; the caller decides what to do with them.
  std::int32_t process(Context& ctx);

  RouteStatsSnapshot snapshot() const;
  // Zeroes every per-rule counter and the six totals.
  void reset_counters() noexcept;

 private:
  struct RuleCounters {
    std::atomic<std::uint64_t> evaluated{0};
    std::atomic<std::uint64_t> matched{0};
    std::atomic<std::uint64_t> emitted{0};
  };

  Status route(Context& ctx);

  const RouteConfig config_;
  const UnmatchedAction unmatched_;
  // Indexed by rule position, so a rule's counters are found without lookup.
  std::unique_ptr<RuleCounters[]> rule_counters_;
  std::atomic<std::uint64_t> default_hits_{0};
  std::atomic<std::uint64_t> unmatched_count_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> errored_{0};
  std::atomic<std::uint64_t> missing_keys_{0};
  std::atomic<std::uint64_t> evaluation_errors_{0};
};

}  // namespace vorlit::inline engine
