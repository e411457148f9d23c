/*
 * Checks how the route keys of a graph node (`mode`, `unmatched`, `routes`) become an optional
 * RouteConfig. Most tests wrap a YAML fragment in a one-node graph through read_node, then look at
 * the parsed section or at the error text. A fault in a route key leaves the section absent
 * without failing the node, but route keys after that fault stay pending and are then rejected as
 * unknown fields. One test calls config::read_route_section directly to show which entries it
 * consumes.
 */
#include "config/route_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/records.hpp"

namespace vorlit {
namespace {

// Reads a one-node graph whose node mapping is `body` (block style, two
// spaces in) and returns the node.
Result<NodeConfig> read_node(const std::string& body) {
  auto config = config::read_graph_config("nodes:\n  - type: route\n" + body);
  if (!config) return unexpected(config.error());
  return config->nodes.at(0);
}

// Indented and newline-terminated, so tests can join it before or after other keys.
const char* kRoutes = "    routes: [{to: a, when: {metadata: k, op: exists}}]\n";

// Covers three rule forms: a condition, a null `when` that reads as no condition, and `default:
// True`, whose capital is accepted. The '5' is quoted because a bare 5 is refused as `to`.
TEST(RouteSectionTest, ReadsModeUnmatchedAndRules) {
  auto node = read_node(
      "    mode: all\n"
      "    unmatched: error\n"
      "    routes:\n"
      "      - to: hi\n"
      "        when: {metadata: priority, op: gt, value: 5}\n"
      "      - {to: '5', when: ~}\n"
      "      - {to: rest, default: True}\n");
  ASSERT_TRUE(node.has_value()) << node.error().message();
  ASSERT_TRUE(node->route.has_value());
  const RouteConfig& r = *node->route;
  EXPECT_EQ(r.mode, RouteMode::All);
  EXPECT_EQ(r.unmatched, "error");
  ASSERT_EQ(r.routes.size(), 3u);
  EXPECT_EQ(r.routes[0].to, "hi");
  ASSERT_TRUE(r.routes[0].when.has_value());
  EXPECT_EQ(r.routes[0].when->summary(), "priority gt 5");
  EXPECT_FALSE(r.routes[0].is_default);
  EXPECT_EQ(r.routes[1].to, "5");
  EXPECT_FALSE(r.routes[1].when.has_value());
  EXPECT_TRUE(r.routes[2].is_default);
  EXPECT_EQ(route_mode_name(r.mode), "all");
  EXPECT_EQ(route_mode_display(r.mode), "All");
}

TEST(RouteSectionTest, MissingKeysTakeDefaults) {
  auto plain = read_node("    kernel: K\n");
  ASSERT_TRUE(plain.has_value());
  // An empty optional never equals a RouteConfig, so this also shows that a route node without
  // route keys still gets a section.
  EXPECT_EQ(plain->route, RouteConfig{});
  EXPECT_EQ(plain->route->unmatched, config::default_route_unmatched());
  EXPECT_EQ(plain->route->mode, RouteMode::First);

  auto mode_only = read_node("    mode: all\n");
  ASSERT_TRUE(mode_only.has_value());
  ASSERT_TRUE(mode_only->route.has_value());
  EXPECT_EQ(mode_only->route->mode, RouteMode::All);
  EXPECT_EQ(mode_only->route->unmatched, "drop");
  EXPECT_TRUE(mode_only->route->routes.empty());

  auto no_rules = read_node("    routes: []\n");
  ASSERT_TRUE(no_rules.has_value());
  EXPECT_EQ(no_rules->route, RouteConfig{});
}

// The section is absent when its last route key does not read; the node is
// still accepted.
TEST(RouteSectionTest, UnreadableSectionIsAbsentWithoutAFault) {
  // With the faulty key last, nothing stays pending to raise an unknown-field error. Besides wrong
  // types, the list fixes that mode names and rule keys are case-sensitive, that `yes` and a
  // quoted 'true' are not booleans, and that a repeated or extra key spoils the whole section.
  const std::string cases[] = {
      std::string(kRoutes) + "    mode: sideways\n",
      std::string(kRoutes) + "    mode: First\n",
      "    mode: first\n    mode: all\n",
      "    unmatched: 5\n",
      "    unmatched: true\n",
      "    unmatched: ~\n",
      "    unmatched:\n",
      "    unmatched: [a]\n",
      "    routes:\n",
      "    routes: ~\n",
      "    routes: {to: a}\n",
      "    routes: [a]\n",
      "    routes: [{to: a, to: b}]\n",
      "    routes: [{to: a, extra: 1}]\n",
      "    routes: [{when: {metadata: k, op: exists}}]\n",
      "    routes: [{to: 5}]\n",
      "    routes: [{to: a, default: 'true'}]\n",
      "    routes: [{to: a, default: yes}]\n",
      "    routes: [{to: a, when: {metadata: k, op: EQ}}]\n",
      "    routes: [{to: a, when: 5}]\n",
      "    routes: [{to: a, When: ~}]\n",
  };
  for (const auto& body : cases) {
    auto node = read_node(body);
    ASSERT_TRUE(node.has_value()) << body << " -> " << node.error().message();
    EXPECT_FALSE(node->route.has_value()) << body;
  }
}

TEST(RouteSectionTest, QuotedWordsAreText) {
  struct Case {
    const char* body;
    const char* unmatched;
  };
  // Without their quotes the first three would read as a number, a boolean and null, which
  // `unmatched` refuses; quotes or a `!!str` tag make them text.
  const Case cases[] = {
      {"    unmatched: '5'\n", "5"},
      {"    unmatched: \"true\"\n", "true"},
      {"    unmatched: '~'\n", "~"},
      {"    unmatched: !!str 7\n", "7"},
      {"    unmatched: out\n", "out"},
  };
  for (const auto& c : cases) {
    auto node = read_node(c.body);
    ASSERT_TRUE(node.has_value()) << c.body;
    ASSERT_TRUE(node->route.has_value()) << c.body;
    EXPECT_EQ(node->route->unmatched, c.unmatched);
  }
}

// Route keys after the faulty one stay pending and end as unknown fields.
TEST(RouteSectionTest, RouteKeysAfterAFaultAreLeftOver) {
  struct Case {
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {"    mode: sideways\n" + std::string(kRoutes), "unknown field `routes` at line 4 column 5"},
      {"    mode: first\n    mode: all\n" + std::string(kRoutes), "unknown field `routes` at line 5 column 5"},
      {"    unmatched: 5\n    mode: all\n", "unknown field `mode` at line 4 column 5"},
      {"    routes:\n    unmatched: drop\n", "unknown field `unmatched` at line 4 column 5"},
      {"    rotes: []\n",
       "unknown field `rotes`, expected one of `name`, `kernel`, `input_ports`, `output_ports`, `executor`, "
       "`max_in_flight`, `options`, `input_policy`, `input_queues`, `type`, `back_edges`, `on_error`, `rate`, `mode`, "
       "`unmatched`, `routes` at line 3 column 5"},
      // A stray key before the route keys is reported first.
      {"    stray: 1\n    mode: sideways\n    routes: []\n", "unknown field `stray`, expected one of `name`, `kernel`, `input_ports`, "
       "`output_ports`, `executor`, `max_in_flight`, `options`, `input_policy`, `input_queues`, `type`, `back_edges`, "
       "`on_error`, `rate`, `mode`, `unmatched`, `routes` at line 3 column 5"},
  };
  for (const auto& c : cases) {
    auto node = read_node(c.body);
    ASSERT_FALSE(node.has_value()) << c.body;
    EXPECT_EQ(node.error().message(), c.message) << c.body;
  }
}

TEST(RouteSectionTest, ReaderTakesOnlyWhatItReads) {
  auto doc = yaml::parse("{a: 1, mode: all, 7: x, unmatched: 5, routes: [], b: 2, mode: first}");
  ASSERT_TRUE(doc.has_value());
  yaml::Node map = doc->node();
  std::vector<PendingEntry> pending;
  for (std::size_t i = 0; i < map.size(); ++i) pending.push_back({map.key(i), map.value(i)});
  EXPECT_FALSE(config::read_route_section(pending).has_value());
  std::vector<std::string> left;
  for (const auto& e : pending) left.emplace_back(e.key.text());
  // The first `mode` and the faulty `unmatched` are consumed. Reading stops there, so `routes` and
  // the second `mode` stay, along with the unrelated keys, in their original order.
  EXPECT_EQ(left, (std::vector<std::string>{"a", "7", "routes", "b", "mode"}));
}

TEST(RouteConfigTest, CopiesAndComparesDeeply) {
  auto node = read_node(std::string("    unmatched: error\n") + kRoutes);
  ASSERT_TRUE(node.has_value());
  RouteConfig copy = *node->route;
  EXPECT_EQ(copy, *node->route);
  // The new predicate keeps the key and operator and differs in its value, so the inequality shows
  // that comparison reaches into the predicate. The last check shows that the source was not
  // changed through the copy.
  copy.routes[0].when = MetadataPredicate::condition("k", ComparisonOp::Exists, MetadataValue::I64(1));
  EXPECT_NE(copy, *node->route);
  EXPECT_EQ(node->route->routes[0].when->summary(), "k exists");
}

}  // namespace
}  // namespace vorlit
