#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/packet.hpp"
#include "graph/graph.hpp"
#include "graph_fixture.hpp"

namespace vorlit::engine::graph {
namespace {

using testing::load_config;

// Ingress stamps the "Remake" kernel saw on its inputs, in call order.
std::mutex g_seen_mutex;
std::vector<std::uint64_t> g_seen;

// Emits a new packet (a new body, unstamped) for each input, plus the input
// itself forwarded on its second output.
std::int32_t remake(void*, VorlitContext* h) {
  Context& c = *Context::from_handle(h);
  const Packet* in = c.input(0);
  if (in == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    g_seen.push_back(in->ingress_us());
  }
  Packet fresh = Packet::from_i64(7);
  fresh.set_timestamp(in->timestamp());
  if (!c.emit(0, std::move(fresh))) return 1;
  if (!c.forward(0, 1)) return 1;
  return 0;
}

// Emits only a new packet for each input, on its one output.
std::int32_t make_new(void*, VorlitContext* h) {
  Context& c = *Context::from_handle(h);
  const Packet* in = c.input(0);
  if (in == nullptr) return 0;
  Packet fresh = Packet::from_i64(8);
  fresh.set_timestamp(in->timestamp());
  return c.emit(0, std::move(fresh)) ? 0 : 1;
}

// How long a "SlowPass" call takes before it forwards its input.
constexpr auto kSlowPass = std::chrono::milliseconds(2);

std::int32_t slow_pass(void*, VorlitContext* h) {
  Context& c = *Context::from_handle(h);
  if (c.input(0) == nullptr) return 0;
  std::this_thread::sleep_for(kSlowPass);
  return c.forward(0, 0) ? 0 : 1;
}

void register_remake() {
  static const bool done = [] {
    vorlit_kernel_vtable slow{nullptr, nullptr, nullptr, slow_pass, nullptr, nullptr};
    EXPECT_TRUE(kernel::register_kernel("SlowPass", slow, nullptr));
    vorlit_kernel_vtable v{nullptr, nullptr, nullptr, remake, nullptr, nullptr};
    EXPECT_TRUE(kernel::register_kernel("Remake", v, nullptr));
    vorlit_kernel_vtable m{nullptr, nullptr, nullptr, make_new, nullptr, nullptr};
    EXPECT_TRUE(kernel::register_kernel("MakeNew", m, nullptr));
    return true;
  }();
  (void)done;
}

Packet at(std::int64_t t) {
  Packet p = Packet::from_i64(t);
  p.set_timestamp(Timestamp(t));
  return p;
}

// Starts `g`, sends packets 0 to `packets` - 1 on its input "in", closes its
// inputs and waits until it is done.
void run_through(Graph& g, int packets) {
  ASSERT_TRUE(g.start());
  auto in = g.input("in");
  ASSERT_TRUE(in.has_value());
  for (int t = 0; t < packets; ++t) ASSERT_TRUE(in->send(at(t)));
  g.close_all_inputs();
  ASSERT_TRUE(g.wait_done_timeout(std::chrono::seconds(60)));
}

// At the full level a packet's end-to-end latency runs from its ingress: a
// packet a node makes anew takes the ingress of the inputs it was made from
// (whether the node has several outputs or only that one), a forwarded one
// keeps its own, and a body reaching several graph outputs is counted once.
// Below full nothing is stamped or counted.
TEST(EndToEndLatencyTest, OutputsTakeTheirInputsIngressAndEachBodyIsCountedOnce) {
  register_remake();
  for (const char* level : {"full", "basic"}) {
    SCOPED_TRACE(level);
    {
      std::lock_guard<std::mutex> lock(g_seen_mutex);
      g_seen.clear();
    }
    auto built = Graph::from_config(load_config(std::string("stats: ") + level + R"(
input_ports: [in]
output_ports: [made, kept, kept2, made2]
nodes:
  - {name: r, kernel: Remake, input_ports: [in], output_ports: [made, kept]}
  - {name: p, kernel: PassThroughKernel, input_ports: [kept], output_ports: [kept2]}
  - {name: m, kernel: MakeNew, input_ports: [kept2], output_ports: [made2]}
)"));
    ASSERT_TRUE(built.has_value()) << built.error().display();
    Graph g = std::move(*built);
    std::mutex out_mutex;
    std::vector<std::uint64_t> made, kept, kept2, made2;
    auto collect = [&](std::vector<std::uint64_t>& into) {
      return [&out_mutex, &into](const Packet& p) {
        std::lock_guard<std::mutex> lock(out_mutex);
        into.push_back(p.ingress_us());
      };
    };
    ASSERT_TRUE(g.add_observer("made", collect(made)));
    ASSERT_TRUE(g.add_observer("kept", collect(kept)));
    ASSERT_TRUE(g.add_observer("kept2", collect(kept2)));
    ASSERT_TRUE(g.add_observer("made2", collect(made2)));
    constexpr int kPackets = 20;
    ASSERT_NO_FATAL_FAILURE(run_through(g, kPackets));

    const bool full = std::string(level) == "full";
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    std::lock_guard<std::mutex> out_lock(out_mutex);
    ASSERT_EQ(g_seen.size(), static_cast<std::size_t>(kPackets));
    ASSERT_EQ(made.size(), g_seen.size());
    ASSERT_EQ(kept.size(), g_seen.size());
    ASSERT_EQ(kept2.size(), g_seen.size());
    ASSERT_EQ(made2.size(), g_seen.size());
    for (std::size_t i = 0; i < g_seen.size(); ++i) {
      if (full) {
        EXPECT_NE(g_seen[i], 0u) << "sending stamps the ingress, packet " << i;
      } else {
        EXPECT_EQ(g_seen[i], 0u) << "packet " << i;
      }
      EXPECT_EQ(made[i], g_seen[i]) << "a new packet takes its input's ingress, packet " << i;
      EXPECT_EQ(kept[i], g_seen[i]) << "a forwarded packet keeps its own, packet " << i;
      EXPECT_EQ(kept2[i], g_seen[i]) << "packet " << i;
      EXPECT_EQ(made2[i], g_seen[i]) << "a node with one output stamps what it makes too, packet " << i;
    }
    // `kept` and `kept2` carry one body: counted once; `made` and `made2`
    // their own.
    EXPECT_EQ(g.inner().e2e().count.load(), full ? 3u * kPackets : 0u);
  }
}

// Every packet reaching a graph output is counted exactly once, and the
// histogram's buckets add up to its count, whether one node delivers every
// output (several slots on four workers, delivering in turn) or several
// nodes deliver onto their own graph outputs at the same time.
TEST(EndToEndLatencyTest, EveryArrivalIsCountedOnceWithOneOrSeveralDeliveringNodes) {
  struct Case {
    const char* name;
    const char* yaml;
    std::uint64_t per_packet;  // arrivals per packet sent
  };
  const Case cases[] = {
      {"one output, four slots", R"(
stats: full
input_ports: [in]
output_ports: [out]
executors: [{name: pool, num_threads: 4}]
nodes:
  - {name: a, kernel: PassThroughKernel, executor: pool, max_in_flight: 4, input_ports: [in], output_ports: [mid]}
  - {name: b, kernel: PassThroughKernel, executor: pool, max_in_flight: 4, input_ports: [mid], output_ports: [out]}
)",
       1},
      {"three outputs, three nodes", R"(
stats: full
input_ports: [in]
output_ports: [o1, o2, o3]
executors: [{name: pool, num_threads: 4}]
nodes:
  - {name: a, kernel: Remake, executor: pool, max_in_flight: 2, input_ports: [in], output_ports: [o1, mid]}
  - {name: b, kernel: PassThroughKernel, executor: pool, max_in_flight: 2, input_ports: [in], output_ports: [o2]}
  - {name: c, kernel: PassThroughKernel, executor: pool, max_in_flight: 2, input_ports: [mid], output_ports: [o3]}
)",
       // o1 carries a new body per packet; o2 and o3 both carry the sent
       // body, counted once.
       2},
  };
  register_remake();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = Graph::from_config(load_config(c.yaml));
    ASSERT_TRUE(built.has_value()) << built.error().display();
    Graph g = std::move(*built);
    constexpr int kPackets = 3000;
    for (int run = 0; run < 2; ++run) {
      ASSERT_NO_FATAL_FAILURE(run_through(g, kPackets));
      const E2eStats& e = g.inner().e2e();
      std::uint64_t in_buckets = 0;
      for (const auto& b : e.buckets) in_buckets += b.load();
      EXPECT_EQ(e.count.load(), c.per_packet * kPackets) << "run " << run;
      EXPECT_EQ(in_buckets, e.count.load()) << "run " << run;
      EXPECT_LE(e.max_us.load(), e.sum_us.load()) << "run " << run;
      ASSERT_TRUE(g.reset());
    }
  }
}

