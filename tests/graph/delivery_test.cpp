// Delivery onto a stream hands the batch's own references to the last
// consumer queue, so a consumer that takes a packet holds it alone and can
// write it in place without a copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_fixture.hpp"
#include "runtime_kernels.hpp"

namespace vorlit::testing {
namespace {

TEST(DeliveryTest, TheLastConsumerQueueTakesTheBatchsReferences) {
  register_runtime_kernels();
  auto built = graph::Graph::from_config(load_config(R"(
input_ports: [in]
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: a, kernel: Pass, executor: host, input_ports: [in], output_ports: [oa]}
  - {name: b, kernel: Pass, executor: host, input_ports: [in], output_ports: [ob]}
)"));
  ASSERT_TRUE(built);
  graph::Graph g = std::move(*built);
  ASSERT_TRUE(g.start());
  graph::GraphInner& inner = g.inner();
  const auto edge = inner.edge_id_by_name("in");
  ASSERT_TRUE(edge);

  std::vector<Packet> batch{stamped(1, 10), stamped(2, 20)};
  inner.deliver_to_edge(*edge, batch);
  for (const Packet& p : batch) EXPECT_TRUE(p.empty()) << "the batch kept a reference";

  // The first consumer shares each packet with the last; the last one's
  // reference is the batch's own, so once the first lets go it is alone.
  std::vector<std::uint64_t> shared;
  inner.node(0).with_queue(0, [&](std::deque<Packet>& q) {
    for (const Packet& p : q) shared.push_back(p.ref_count());
    q.clear();
  });
  EXPECT_EQ(shared, (std::vector<std::uint64_t>{2, 2}));
  std::vector<std::int64_t> alone;
  inner.node(1).with_queue(0, [&](std::deque<Packet>& q) {
    for (const Packet& p : q) {
      EXPECT_EQ(p.ref_count(), 1u);
      alone.push_back(p.timestamp().value());
    }
  });
  EXPECT_EQ(alone, (std::vector<std::int64_t>{1, 2}));
  g.cancel();
}

// The host objects an activation drops (an output nobody takes, an input the
// kernel leaves) are released once the node's next activation has taken its
// packet, so a slow release callback holds up no node. Each release reads
// how many packets still wait in the node's queue.
struct ReleaseProbe {
  graph::GraphInner* inner = nullptr;
  std::vector<std::size_t> queued_at_release;
};
ReleaseProbe g_release_probe;
int g_release_token = 0;
void probe_release(void*) {
  std::size_t queued = 0;
  g_release_probe.inner->node(0).with_queue(0, [&](std::deque<Packet>& q) { queued = q.size(); });
  g_release_probe.queued_at_release.push_back(queued);
}

TEST(DeliveryTest, WhatAnActivationDropsIsReleasedAfterTheNodesNextActivationTookItsPacket) {
  register_runtime_kernels();
  struct Case {
    const char* what;
    const char* outputs;
  };
  for (const Case& c : {Case{"an output nobody takes", "[out]"}, Case{"an input the kernel leaves", "[]"}}) {
    SCOPED_TRACE(c.what);
    auto built = graph::Graph::from_config(load_config(std::string(R"(
input_ports: [in]
executors: [{name: host, type: DelegatingExecutor}]
nodes:
  - {name: a, kernel: Pass, executor: host, input_ports: [in], output_ports: )") + c.outputs + "}\n"));
    ASSERT_TRUE(built);
    graph::Graph g = std::move(*built);
    ASSERT_TRUE(g.start());
    g_release_probe = ReleaseProbe{&g.inner(), {}};
    auto in = g.input("in");
    ASSERT_TRUE(in);
    // Nothing runs before the pump: the first packet's activation is
    // claimed, the other two wait in the queue.
    for (std::int64_t t = 0; t < 3; ++t) {
      Packet p = Packet::from_foreign(&g_release_token, 0, probe_release);
      p.set_timestamp(Timestamp(t));
      ASSERT_TRUE(in->send(std::move(p)));
    }
    g.close_all_inputs();
    ASSERT_TRUE(g.wait_done());
    EXPECT_EQ(g_release_probe.queued_at_release, (std::vector<std::size_t>{1, 0, 0}))
        << "a release ran before the node took its next packet";
  }
}

}  // namespace
}  // namespace vorlit::testing
