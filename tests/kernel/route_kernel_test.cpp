/*
 * Runs the built-in route kernel on hand-made contexts and checks where each packet goes and what
 * gets counted. RouteNode ties together a route instance, a context with three outputs and the
 * graph's shared counters; a test describes rules, feeds packets through run, then reads the
 * staged outputs. Counts show up in two places, the instance's snapshot and the named counters in
 * GraphShared, and the tests check both because some events appear in just one. Both kinds add up
 * over successive runs, while outputs belong to the latest one.
 */
#include "kernel/route_kernel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/instance.hpp"
#include "port_tables.hpp"
#include "config/records.hpp"

namespace vorlit {
namespace {

using testing::ports;

// The value compared is an I64, so a packet that holds a string under this key causes an
// evaluation error, not a plain mismatch.
MetadataPredicate priority(ComparisonOp op, std::int64_t v) {
  return MetadataPredicate::condition("priority", op, MetadataValue::I64(v));
}

// The last field marks a default rule. An ordinary rule has a condition and false there; a default
// has no condition and true.
RouteRule rule(std::string to, MetadataPredicate when) { return RouteRule{std::move(to), std::move(when), false}; }
RouteRule default_rule(std::string to) { return RouteRule{std::move(to), std::nullopt, true}; }

// The unmatched text is either a policy, "drop" or "error", or else the name of an output that
// takes packets no rule wanted.
RouteConfig config_of(RouteMode mode, std::string unmatched, std::vector<RouteRule> rules) {
  RouteConfig c;
  c.mode = mode;
  c.unmatched = std::move(unmatched);
  c.routes = std::move(rules);
  return c;
}

// The number is stored both as payload and as metadata; the rules in these tests look at the
// metadata.
Packet with_priority(std::int64_t p) {
  Packet packet = Packet::from_i64(p);
  packet.set_metadata("priority", MetadataValue::I64(p));
  return packet;
}

// A route node "r" with outputs hi, lo, other and two inputs.
struct RouteNode {
  explicit RouteNode(RouteConfig config)
      : shared(std::make_shared<GraphShared>(GraphConfig{})),
        ctx("r", "__vorlit.route", ports({"in", "side"}), ports({"hi", "lo", "other"}), nullptr, nullptr, shared),
        route(KernelInstance::create_route(std::move(config))) {}

  // One input set with `packet` on port 0 (none: nothing there).
  std::int32_t run(std::optional<Packet> packet, Timestamp ts = Timestamp(1)) {
    // Clears what the previous call staged, so the outputs read afterwards come from this packet
    // alone. The counters live in the instance and in shared, so they are not affected.
    ctx.reset();
    if (packet) ctx.set_input(0, std::move(*packet));
    ctx.set_input_timestamp(ts);
    return route.process(ctx);
  }
  // Dereferences without a check, which holds because route is built by create_route and therefore
  // has a snapshot.
  RouteStatsSnapshot stats() const { return *route.route_snapshot(); }
  // A counter that was never created also reads as 0; tests that need to tell the two apart look
  // at counter_names().
  std::int64_t counter(std::string_view name) const { return shared->counter_value(name).value_or(0); }

