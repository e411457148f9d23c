// A C++ kernel built with the installed SDK headers, registered at load and
// run in a graph by the same program.
#include <cstdint>
#include <cstdio>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

// Takes one integer packet on input 0 and emits its negative on output 0, so the 42 that main
// feeds in is printed as -42.
class NegateKernel final : public vorlit::Kernel {
 public:
  // Index 0 on each side is the single `in` and `out` port of the node in main's YAML.
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_type(contract, 0, VORLIT_TYPE_I64);
    vorlit_contract_output_set_type(contract, 0, VORLIT_TYPE_I64);
  }
  std::int32_t Process(vorlit::Context& cc) override {
    std::int64_t v = 0;
    VORLIT_CHECK(cc, cc.Input(0).AsI64(&v), "input is not an integer");
    return cc.Emit(0, vorlit::Packet::FromI64(-v));
  }
};

// The YAML in main finds the class by this same name, so renaming one means renaming the other.
VORLIT_REGISTER_KERNEL(NegateKernel)

int main() {
  VorlitGraph* graph = vorlit_graph_new();
  if (vorlit_graph_init_from_yaml(graph,
                                  "input_ports: [in]\noutput_ports: [out]\n"
                                  "nodes: [{kernel: NegateKernel, input_ports: [in], output_ports: [out]}]\n") !=
      VORLIT_OK) {
    std::fprintf(stderr, "%s\n", vorlit_last_error());
    return 1;
  }
  VorlitPoller* out = vorlit_graph_add_poller(graph, "out");
  if (out == nullptr || vorlit_graph_start(graph) != VORLIT_OK) return 1;
  vorlit_graph_add_packet(graph, "in", vorlit_packet_from_i64(42, 1));
  vorlit_graph_close_all_inputs(graph);
  VorlitPacket pkt;
  std::int64_t value = 0;
  if (vorlit_poller_next_status(out, &pkt) != VORLIT_OK || !vorlit_packet_as_i64(&pkt, &value)) return 1;
  vorlit_packet_drop(&pkt);
  // std::int64_t is `long` on some platforms and `long long` on others; the cast makes the
  // argument match %lld on both.
  std::printf("kernel %lld\n", static_cast<long long>(value));
  const std::uint32_t st = vorlit_graph_wait_done(graph);
  vorlit_poller_free(out);
  vorlit_graph_free(graph);
  return st == VORLIT_OK ? 0 : 1;
}
