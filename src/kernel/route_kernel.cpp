/*
 * Routes one packet per call and reports the outcome as an integer status, with the failure text
 * left in the context. The rules are walked in order, and each one that holds stages the packet on
 * its output; the default rule, and after it the unmatched policy, gets a turn only when no rule
 * took the packet. Along the way the kernel bumps its own atomics, which snapshot reads and
 * reset_counters zeroes, and adds named counters to the context, which reset_counters leaves
 * alone.
 */
#include "kernel/route_kernel.hpp"

#include <fmt/format.h>

#include "kernel/context.hpp"

namespace vorlit::inline engine {

namespace {

// Each counter is an independent tally that publishes no other data, so atomicity is enough and no
// ordering is needed.
constexpr auto kRelaxed = std::memory_order_relaxed;

void bump(std::atomic<std::uint64_t>& counter) noexcept { counter.fetch_add(1, kRelaxed); }

// Adds 1 to a graph counter whose name is formatted into a stack buffer, so
// that a routed packet costs no allocation for the name.
template <class... Args>
void count_named(const Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer name;
  fmt::format_to(std::back_inserter(name), format, std::forward<Args>(args)...);
  ctx.counter_add(std::string_view(name.data(), name.size()), 1);
}

// A matched rule's two counters, "route.{node}.matched.{to}" and
// "route.{node}.emitted.{to}", under one taking of the counter lock.
void count_matched_and_emitted(const Context& ctx, std::string_view to) {
  fmt::memory_buffer matched;
  fmt::memory_buffer emitted;
  fmt::format_to(std::back_inserter(matched), "route.{}.matched.{}", ctx.node_name(), to);
  fmt::format_to(std::back_inserter(emitted), "route.{}.emitted.{}", ctx.node_name(), to);
  // The views point into the buffers, so both names must be complete first: a later append could
  // move a buffer's storage.
  const std::string_view names[] = {std::string_view(matched.data(), matched.size()),
                                    std::string_view(emitted.data(), emitted.size())};
  ctx.counter_add_each(names, 1);
}

}  // namespace

// Members initialise in declaration order, so config_ must stay declared first: the other two read
// config_, because the parameter has been moved from by then.
RouteKernel::RouteKernel(RouteConfig config)
    : config_(std::move(config)),
      unmatched_(unmatched_action(config_.unmatched)),
      rule_counters_(std::make_unique<RuleCounters[]>(config_.routes.size())) {}

std::int32_t RouteKernel::process(Context& ctx) {
  Status result = route(ctx);
  if (result) return 0;
  ctx.set_error(result.error().display());
  return -1;
}

Status RouteKernel::route(Context& ctx) {
  // Shared, never copied: every output that takes it holds the same body.
  const Packet* input = ctx.input(0);
  // With no packet on port 0, a default-constructed one is routed through the same rules. The
  // local also has to outlive the metadata reference taken from it.
  const Packet packet = input ? *input : Packet();
  const MetadataEntries& metadata = packet.metadata();
  const std::int64_t timestamp = packet.timestamp().value();
  const PortTable& outputs = ctx.outputs_table();

  const std::string* default_to = nullptr;
  bool taken = false;
  for (std::size_t i = 0; i < config_.routes.size(); ++i) {
    const RouteRule& rule = config_.routes[i];
    RuleCounters& counters = rule_counters_[i];
    // A default rule acts only after every conditional rule failed, wherever
    // it stands; the last one marked wins.
    if (rule.is_default) {
      default_to = &rule.to;
      continue;
    }
    // Counted before the test, so a rule whose evaluation fails is included. In First mode with
    // three conditional rules where the second holds, evaluated grows by 1, 1, 0 and matched by 0,
    // 1, 0.
    bump(counters.evaluated);
    if (!rule.when) return unexpected(Error::invalid_argument("route rule missing condition"));
    // Added before evaluation, so missing keys count even when the rule fails or does not hold.
    missing_keys_.fetch_add(rule.when->count_missing_keys(metadata), kRelaxed);
    Result<bool> held = rule.when->evaluate(metadata, timestamp);
    if (!held) {
      bump(evaluation_errors_);
      return unexpected(std::move(held).error());
    }
    if (!*held) continue;
    // Bumped before the output is looked up, so matched exceeds emitted when the output is unknown
    // or emit fails.
    bump(counters.matched);
    std::optional<std::size_t> port = outputs.index_by_name(rule.to);
    if (!port) return unexpected(Error::invalid_argument(fmt::format("unknown route output `{}`", rule.to)));
    VORLIT_TRY(ctx.emit(*port, packet));
    bump(counters.emitted);
    count_matched_and_emitted(ctx, rule.to);
    taken = true;
    if (config_.mode == RouteMode::First) return {};
  }
  if (taken) return {};

  if (default_to) {
    std::optional<std::size_t> port = outputs.index_by_name(*default_to);
    if (!port) return unexpected(Error::invalid_argument(fmt::format("unknown default output `{}`", *default_to)));
    VORLIT_TRY(ctx.emit(*port, packet));
    // Only this total records a default hit; the default rule's own per-rule counts stay 0.
    bump(default_hits_);
    return {};
  }

  // Counted before the policy is applied, so five packets under Drop leave both unmatched and
  // dropped at 5.
  bump(unmatched_count_);
  switch (unmatched_) {
    case UnmatchedAction::Drop:
      bump(dropped_);
      count_named(ctx, "route.{}.dropped", ctx.node_name());
      return {};
    case UnmatchedAction::Error:
      bump(errored_);
      return unexpected(Error::kernel_failed("route packet did not match any rule"));
    case UnmatchedAction::Port:
      break;
  }
  // Under the Port policy the configured unmatched text is itself the output name.
  std::optional<std::size_t> port = outputs.index_by_name(config_.unmatched);
  if (!port) {
    return unexpected(Error::invalid_argument(fmt::format("unknown unmatched output `{}`", config_.unmatched)));
  }
  count_named(ctx, "route.{}.emitted.{}", ctx.node_name(), config_.unmatched);
  VORLIT_TRY(ctx.emit(*port, packet));
  return {};
}

RouteStatsSnapshot RouteKernel::snapshot() const {
  RouteStatsSnapshot s;
  s.config = config_;
  s.rules.reserve(config_.routes.size());
  for (std::size_t i = 0; i < config_.routes.size(); ++i) {
    const RuleCounters& c = rule_counters_[i];
    s.rules.push_back({c.evaluated.load(kRelaxed), c.matched.load(kRelaxed), c.emitted.load(kRelaxed)});
  }
  s.default_hits = default_hits_.load(kRelaxed);
  s.unmatched = unmatched_count_.load(kRelaxed);
  s.dropped = dropped_.load(kRelaxed);
  s.errored = errored_.load(kRelaxed);
  s.missing_keys = missing_keys_.load(kRelaxed);
  s.evaluation_errors = evaluation_errors_.load(kRelaxed);
  return s;
}

void RouteKernel::reset_counters() noexcept {
  for (std::size_t i = 0; i < config_.routes.size(); ++i) {
    RuleCounters& c = rule_counters_[i];
    c.evaluated.store(0, kRelaxed);
    c.matched.store(0, kRelaxed);
    c.emitted.store(0, kRelaxed);
  }
  // The list holds addresses because atomics cannot be copied into it.
  for (auto* total : {&default_hits_, &unmatched_count_, &dropped_, &errored_, &missing_keys_, &evaluation_errors_}) {
    total->store(0, kRelaxed);
  }
}

}  // namespace vorlit::inline engine
