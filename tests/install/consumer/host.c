/* A C host built against an installed library: runs a built-in kernel. */
#include <inttypes.h>
#include <stdio.h>

#include "vorlit/vorlit.h"

int main(void) {
  VorlitGraph* graph = vorlit_graph_new();
  if (vorlit_graph_init_from_yaml(graph,
                                  "input_ports: [in]\noutput_ports: [out]\n"
                                  "nodes: [{kernel: ScaleKernel, options: {factor: 3}, input_ports: [in], "
                                  "output_ports: [out]}]\n") != VORLIT_OK) {
    fprintf(stderr, "%s\n", vorlit_last_error());
    return 1;
  }
  VorlitPoller* out = vorlit_graph_add_poller(graph, "out");
  /* The poller is attached before the start, and the short circuit keeps a graph without one from
     being started. */
  if (out == NULL || vorlit_graph_start(graph) != VORLIT_OK) return 1;
  vorlit_graph_add_packet(graph, "in", vorlit_packet_from_i64(14, 1));
  vorlit_graph_close_all_inputs(graph);
  VorlitPacket pkt;
  int64_t value = 0;
  /* `pkt` is uninitialised until the poll fills it, so the order matters: a failed poll returns
     before the packet is read. */
  if (vorlit_poller_next_status(out, &pkt) != VORLIT_OK || !vorlit_packet_as_i64(&pkt, &value)) return 1;
  /* The number is already copied into `value`, so the packet can go before the print. */
  vorlit_packet_drop(&pkt);
  printf("host %" PRId64 "\n", value);
  /* Kept in a variable because the graph is freed before the exit code is chosen. */
  const uint32_t st = vorlit_graph_wait_done(graph);
  vorlit_poller_free(out);
  vorlit_graph_free(graph);
  return st == VORLIT_OK ? 0 : 1;
}
