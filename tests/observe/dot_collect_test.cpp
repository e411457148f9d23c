#include "observe/dot_collect.hpp"

#include <gtest/gtest.h>

#include "observe_fixture.hpp"

namespace vorlit {
namespace {

using graph::Graph;
using graph::GraphInner;
using Ports = std::vector<std::size_t>;

// `mix` has four inputs: a graph input, the output of `src`, a back edge from
// its own output, and a second graph input with a packet limit.
constexpr std::string_view kGraph = R"(
input_ports: [in, side]
nodes:
  - {name: src, kernel: ObsRelay, output_ports: [s]}
  - name: mix
    kernel: ObsRelay
    input_ports: [in, s, m, side]
    output_ports: [m]
    back_edges: [m]
    input_queues: {ports: {side: {packets: 3}}}
  - {name: tail, kernel: ObsRelay, input_ports: [m]}
)";

TEST(DotCollectTest, WaitingPortsAreOpenEmptyAndNotBackEdges) {
  Graph g = observe_test::build(kGraph);
  GraphInner& in = g.inner();
  graph::Node& mix = in.node(1);
  // All open and empty: every port but the back edge waits.
  EXPECT_EQ(observe::waiting_input_ports(mix), (Ports{0, 1, 3}));
  // A queued packet or a closed port is not waited for.
  mix.with_queue(1, [](auto& q) { q.push_back(Packet::from_i64(1)); });
  mix.port(3).closed = true;
  EXPECT_EQ(observe::waiting_input_ports(mix), (Ports{0}));
  const std::vector<std::vector<std::size_t>> groups{{3, 0}, {2, 1, 0}, {0}};
  EXPECT_EQ(observe::waiting_group_ports(mix, groups), (Ports{0, 0, 0}));
  mix.port(3).closed = false;
  EXPECT_EQ(observe::waiting_group_ports(mix, groups), (Ports{3, 0, 0, 0}));
  EXPECT_TRUE(observe::waiting_input_ports(in.node(0)).empty()) << "a source has no ports";
}

TEST(DotCollectTest, BlockedPortsSkipBackEdgesAndStayInTheRange) {
  Graph g = observe_test::build(kGraph);
  graph::Node& mix = g.inner().node(1);
  EXPECT_TRUE(observe::blocked_input_ports(mix, 0, 4).empty());
  for (std::size_t p : {1, 2, 3}) mix.port(p).meter.blocked_since_us = 10;
  EXPECT_EQ(observe::blocked_input_ports(mix, 0, 4), (Ports{1, 3}));
  EXPECT_EQ(observe::blocked_input_ports(mix, 2, 4), (Ports{3}));
  EXPECT_EQ(observe::blocked_input_ports(mix, 0, 2), (Ports{1}));
  EXPECT_EQ(observe::blocked_input_ports(mix, 3, 99), (Ports{3}));
}

TEST(DotCollectTest, ProducersOfPortsSkipGraphInputsAndKeepDuplicates) {
  Graph g = observe_test::build(kGraph);
  const std::vector<std::pair<std::size_t, std::size_t>> ports{{1, 0}, {1, 1}, {1, 2}, {2, 0}, {1, 1}, {1, 3}};
  EXPECT_EQ(observe::producer_nodes_of_ports(g.inner(), ports), (Ports{0, 1, 1, 0}));
}

TEST(DotCollectTest, CapacityLabelsNameEachPortWithItsLimit) {
  Graph g = observe_test::build(R"(
input_ports: [in, a_port_name_of_thirty_chars_xy]
nodes:
  - name: n
    kernel: ObsRelay
    input_ports: [in, a_port_name_of_thirty_chars_xy]
    input_queues: {packets: 8, ports: {in: {packets: 0}}}
)");
  EXPECT_EQ(observe::capacity_labels(g.inner().node(0)),
            (std::vector<std::string>{"in=unbounded", "a_port_name_of_thirty_chars_\u2026=8"}));
}

}  // namespace
}  // namespace vorlit
