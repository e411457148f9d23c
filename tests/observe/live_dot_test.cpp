/*
 * Checks the DOT text that a graph gives for its live state, from the window arithmetic up to
 * whole pictures. The first tests build snapshots by hand with fixed times and counts, so that
 * deltas and texts can be compared exactly. The later ones build graphs from YAML, drive many of
 * them with stamped packets and search the rendered text for fragments, and most also hand the
 * text to Graphviz. Graphs on a delegating executor move when the test pumps them, which keeps
 * their counts predictable. Stats renders leave a baseline behind for the next render of the same
 * view, so the order of render calls within a test matters.
 */
#include "observe/live_dot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph.hpp"
#include "graph/runtime_kernels.hpp"
#include "graphviz_oracle.hpp"
#include "kernel/registry.hpp"
#include "observe/dot_analysis.hpp"
#include "observe/dot_snapshot.hpp"

namespace vorlit {
namespace {

using graph::Graph;
using graph::GraphState;
using graph::PollerOptions;
using graph::PollerOverflow;
using observe::DotSnapshot;
using observe::DotWindow;
using testing::expect_graphviz_renders;

// Kernels are registered before parsing because the YAML refers to them by name. A parse error is
// recorded with its text first, and then the process aborts, since there is no graph to return and
// a caller could not go on.
Graph build(std::string_view yaml) {
  testing::register_runtime_kernels();
  auto g = Graph::from_yaml(yaml);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().display());
  if (!g) std::abort();
  return std::move(*g);
}

// Payload and timestamp get the same number, so one increasing counter gives both distinct packets
// and rising timestamps.
Packet stamped(std::int64_t ts) {
  Packet p = Packet::from_i64(ts);
  p.set_timestamp(Timestamp(ts));
  return p;
}

// A plain substring test, case-sensitive and with no pattern syntax, so brackets, dots and
// backslashes in the expected text stand for themselves.
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

void render_all_views(Graph& g) {
  for (std::uint8_t view : {0, 1, 2}) {
    // The cast makes the trace print a number; a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(int(view));
    expect_graphviz_renders(g.to_dot_with_view(view));
  }
}

// ---- windows with fixed inputs ----

std::shared_ptr<const DotSnapshot> snap(std::int64_t at, std::uint64_t processed,
                                        std::vector<std::pair<std::uint64_t, std::uint64_t>> pollers = {}) {
  // The snapshot describes one node, with room for one port, one edge and one list of pollers.
  // Total time is derived as 10 µs per processed packet, so 40 packets give 400 µs.
  auto s = std::make_shared<DotSnapshot>();
  s->nodes.resize(1);
  s->nodes[0].processed = processed;
  s->nodes[0].total_us = static_cast<std::int64_t>(processed * 10);
  s->ports.resize(1);
  s->edges.resize(1);
  s->pollers.resize(1);
  // Each pair is a poller's identity and its dropped count; the two counters ahead of it stay
  // zero. The order of the pairs is kept, which lets a test shift a poller's position between
  // snapshots.
  for (auto [id, dropped] : pollers) s->pollers[0].push_back({id, {0, 0, dropped}});
  s->captured_at = at;
  return s;
}

TEST(DotWindowTest, FormationAndTextsFromFixedInputs) {
  struct Case {
    const char* name;
    std::shared_ptr<const DotSnapshot> old;
    std::shared_ptr<const DotSnapshot> current;
    std::uint64_t stamp;
    std::string window_text;
    std::uint64_t processed;
    bool slot_keeps_current;
  };
  // From a to b, 30 packets are processed in 4'000 µs, which gives the "window 4.0ms" and 30
  // expected below. The snapshot low has b's time but fewer packets than a, as if its counter had
  // gone backwards.
  const auto a = snap(5'000, 40), b = snap(9'000, 70), low = snap(9'000, 10);
  // A null old snapshot means the window counts from the start, so the whole current count of 70
  // is its delta. A stamp of 0 means not started, which gives a length of 0µs but still the full
  // delta. Where the counter falls from 40 to 10, the delta is held at 0 and does not wrap round
  // as unsigned subtraction would.
  const Case cases[] = {
      {"first render after start", nullptr, b, 1'001, "window since start 8.0ms", 70, true},
      {"before start or after reset", nullptr, b, 0, "window since start 0µs", 70, true},
      {"second render in a row", a, b, 1'001, "window 4.0ms", 30, true},
      {"counter below its baseline", a, low, 1'001, "window 4.0ms", 0, true},
      // The later capture swapped first: the earlier one takes it as its
      // baseline, sees an empty window and leaves the newer one in the slot.
      {"racing renders swap out of order", b, a, 1'001, "window 0µs", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const observe::WindowSwap s = observe::form_dot_window(c.old, c.current, c.stamp, c.current->captured_at);
    EXPECT_EQ(observe::window_text(s.window), c.window_text);
    EXPECT_EQ(observe::node_window_delta(s.window, 0).processed, c.processed);
    // This compares pointers, not contents: keep must be the very snapshot that was passed in, or
    // else the older slot entry stays.
    EXPECT_EQ(s.keep == c.current, c.slot_keeps_current);
  }
  EXPECT_EQ(observe::run_text(0, 9'000), "not started");
  EXPECT_EQ(observe::run_text(1'001, 9'000), "snapshot +8.0ms");
}

TEST(DotWindowTest, RacingRendersNeverRunAWindowBackwards) {
  // Two renders of one view: the earlier capture (a) swaps after the later
  // one (b). The next render's window must start at b, not at a.
  std::shared_ptr<const DotSnapshot> slot;
  const auto a = snap(5'000, 40), b = snap(9'000, 70), c = snap(12'000, 90);
  // The empty slot takes b. Then a, captured at 5'000, must not replace it, so the last window
  // runs from 9'000 to 12'000 and counts 90 - 70 = 20 packets. Had a been kept, it would be 7'000
  // µs and 50 packets, and b's share would be shown twice.
  slot = observe::form_dot_window(slot, b, 1, 9'000).keep;
  slot = observe::form_dot_window(slot, a, 1, 5'000).keep;
  const observe::WindowSwap next = observe::form_dot_window(slot, c, 1, 12'000);
  EXPECT_EQ(next.window.window_us, 3'000u);
  EXPECT_EQ(observe::node_window_delta(next.window, 0).processed, 20u);
}

TEST(DotWindowTest, PollersPairByIdentityNotPosition) {
  // Baseline: pollers 7 and 8. Now poller 7 was dropped and 9 was added.
  const auto base = snap(1'000, 0, {{7, 5}, {8, 2}});
  // Poller 8 moves from the second place to the first, so matching by index would compare it with
  // poller 7's baseline.
  const auto now = snap(2'000, 0, {{8, 6}, {9, 4}});
  const observe::WindowSwap s = observe::form_dot_window(base, now, 1, 2'000);
  EXPECT_EQ(observe::poller_window(s.window, 0, 8).dropped, 4u);   // 6 - 2, not 6 - 5
  EXPECT_EQ(observe::poller_window(s.window, 0, 9).dropped, 4u);   // new: its current value
  EXPECT_EQ(observe::poller_window(s.window, 0, 10).dropped, 0u);  // not in this capture
}

// ---- live fixtures drawn by Graphviz ----

constexpr const char* kAwkwardNames = R"(
executors:
  - {name: "io \"pool\"", num_threads: 2, affinity: [0, 1], priority: 5}
  - {name: host, type: DelegatingExecutor}
input_ports: ["in \"q\"", both]
output_ports: [out, both]
nodes:
  - {name: "a/b\\/c\\", kernel: Pass, executor: "io \"pool\"", input_ports: ["in \"q\""], output_ports: [mid]}
  - {name: "x//\\N ünï", kernel: Pass, executor: host, input_ports: [mid], output_ports: [out]}
  - {name: "z/", kernel: Pass, executor: host, input_ports: [both], output_ports: [sink]}
  - {name: "semi;colon {brace} <angle> |bar|", kernel: Pass, input_ports: [sink], output_ports: [tail]}
)";

// Entities, names past Graphviz's string limit and a long executor name.
std::string awkward_names() {
  std::string yaml = kAwkwardNames;
  // The new executor goes in front of the host entry, so it lands inside the executors list. The
  // nodes list comes last in the base text, which is why further nodes can simply be appended at
  // the end.
  yaml.insert(yaml.find("  - {name: host"), "  - {name: \"pool of many threads, named at length\", num_threads: 1}\n");
  // The long name serves both as a node name and as a stream name, so both kinds of text go
  // through the length handling.
  const std::string long_name(16'500, 'n');
  // The two added nodes extend the existing chain: the first reads tail and writes a stream whose
  // name holds an entity, and the second reads that stream.
  yaml += "  - {name: \"AT&amp;T x&#x1F600;\", kernel: Pass, executor: \"pool of many threads, named at length\",\n"
          "     input_ports: [tail], output_ports: [\"s&#x1F600;\"]}\n"
          "  - {name: \"" + long_name + "\", kernel: Pass, input_ports: [\"s&#x1F600;\"], output_ports: [\"" +
          long_name + "\"]}\n";
  return yaml;
}

TEST(LiveDotTest, AwkwardNamesExecutorsAndPollersRenderInEveryView) {
  Graph g = build(awkward_names());
  // The pollers cover the four overflow policies named here as well as the default options, on a
  // plain output and on one that is also an input. The graph is never started, so what is drawn is
  // its structure with idle counters.
  auto p1 = g.add_poller("out");
  auto p2 = g.add_poller_with_options("out", PollerOptions{1, PollerOverflow::Latest, std::nullopt});
  auto p3 = g.add_poller_with_options("both", PollerOptions{2, PollerOverflow::DropOldest, std::nullopt});
  auto p4 = g.add_poller_with_options("out", PollerOptions{2, PollerOverflow::DropNewest, std::nullopt});
  auto p5 = g.add_poller_with_options("both", PollerOptions{2, PollerOverflow::Block, std::nullopt});
  ASSERT_TRUE(p1 && p2 && p3 && p4 && p5);
  render_all_views(g);
  const std::string v2 = g.to_dot_with_stats();
  // A stream both input and output: pin and pout nodes, no producer edge.
  EXPECT_TRUE(has(v2, "  pin1 [")) << v2;
  // The digit is the zero-based place in the port list: "both" is second among the inputs and
  // second among the outputs, hence pin1 and pout1. poller1_0 is then the first poller on that
  // output.
  EXPECT_TRUE(has(v2, "  pout1 [")) << v2;
  EXPECT_TRUE(has(v2, "pout1 -> poller1_0")) << v2;
  EXPECT_FALSE(has(v2, "-> pout1 [")) << v2;
  EXPECT_TRUE(has(v2, "cores[0,1] · rt5")) << v2;
  EXPECT_TRUE(has(v2, "host thread (delegating)")) << v2;
  // Node labels cut the executor name as the legend does.
  EXPECT_TRUE(has(v2, "@pool of many threads, na…")) << v2;
  // The leading escaped newline ties the search to a line of a label. Tooltips introduce the
  // executor with " on @", so they are not matched here.
  EXPECT_FALSE(has(v2, "\\n@pool of many threads, named")) << v2;
  // Namespaced: group attributes are left out.
  EXPECT_FALSE(has(v2, "group=")) << v2;
}

TEST(LiveDotTest, BackEdgeIntoItsOwnNodeRenders) {
  // The node loop reads the stream fb that it writes itself, and back_edges declares that cycle.
  // The check is that Graphviz accepts the self-loop in the three views; no text is compared.
  Graph g = build(R"(
input_ports: [in]
output_ports: [out]
nodes:
  - {name: loop, kernel: Pass, input_ports: [in, fb], output_ports: [fb], back_edges: [fb]}
  - {name: tap, kernel: Pass, input_ports: [in], output_ports: [out]}
)");
  render_all_views(g);
}

TEST(LiveDotTest, NamespacedGraphOnTwoExecutorsRendersAndFlatOneKeepsGroups) {
  std::string yaml = "executors: [{name: p1, num_threads: 1}, {name: p2, num_threads: 1}]\ninput_ports: [in]\nnodes:\n";
  std::string prev = "in";
  for (int i = 0; i < 40; ++i) {
    const std::string out = "s" + std::to_string(i);
    // The names spread over three outer and two inner namespaces. The executor follows the same i
    // % 2 as the inner one, so sub0 nodes run on p1 and sub1 nodes on p2, and each outer namespace
    // spans both executors.
    yaml += "  - {name: \"ns" + std::to_string(i % 3) + "/sub" + std::to_string(i % 2) + "/n" + std::to_string(i) +
            "\", kernel: Pass, executor: p" + std::to_string(1 + i % 2) + ", input_ports: [" + prev +
            "], output_ports: [" + out + "]}\n";
    // After every fourth node the chain restarts at the graph input, so the graph gets several
    // parallel branches and not one line of 40. For example n1 reads in, n2 to n4 follow on from
    // it, and n5 reads in again.
    prev = (i % 4 == 0) ? "in" : out;
  }
  Graph g = build(yaml);
  render_all_views(g);
  EXPECT_FALSE(has(g.to_dot(), "group="));

  Graph flat = build(R"(
executors: [{name: p1, num_threads: 1}]
input_ports: [in]
nodes:
  - {name: a, kernel: Pass, executor: p1, input_ports: [in], output_ports: [m]}
)");
  // With no slash in the node name there is no namespace, and the group attribute appears. The
  // sole declared executor shows up as exec1, so the number is not its zero-based place in the
  // YAML list.
  EXPECT_TRUE(has(flat.to_dot(), "group=\"exec1\"")) << flat.to_dot();
}

TEST(LiveDotTest, ViewsShowTheirPartsByStatisticsLevel) {
  struct Case {
    std::string level;
    std::uint8_t view;
    bool graph_label, state_legend, diag_legend, pkts, timing_na, ports;
  };
  // View 0 shows none of these parts at any tested level. The diagnostics legend and the port
  // lines belong to view 2, packet counts vanish when statistics are off, and "timing n/a" appears
  // for basic, where packets are counted but not timed.
  const Case cases[] = {
      {"basic", 0, false, false, false, false, false, false},
      {"basic", 1, true, true, false, true, true, false},
      {"basic", 2, true, true, true, true, true, true},
      {"off", 1, true, true, false, false, false, false},
      {"off", 2, true, true, true, false, false, true},
      {"full", 1, true, true, false, true, false, false},
      {"full", 2, true, true, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level + " view " + std::to_string(c.view));
    // Each case gets a graph of its own, so no counters or window baselines carry over from the
    // case before.
    Graph g = build("stats: " + c.level + R"(
executors: [{name: host, type: DelegatingExecutor}]
input_ports: [in]
output_ports: [out]
nodes:
  - {name: a, kernel: Pass, executor: host, input_ports: [in], output_ports: [out]}
)");
    ASSERT_TRUE(g.start());
    auto in = g.input("in");
    ASSERT_TRUE(in->send(stamped(1)));
    // Nothing runs on the delegating executor until it is pumped. After this call the one packet
    // has gone through, which is what makes the "in 1" check below exact.
    g.pump_steps(100);
    const std::string t = g.to_dot_with_view(c.view);
    expect_graphviz_renders(t);
    EXPECT_EQ(has(t, "labelloc=t"), c.graph_label) << t;
    EXPECT_EQ(has(t, "cluster_node_state_legend"), c.state_legend) << t;
    EXPECT_EQ(has(t, "cluster_diagnostics_legend"), c.diag_legend) << t;
    EXPECT_EQ(has(t, " pkts (+"), c.pkts) << t;
    EXPECT_EQ(has(t, "timing n/a"), c.timing_na) << t;
    // Latency percentiles need both the full level and view 2, while the average with the input
    // count is enough for view 1 as well.
    EXPECT_EQ(has(t, "\\nlat p50 "), c.level == "full" && c.view == 2) << t;
    EXPECT_EQ(has(t, " avg\\nin 1"), c.level == "full" && c.view != 0) << t;
    EXPECT_EQ(has(t, "\\nports:"), c.ports) << t;
    g.close_all_inputs();
    ASSERT_TRUE(g.wait_done());
  }
}

TEST(LiveDotTest, ViewZeroNodeStatementAndUnknownViewNumber) {
  Graph g = build(R"(
executors: [{name: host, type: DelegatingExecutor}]
input_ports: [in]
nodes:
  - {name: ns/a, kernel: Pass, executor: host, input_ports: [in], output_ports: [m]}
)");
  const std::string t = g.to_dot();
  // The text runs from the node id to the closing bracket, so an added, removed or reordered
  // attribute fails the test. The label shortens the name to "a", while the tooltip keeps the full
  // "ns/a".
  EXPECT_TRUE(has(t, "  n0 [label=\"a\\n(Pass · unknown)\\n@host\\ncap in=unbounded\", fillcolor=\"white\", "
                     "color=\"#333333\", penwidth=1, tooltip=\"ns/a (Pass · unknown) on @host: state CREATED, "
                     "stats basic, processed 0, avg n/a, in 0, out 0, errors 0, CoW 0 copies / 0B, hotspot rank "
                     "none, pressure path false\"];\n"))
      << t;
  // An unknown view number falls back to view 0, and the output must match it byte for byte.
  EXPECT_EQ(g.to_dot_with_view(7), t);
  // Neither touched a baseline: the first stats render still counts from start.
  EXPECT_TRUE(has(g.to_dot_compact(), "window since start")) << g.to_dot_compact();
}

TEST(LiveDotTest, LanguageNamesAndPalette) {
  EXPECT_EQ(observe::language_name(0), "unknown");
  EXPECT_EQ(observe::language_name(1), "engine");
  EXPECT_EQ(observe::language_name(2), "C++");
  EXPECT_EQ(observe::language_name(3), "Python");
  EXPECT_EQ(observe::language_name(4), "C");
  // Index 8 gives the same colour as index 0, so a graph with many executors reuses colours and
  // does not run off the end.
  EXPECT_EQ(observe::executor_palette(8), observe::executor_palette(0));
}

TEST(LiveDotTest, WindowsOfTheTwoStatsViewsAreIndependent) {
  Graph g = build(R"(
executors: [{name: host, type: DelegatingExecutor}]
input_ports: [in]
nodes:
  - {name: a, kernel: Pass, executor: host, input_ports: [in], output_ports: [m]}
)");
  const std::string before = g.to_dot_compact();
  EXPECT_TRUE(has(before, "not started · window since start 0µs")) << before;
  ASSERT_TRUE(g.start());
  // The render made before the start must not serve as a baseline, so this window still begins at
  // the start. This render then becomes the baseline, at zero packets, for the compact view.
  EXPECT_TRUE(has(g.to_dot_compact(), "window since start")) << "first after start";
  auto in = g.input("in");
  ASSERT_TRUE(in->send(stamped(1)));
  g.pump_steps(100);
  (void)g.to_dot_with_stats();  // must not shorten the compact window
  (void)g.to_dot();
  const std::string second = g.to_dot_compact();
  // The total is 1 and the window gain is +1, measured from the render just after the start. If
  // the stats view shared its baseline with this one, the gain would already have been used up and
  // read +0.
  EXPECT_TRUE(has(second, "1 pkts (+1 · ")) << second;
  const std::string third = g.to_dot_compact();
  // No packet has moved since the previous compact render, so the total stays at 1 while the gain
  // falls to +0.
  EXPECT_TRUE(has(third, "1 pkts (+0 · ")) << third;
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
  ASSERT_TRUE(g.reset());
  ASSERT_TRUE(g.start());
  // The stats view did render during the first run, but reset and the new start discard that
  // baseline, so its window counts from the start again.
  EXPECT_TRUE(has(g.to_dot_with_stats(), "window since start"));
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
}

// A kernel held inside Process until the test opens the gate.
struct Gate {
  // The mutex guards both fields below. The counter inside goes up on each entry and is not
  // lowered on leaving, so it tells how many calls have entered since the test last zeroed it.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
};
// A single gate serves the whole process, because the kernel is a plain function pointer that
// cannot capture one. A test that uses it therefore has to put it back to its closed state first.
Gate& gate() {
  static Gate g;
  return g;
}
std::int32_t gated_pass(void* state, VorlitContext* h) {
  {
    std::unique_lock lock(gate().m);
    ++gate().inside;
    gate().cv.notify_all();
    // The wait is bounded, so a test that never opens the gate cannot hold the pool thread for
    // ever. After 20 seconds the packet goes on just as if the gate had been opened.
    gate().cv.wait_for(lock, std::chrono::seconds(20), [] { return gate().open; });
  }
  return testing::rk::pass(state, h);
}
void register_gate() {
  // The static initialiser registers the kernel once per process, so repeated calls do not
  // register the name twice. Its outcome is kept and asserted on each call.
  static const bool done = [] {
    vorlit_kernel_vtable v{nullptr, nullptr, nullptr, gated_pass, nullptr, nullptr};
    return kernel::register_kernel("Gate", v, nullptr).has_value();
  }();
  ASSERT_TRUE(done);
}

// Polls until f holds, for up to about 10 seconds, and tests f before it looks at the deadline.
// Given a graph, it runs one step between polls, so nodes on a delegating executor advance on this
// thread. It yields when there is no graph or no step to run.
template <class F>
bool eventually(F&& f, Graph* pump = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (pump == nullptr || !pump->pump_step()) std::this_thread::yield();
  }
  return true;
}

TEST(LiveDotTest, HeldConsumerShowsBlockedEdgeRankingAndPressurePath) {
  // A → B on a delegating executor pumped by the test, C held inside Process
  // on a pool with a one-packet queue: B ends up held on C's full queue.
  register_gate();
  {
    // The gate outlives a single test run, so it is closed and its counter zeroed before the graph
    // can reach it.
    std::lock_guard lock(gate().m);
    gate().open = false;
    gate().inside = 0;
  }
  Graph g = build(R"(
executors: [{name: host, type: DelegatingExecutor}, {name: pool, num_threads: 1}]
input_ports: [in]
nodes:
  - {name: A, kernel: Pass, executor: host, input_ports: [in], output_ports: [ab]}
  - {name: B, kernel: Pass, executor: host, input_ports: [ab], output_ports: [bc]}
  - {name: C, kernel: Gate, executor: pool, input_ports: [bc], output_ports: [out], input_queues: {packets: 1}}
)");
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  // One packet ends up inside C and one fills its single-place queue. The remaining ones cannot
  // get past B, which is what creates the back pressure.
  for (std::int64_t t = 1; t <= 4; ++t) ASSERT_TRUE(in->send(stamped(t)));
  const auto held = [&] {
    std::lock_guard lock(gate().m);
    // Node 2, port 0 is C's input, counting from zero in YAML order. Both conditions are needed: C
    // has to be inside the gate, and its queue has to be blocking a producer at this moment.
    return gate().inside == 1 && g.input_queue_stats(2, 0)->blocked_now;
  };
  ASSERT_TRUE(eventually(held, &g));
  const std::string t = g.to_dot_with_stats();
  expect_graphviz_renders(t);
  // Nodes n1 and n2 are B and C. The expected text stops in front of the blocked time, which
  // differs from run to run.
  EXPECT_TRUE(has(t, "  n1 -> n2 [label=\"bc\\nqueue 1/1 · reserved 0\\nbp 1× / ")) << t;
  EXPECT_TRUE(has(t, "\\nHOT #1\\nBLOCKED: queue full ")) << t;
  EXPECT_TRUE(has(t, "color=\"#d62728\", fontcolor=\"#a51414\", penwidth=3")) << t;
  EXPECT_TRUE(has(t, "top ports #1 C.bc")) << t;
  EXPECT_TRUE(has(t, "blocked 1 ·")) << t;
  // The path walks upstream: B, the edge A→B, A and the graph input edge.
  EXPECT_TRUE(has(t, "\\nPRESSURE PATH: upstream propagation")) << t;
  EXPECT_TRUE(has(t, "\\nRUNNING")) << t;
  for (std::string_view who : {"tooltip=\"A (Pass", "tooltip=\"B (Pass", "tooltip=\"C (Gate"}) {
    const std::size_t at = t.find(who);
    ASSERT_NE(at, std::string::npos) << who;
    EXPECT_NE(t.find("pressure path true", at), std::string::npos) << who;
  }
  {
    std::lock_guard lock(gate().m);
    // The flag changes under the mutex, so the kernel cannot test it, find it closed and then miss
    // the notification. The gate must open before the wait for completion, because C still holds a
    // packet.
    gate().open = true;
  }
  gate().cv.notify_all();
  g.close_all_inputs();
  EXPECT_TRUE(g.wait_done_timeout(std::chrono::seconds(20)));
}

TEST(LiveDotTest, RendersOnSeveralThreadsWhileAChainRuns) {
  std::string yaml = "executors: [{name: pool, num_threads: 2}]\ninput_ports: [in]\noutput_ports: [out]\nnodes:\n";
  // The first node reads in, the last one writes out, and node i passes its packet on through
  // stream s followed by i.
  for (int i = 0; i < 6; ++i)
    yaml += "  - {name: n" + std::to_string(i) + ", kernel: Pass, executor: pool, input_ports: [" +
            (i == 0 ? std::string("in") : "s" + std::to_string(i - 1)) + "], output_ports: [" +
            (i == 5 ? std::string("out") : "s" + std::to_string(i)) + "]}\n";
  Graph g = build(yaml);
  // Nobody reads this poller, so it has to be one that discards: with four places and DropOldest,
  // 300 packets go by without stalling the chain.
  auto poller = g.add_poller_with_options("out", PollerOptions{4, PollerOverflow::DropOldest, std::nullopt});
  ASSERT_TRUE(poller);
  ASSERT_TRUE(g.start());
  std::atomic<bool> stop{false};
  std::vector<std::thread> renderers;
  for (int k = 0; k < 3; ++k)
    renderers.emplace_back([&, k] {
      while (!stop.load()) {
        const std::string t = g.to_dot_with_view(static_cast<std::uint8_t>(k));
        // A complete render ends in a newline, so its last character is a cheap test for text that
        // was cut off.
        if (t.empty() || t.back() != '\n') ADD_FAILURE() << "truncated render";
      }
    });
  auto in = g.input("in");
  for (std::int64_t t = 1; t <= 300; ++t) ASSERT_TRUE(in->send(stamped(t)));
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done_timeout(std::chrono::seconds(30)));
  // The renderers stop only after the run is done, so they overlap the start of the flow as well
  // as its end. Joining them first leaves the final renders with no competition.
  stop = true;
  for (auto& r : renderers) r.join();
  render_all_views(g);
  // Quiet now: a healthy edge's label is its name alone.
  EXPECT_TRUE(has(g.to_dot_with_stats(), "  n0 -> n1 [label=\"s0\", tooltip=\"edge s0 to n1.s0: reason healthy"));
}

TEST(LiveDotTest, RouteRuleSummariesAreEscapedInTheLabel) {
  Graph g = build(R"(
executors: [{name: host, type: DelegatingExecutor}]
input_ports: [in]
nodes:
  - {type: route, executor: host, input_ports: [in], output_ports: [x, y],
     routes: [{to: x, when: {metadata: k, op: eq, value: "ab"}}, {to: y, default: true}]}
)");
  for (std::uint8_t view : {0, 1, 2}) {
    const std::string t = g.to_dot_with_view(view);
    expect_graphviz_renders(t);
    // The rule summary puts quotes round the compared value, and these would end the DOT label
    // early, so each must appear as a backslash and a quote. Rules are numbered from 1, and the
    // counters are zero because the graph is never started.
    EXPECT_TRUE(has(t, "\\nroute first · default 0 · unmatched 0 · drop 0 · err 0 · missing 0 · evalerr 0"
                       "\\nrule 1 [k eq \\\"ab\\\"] → x: match 0 / emit 0\\nrule 2 [default] → y: match 0 / emit 0"))
        << t;
    EXPECT_TRUE(has(t, "(__vorlit.route · engine)")) << t;
  }
}

TEST(LiveDotTest, DroppingPollerIsOrangeAndIdleGraphRanksNothing) {
  Graph g = build(R"(
executors: [{name: host, type: DelegatingExecutor}]
input_ports: [in]
output_ports: [out]
nodes:
  - {name: a, kernel: Pass, executor: host, input_ports: [in], output_ports: [out]}
)");
  // With one place and no reader, the second packet pushes out the first and the third pushes out
  // the second. That gives the queue 1/1 and the 2 drops expected below.
  auto p = g.add_poller_with_options("out", PollerOptions{1, PollerOverflow::DropOldest, std::nullopt});
  ASSERT_TRUE(p);
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  for (std::int64_t t = 1; t <= 3; ++t) ASSERT_TRUE(in->send(stamped(t)));
  g.pump_steps(100);
  const std::string t = g.to_dot_with_stats();
  expect_graphviz_renders(t);
  // The match begins after the node id and covers the rest of the statement. The window gain
  // equals the total of 2 because this is the first stats render since the start.
  EXPECT_TRUE(has(t, " [shape=cylinder, style=filled, fillcolor=\"#fff0c2\", color=\"#d98c00\", penwidth=2, "
                     "label=\"poller: out\\nDropOldest · queue 1/1\\ndropped 2 · bp 0× / 0µs\\nwindow dropped +2 · "
                     "bp +0× / +0µs\\nBOTTLENECK: subscriber dropping\", tooltip=\"poller out: DropOldest, queue 1/1, "
                     "dropped 2, block events 0, blocked total 0µs, active waiters 0\"];\n"))
      << t;
  // Drops colour the poller but do not count towards the ranking, so both top lists stay empty.
  EXPECT_TRUE(has(t, "dropped 2\\ntop nodes none\\ntop ports none")) << t;
  EXPECT_FALSE(has(t, "PRESSURE PATH:")) << t;
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done());
}

// Senders wait at the graph's packet limit because a poller on a side
// branch is never read, while a slow sink on the main branch has gone idle:
// the poller is the pressure source, ranked first and drawn red, and the
// path leads from its stream upstream; the sink is not ranked first.
TEST(LiveDotTest, UnreadPollerAtThePacketLimitIsThePressureSource) {
  Graph g = build(R"(
executors: [{name: host, type: DelegatingExecutor}]
max_queued_packets: 16
stats: full
input_ports: [in]
output_ports: [side]
nodes:
  - {name: sink, kernel: Pass, executor: host, input_ports: [in], output_ports: [done], input_queues: {packets: 2}}
  - {name: tap, kernel: Pass, executor: host, input_ports: [in], output_ports: [side]}
)");
  auto poller = g.add_poller("side");
  ASSERT_TRUE(poller);
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  std::int64_t sent = 0;
  for (int round = 0; round < 200; ++round) {
    // The timestamp moves on only after an accepted send, so a refused packet is tried again with
    // the same number and no stamp is skipped.
    Status s = in->try_send(stamped(sent + 1));
    if (s) {
      ++sent;
    } else {
      // WouldBlock is the one acceptable refusal here, since it is the sign of the limit being
      // reached; another error kind would mean the setup itself is broken.
      ASSERT_EQ(s.error().kind(), ErrorKind::WouldBlock) << s.error().display();
    }
    g.pump_steps(100);
  }
  ASSERT_GE(sent, 8);
  // Zero steps means no node has work left, so the refusal that follows comes from packets being
  // held and not from work still waiting for a pump.
  ASSERT_EQ(g.pump_steps(100), 0u) << "every node is idle";
  ASSERT_EQ(in->try_send(stamped(sent + 1)).error().kind(), ErrorKind::WouldBlock);

  const std::string t = g.to_dot_with_stats();
  expect_graphviz_renders(t);
  EXPECT_TRUE(has(t, "top nodes #1 poller side")) << t;
  EXPECT_TRUE(has(t, "fillcolor=\"#ffd6d6\", color=\"#d62728\", penwidth=3, label=\"poller: side\\n")) << t;
  EXPECT_TRUE(has(t, "\\nHOT #1\\nPRESSURE SOURCE: holds ")) << t;
  EXPECT_TRUE(has(t, " of the graph's 16-packet limit\"")) << t;
  const std::size_t sink = t.find("tooltip=\"sink (Pass");
  ASSERT_NE(sink, std::string::npos) << t;
  // The search begins at the sink's own tooltip, so the rank found is the sink's. The comparison
  // covers 15 characters, the length of "hotspot rank #1".
  const std::size_t sink_rank = t.find("hotspot rank ", sink);
  ASSERT_NE(sink_rank, std::string::npos) << t;
  EXPECT_FALSE(t.compare(sink_rank, 15, "hotspot rank #1") == 0) << "the idle sink is not ranked first\n" << t;
  // The tap that feeds the poller is upstream of the pressure.
  const std::size_t tap = t.find("tooltip=\"tap (Pass");
  ASSERT_NE(tap, std::string::npos) << t;
  EXPECT_NE(t.find("pressure path true", tap), std::string::npos) << t;
  // The view without pollers ranks the poller too.
  EXPECT_TRUE(has(g.to_dot_with_view(1), "top nodes #1 poller side")) << g.to_dot_with_view(1);

  // The run is cancelled and not waited for, because the unread poller still holds its packets.
  g.cancel();
}

TEST(LiveDotTest, ExecutorLegendFillsBySaturationAndOldestWait) {
  struct Case {
    bool stats_view, pool, saturated;
    std::uint64_t queued, oldest;
    std::string_view fill;
  };
  // In a stats view a saturated pool turns red once its oldest wait reaches 1'000'000 µs; one
  // microsecond less gives orange, and so does a longer wait without saturation. Outside the stats
  // views the load is ignored and a pool takes its palette colour.
  const Case cases[] = {
      {false, true, true, 3, 5'000'000, "#d7f0d0"},  // view 0: palette of index 1
      {false, false, true, 3, 5'000'000, "white"},
      {true, true, true, 3, 1'000'000, "#ffd6d6"},
      {true, true, true, 3, 999'999, "#ffe4b5"},
      {true, true, false, 3, 5'000'000, "#ffe4b5"},
      {true, false, false, 0, 0, "white"},
  };
  for (const Case& c : cases) {
    ExecutorStatsView s;
    s.saturated = c.saturated;
    s.queued = c.queued;
    s.backlog_age_us = c.oldest;
    EXPECT_EQ(observe::executor_legend_fill(c.stats_view, c.pool, 1, s), c.fill)
        << c.stats_view << c.pool << c.saturated << " " << c.oldest;
  }
}

}  // namespace
}  // namespace vorlit
