/* A plain C host running examples/pipeline.yaml: it builds the graph from
 * the file, takes each output with a poller, sends 1 to 5, closes the input,
 * drains both outputs, waits for the run to end and prints the values, the
 * total and each node's statistics. Both kernels are built into the
 * library, so the host registers none. Any failure ends it with a non-zero
 * exit status and the engine's text.
 *
 *   pipeline_host [path/to/pipeline.yaml]
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include "vorlit/vorlit.h"

static int fail(const char* what) {
  fprintf(stderr, "pipeline_host: %s failed: %s\n", what, vorlit_last_error());
  return 1;
}

static int run(VorlitGraph* graph, const char* path) {
  if (vorlit_graph_init_from_yaml_file(graph, path) != VORLIT_OK) return fail("loading the graph");
  VorlitPoller* scaled = vorlit_graph_add_poller(graph, "scaled");
  VorlitPoller* total = vorlit_graph_add_poller(graph, "total");
  if (scaled == NULL || total == NULL) return fail("adding a poller");
  int rc = 1;
  VorlitInput* in = NULL;
  if (vorlit_graph_start(graph) != VORLIT_OK) {
    fail("starting the graph");
    goto done;
  }
  in = vorlit_graph_input(graph, "in");
  if (in == NULL) {
    fail("opening input `in`");
    goto done;
  }
  for (int64_t i = 1; i <= 5; ++i) {
    if (vorlit_input_send(in, vorlit_packet_from_i64(i, i)) != VORLIT_OK) {
      fail("sending");
      goto done;
    }
  }
  vorlit_input_close(in);

  VorlitPacket pkt;
  uint32_t st;
  int64_t value = 0;
  while ((st = vorlit_poller_next_status(scaled, &pkt)) == VORLIT_OK) {
    if (!vorlit_packet_as_i64(&pkt, &value)) {
      vorlit_packet_drop(&pkt);
      fprintf(stderr, "pipeline_host: `scaled` carried a packet that is not an integer\n");
      goto done;
    }
    printf("scaled  t=%" PRId64 "  %" PRId64 "\n", pkt.timestamp, value);
    vorlit_packet_drop(&pkt);
  }
  if (st != VORLIT_ERR_CLOSED) {
    fail("draining `scaled`");
    goto done;
  }
  st = vorlit_poller_next_status(total, &pkt);
  if (st != VORLIT_OK) {
    fail("reading `total`");
    goto done;
  }
  const bool is_int = vorlit_packet_as_i64(&pkt, &value);
  vorlit_packet_drop(&pkt);
  if (!is_int) {
    fprintf(stderr, "pipeline_host: `total` carried a packet that is not an integer\n");
    goto done;
  }
  printf("total   %" PRId64 "\n", value);
  if (vorlit_graph_wait_done(graph) != VORLIT_OK) {
    fail("waiting for the run");
    goto done;
  }
  for (size_t n = 0; n < vorlit_graph_num_nodes(graph); ++n) {
    VorlitNodeStats s;
    s.struct_size = sizeof s;
    if (!vorlit_graph_node_stats(graph, n, &s)) {
      fail("reading node statistics");
      goto done;
    }
    printf("node %-6s kernel %-12s processed %" PRIu64 "  in %" PRIu64 "  out %" PRIu64 "  errors %" PRIu64 "\n",
           s.name, s.kernel, s.processed, s.packets_in, s.packets_out, s.errors);
  }
  rc = 0;
done:
  vorlit_input_free(in);
  vorlit_poller_free(scaled);
  vorlit_poller_free(total);
  return rc;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "examples/pipeline.yaml";
  VorlitGraph* graph = vorlit_graph_new();
  if (graph == NULL) return fail("creating the graph handle");
  const int rc = run(graph, path);
  vorlit_graph_free(graph);
  return rc;
}
