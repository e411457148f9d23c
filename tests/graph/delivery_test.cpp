// Delivery onto a stream hands the batch's own references to the last
// consumer queue, so a consumer that takes a packet holds it alone and can
// write it in place without a copy.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorlit::testing
