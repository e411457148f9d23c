/*
 * Pins the exact text that the observe helpers produce for graph drawings: durations, rates,
 * sizes, cut names, colours, percentiles and summary lines. Most tests loop over a table of input
 * and expected string, so a change in rounding or unit choice shows up as a text difference. The
 * second half covers namespace clusters, where Render gathers slash-separated names with their
 * statements and sort keys, and emits them as nested DOT subgraphs. In the expected strings "\\n"
 * is a backslash followed by n, the line break escape of DOT labels, not a newline character.
 */
#include "observe/dot_format.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace vorlit {
namespace {

using observe::E2eWindowDelta;
using observe::HotspotSummary;
using observe::LatencyBuckets;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The unit follows from the unrounded count, with limits at 1,000 and 1,000,000 µs, and rounding
// comes afterwards. That is why 1000.0ms can appear. Milliseconds carry one decimal, seconds two.
TEST(DotFormatTest, DurationsPickTheirUnitAtTheBoundaries) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0\u00B5s"},
      {999, "999\u00B5s"},
      {1000, "1.0ms"},
      {1049, "1.0ms"},
      {1260, "1.3ms"},
      {999'949, "999.9ms"},
      {999'960, "1000.0ms"},  // rounds up but keeps the millisecond unit
      {999'999, "1000.0ms"},
      {1'000'000, "1.00s"},
      {1'005'000, "1.00s"},  // 1.005 is stored just below the tie
      {61'234'567, "61.23s"},
      {kU64Max, "18446744073709.55s"},
  };
  for (const auto& [us, text] : cases) EXPECT_EQ(observe::format_duration_us(us), text) << us;
}

// The value is first made a whole number of microseconds and then formatted, so 999.5 becomes 1000
// and prints as 1.0ms. NaN and negative values give zero; values from 2^64 up become the largest
// 64-bit count.
TEST(DotFormatTest, FloatDurationsRoundHalvesAwayAndClampOutOfRange) {
  const std::pair<double, const char*> cases[] = {
      {-3.0, "0\u00B5s"},
      {kNaN, "0\u00B5s"},
      {-kInf, "0\u00B5s"},
      {-0.4, "0\u00B5s"},
      {2.5, "3\u00B5s"},
      {2.4999, "2\u00B5s"},
      {999.5, "1.0ms"},
      {18446744073709551616.0, "18446744073709.55s"},  // 2^64 saturates
      {kInf, "18446744073709.55s"},
      {1e300, "18446744073709.55s"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(observe::format_duration_f64(x), text) << x;
}

// Whether a decimal is shown depends on the rate before rounding. No elapsed time gives "0/s"
// instead of a division by zero, unlike a zero count over real time, which gives "0.0/s". In the
// last row the count scaled to seconds no longer fits 64 bits; the expected digits are 2^64 times
// 1,000,000, since the largest count rounds to 2^64 as a double.
TEST(DotFormatTest, RatesUseOneDecimalBelowTenPerSecond) {
  const struct {
    std::uint64_t count, elapsed_us;
    const char* text;
  } cases[] = {
      {5, 0, "0/s"},
      {0, 1'000'000, "0.0/s"},
      {5, 1'000'000, "5.0/s"},
      {12, 1'000'000, "12/s"},
      {996, 100'000'000, "10.0/s"},  // 9.96 rounds to 10.0 but keeps its decimal
      {999, 100'000'000, "10.0/s"},
      {10, 1'000'000, "10/s"},
      {25, 10'000'000, "2.5/s"},
      {kU64Max, 1, "18446744073709551616000000/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(observe::format_rate(c.count, c.elapsed_us), c.text) << c.count;
}

// Units step by 1024 and are picked before rounding, so one byte short of a MiB prints as
// 1024.0KiB. GiB is the largest unit and has two decimals: 2^64 / 2^30 is 17179869184.
TEST(DotFormatTest, ByteSizesStepThroughTheirUnits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.0KiB"},
      {1'048'575, "1024.0KiB"},
      {1'048'576, "1.0MiB"},
      {1'073'741'823, "1024.0MiB"},
      {1'073'741'824, "1.00GiB"},
      {kU64Max, "17179869184.00GiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(observe::format_bytes(n), text) << n;
}

// The limit counts characters, not bytes, and the ellipsis comes on top of it, so a cut text has n
// + 1 characters. A text of exactly n characters stays whole.
TEST(DotFormatTest, TruncationCutsWholeCharactersAndMarksTheCut) {
  std::string e_acute_30;
  for (int i = 0; i < 30; ++i) e_acute_30 += "\xC3\xA9";  // é, two bytes
  // 56 bytes are 28 characters of two bytes each.
  std::string e_acute_28 = e_acute_30.substr(0, 56);
  const std::string grin = "\xF0\x9F\x98\x80";  // four bytes
  const struct {
    std::string text;
    std::size_t n;
    std::string expected;
  } cases[] = {
      {"abcdef", 4, "abcd\u2026"},
      {"abcd", 4, "abcd"},
      {"", 0, ""},
      {"x", 0, "\u2026"},
      {e_acute_30, 28, e_acute_28 + "\u2026"},
      {e_acute_30, 30, e_acute_30},
      {grin + grin + grin, 2, grin + grin + "\u2026"},
      {"a" + grin, 1, "a\u2026"},
  };
  for (const auto& c : cases) {
    std::string cut = observe::truncate_chars(c.text, c.n);
    EXPECT_EQ(cut, c.expected) << c.text << " " << c.n;
    // A cut inside a multi-byte character would leave a broken sequence, which this catches.
    EXPECT_TRUE(utf8::is_valid(cut));
  }
  EXPECT_EQ(utf8::char_count(observe::truncate_chars(e_acute_30, 28)), 29u);
}

// The ratio value / max is clamped to 0..1 and each channel is interpolated. Halfway, red goes
// from 183 to 232 and gives 207.5, rounded to 208 or D0. A maximum of zero or less gives white. A
// NaN maximum is not caught by that rule and, like a NaN ratio such as infinity over infinity,
// ends at the green end.
TEST(DotFormatTest, HeatColourRampsFromGreenToSalmon) {
  const struct {
    double value, max;
    const char* colour;
  } cases[] = {
      {0, 10, "#B7E1A1"},   {5, 10, "#D0B68F"},  {10, 10, "#E88A7D"},   {20, 10, "#E88A7D"},
      {-1, 10, "#B7E1A1"},  {3, 0, "white"},     {3, -1, "white"},      {kNaN, 10, "#B7E1A1"},
      {3, kNaN, "#B7E1A1"}, {kInf, kInf, "#B7E1A1"}, {kInf, 10, "#E88A7D"}, {1, kInf, "#B7E1A1"},
  };
  for (const auto& c : cases) EXPECT_EQ(observe::heat_colour(c.value, c.max), c.colour) << c.value << "/" << c.max;
}

// Bucket b stands for the bound 2^b, so bucket 3 reports 8. The answer is the first bucket whose
// running total reaches the target rank: with 98 and 2 samples, rank 99 falls in bucket 10 and
// gives 1024. An empty histogram has no percentile. In the last row the total is 2^58, and 2^58
// times 64 is exactly 2^64, one more than 64 bits can hold.
TEST(DotFormatTest, PercentilesReturnTheBucketBoundOfTheTargetRank) {
  auto hist = [](std::initializer_list<std::pair<int, std::uint64_t>> fill) {
    LatencyBuckets h{};
    for (auto [bucket, n] : fill) h[bucket] = n;
    return h;
  };
  const struct {
    LatencyBuckets h;
    unsigned p;
    std::optional<std::uint64_t> bound;
  } cases[] = {
      {hist({}), 50, std::nullopt},
      {hist({{3, 10}}), 50, 8},
      {hist({{3, 10}}), 99, 8},
      {hist({{0, 99}, {10, 1}}), 50, 1},
      {hist({{0, 99}, {10, 1}}), 95, 1},
      {hist({{0, 99}, {10, 1}}), 99, 1},  // target 99 is met by bucket 0
      {hist({{0, 98}, {10, 2}}), 99, 1024},
      {hist({{0, 1}}), 0, 1},  // the target is at least 1
      {hist({{31, 1}}), 50, std::uint64_t{1} << 31},
      // Totals and ranks saturate: wrapping would give target 1 and bucket 0.
      {hist({{0, 1}, {1, kU64Max}, {2, 2}}), 50, 2},
      {hist({{0, 1}, {5, (std::uint64_t{1} << 58) - 1}}), 64, 32},
  };
  for (const auto& c : cases) EXPECT_EQ(observe::histogram_percentile(c.h, c.p), c.bound) << c.p;
}

// A summary needs both a count and histogram samples; with either one missing it reads "n/a".
TEST(DotFormatTest, SummaryLines) {
  E2eWindowDelta none;
  EXPECT_EQ(observe::e2e_summary(none), "e2e n/a");
  E2eWindowDelta counted_without_samples;
  counted_without_samples.count = 3;
  EXPECT_EQ(observe::e2e_summary(counted_without_samples), "e2e n/a");
  E2eWindowDelta samples_without_count;
  samples_without_count.histogram[4] = 2;
  EXPECT_EQ(observe::e2e_summary(samples_without_count), "e2e n/a");

  // With 100 samples, rank 50 lies in bucket 10 (1.0ms), while ranks 95 and 99 lie in bucket 20
  // (1.05s). The mean comes from the sum instead of the buckets: 999,999 / 100 is 9999.99, which
  // rounds to 10,000 µs and prints as 10.0ms.
  E2eWindowDelta delta;
  delta.histogram[10] = 90;  // 1024 µs
  delta.histogram[20] = 10;  // 1,048,576 µs
  delta.count = 100;
  delta.sum_us = 999'999;
  delta.max_us = 2'000'000;
  EXPECT_EQ(observe::e2e_summary(delta),
            "e2e p50 1.0ms \u00B7 p95 1.05s \u00B7 p99 1.05s \u00B7 mean 10.0ms \u00B7 max all-time 2.00s \u00B7 "
            "frames 100");

  // The summary is filled by position, so the distinct values show that each number lands behind
  // its own word.
  EXPECT_EQ(observe::hotspot_line(HotspotSummary{1, 2, 3, 4, kU64Max}),
            "hotspots running 1 \u00B7 error 2 \u00B7 blocked 3 \u00B7 waiting 4 \u00B7 dropped 18446744073709551615");

  const std::vector<std::string> nodes{"a (5)", "b (2)"}, ports{"a.in"}, empty;
  EXPECT_EQ(observe::top_lists_line(empty, empty), "top nodes none\\ntop ports none");
  EXPECT_EQ(observe::top_lists_line(nodes, ports), "top nodes a (5), b (2)\\ntop ports a.in");
  EXPECT_EQ(observe::top_lists_line(empty, ports), "top nodes none\\ntop ports a.in");
}

// Saturation takes priority and is shown even with nothing queued. Otherwise the queued count
// decides: at zero the suffix is empty, however long the given time is.
TEST(DotFormatTest, ExecutorQueueTexts) {
  EXPECT_EQ(observe::executor_queue_suffix(true, 3, 1500), "\\nSATURATED \u00B7 queued 1.5ms");
  EXPECT_EQ(observe::executor_queue_suffix(true, 0, 0), "\\nSATURATED \u00B7 queued 0\u00B5s");
  EXPECT_EQ(observe::executor_queue_suffix(false, 1, 999), "\\nBACKLOG \u00B7 queued 999\u00B5s");
  EXPECT_EQ(observe::executor_queue_suffix(false, 0, 5000), "");

  const std::vector<std::string> items{"b (3)", "a (1)"}, empty;
  EXPECT_EQ(observe::executor_queue_list(items), "\\nqueue: b (3), a (1)");
  EXPECT_EQ(observe::executor_queue_list(empty), "");
}

// A zero count returns 0 instead of dividing by it.
TEST(DotFormatTest, WindowMeanIgnoresNegativeTotals) {
  EXPECT_EQ(observe::window_mean_us(0, 500), 0.0);
  EXPECT_EQ(observe::window_mean_us(4, 10), 2.5);
  EXPECT_EQ(observe::window_mean_us(4, -10), 0.0);
}

// One string is passed through the appending forms in turn, so a helper that cleared or overwrote
// its target would lose the "x=" or an earlier part.
TEST(DotFormatTest, AppendingFormsKeepWhatTheStringHeld) {
  std::string out = "x=";
  observe::append_duration_us(out, 1260);
  out += ' ';
  observe::append_bytes(out, 2048);
  out += ' ';
  observe::append_rate(out, 3, 1'000'000);
  out += ' ';
  observe::append_truncated(out, "abcdef", 2);
  EXPECT_EQ(out, "x=1.3ms 2.0KiB 3.0/s ab\u2026");
}

// --- Namespace clusters ---

struct Render {
  // The tree stores plain indexes, which must stay valid for both statements and keys; the three
  // are therefore filled together in add.
  observe::to_dot::Ns tree;
  std::vector<std::string> statements;
  std::vector<std::pair<std::size_t, std::size_t>> keys;

  // The index is taken before the push, so the k-th added name owns statement "nk", counted from
  // 0. Tests can read the order of nodes straight from the output.
  void add(std::string_view name, std::pair<std::size_t, std::size_t> key = {0, 0}) {
    std::size_t index = statements.size();
    statements.push_back("  n" + std::to_string(index) + ";\n");
    keys.push_back(key);
    tree.insert(observe::to_dot::Ns::split_name(name), index);
  }
  // The counter starts at zero in each call, so cluster ids begin at cluster_0 again and repeated
  // renders can be compared. Its final value is the number of clusters opened.
  std::string emit(std::size_t* clusters = nullptr) const {
    std::string out;
    std::size_t counter = 0;
    observe::to_dot::emit_namespace_clusters(tree, statements, keys, out, counter);
    if (clusters) *clusters = counter;
    return out;
  }
};

// Gives the opening line of a cluster only; the expected strings add the closing "  }\n"
// themselves. Label and tooltip are inserted as given, so they must already be escaped and cut.
std::string cluster(std::size_t id, std::string_view label, std::string_view tooltip) {
  return "  subgraph cluster_" + std::to_string(id) + " { label=\"" + std::string(label) + "\"; tooltip=\"" +
         std::string(tooltip) + "\"; style=dashed; color=\"#888888\";\n";
}

// The last segment names the node and opens no cluster, so "z" stays at the root. At each level
// the nodes come before the child clusters, and ids are handed out as clusters open.
TEST(NamespaceClustersTest, NestsClustersDepthFirstWithRootNodesOutside) {
  Render r;
  r.add("a/x");    // n0
  r.add("a/b/y");  // n1
  r.add("z");      // n2
  std::size_t clusters = 0;
  EXPECT_EQ(r.emit(&clusters), "  n2;\n" + cluster(0, "a", "a") + "  n0;\n" + cluster(1, "b", "b") +
                                   "  n1;\n  }\n  }\n");
  EXPECT_EQ(clusters, 2u);
}

// "/d" splits into an empty segment and "d", so it gets a cluster with an empty label rather than
// landing at the root. The empty segment inside "a" is a separate cluster with its own id.
TEST(NamespaceClustersTest, EmptySegmentsAreClustersOfTheirOwn) {
  Render r;
  r.add("a//b");  // n0 in "a" then ""
  r.add("a/c");   // n1 in "a"
  r.add("/d");    // n2 in ""
  EXPECT_EQ(observe::to_dot::Ns::split_name("a//b"), (std::vector<std::string_view>{"a", "", "b"}));
  // Children in byte order: "" before "a"; inside "a", "" is its only child.
  EXPECT_EQ(r.emit(), cluster(0, "", "") + "  n2;\n  }\n" + cluster(1, "a", "a") + "  n1;\n" + cluster(2, "", "") +
                          "  n0;\n  }\n  }\n");
}

// Keys compare by first number, then second: (0,2), (0,5), then the two (1,0) nodes in insertion
// order. The root level is sorted by the same rule, which puts u before t.
TEST(NamespaceClustersTest, SortsEachClusterByKeysStably) {
  Render r;
  r.add("g/p", {1, 0});  // n0
  r.add("g/q", {0, 5});  // n1
  r.add("g/r", {1, 0});  // n2, equal to n0: stays after it
  r.add("g/s", {0, 2});  // n3
  r.add("t", {9, 9});    // n4
  r.add("u", {0, 0});    // n5
  EXPECT_EQ(r.emit(), "  n5;\n  n4;\n" + cluster(0, "g", "g") + "  n3;\n  n1;\n  n0;\n  n2;\n  }\n");
  // Rendering twice gives the same text.
  EXPECT_EQ(r.emit(), r.emit());
}

// The label is cut to 24 characters plus the ellipsis, while the tooltip keeps the full segment.
// Quotes and backslashes gain a backslash in both. A backslash in front of a slash does not
// protect it: the name still splits there.
TEST(NamespaceClustersTest, EscapesSegmentsAndCutsOnlyTheLabel) {
  Render r;
  r.add("say \"hi\"\\/n");
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  r.add(thirty + "/m");
  EXPECT_EQ(r.emit(), cluster(0, "abcdefghijklmnopqrstuvwx\u2026", thirty) + "  n1;\n  }\n" +
                          cluster(1, "say \\\"hi\\\"\\\\", "say \\\"hi\\\"\\\\") + "  n0;\n  }\n");
}

// A name with as many segments as a description can hold is emitted (and the
// tree dropped) on a thread whose stack is far smaller than the recursion
// depth a tree walk per segment would need.
TEST(NamespaceClustersTest, DeepNamesNeedNoStackPerSegment) {
  constexpr std::size_t kSegments = 100'000;
  struct Job {
    std::string out;
    std::size_t clusters = 0;
  } job;
  // A lambda without captures converts to the function pointer pthread_create takes, so the job
  // travels through the argument. The results are checked after the join, on the test's own
  // thread.
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    std::string name;
    // Adds 99,999 segments; "leaf" makes it 100,000. The leaf is a node, which leaves 99,999
    // clusters.
    for (std::size_t i = 0; i + 1 < kSegments; ++i) name += "s/";
    name += "leaf";
    {
      // The inner scope destroys the tree before the thread returns, so its teardown also has to
      // fit the small stack.
      Render r;
      r.add(name);
      r.add("top");
      j->out = r.emit(&j->clusters);
    }
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 KiB shared by 100,000 segments is under 3 bytes each, so one stack frame per segment could
  // not fit.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);

  EXPECT_EQ(job.clusters, kSegments - 1);
  // "top" is a root node and is therefore written before the first cluster.
  const std::string first = "  n1;\n" + cluster(0, "s", "s");
  EXPECT_EQ(job.out.compare(0, first.size(), first), 0);
  // Ids start at 0, so the innermost of the kSegments - 1 clusters is number kSegments - 2.
  const std::string last = cluster(kSegments - 2, "s", "s") + "  n0;\n";
  std::string tail = last;
  for (std::size_t i = 0; i + 1 < kSegments; ++i) tail += "  }\n";
  // Has to stop the test on failure: the sizes are unsigned, and the subtraction below would wrap
  // if the output were shorter than the tail.
  ASSERT_GE(job.out.size(), tail.size());
  EXPECT_EQ(job.out.compare(job.out.size() - tail.size(), tail.size(), tail), 0);
}

}  // namespace
}  // namespace vorlit