// An arrival's latency runs to when its packet reached the output, past
// the delivering node's call, however its reading is taken: on the
// delivering thread as the packet arrives (a pumped executor), or at the
// end of the pool task that delivered it, on one worker or several.
TEST(EndToEndLatencyTest, AnArrivalsLatencyCoversTheDeliveringCall) {
  register_remake();
  for (const char* executor :
       {"{name: ex, num_threads: 1}", "{name: ex, num_threads: 4}", "{name: ex, type: DelegatingExecutor}"}) {
    SCOPED_TRACE(executor);
    auto built = Graph::from_config(load_config(std::string("stats: full\nexecutors: [") + executor + R"(]
input_ports: [in]
output_ports: [out]
nodes:
  - {name: a, kernel: PassThroughKernel, executor: ex, input_ports: [in], output_ports: [mid]}
  - {name: slow, kernel: SlowPass, executor: ex, input_ports: [mid], output_ports: [out]}
)"));
    ASSERT_TRUE(built.has_value()) << built.error().display();
    Graph g = std::move(*built);
    constexpr int kPackets = 20;
    ASSERT_NO_FATAL_FAILURE(run_through(g, kPackets));
    const E2eStats& e = g.inner().e2e();
    EXPECT_EQ(e.count.load(), static_cast<std::uint64_t>(kPackets));
    const auto slow_us = static_cast<std::uint64_t>(std::chrono::microseconds(kSlowPass).count());
    for (std::size_t b = 0; b < latency_bucket(slow_us); ++b) EXPECT_EQ(e.buckets[b].load(), 0u) << "bucket " << b;
    EXPECT_GE(e.sum_us.load(), kPackets * slow_us);
  }
}

}  // namespace
}  // namespace vorlit::engine::graph