  // Must be declared before ctx: members are initialised in declaration order, and ctx is built
  // from shared.
  GraphSharedRef shared;
  Context ctx;
  KernelInstance route;
};

TEST(RouteKernelTest, FirstStopsAtTheFirstMatchingRule) {
  RouteNode node(config_of(RouteMode::First, "drop", {rule("hi", priority(ComparisonOp::Gt, 5)),
                                                      rule("lo", priority(ComparisonOp::Gt, 1))}));
  ASSERT_EQ(node.run(with_priority(9)), 0);
  EXPECT_EQ(node.ctx.outputs(0).size(), 1u);
  EXPECT_TRUE(node.ctx.outputs(1).empty());
  RouteStatsSnapshot s = node.stats();
  // The three numbers are how often the rule was tested, matched and emitted, in that order.
  EXPECT_EQ(s.rules[0], (RouteRuleCounts{1, 1, 1}));
  EXPECT_EQ(s.rules[1], (RouteRuleCounts{0, 0, 0})) << "the second rule is never evaluated";
  // Named counters appear on first use, so the untouched second rule has none. The pattern is
  // route, node name, event, output.
  EXPECT_EQ(node.shared->counter_names(), (std::vector<std::string>{"route.r.emitted.hi", "route.r.matched.hi"}));
  EXPECT_EQ(node.counter("route.r.matched.hi"), 1);
  EXPECT_EQ(node.counter("route.r.emitted.hi"), 1);
}

TEST(RouteKernelTest, AllSendsOneSharedBodyToEveryMatchingOutput) {
  RouteNode node(config_of(RouteMode::All, "drop", {rule("hi", priority(ComparisonOp::Gt, 5)),
                                                    rule("lo", priority(ComparisonOp::Gt, 1))}));
  Packet in = with_priority(9);
  // Kept to compare by address, which shows that the outputs share the body and do not hold equal
  // copies.
  const PacketBody* body = in.body();
  ASSERT_EQ(node.run(in), 0);
  ASSERT_EQ(node.ctx.outputs(0).size(), 1u);
  ASSERT_EQ(node.ctx.outputs(1).size(), 1u);
  EXPECT_EQ(node.ctx.outputs(0)[0].body(), body);
  EXPECT_EQ(node.ctx.outputs(1)[0].body(), body);
  // The context's input slot holds a reference too, so it has to be released before the count can
  // be 3.
  node.ctx.clear_inputs();
  EXPECT_EQ(in.ref_count(), 3u) << "the sender and the two staged outputs";
  RouteStatsSnapshot s = node.stats();
  EXPECT_EQ(s.rules[0], (RouteRuleCounts{1, 1, 1}));
  EXPECT_EQ(s.rules[1], (RouteRuleCounts{1, 1, 1}));
  EXPECT_EQ(node.counter("route.r.emitted.lo"), 1);
}

TEST(RouteKernelTest, DefaultRuleActsLastCountsNothingButItsHitsAndTheLastOneWins) {
  RouteNode node(config_of(RouteMode::First, "error",
                           {default_rule("lo"), rule("hi", priority(ComparisonOp::Gt, 5)), default_rule("other")}));
  // The priority 9 is above 5, so rule 1 takes the packet although a default stands ahead of it in
  // the list.
  ASSERT_EQ(node.run(with_priority(9)), 0);
  EXPECT_EQ(node.ctx.outputs(0).size(), 1u) << "a matching rule beats a default placed before it";
  EXPECT_TRUE(node.ctx.outputs(2).empty());

  // Unmatched: the last default takes it, so the error policy never applies.
  ASSERT_EQ(node.run(with_priority(1)), 0);
  EXPECT_TRUE(node.ctx.outputs(0).empty());
  EXPECT_TRUE(node.ctx.outputs(1).empty());
  EXPECT_EQ(node.ctx.outputs(2).size(), 1u);

  RouteStatsSnapshot s = node.stats();
  EXPECT_EQ(s.rules[0], (RouteRuleCounts{0, 0, 0}));
  // Tested for both packets, 9 and 1, and matched by the first alone. The entries of the default
  // rules stay at zero even though one of them emitted; that shows up in default_hits.
  EXPECT_EQ(s.rules[1], (RouteRuleCounts{2, 1, 1}));
  EXPECT_EQ(s.rules[2], (RouteRuleCounts{0, 0, 0}));
  EXPECT_EQ(s.default_hits, 1u);
  EXPECT_EQ(s.unmatched, 0u);
  EXPECT_EQ(s.errored, 0u);
  EXPECT_EQ(node.shared->counter_names(), (std::vector<std::string>{"route.r.emitted.hi", "route.r.matched.hi"}))
      << "the default path adds no named counter";
}

TEST(RouteKernelTest, UnmatchedDropCountsAndEmitsNothing) {
  RouteNode node(config_of(RouteMode::First, "drop", {}));
  ASSERT_EQ(node.run(with_priority(1)), 0);
  ASSERT_EQ(node.run(with_priority(2)), 0);
  for (std::size_t port = 0; port < 3; ++port) EXPECT_TRUE(node.ctx.outputs(port).empty());
  RouteStatsSnapshot s = node.stats();
  // A dropped packet raises both counts, as dropping is one of the ways an unmatched packet can
  // end.
  EXPECT_EQ(s.unmatched, 2u);
  EXPECT_EQ(s.dropped, 2u);
  EXPECT_EQ(node.counter("route.r.dropped"), 2);
}

TEST(RouteKernelTest, UnmatchedNamingAnOutputEmitsThereAndAnUnknownOneFailsAfterCounting) {
  RouteNode named(config_of(RouteMode::First, "other", {rule("hi", priority(ComparisonOp::Gt, 5))}));
  ASSERT_EQ(named.run(with_priority(1)), 0);
  EXPECT_EQ(named.ctx.outputs(2).size(), 1u);
  EXPECT_EQ(named.stats().unmatched, 1u);
  EXPECT_EQ(named.stats().dropped, 0u);
  // The packet is emitted without any rule matching, so there is an emitted counter but no matched
  // one.
  EXPECT_EQ(named.shared->counter_names(), std::vector<std::string>{"route.r.emitted.other"});

  RouteNode unknown(config_of(RouteMode::First, "nowhere", {}));
  EXPECT_EQ(unknown.run(with_priority(1)), -1);
  EXPECT_EQ(unknown.ctx.error(), "invalid argument or config: unknown unmatched output `nowhere`");
  // The count rises before the output name is looked up, so the failed call is still included.
  EXPECT_EQ(unknown.stats().unmatched, 1u);
  EXPECT_TRUE(unknown.shared->counter_names().empty());
}

TEST(RouteKernelTest, UnmatchedErrorFailsWithTheFullDisplayText) {
  RouteNode node(config_of(RouteMode::First, "error", {rule("hi", priority(ComparisonOp::Gt, 5))}));
  EXPECT_EQ(node.run(with_priority(1)), -1);
  EXPECT_EQ(node.ctx.error(), "kernel failed: route packet did not match any rule");
  // The prefix appears twice on purpose: the context already holds the full display text, and
  // take_error wraps it in another kernel error that adds the node name in brackets.
  EXPECT_EQ(node.ctx.take_error(-1).display(), "kernel failed: [r] kernel failed: route packet did not match any rule");
  EXPECT_EQ(node.stats().unmatched, 1u);
  EXPECT_EQ(node.stats().errored, 1u);
}

TEST(RouteKernelTest, ConfigurationFaultsFailTheCall) {
  struct Case {
    const char* what;
    RouteConfig config;
    const char* error;
    RouteRuleCounts counts;
  };
  // Creating the route accepts all three configurations; the fault comes out when a packet reaches
  // it. The counts show how far each got with priority 9: matched but not emitted, tested but not
  // matched, and a default rule, which is not counted here at all.
  const Case cases[] = {
      {"unknown rule output", config_of(RouteMode::First, "drop", {rule("nowhere", priority(ComparisonOp::Gt, 5))}),
       "invalid argument or config: unknown route output `nowhere`", {1, 1, 0}},
      {"rule without condition", config_of(RouteMode::First, "drop", {RouteRule{"hi", std::nullopt, false}}),
       "invalid argument or config: route rule missing condition", {1, 0, 0}},
      {"unknown default output", config_of(RouteMode::First, "drop", {default_rule("nowhere")}),
       "invalid argument or config: unknown default output `nowhere`", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RouteNode node(c.config);
    EXPECT_EQ(node.run(with_priority(9)), -1);
    EXPECT_EQ(node.ctx.error(), c.error);
    EXPECT_EQ(node.stats().rules[0], c.counts);
  }
}

TEST(RouteKernelTest, EvaluationErrorNamesTheOpAndIsCounted) {
  RouteNode node(config_of(RouteMode::First, "drop", {rule("hi", priority(ComparisonOp::Eq, 5))}));
  Packet in = Packet::from_i64(0);
  // A string under a key that the rule compares with the number 5.
  in.set_metadata("priority", MetadataValue::Str("high"));
  EXPECT_EQ(node.run(in), -1);
  EXPECT_EQ(node.ctx.error(), "invalid argument or config: metadata comparison type mismatch for `eq`");
  RouteStatsSnapshot s = node.stats();
  EXPECT_EQ(s.evaluation_errors, 1u);
  EXPECT_EQ(s.rules[0], (RouteRuleCounts{1, 0, 0}));
  // The error ends the call at once, so the packet does not go on to the unmatched policy.
  EXPECT_EQ(s.unmatched, 0u);
}

TEST(RouteKernelTest, MissingKeysAreCountedOnEveryTestEvenWhenTheRuleMatches) {
  RouteNode node(config_of(
      RouteMode::First, "drop",
      {rule("hi", MetadataPredicate::any({MetadataPredicate::condition("region", ComparisonOp::Exists),
                                          priority(ComparisonOp::Gt, 5)}))}));
  ASSERT_EQ(node.run(with_priority(9)), 0);
  ASSERT_EQ(node.run(with_priority(9)), 0);
  // Each run looks for "region", fails to find it, and then matches on 9 > 5. Two runs give 2, so
  // the count is per lookup and not per distinct key.
  EXPECT_EQ(node.stats().missing_keys, 2u);
  EXPECT_EQ(node.stats().rules[0], (RouteRuleCounts{2, 2, 2}));
}

TEST(RouteKernelTest, AnEmptyPortZeroIsTestedAsAnEmptyPacketAndStampedOnEmit) {
  // The first rule matches because an empty packet's own timestamp lies below 0; the input
  // timestamp of 42 is not what it sees. The second matches because the packet has no priority.
  RouteNode node(config_of(
      RouteMode::All, "drop",
      {rule("hi", MetadataPredicate::timestamp(TimestampComparison{ComparisonOp::Lt, 0})),
       rule("lo", MetadataPredicate::negate(MetadataPredicate::condition("priority", ComparisonOp::Exists)))}));
  node.ctx.reset();
  node.ctx.set_input(1, with_priority(9));  // another port fired; it is ignored
  node.ctx.set_input_timestamp(Timestamp(42));
  ASSERT_EQ(node.route.process(node.ctx), 0);
  for (std::size_t port : {0u, 1u}) {
    ASSERT_EQ(node.ctx.outputs(port).size(), 1u);
    EXPECT_TRUE(node.ctx.outputs(port)[0].empty());
    // The input timestamp is put on the packet when it is emitted, after the rules have been
    // tested.
    EXPECT_EQ(node.ctx.outputs(port)[0].timestamp(), Timestamp(42));
  }
  EXPECT_EQ(node.stats().missing_keys, 1u) << "the empty map lacks every key";
}

TEST(RouteKernelTest, TheFirstBatchPacketIsRoutedWithItsOwnTimestamp) {
  RouteNode node(config_of(RouteMode::First, "drop", {rule("hi", priority(ComparisonOp::Gt, 5))}));
  node.ctx.reset();
  Packet first = with_priority(9);
  first.set_timestamp(Timestamp(3));
  node.ctx.set_batch(0, {first, with_priority(1)});
  // Port 0 now holds a batch as well as a single packet. This one has priority 1 and would match
  // nothing, so an output shows that the batch was used.
  node.ctx.set_input(0, with_priority(1));
  node.ctx.set_input_timestamp(Timestamp(8));
  ASSERT_EQ(node.route.process(node.ctx), 0);
  ASSERT_EQ(node.ctx.outputs(0).size(), 1u);
  EXPECT_EQ(node.ctx.outputs(0)[0].body(), first.body());
  // The packet's own timestamp 3 is kept; the input timestamp 8 does not replace it.
  EXPECT_EQ(node.ctx.outputs(0)[0].timestamp(), Timestamp(3));
}

TEST(RouteKernelTest, ResetZeroesEveryCounterButKeepsTheConfiguration) {
  RouteConfig config = config_of(RouteMode::First, "error", {rule("hi", priority(ComparisonOp::Gt, 5))});
  RouteNode node(config);
  ASSERT_EQ(node.run(with_priority(9)), 0);
  // Together with the run before, this leaves rule, unmatched and errored counts above zero, so
  // the reset has something to clear.
  ASSERT_EQ(node.run(with_priority(1)), -1);
  node.route.reset_route_counters();
  RouteStatsSnapshot s = node.stats();
  EXPECT_EQ(s.config, config);
  EXPECT_EQ(s.rules[0], (RouteRuleCounts{0, 0, 0}));
  // The counts are unsigned, so one sum stands in for six separate checks.
  EXPECT_EQ(s.unmatched + s.errored + s.dropped + s.default_hits + s.missing_keys + s.evaluation_errors, 0u);
}

TEST(RouteKernelTest, ConcurrentCallsOnOneInstanceCountEveryPacket) {
  RouteNode node(config_of(RouteMode::First, "drop", {rule("hi", priority(ComparisonOp::Gt, 5))}));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&node] {
      // One context per in-flight slot, one shared instance.
      Context ctx("r", "__vorlit.route", ports({"in"}), ports({"hi"}), nullptr, nullptr, node.shared);
      for (int i = 0; i < kPerThread; ++i) {
        ctx.reset();
        // Even rounds send 9, which matches, and odd rounds send 1, which is dropped, so each
        // thread contributes 250 of either kind.
        ctx.set_input(0, with_priority(i % 2 == 0 ? 9 : 1));
        ASSERT_EQ(node.route.process(ctx), 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  RouteStatsSnapshot s = node.stats();
  // 4 threads times 500 packets make 2000: all are tested, 1000 match and are emitted, and 1000
  // are dropped. A lost update would leave a count short.
  const std::uint64_t total = kThreads * kPerThread;
  EXPECT_EQ(s.rules[0], (RouteRuleCounts{total, total / 2, total / 2}));
  EXPECT_EQ(s.dropped, total / 2);
  EXPECT_EQ(node.counter("route.r.matched.hi"), static_cast<std::int64_t>(total / 2));
  EXPECT_EQ(node.counter("route.r.dropped"), static_cast<std::int64_t>(total / 2));
}

}  // namespace
}  // namespace vorlit
