/* A plain C host driving real YAML graphs through the exported graph
 * functions alone, with kernels written in C: lifecycle, inputs, pollers,
 * observers, introspection, releases, teardown from a kernel and a bounded
 * stress with a watchdog. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "vorlit/vorlit.h"

/* Drives the exported graph functions as a C program would and compares statuses, last-error
   texts, callback counts and packet releases with fixed expectations. main registers a packet type
   and three kernels, then runs the tests one after another on a single thread; some tests start
   helper threads. The kernels add to shared counters that outlive any graph, so a test can still
   see closes and destroys after its handles are gone. Packets built here bump a release counter,
   which shows whether a call that takes a packet gives it back exactly once. Most tests reset the
   counters they read, so those resets must stay ahead of the calls being counted. */
#define PANIC_TEXT "internal engine panic (caught at the FFI boundary)"
#define NOT_INIT "operation not allowed in current state: graph not yet initialized"
#define MARKER "marker"

/* Checks the status and the stored text separately, so one call can add two failures. A NULL text
   skips the second check, for calls whose wording is not under test. No library call may come
   between the tested call and this check, because it could replace the last error. */
static void expect_status_at(int line, uint32_t status, uint32_t expected, const char* text) {
  if (status != expected) {
    fprintf(stderr, "graph.c:%d: status %u, expected %u (last error \"%s\")\n", line, (unsigned)status,
            (unsigned)expected, vorlit_last_error());
    ++check_failures;
  }
  /* The comparison is exact, so any change of wording in the library shows up here as a failure. */
  if (text != NULL && strcmp(vorlit_last_error(), text) != 0) {
    fprintf(stderr, "graph.c:%d: last error \"%s\", expected \"%s\"\n", line, vorlit_last_error(), text);
    ++check_failures;
  }
}
/* __LINE__ expands where the macro is used, so the message names the test's line and not the
   helper's. */
#define EXPECT_STATUS(status, expected, text) expect_status_at(__LINE__, (status), (expected), (text))

/* Puts a known text into the last error, so a call that must store nothing
 * can be seen to leave it. */
static void store_marker(void) {
  /* A null handle is refused before the text "x" matters, and the refusal stores MARKER_TEXT. Any
     call that fails this way would serve; this one has no side effect on a graph. */
  EXPECT(vorlit_graph_init_from_yaml(NULL, "x") == VORLIT_ERR_INVALID_ARGUMENT);
}
/* This must stay identical to what store_marker's failing call leaves behind, or every check that
   the last error was left alone would fail. */
#define MARKER_TEXT "invalid argument or config: graph handle is null"

/* ---- caller-built packets that count their releases ---------------------- */

static atomic_int releases;
/* Matches the packet's release callback. It frees nothing, since the data is a static variable;
   the count is its whole effect. */
static void count_release(void* p) {
  (void)p;
  /* Atomic because releases can happen on pool workers and on several sending threads at once, as
     in the stress test. */
  atomic_fetch_add(&releases, 1);
}
/* Static storage keeps the address valid for packets that live on in queues and pollers after the
   function that built them has returned. */
static int64_t word = 7;
/* Filled in by main before the first test, so packets built earlier would carry type 0. */
static uint64_t word_type; /* a registered custom type */
/* Each call makes a packet that owes one release. All of them share the same word, so tests tell
   them apart by timestamp and count releases instead of comparing values. */
static VorlitPacket built(int64_t ts) {
  VorlitPacket p = {&word, word_type, ts, NULL, count_release};
  return p;
}

/* ---- the kernels -------------------------------------------------------------
 *
 * "cg.pass" forwards input 0 to output 0. Options: fail_on (an integer
 * value that fails the call with "bad value {v}"), gate (hold every call
 * until the host opens the gate), free_graph (free the global graph handle
 * from inside the call, on its pool worker). "cg.side" is the same kernel
 * requiring side packet "factor". "cg.source" emits 0..count-1, one per
 * call, stamped by the runtime. Every kernel counts its entries. */

typedef struct Counts {
  /* Atomic because kernels may run on pool workers while the host thread polls the counts. */
  atomic_int create, open, process, close, destroy;
  /* Holds the reason from the latest close. zero_counts sets it to 99, so a test that expects 0
     cannot pass on a kernel that was never closed. */
  atomic_uint close_reason;
} Counts;
/* One record per registered kernel name, not per node: two cg.pass nodes in a graph add to the
   same pass_counts. */
static Counts pass_counts, side_counts, source_counts;

/* Protects gate_open. Kernels sleep on the condition variable while the gate is shut, and set_gate
   changes the flag under the same mutex. */
static pthread_mutex_t gate_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gate_cond = PTHREAD_COND_INITIALIZER;
/* Open by default, so a graph with the gate option runs freely until a test shuts the gate. */
static bool gate_open = true;
/* Atomic because the host polls it through gate_has_waiter without taking the mutex. */
static atomic_int gate_waiting;
/* Changing the flag under the mutex closes the gap between a kernel's test of gate_open and its
   sleep; without it the wake-up could fall into that gap and be lost. Broadcast wakes all held
   calls, since one opening is meant for every waiter. */
static void set_gate(bool open) {
  pthread_mutex_lock(&gate_mutex);
  gate_open = open;
  pthread_cond_broadcast(&gate_cond);
  pthread_mutex_unlock(&gate_mutex);
}
/* Waits for a condition with a 10 s deadline; false on timeout. */
static bool wait_until(bool (*cond)(void)) {
  /* 1,000,000 ns is 1 ms, so 10,000 rounds give the 10 s, plus whatever the sleeps overrun. A
     condition that already holds returns without sleeping. */
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, NULL);
  }
  /* One more look, as the condition may have come true during the last sleep. */
  return cond();
}

/* The handle a kernel should free. It is handed over by an atomic exchange, so when several calls
   run, only one receives the pointer and the graph cannot be freed twice. */
static _Atomic(VorlitGraph*) freed_from_kernel;
/* Raised after the free inside the kernel has returned. It is not reset anywhere, so the teardown
   test that waits for exactly 1 can run once per process. */
static atomic_int kernel_frees;

/* The registration's user pointer becomes the kernel state, so the later callbacks can cast their
   state straight to Counts. Nothing is allocated, and several kernel instances may share one
   record. */
static void* k_create(void* user) {
  atomic_fetch_add(&((Counts*)user)->create, 1);
  return user;
}
static void k_side_contract(void* user, VorlitContract* contract) {
  (void)user;
  /* Makes "factor" mandatory: start is refused until the host has set that side packet. */
  vorlit_contract_require_side_packet(contract, "factor");
}
static int32_t k_open(void* state, VorlitContext* ctx) {
  (void)ctx;
  /* Counts successful opens, since it always returns 0. The reset test uses the count to show that
     a second run does not open the kernel again. */
  atomic_fetch_add(&((Counts*)state)->open, 1);
  return 0;
}
static int32_t k_pass(void* state, VorlitContext* ctx) {
  /* Counted on entry, before the gate and the failure check, so held and failing calls are
     included. */
  atomic_fetch_add(&((Counts*)state)->process, 1);
  /* The option defaults to false, so graphs that do not ask for the gate never touch its mutex. */
  if (vorlit_ctx_option_bool(ctx, "gate", false)) {
    pthread_mutex_lock(&gate_mutex);
    /* Raised while the mutex is held and before the first wait, so a host that shut the gate
       beforehand and sees a positive count knows a call is inside the kernel. With an open gate
       the count rises and falls again at once. */
    atomic_fetch_add(&gate_waiting, 1);
    while (!gate_open) pthread_cond_wait(&gate_cond, &gate_mutex);
    /* The wait returns with the mutex held, so the count drops before another thread can change
       the gate. */
    atomic_fetch_sub(&gate_waiting, 1);
    pthread_mutex_unlock(&gate_mutex);
  }
  VorlitGraph* to_free = NULL;
  /* The option is tested first, so kernels without it leave the pointer alone. The exchange then
     takes the handle and leaves NULL, and later calls skip the free. */
  if (vorlit_ctx_option_bool(ctx, "free_graph", false) && (to_free = atomic_exchange(&freed_from_kernel, NULL))) {
    vorlit_graph_free(to_free);
    /* Counting after the free, not before, lets the waiting test conclude that the free returned
       on the worker and did not wait for its own call to finish. */
    atomic_fetch_add(&kernel_frees, 1);
  }
  VorlitPacket in = vorlit_ctx_input(ctx, 0);
  int64_t v = 0;
  /* Without the option the default is INT64_MIN, so ordinary values pass. With fail_on: -1, a
     packet holding -1 sets the text "bad value -1" and the nonzero return ends the run as a kernel
     failure. */
  if (vorlit_packet_as_i64(&in, &v) && v == vorlit_ctx_option_i64(ctx, "fail_on", INT64_MIN)) {
    char text[64];
    snprintf(text, sizeof text, "bad value %lld", (long long)v);
    vorlit_ctx_set_error(ctx, text);
    return 1;
  }
  /* An input with neither owner nor data is empty, and there is nothing to forward. Both fields
     are tested because packets from built() have data but a NULL fourth field, so one field alone
     does not decide it. */
  if (in.owner != NULL || in.data != NULL) vorlit_ctx_forward(ctx, 0, 0);
  /* Added in the order b, a, so the introspection test can tell sorted names from the order of
     first use. A failed call returns earlier and adds nothing. */
  vorlit_ctx_counter_add(ctx, "cg.pass.b", 1);
  vorlit_ctx_counter_add(ctx, "cg.pass.a", 2);
  return 0;
}
/* The timestamp comes from the runtime and doubles as the call number. With count 3 the calls at
   0, 1 and 2 emit 0, 10 and 20, and the last one ends the source because 2 + 1 >= 3. */
static int32_t k_source(void* state, VorlitContext* ctx) {
  atomic_fetch_add(&((Counts*)state)->process, 1);
  const int64_t ts = vorlit_ctx_input_timestamp(ctx);
  vorlit_ctx_emit(ctx, 0, vorlit_packet_from_i64(ts * 10, ts));
  /* Checked after the emit, so a source with count 0 or 1 still sends one packet. */
  if (ts + 1 >= vorlit_ctx_option_i64(ctx, "count", 3)) vorlit_ctx_source_done(ctx);
  return 0;
}
/* Records why the kernel closed. The count goes up before the reason is stored, so read the reason
   after a call that waits for the close, not as soon as the count changes. */
static int32_t k_close(void* state, VorlitContext* ctx) {
  atomic_fetch_add(&((Counts*)state)->close, 1);
  atomic_store(&((Counts*)state)->close_reason, vorlit_ctx_close_reason(ctx));
  return 0;
}
/* The state is a static Counts record, so there is nothing to free. The count tells when the
   library has let go of the kernel, which can be well after its close. */
static void k_destroy(void* state) { atomic_fetch_add(&((Counts*)state)->destroy, 1); }

/* Must run before any YAML that names these kernels is loaded. The slots are create, contract,
   open, process, close and destroy; cg.side differs from cg.pass in its contract slot alone. The
   counters passed as user data are static, so they stay valid however long the kernels live. */
static void register_kernels(void) {
  vorlit_kernel_vtable pass = {k_create, NULL, k_open, k_pass, k_close, k_destroy};
  vorlit_kernel_vtable side = {k_create, k_side_contract, k_open, k_pass, k_close, k_destroy};
  vorlit_kernel_vtable source = {k_create, NULL, k_open, k_source, k_close, k_destroy};
  EXPECT(vorlit_register_kernel("cg.pass", &pass, &pass_counts) == VORLIT_OK);
  EXPECT(vorlit_register_kernel("cg.side", &side, &side_counts) == VORLIT_OK);
  EXPECT(vorlit_register_kernel("cg.source", &source, &source_counts) == VORLIT_OK);
}

/* Clears the fields one by one, not as a single step, so a kernel running meanwhile can leave a
   mixed record. Callers that reset during a run look afterwards at close and destroy, not at
   process. */
static void zero_counts(Counts* c) {
  atomic_store(&c->create, 0);
  atomic_store(&c->open, 0);
  atomic_store(&c->process, 0);
  atomic_store(&c->close, 0);
  atomic_store(&c->destroy, 0);
  /* 99 differs from the reasons the tests look for, 0 for a normal end and 2 for a cancel. */
  atomic_store(&c->close_reason, 99);
}

/* The smallest graph: one node between one input and one output. Sending the integer -1 fails its
   run, which other values do not. */
static const char* const PASS_YAML =
    "input_ports: [in]\n"
    "output_ports: [out]\n"
    "nodes:\n"
    "  - {name: p, kernel: cg.pass, options: {fail_on: -1}, input_ports: [in], output_ports: [out]}\n";

/* The caller owns the returned handle and must free it. A failed init is counted but the handle is
   still returned, so the test goes on with an empty graph. */
static VorlitGraph* build(const char* yaml) {
  VorlitGraph* g = vorlit_graph_new();
  EXPECT(g != NULL);
  EXPECT_STATUS(vorlit_graph_init_from_yaml(g, yaml), VORLIT_OK, NULL);
  return g;
}

/* Reads the value without releasing the packet, although it is passed by value, so the caller
   still drops it. When the read fails, the failure is counted and INT64_MIN comes back. */
static int64_t i64_of(VorlitPacket p) {
  int64_t v = INT64_MIN;
  EXPECT(vorlit_packet_as_i64(&p, &v));
  return v;
}

/* Declared early because the handle tests need a non-NULL callback before the definition further
   down. */
static void on_observe(void* user, VorlitPacket pkt);

/* ---- every function with a NULL and an empty handle ---------------------- */

static void test_null_and_empty_handles(void) {
  /* Never initialised, so it stands for a handle that exists but holds no graph. It stays empty
     through the whole loop, as every init on it is refused. */
  VorlitGraph* empty = vorlit_graph_new();
  EXPECT_STR("new clears the last error", vorlit_last_error(), "");
  VorlitGraph* handles[2] = {NULL, empty};
  for (int h = 0; h < 2; ++h) {
    VorlitGraph* g = handles[h];
    /* Functions that return a value give different texts for a null and an empty handle. Functions
       that return a status answer both with NOT_INIT, so the table needs no such choice there. */
    const char* handle_message = g == NULL ? "graph handle is null" : "graph not yet initialized";
    /* Status functions that answer with the handle text. */
    struct {
      const char* what;
      uint32_t status;
      uint32_t expected;
      const char* text;
    } statuses[] = {
        {"start", vorlit_graph_start(g), 11, NOT_INIT},
        {"reset", vorlit_graph_reset(g), 11, NOT_INIT},
        {"wait_done", vorlit_graph_wait_done(g), 11, NOT_INIT},
        {"wait_done_timeout", vorlit_graph_wait_done_timeout(g, 5), 11, NOT_INIT},
        {"wait_until_idle", vorlit_graph_wait_until_idle(g), 11, NOT_INIT},
        {"wait_until_idle_timeout", vorlit_graph_wait_until_idle_timeout(g, 5), 11, NOT_INIT},
        {"set_wakeup_callback", vorlit_graph_set_wakeup_callback(g, NULL, NULL), 11, NOT_INIT},
        {"close_input", vorlit_graph_close_input(g, "in"), 11, NOT_INIT},
        {"close_input without name", vorlit_graph_close_input(g, NULL), 1,
         "invalid argument or config: port name is null"},
        {"observe", vorlit_graph_observe(g, "out", on_observe, NULL), 11, NOT_INIT},
        {"observe without callback", vorlit_graph_observe_ex(g, "out", true, NULL, NULL), 1,
         "invalid argument or config: callback is null"},
        {"observe without name", vorlit_graph_observe(g, NULL, on_observe, NULL), 1,
         "invalid argument or config: port name is null"},
        {"init_from_yaml without text", vorlit_graph_init_from_yaml(g, g == NULL ? "x" : NULL), 1,
         g == NULL ? "invalid argument or config: graph handle is null"
                   : "invalid argument or config: yaml is empty or not UTF-8"},
        {"init_from_yaml_file without path", vorlit_graph_init_from_yaml_file(g, "bad\xC3"), 1,
         g == NULL ? "invalid argument or config: graph handle is null" : "invalid argument or config: path is null"},
        {"poller next", vorlit_poller_next_status(NULL, NULL), 1, "invalid argument or config: poller handle is null"},
        {"poller next timeout", vorlit_poller_next_timeout(NULL, NULL, 1), 1,
         "invalid argument or config: poller handle is null"},
        {"poller try next", vorlit_poller_try_next_status(NULL, NULL), 1,
         "invalid argument or config: poller handle is null"},
    };
    /* The calls ran while the array was being initialised, and C does not fix the order among
       those initialisers. By now the last error belongs to just one of them, so this loop can
       judge the statuses alone. */
    for (size_t i = 0; i < sizeof statuses / sizeof statuses[0]; ++i) {
      if (statuses[i].status != statuses[i].expected) {
        fprintf(stderr, "handle %d, %s: status %u\n", h, statuses[i].what, (unsigned)statuses[i].status);
        ++check_failures;
      }
    }
    /* The table ran every call first; the texts, one call at a time. */
    EXPECT_STATUS(vorlit_graph_start(g), 11, NOT_INIT);
    /* Two things are wrong here, the handle and the name. Status 1 instead of 11 shows that the
       arguments are checked before the graph's state. */
    EXPECT_STATUS(vorlit_graph_close_input(g, NULL), 1, "invalid argument or config: port name is null");
    /* With both callback and name missing, the callback is reported first; the next check supplies
       it and gets the name error. */
    EXPECT_STATUS(vorlit_graph_observe(g, NULL, NULL, NULL), 1, "invalid argument or config: callback is null");
    EXPECT_STATUS(vorlit_graph_observe(g, NULL, on_observe, NULL), 1,
                  "invalid argument or config: port name is null");
    /* The longest timeout must not turn a refusal into a wait. */
    EXPECT_STATUS(vorlit_graph_wait_done_timeout(g, INT64_MAX), 11, NOT_INIT);

    /* Functions that consume a packet release it once on every refusal. */
    atomic_store(&releases, 0);
    /* Each refused call below takes over its packet. A caller that released it again after the
       error would release it twice. */
    EXPECT_STATUS(vorlit_graph_set_side_packet(g, NULL, built(1)), 1,
                  "invalid argument or config: side packet name is null");
    EXPECT_STATUS(vorlit_graph_set_side_packet(g, "s", built(1)), 11, NOT_INIT);
    EXPECT_STATUS(vorlit_graph_add_packet(g, NULL, built(1)), 1, "invalid argument or config: port name is null");
    EXPECT_STATUS(vorlit_graph_add_packet(g, "in", built(1)), 11, NOT_INIT);
    EXPECT_STATUS(vorlit_input_send(NULL, built(1)), 1, "invalid argument or config: input handle is null");
    EXPECT_STATUS(vorlit_input_try_send(NULL, built(1)), 1, "invalid argument or config: input handle is null");
    /* The same rule for a packet made by the library, which has no callback to count. The clone
       holds a second reference, so the original can be given away while one remains to drop. */
    VorlitPacket engine = vorlit_packet_from_i64(5, 1);
    VorlitPacket keep = vorlit_packet_clone(&engine);
    EXPECT_STATUS(vorlit_input_send(NULL, engine), 1, NULL);
    vorlit_packet_drop(&keep); /* the last reference: the send gave its own back */
    /* Two side packets, two added packets and two sends make six; the engine packet does not use
       count_release. */
    EXPECT(atomic_load(&releases) == 6);

    /* Value functions: the message alone. */
    EXPECT(vorlit_graph_input(g, "in") == NULL);
    EXPECT_STR("input", vorlit_last_error(), handle_message);
    EXPECT(vorlit_graph_add_poller(g, "out") == NULL);
    EXPECT_STR("add_poller", vorlit_last_error(), handle_message);
    EXPECT(vorlit_graph_add_poller_ex(g, "out", true) == NULL);
    EXPECT_STR("add_poller_ex", vorlit_last_error(), handle_message);
    /* Policy 9 is not valid either, yet the text is about the handle, so the handle is looked at
       before the policy. */
    EXPECT(vorlit_graph_add_poller_bounded(g, "out", 1, 9) == NULL);
    EXPECT_STR("add_poller_bounded", vorlit_last_error(), handle_message);
    EXPECT(!vorlit_graph_pump_step(g));
    EXPECT_STR("pump_step", vorlit_last_error(), handle_message);
    EXPECT(vorlit_graph_pump_steps(g, 3) == 0);
    EXPECT_STR("pump_steps", vorlit_last_error(), handle_message);

    /* Void functions with the handle text. */
    store_marker();
    /* Returns nothing, so the last error is the one sign of refusal. The marker stored just before
       proves that the text comes from this call and not from an earlier one with the same wording. */
    vorlit_graph_cancel(g);
    EXPECT_STR("cancel", vorlit_last_error(), NOT_INIT);
    store_marker();
    vorlit_graph_close_all_inputs(g);
    EXPECT_STR("close_all_inputs", vorlit_last_error(), NOT_INIT);

    /* Silent ones: neutral values, last error untouched. */
    store_marker();
    /* None of the calls from here to the marker check may store an error. A single one that did
       would replace the marker and fail the check at the end of the group. */
    vorlit_graph_pause(g);
    vorlit_graph_resume(g);
    vorlit_input_close(NULL);
    vorlit_input_free(NULL);
    vorlit_poller_free(NULL);
    EXPECT(vorlit_graph_state(g) == 0);
    EXPECT(vorlit_poller_dropped_count(NULL) == 0);
    EXPECT(vorlit_graph_num_nodes(g) == 0 && vorlit_graph_num_input_ports(g) == 0);
    EXPECT(vorlit_graph_num_output_ports(g) == 0 && vorlit_graph_node_num_input_ports(g, 0) == 0);
    EXPECT(strcmp(vorlit_graph_node_name(g, 0), "") == 0);
    EXPECT(strcmp(vorlit_graph_node_input_port_name(g, 0, 0), "") == 0);
    EXPECT(strcmp(vorlit_graph_input_port_name(g, 0), "") == 0);
    EXPECT(strcmp(vorlit_graph_output_port_name(g, 0), "") == 0);
    VorlitNodeStats ns;
    /* Fills the record with a pattern so that a write by the refused call would show: processed
       must still read 0xAB in all eight bytes. */
    memset(&ns, 0xAB, sizeof ns);
    ns.struct_size = sizeof ns;
    EXPECT(!vorlit_graph_node_stats(g, 0, &ns) && ns.name != NULL && ns.processed == UINT64_C(0xABABABABABABABAB));
    VorlitInputQueueStats qs;
    qs.struct_size = sizeof qs;
    EXPECT(!vorlit_graph_input_queue_stats(g, 0, 0, &qs));
    /* -1 means there is no such port, which keeps it apart from 0 for an existing but empty queue. */
    EXPECT(vorlit_graph_queue_depth(g, "in") == -1);
    EXPECT(vorlit_graph_total_queued(g) == 0 && vorlit_graph_total_queued_bytes(g) == 0);
    EXPECT(vorlit_graph_dropped_count(g, "in") == 0);
    EXPECT(vorlit_graph_counter_count(g) == 0 && strcmp(vorlit_graph_counter_name(g, 0), "") == 0);
    EXPECT(vorlit_graph_counter_value(g, "c") == 0);
    EXPECT(strcmp(vorlit_graph_last_error(g), "") == 0);
    EXPECT_STR("dump", vorlit_graph_dump(g), "(uninitialized)");
    EXPECT_STR("dot", vorlit_graph_to_dot_view(g, 1), "digraph vorlit {\n}\n");
    /* The empty graph text has 16 characters in its first line, a newline, a brace and a newline:
       19 in total. */
    EXPECT(strlen(vorlit_graph_to_dot_view(g, 0)) == 19);
    EXPECT_STR("trace", vorlit_graph_to_chrome_trace(g), "{\"traceEvents\":[],\"displayTimeUnit\":\"ms\"}");
    EXPECT_STR("silent functions", vorlit_last_error(), MARKER_TEXT);
    /* The DOT view is checked before the handle. */
    EXPECT_STR("bad view", vorlit_graph_to_dot_view(g, -1), "");
    EXPECT_STR("bad view text", vorlit_last_error(),
               "invalid DOT view -1; expected 0 (topology), 1 (compact), or 2 (diagnostics)");
  }
  /* Freeing NULL is accepted and does nothing, like free(). */
  vorlit_graph_free(NULL);
  vorlit_graph_free(empty);
}

/* ---- lifecycle --------------------------------------------------------------- */

static int write_file(const char* path, const char* text) {
  /* Truncates an existing file, which is what the caller needs after mkstemp has created an empty
     one. Returns 0 if the file cannot be opened. */
  FILE* f = fopen(path, "w");
  if (f == NULL) return 0;
  fputs(text, f);
  fclose(f);
  return 1;
}

/* A condition for wait_until. It is meaningful when the gate is shut, since then a call that has
   arrived stays counted. */
static bool gate_has_waiter(void) { return atomic_load(&gate_waiting) > 0; }

static void test_init_and_replacement(void) {
  /* Follows one handle through a refused second init, a run, and a replacement from a file, while
     an input and a poller from the old graph stay open. */
  VorlitGraph* g = build(PASS_YAML);
  EXPECT_STATUS(vorlit_graph_init_from_yaml(g, PASS_YAML), 11,
                "operation not allowed in current state: graph already initialized");
  EXPECT(vorlit_graph_state(g) == VORLIT_GRAPH_INITIALIZED && vorlit_graph_num_nodes(g) == 1);
  /* A failed init leaves an empty handle usable for another try. */
  VorlitGraph* e = vorlit_graph_new();
  /* The YAML ends inside an open list, so parsing fails and the handle must still report state 0. */
  EXPECT(vorlit_graph_init_from_yaml(e, "nodes: [") == VORLIT_ERR_INVALID_ARGUMENT);
  EXPECT(vorlit_graph_state(e) == 0);
  /* Text that is not UTF-8 is refused with the position of its first bad
     byte, as a file is. */
  EXPECT_STATUS(vorlit_graph_init_from_yaml(e, "nodes:\n  - {name: \xC3}\n"), 1,
                "invalid argument or config: yaml is empty or not UTF-8: invalid UTF-8 at line 2 column 12");
  /* In the text above, the second line has two spaces, a dash, a space, a brace, "name:" and a
     space, 11 bytes in all, so the bad byte is at column 12. The handle is still empty and takes a
     valid graph next. */
  EXPECT(vorlit_graph_state(e) == 0);
  EXPECT_STATUS(vorlit_graph_init_from_yaml(e, PASS_YAML), VORLIT_OK, NULL);
  vorlit_graph_free(e);

  /* Replacement of a running graph: the old run is cancelled and waited
   * for, its kernels close with reason 2, its handles answer as after free. */
  char path[] = "/tmp/vorlit_c_graph_XXXXXX";
  /* Fills in the X characters and creates the file. Only the name is used further on, so the
     descriptor is closed and write_file opens the path again. */
  int fd = mkstemp(path);
  EXPECT(fd >= 0);
  close(fd);
  EXPECT(write_file(path,
                    "input_ports: [a]\noutput_ports: [b]\nnodes:\n"
                    "  - {name: q, kernel: cg.pass, input_ports: [a], output_ports: [b]}\n"));
  /* Pollers must be added before start; this one is kept past the replacement to see what an old
     handle answers. */
  VorlitPoller* old_poller = vorlit_graph_add_poller(g, "out");
  EXPECT(old_poller != NULL);
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  VorlitInput* old_in = vorlit_graph_input(g, "in");
  EXPECT_STATUS(vorlit_input_send(old_in, vorlit_packet_from_i64(1, 1)), VORLIT_OK, NULL);
  /* A failing replacement leaves the running graph untouched. */
  EXPECT(vorlit_graph_init_from_yaml_file(g, "/nonexistent/vorlit.yaml") != VORLIT_OK);
  /* The new graph is accepted or refused before the old run is disturbed, so a missing file costs
     nothing. */
  EXPECT(vorlit_graph_state(g) == VORLIT_GRAPH_RUNNING);
  /* Reset after the old kernel was created and opened, so the close and destroy counts that follow
     start from zero for it. */
  zero_counts(&pass_counts);
  EXPECT_STATUS(vorlit_graph_init_from_yaml_file(g, path), VORLIT_OK, NULL);
  /* The close is already counted when the init returns, so no waiting is needed here. */
  EXPECT(atomic_load(&pass_counts.close) == 1 && atomic_load(&pass_counts.close_reason) == VORLIT_CLOSE_CANCELLED);
  EXPECT(strcmp(vorlit_graph_input_port_name(g, 0), "a") == 0);
  atomic_store(&releases, 0);
  /* The old input does not send into the new graph: it is closed, and it still releases the packet
     it was given. */
  EXPECT_STATUS(vorlit_input_send(old_in, built(2)), VORLIT_ERR_CLOSED, NULL);
  EXPECT(atomic_load(&releases) == 1);
  VorlitPacket out;
  while (vorlit_poller_try_next_status(old_poller, &out) == VORLIT_OK) vorlit_packet_drop(&out);
  /* The packet sent before the replacement may or may not have reached the poller, so the loop
     above takes what there is. After that the old poller must report its end. */
  EXPECT(vorlit_poller_next_status(old_poller, &out) == VORLIT_ERR_CLOSED);
  EXPECT(atomic_load(&pass_counts.destroy) == 0); /* the old handles still hold it */
  vorlit_input_free(old_in);
  vorlit_poller_free(old_poller);
  /* The poller was the last handle on the old graph, so its kernel goes now, while the
     replacement's kernel still lives. */
  EXPECT(atomic_load(&pass_counts.destroy) == 1);
  vorlit_graph_free(g);
  /* The second destroy is the new graph's kernel, although that graph was never started. */
  EXPECT(atomic_load(&pass_counts.destroy) == 2);
  unlink(path);
}

static void test_start_waits_and_reset(void) {
  /* A missing side packet fails start; after injecting it start succeeds. */
  VorlitGraph* g = build(
      "input_ports: [in]\noutput_ports: [out]\nnodes:\n"
      "  - {name: s, kernel: cg.side, input_ports: [in], output_ports: [out]}\n");
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_ERR_INVALID_ARGUMENT,
                "invalid argument or config: missing required side packet `factor` -- node `s` declared it in "
                "GetContract; inject it with set_side_packet before start");
  /* The refused start leaves the state unchanged, so the host can add the side packet and try
     again on the same handle. */
  EXPECT(vorlit_graph_state(g) == VORLIT_GRAPH_INITIALIZED);
  /* Setting "factor" twice replaces the first packet, which makes one release. The attempt after
     start is refused and releases its packet, which makes two; the integer packet in between has
     no counter. */
  atomic_store(&releases, 0);
  EXPECT_STATUS(vorlit_graph_set_side_packet(g, "factor", built(0)), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_graph_set_side_packet(g, "factor", vorlit_packet_from_i64(3, 0)), VORLIT_OK, NULL);
  EXPECT(atomic_load(&releases) == 1); /* the replaced one */
  zero_counts(&side_counts);
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  EXPECT(atomic_load(&side_counts.open) == 1);
  EXPECT_STATUS(vorlit_graph_start(g), 11,
                "operation not allowed in current state: start can only be called in Initialized (current Running)");
  EXPECT_STATUS(vorlit_graph_set_side_packet(g, "factor", built(0)), 11,
                "operation not allowed in current state: side packets must be injected before start");
  EXPECT(atomic_load(&releases) == 2);

  /* Idle with an open input: 11 at once, whatever the timeout. */
  const char* open_text =
      "operation not allowed in current state: wait_done: graph input ports [in] still open, the graph won't "
      "finish on its own -- call close_input/close_all_inputs first";
  /* Waiting would never end, since the run cannot finish while the host may still send. The
     library says so at once, and names the open port. */
  EXPECT_STATUS(vorlit_graph_wait_done(g), 11, open_text);
  EXPECT_STATUS(vorlit_graph_wait_done_timeout(g, -5), 11, open_text);
  /* Idle asks only for no pending work, so this wait succeeds where wait_done was refused. */
  EXPECT_STATUS(vorlit_graph_wait_until_idle(g), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_graph_add_packet(g, "nope", built(1)), 2,
                "not found: graph input port `nope` does not exist");
  EXPECT_STATUS(vorlit_graph_add_packet(g, "in", vorlit_packet_from_i64(1, 1)), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_graph_reset(g), 11,
                "operation not allowed in current state: reset requires the graph to be Terminated and idle; call "
                "wait_done() first");
  EXPECT_STATUS(vorlit_graph_close_input(g, "nope"), 2, "not found: graph input port `nope` does not exist");
  EXPECT_STATUS(vorlit_graph_close_input(g, "in"), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_graph_wait_done(g), VORLIT_OK, NULL);
  /* Reason 0 marks a normal end, in contrast to the cancelled runs in the other tests. */
  EXPECT(vorlit_graph_state(g) == VORLIT_GRAPH_TERMINATED && atomic_load(&side_counts.close_reason) == 0);

  /* A second run after reset: no second open, timestamps start again. */
  EXPECT_STATUS(vorlit_graph_reset(g), VORLIT_OK, NULL);
  EXPECT(vorlit_graph_state(g) == VORLIT_GRAPH_INITIALIZED);
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  /* Still 1, because the counts were last cleared before the first start: the kernel kept its
     opened state across the reset. */
  EXPECT(atomic_load(&side_counts.open) == 1);
  /* Timestamp 1 was used in the first run already. It is accepted again because reset also forgets
     the port's last timestamp. */
  EXPECT_STATUS(vorlit_graph_add_packet(g, "in", vorlit_packet_from_i64(1, 1)), VORLIT_OK, NULL);
  vorlit_graph_close_all_inputs(g);
  /* The packet may be processed before or after this line, so both states are correct. The second
     call can see a later state than the first. */
  EXPECT(vorlit_graph_state(g) == VORLIT_GRAPH_DRAINING || vorlit_graph_state(g) == VORLIT_GRAPH_TERMINATED);
  EXPECT_STATUS(vorlit_graph_wait_done(g), VORLIT_OK, NULL);
  /* One packet in each run, both handled by the one kernel instance that is destroyed below. */
  EXPECT(atomic_load(&side_counts.process) == 2);
  vorlit_graph_free(g);
  EXPECT(atomic_load(&side_counts.destroy) == 1);
}

/* Handed to end_run_later through this variable. It is set before pthread_create, which makes the
   write visible to the new thread. */
static VorlitGraph* ending_graph;
static void* end_run_later(void* arg) {
  (void)arg;
  /* 20,000,000 ns is 20 ms, which gives the main thread time to enter its wait before the run is
     allowed to end. */
  struct timespec ts = {0, 20000000};
  nanosleep(&ts, NULL);
  /* Inputs are closed before the gate opens. The other way round, the graph could fall idle with
     an input still open, and the waiting thread would get status 11 instead of a finished run. */
  vorlit_graph_close_all_inputs(ending_graph);
  set_gate(true);
  return NULL;
}

static void test_wait_outcomes(void) {
  /* A busy graph: -5 and 0 ms time out; INT64_MAX waits until another thread
   * ends the run. */
  VorlitGraph* g = build(
      "executors: [{name: pool, num_threads: 2}]\ninput_ports: [in]\noutput_ports: [out]\nnodes:\n"
      "  - {name: p, kernel: cg.pass, executor: pool, options: {gate: true}, input_ports: [in], output_ports: [out]}\n");
  /* Shut before the start, so the first packet is sure to be held inside the kernel. */
  set_gate(false);
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_graph_add_packet(g, "in", vorlit_packet_from_i64(1, 1)), VORLIT_OK, NULL);
  /* Makes sure the graph is busy. Before the call has begun, the checks below would not show that
     a running kernel is what they time out on. */
  EXPECT(wait_until(gate_has_waiter));
  EXPECT_STATUS(vorlit_graph_wait_done_timeout(g, -5), VORLIT_ERR_TIMEOUT, "timeout");
  EXPECT_STATUS(vorlit_graph_wait_done_timeout(g, 0), VORLIT_ERR_TIMEOUT, "timeout");
  EXPECT_STATUS(vorlit_graph_wait_until_idle_timeout(g, 0), VORLIT_ERR_TIMEOUT, "timeout");
  ending_graph = g;
  pthread_t t;
  pthread_create(&t, NULL, end_run_later, NULL);
  store_marker();
  /* Success does not clear the last error, so the marker stored before the wait must still be
     there. */
  EXPECT_STATUS(vorlit_graph_wait_done_timeout(g, INT64_MAX), VORLIT_OK, MARKER_TEXT);
  pthread_join(t, NULL);
  EXPECT(vorlit_graph_state(g) == VORLIT_GRAPH_TERMINATED);
  vorlit_graph_free(g);

  /* Idle with an open input and a parked producer: the open input is
   * reported first; once closed, the run drains and ends. */
  g = build(
      "executors: [{name: pool, num_threads: 2}]\ninput_ports: [in, other]\noutput_ports: [out]\nnodes:\n"
      "  - {name: a, kernel: cg.pass, executor: pool, input_ports: [in], output_ports: [x]}\n"
      "  - {name: b, kernel: cg.pass, executor: pool, input_ports: [x, other], output_ports: [out],"
      " input_queues: {packets: 1}}\n");
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  /* Node b needs x and other, and nothing arrives on other, so it cannot run. Its queue takes one
     packet and node a has to hold back the rest. */
  for (int64_t i = 1; i <= 4; ++i) EXPECT_STATUS(vorlit_graph_add_packet(g, "in", vorlit_packet_from_i64(i, i)), 0, NULL);
  EXPECT_STATUS(vorlit_graph_close_input(g, "in"), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_graph_wait_done(g), 11,
                "operation not allowed in current state: wait_done: graph input ports [other] still open, the graph "
                "won't finish on its own -- call close_input/close_all_inputs first");
  VorlitInputQueueStats q;
  q.struct_size = sizeof q;
  /* Node 1 is b and its port 0 is x: one packet queued with a capacity of one, so the limit held
     while four packets were sent. */
  EXPECT(vorlit_graph_input_queue_stats(g, 1, 0, &q) && q.queued == 1 && q.capacity == 1);
  /* Closing other tells b that nothing more will come on it, so b can work through x, and a gets
     room to continue. */
  vorlit_graph_close_all_inputs(g);
  EXPECT_STATUS(vorlit_graph_wait_done(g), VORLIT_OK, NULL);
  vorlit_graph_free(g);

  /* A failing kernel: status 3 with the node's text, as the graph's error. */
  g = build(PASS_YAML);
  VorlitPoller* p = vorlit_graph_add_poller(g, "out");
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  VorlitInput* in = vorlit_graph_input(g, "in");
  EXPECT_STATUS(vorlit_input_send(in, vorlit_packet_from_i64(4, 1)), VORLIT_OK, NULL);
  /* Lets the good packet reach the poller before the failing one is sent, so the poller has
     something to hand out after the failure. */
  EXPECT_STATUS(vorlit_graph_wait_until_idle(g), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_input_send(in, vorlit_packet_from_i64(-1, 2)), VORLIT_OK, NULL);
  /* The kernel's own text "bad value -1" arrives with the node name p and the kind of failure in
     front of it. */
  EXPECT_STATUS(vorlit_graph_wait_until_idle(g), VORLIT_ERR_KERNEL_FAILED, "kernel failed: [p] bad value -1");
  EXPECT_STR("graph error", vorlit_graph_last_error(g), "kernel failed: [p] bad value -1");
  const char* first = vorlit_graph_last_error(g);
  /* While the error does not change, repeated calls return the same pointer, so a host may keep it
     between calls. */
  EXPECT(first == vorlit_graph_last_error(g));
  /* The poller still hands out what it holds, then the failure. */
  VorlitPacket out;
  EXPECT_STATUS(vorlit_poller_try_next_status(p, &out), VORLIT_OK, NULL);
  EXPECT(i64_of(out) == 4 && out.timestamp == 1);
  vorlit_packet_drop(&out);
  EXPECT_STATUS(vorlit_poller_try_next_status(p, &out), VORLIT_ERR_KERNEL_FAILED, "kernel failed: [p] bad value -1");
  /* After a failure a send reports that failure instead of a plain closed status, so a producer
     learns why the run stopped. */
  EXPECT_STATUS(vorlit_input_send(in, vorlit_packet_from_i64(5, 3)), VORLIT_ERR_KERNEL_FAILED, NULL);
  vorlit_input_close(in);
  EXPECT_STATUS(vorlit_graph_wait_done(g), VORLIT_ERR_KERNEL_FAILED, "kernel failed: [p] bad value -1");
  vorlit_input_free(in);
  vorlit_poller_free(p);
  vorlit_graph_free(g);
}

/* ---- delegating executor: pumping and the wake-up ---------------------------- */

static atomic_int wakeups;
/* Counts calls and does no pumping itself; the test pumps from its own thread, which keeps the
   steps countable. */
static void on_wakeup(void* user) {
  (void)user;
  atomic_fetch_add(&wakeups, 1);
}
static atomic_int seen_values;
/* Adds each integer to the counter given as user data, so the sum shows which packets came
   through. The packet is read and not dropped here. */
static void on_observe(void* user, VorlitPacket pkt) {
  int64_t v;
  if (vorlit_packet_as_i64(&pkt, &v)) atomic_fetch_add((atomic_int*)user, (int)v);
}

static void test_pumping(void) {
  VorlitGraph* g = build(
      "executors: [{name: host, type: DelegatingExecutor}]\ninput_ports: [in]\noutput_ports: [out]\nnodes:\n"
      "  - {name: p, kernel: cg.pass, executor: host, input_ports: [in], output_ports: [out]}\n");
  /* Installed before start, so no work can be queued without a wake-up being possible. */
  EXPECT_STATUS(vorlit_graph_set_wakeup_callback(g, on_wakeup, NULL), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_graph_observe(g, "out", on_observe, &seen_values), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  EXPECT(vorlit_graph_pump_steps(g, 0) == 0);
  /* Cleared after start, so wake-ups from the start itself do not count towards the sends below. */
  atomic_store(&wakeups, 0);
  atomic_store(&seen_values, 0);
  VorlitInput* in = vorlit_graph_input(g, "in");
  for (int i = 1; i <= 3; ++i) EXPECT_STATUS(vorlit_input_try_send(in, vorlit_packet_from_i64(i, i)), VORLIT_OK, NULL);
  EXPECT(atomic_load(&wakeups) >= 1);
  EXPECT(atomic_load(&seen_values) == 0); /* nothing runs until pumped */
  /* Each step runs one node call here. Two steps deliver 1 and 2, for a sum of 3; the single step
     after them delivers 3, for a sum of 6. */
  EXPECT(vorlit_graph_pump_steps(g, 2) == 2);
  EXPECT(atomic_load(&seen_values) == 3);
  EXPECT(vorlit_graph_pump_step(g));
  EXPECT(atomic_load(&seen_values) == 6);
  /* Returns the number of steps really run, not the number asked for, so a host can stop pumping
     at 0. */
  EXPECT(vorlit_graph_pump_steps(g, 5) == 0);
  vorlit_input_close(in);
  vorlit_input_free(in);
  EXPECT_STATUS(vorlit_graph_wait_done(g), VORLIT_OK, NULL);
  /* Installing on an ended run fires at once; removing stops it. */
  atomic_store(&wakeups, 0);
  EXPECT_STATUS(vorlit_graph_set_wakeup_callback(g, on_wakeup, NULL), VORLIT_OK, NULL);
  /* Exactly one call, made before the installing function returns, so a host that installs late is
     not left waiting for a wake-up. */
  EXPECT(atomic_load(&wakeups) == 1);
  EXPECT_STATUS(vorlit_graph_set_wakeup_callback(g, NULL, NULL), VORLIT_OK, NULL);
  vorlit_graph_free(g);
}

/* ---- sends, pollers and observers ------------------------------------------ */

static void test_send_checks(void) {
  VorlitGraph* g = build(
      "max_queued_packets: 2\nexecutors: [{name: host, type: DelegatingExecutor}]\n"
      "input_ports: [in]\noutput_ports: [out]\nnodes:\n"
      "  - {name: p, kernel: cg.pass, executor: host, input_ports: [in], output_ports: [out]}\n");
  /* An input handle can be taken before start; only sending has to wait for it. */
  VorlitInput* in = vorlit_graph_input(g, "in");
  EXPECT(in != NULL);
  EXPECT(vorlit_graph_input(g, "nope") == NULL);
  EXPECT_STR("unknown input", vorlit_last_error(), "graph input port `nope` does not exist");
  EXPECT(vorlit_graph_input(g, "bad\xC3") == NULL);
  EXPECT_STR("non-UTF-8 name", vorlit_last_error(), "port name is null");
  /* From here to the end, sent must match the number of packets built, whatever status each call
     returned. */
  atomic_store(&releases, 0);
  EXPECT_STATUS(vorlit_input_send(in, built(1)), 11,
                "operation not allowed in current state: send requires the graph to be Running (current Initialized); "
                "call start first");
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  /* INT64_MIN stands for an unset timestamp and is refused on a graph input. */
  EXPECT_STATUS(vorlit_input_send(in, built(INT64_MIN)), 1,
                "invalid argument or config: packets on a graph input port must carry an explicit timestamp (UNSET "
                "is invalid)");
  EXPECT_STATUS(vorlit_input_send(in, built(5)), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_input_try_send(in, built(5)), 1,
                "invalid argument or config: graph input port `in` timestamps must be strictly increasing: previous "
                "5, this one 5");
  /* The watermark: with nothing pumping, try-send soon meets the limit
   * (a packet taken into a scheduled call no longer counts as queued). */
  int sent = 4; /* the four packets above */
  /* The first timestamp above the accepted 5, as each one must be greater than the last. */
  int64_t ts = 6;
  uint32_t st = VORLIT_OK;
  /* Nothing is pumped, so the limit of 2 should stop the loop early. The bound of 16 allows ten
     tries at most, from 6 to 15, and keeps a missing limit from looping forever. */
  while (st == VORLIT_OK && ts < 16) {
    store_marker();
    st = vorlit_input_try_send(in, built(ts++));
    /* The refused packet counts too, because the library releases it. */
    ++sent;
  }
  EXPECT(st == VORLIT_ERR_WOULD_BLOCK && vorlit_graph_total_queued(g) == 2);
  /* The blocking send pumps the delegated work itself and gets through. */
  EXPECT_STATUS(vorlit_input_send(in, built(ts++)), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_graph_add_packet(g, "in", built(ts++)), VORLIT_OK, NULL);
  vorlit_graph_cancel(g);
  EXPECT_STATUS(vorlit_input_send(in, built(ts++)), VORLIT_ERR_CANCELLED, "cancelled");
  EXPECT_STATUS(vorlit_graph_wait_done(g), VORLIT_ERR_CANCELLED, NULL);
  /* The ended run still says why it ended. */
  EXPECT_STATUS(vorlit_input_send(in, built(ts++)), VORLIT_ERR_CANCELLED, "cancelled");
  /* The blocking send, the added packet and the two sends after the cancel. */
  sent += 4;
  /* Both handles go before the releases are compared, since packets left in the graph may be
     released only with it. */
  vorlit_input_free(in);
  vorlit_graph_free(g);
  /* Every packet given is released exactly once, delivered or refused. */
  EXPECT(atomic_load(&releases) == sent);
}

static void test_overflow_policies(void) {
  struct {
    /* Five packets go into a poller nobody reads. Dropping the oldest with room for 2 keeps 4 and
       5; dropping the newest keeps 1 and 2; latest keeps 5. Kept and dropped always add up to 5. */
    uint32_t policy;
    size_t capacity;
    int64_t expect_first;
    size_t expect_count;
    uint64_t dropped;
  } cases[] = {
      {VORLIT_POLLER_DROP_OLDEST, 2, 4, 2, 3},
      {VORLIT_POLLER_DROP_NEWEST, 2, 1, 2, 3},
      {VORLIT_POLLER_LATEST, 1, 5, 1, 4},
  };
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    VorlitGraph* g = build(PASS_YAML);
    VorlitPoller* p = vorlit_graph_add_poller_bounded(g, "out", cases[c].capacity, cases[c].policy);
    EXPECT(p != NULL);
    EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
    for (int64_t i = 1; i <= 5; ++i) EXPECT_STATUS(vorlit_graph_add_packet(g, "in", vorlit_packet_from_i64(i, i)), 0, NULL);
    vorlit_graph_close_all_inputs(g);
    /* The run ends before the first read, so the poller sees all five packets undrained and the
       result does not depend on timing. */
    EXPECT_STATUS(vorlit_graph_wait_done(g), VORLIT_OK, NULL);
    VorlitPacket out;
    size_t n = 0;
    int64_t prev_ts = INT64_MIN;
    /* Ends when the stored packets are used up, as the finished run then answers with a status
       other than OK. */
    while (vorlit_poller_next_status(p, &out) == VORLIT_OK) {
      if (n == 0) EXPECT(i64_of(out) == cases[c].expect_first);
      /* Dropping may leave gaps but must not change the order of what is kept. */
      EXPECT(out.timestamp > prev_ts);
      prev_ts = out.timestamp;
      vorlit_packet_drop(&out);
      ++n;
    }
    EXPECT(n == cases[c].expect_count);
    EXPECT(vorlit_poller_dropped_count(p) == cases[c].dropped);
    if (n != cases[c].expect_count || vorlit_poller_dropped_count(p) != cases[c].dropped)
      fprintf(stderr, "  policy %u: %zu packets, %llu dropped\n", (unsigned)cases[c].policy, n,
              (unsigned long long)vorlit_poller_dropped_count(p));
    vorlit_poller_free(p);
    vorlit_graph_free(g);
  }
  /* Refusals of the bounded form. */
  VorlitGraph* g = build(PASS_YAML);
  EXPECT(vorlit_graph_add_poller_bounded(g, "out", 1, 4) == NULL);
  EXPECT_STR("policy", vorlit_last_error(),
             "unknown poller overflow policy (valid: BLOCK / DROP_OLDEST / DROP_NEWEST / LATEST)");
  /* A capacity of 0 is refused even for the blocking policy, which could never pass a packet on. */
  EXPECT(vorlit_graph_add_poller_bounded(g, "out", 0, VORLIT_POLLER_BLOCK) == NULL);
  EXPECT_STR("capacity", vorlit_last_error(), "invalid argument or config: poller capacity must be at least 1");
  /* Latest means one stored packet, so any other capacity is an error and is not adjusted quietly. */
  EXPECT(vorlit_graph_add_poller_bounded(g, "out", 2, VORLIT_POLLER_LATEST) == NULL);
  EXPECT_STR("latest", vorlit_last_error(), "invalid argument or config: poller overflow=latest requires capacity 1");
  EXPECT(vorlit_graph_add_poller(g, "nope") == NULL);
  EXPECT_STR("unknown output", vorlit_last_error(), "not found: graph output port `nope` does not exist");
  EXPECT_STATUS(vorlit_graph_observe(g, "nope", on_observe, NULL), 2,
                "not found: graph output port `nope` does not exist");
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  /* The poller set is fixed at start. Observers are not bound by this: another test adds one
     during a run. */
  EXPECT(vorlit_graph_add_poller(g, "out") == NULL);
  EXPECT_STR("after start", vorlit_last_error(),
             "operation not allowed in current state: add_poller must be called before start (current state Running)");
  vorlit_graph_free(g);
}

static void test_block_timeout(void) {
  /* Nobody drains a BLOCK poller: after its 5 s timeout the run fails. */
  VorlitGraph* g = build(
      "executors: [{name: pool, num_threads: 1}]\ninput_ports: [in]\noutput_ports: [out]\nnodes:\n"
      "  - {name: p, kernel: cg.pass, executor: pool, input_ports: [in], output_ports: [out]}\n");
  /* Room for one packet: the first fills it, and the second makes the worker wait for a reader
     that never comes. */
  VorlitPoller* p = vorlit_graph_add_poller_bounded(g, "out", 1, VORLIT_POLLER_BLOCK);
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  VorlitInput* in = vorlit_graph_input(g, "in");
  EXPECT_STATUS(vorlit_input_send(in, vorlit_packet_from_i64(1, 1)), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_input_send(in, vorlit_packet_from_i64(2, 2)), VORLIT_OK, NULL);
  vorlit_input_close(in);
  /* Returns once the blocked delivery has given up, so this test takes about as long as that
     timeout. */
  const uint32_t status = vorlit_graph_wait_done(g);
  EXPECT(status == VORLIT_ERR_KERNEL_FAILED);
  /* Looks for the start of the message, since the time that follows it can vary. */
  EXPECT(strstr(vorlit_last_error(), "poller on output port `out`: blocked for") != NULL);
  VorlitPacket out;
  /* The packet stored before the failure is not lost and can still be read. */
  EXPECT_STATUS(vorlit_poller_try_next_status(p, &out), VORLIT_OK, NULL);
  vorlit_packet_drop(&out);
  vorlit_input_free(in);
  vorlit_poller_free(p);
  vorlit_graph_free(g);
}

static atomic_int bounds_seen;
static void on_bound(void* user, VorlitPacket pkt) {
  (void)user;
  /* A packet without data carries a timestamp bound and no value. Observers receive these only
     when they ask for bounds. */
  if (pkt.data == NULL) atomic_fetch_add(&bounds_seen, 1);
}

static void test_pollers_and_observers(void) {
  VorlitGraph* g = build(
      "input_ports: [in]\noutput_ports: [out, done]\nnodes:\n"
      "  - {name: p, kernel: cg.pass, input_ports: [in], output_ports: [out]}\n"
      "  - {name: src, kernel: cg.source, options: {count: 3}, output_ports: [done]}\n");
  /* Two pollers on the same port get their own copies of the stream, so reading one does not empty
     the other. */
  VorlitPoller* plain = vorlit_graph_add_poller(g, "out");
  VorlitPoller* bounds = vorlit_graph_add_poller_ex(g, "out", true);
  VorlitPoller* src = vorlit_graph_add_poller(g, "done");
  atomic_store(&bounds_seen, 0);
  EXPECT_STATUS(vorlit_graph_observe_ex(g, "out", true, on_bound, NULL), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  /* An observer added during the run sees what is delivered after it. */
  atomic_store(&seen_values, 0);
  EXPECT_STATUS(vorlit_graph_observe(g, "out", on_observe, &seen_values), VORLIT_OK, NULL);
  /* Next on an idle graph with nothing queued for the poller, on a thread
   * that has not sent: it waits for a sender, here until its deadline. */
  EXPECT_STATUS(vorlit_graph_wait_until_idle(g), VORLIT_OK, NULL);
  VorlitPacket out;
  /* Every source packet has been handled by now, but the input is open, so more could come. That
     makes it a timeout and not the end of the stream. */
  EXPECT_STATUS(vorlit_poller_next_timeout(plain, &out, 20), VORLIT_ERR_TIMEOUT, "timeout");
  store_marker();
  /* Having nothing to read is normal for a try, so the status alone says so and the last error
     stays. */
  EXPECT_STATUS(vorlit_poller_try_next_status(plain, &out), VORLIT_ERR_WOULD_BLOCK, MARKER_TEXT);
  EXPECT_STATUS(vorlit_graph_add_packet(g, "in", vorlit_packet_from_i64(10, 10)), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_graph_add_packet(g, "in", vorlit_packet_from_i64(20, 20)), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_graph_close_input(g, "in"), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_graph_wait_done(g), VORLIT_OK, NULL);
  /* 10 + 20, so the observer added after start missed neither packet. */
  EXPECT(atomic_load(&seen_values) == 30);
  EXPECT(atomic_load(&bounds_seen) >= 1);
  /* The plain poller: data, then the end. */
  EXPECT_STATUS(vorlit_poller_next_timeout(plain, &out, 1000), VORLIT_OK, NULL);
  EXPECT(i64_of(out) == 10 && out.timestamp == 10);
  vorlit_packet_drop(&out);
  EXPECT_STATUS(vorlit_poller_next_status(plain, NULL), VORLIT_OK, NULL); /* dropped for us */
  EXPECT_STATUS(vorlit_poller_next_status(plain, &out), VORLIT_ERR_CLOSED, NULL);
  EXPECT_STATUS(vorlit_poller_try_next_status(plain, &out), VORLIT_ERR_CLOSED, NULL);
  /* The bounds poller: empty packets carrying bounds between the data. */
  int data = 0, empties = 0;
  int64_t prev = INT64_MIN;
  while (vorlit_poller_try_next_status(bounds, &out) == VORLIT_OK) {
    /* Bounds and data share one increasing sequence, so a bound never repeats or follows the
       timestamp of a later packet. */
    EXPECT(out.timestamp > prev);
    prev = out.timestamp;
    if (out.data == NULL) {
      EXPECT(out.owner == NULL);
      ++empties;
    } else {
      ++data;
    }
    vorlit_packet_drop(&out);
  }
  /* Two values were sent. The number of bounds depends on how they are merged, so only the
     presence of one is required. */
  EXPECT(data == 2 && empties >= 1);
  /* The source's timestamps: 0, 1, 2. */
  for (int64_t i = 0; i < 3; ++i) {
    EXPECT_STATUS(vorlit_poller_next_status(src, &out), VORLIT_OK, NULL);
    /* Timestamps 0, 1 and 2 carry 0, 10 and 20, as cg.source multiplies its timestamp by ten. */
    EXPECT(out.timestamp == i && i64_of(out) == i * 10);
    vorlit_packet_drop(&out);
  }
  EXPECT(vorlit_poller_next_status(src, &out) == VORLIT_ERR_CLOSED);
  vorlit_poller_free(plain);
  vorlit_poller_free(bounds);
  vorlit_poller_free(src);
  vorlit_graph_free(g);
}

/* ---- introspection ------------------------------------------------------------ */

static void test_introspection(void) {
  VorlitGraph* g = build(
      "stats: full\ninput_ports: [in]\noutput_ports: [out]\nnodes:\n"
      "  - {name: first, kernel: cg.pass, input_ports: [in], output_ports: [mid]}\n"
      "  - {name: second, kernel: cg.pass, input_ports: [mid], output_ports: [out], input_queues: {packets: 4}}\n");
  EXPECT(vorlit_graph_num_nodes(g) == 2 && vorlit_graph_num_input_ports(g) == 1 && vorlit_graph_num_output_ports(g) == 1);
  /* The name belongs to the graph: asking twice gives the same pointer, and the test does not free
     it. */
  const char* name = vorlit_graph_node_name(g, 1);
  EXPECT_STR("node name", name, "second");
  EXPECT(name == vorlit_graph_node_name(g, 1));
  /* Node 2 does not exist, and an index out of range gives 0 instead of an error. */
  EXPECT(vorlit_graph_node_num_input_ports(g, 1) == 1 && vorlit_graph_node_num_input_ports(g, 2) == 0);
  EXPECT_STR("port name", vorlit_graph_node_input_port_name(g, 1, 0), "mid");
  EXPECT_STR("port out of range", vorlit_graph_node_input_port_name(g, 1, 1), "");
  EXPECT_STR("input", vorlit_graph_input_port_name(g, 0), "in");
  EXPECT_STR("output", vorlit_graph_output_port_name(g, 0), "out");
  EXPECT_STR("output out of range", vorlit_graph_output_port_name(g, 1), "");

  /* Record sizes: too small refused untouched, larger filled to 104. */
  unsigned char big[160];
  /* The buffer is larger than the record and filled with 0xCD, so the bytes the library wrote can
     be told from those it left. */
  memset(big, 0xCD, sizeof big);
  VorlitNodeStats* ns = (VorlitNodeStats*)(void*)big;
  ns->struct_size = 96;
  EXPECT(!vorlit_graph_node_stats(g, 0, ns));
  EXPECT_STR("too small", vorlit_last_error(), "VorlitNodeStats.struct_size too small -- set it to sizeof(VorlitNodeStats)");
  /* The refusal comes before any write: the size field and the byte at offset 8 are as the test
     set them. */
  EXPECT(ns->struct_size == 96 && big[8] == 0xCD);
  ns->struct_size = sizeof big;
  store_marker();
  /* A missing record or node index returns false without a message. Only the wrong size stores
     one, since that is a mistake in how the host was built. */
  EXPECT(!vorlit_graph_node_stats(g, 0, NULL));
  EXPECT(!vorlit_graph_node_stats(g, 2, ns));
  EXPECT_STR("silent misses", vorlit_last_error(), MARKER_TEXT);
  EXPECT(ns->struct_size == sizeof big);
  EXPECT(vorlit_graph_node_stats(g, 0, ns));
  /* The caller offered 160 bytes and gets back 104, the size actually filled. Bytes 4 to 7 lie
     between the size and the next field and are cleared at both ends checked, while bytes 104 and
     159 keep the pattern. */
  EXPECT(ns->struct_size == 104 && big[4] == 0 && big[7] == 0 && big[104] == 0xCD && big[159] == 0xCD);
  EXPECT(ns->name == vorlit_graph_node_name(g, 0));
  EXPECT_STR("kernel", ns->kernel, "cg.pass");
  EXPECT(ns->processed == 0 && !ns->running);

  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  for (int64_t i = 1; i <= 3; ++i) EXPECT_STATUS(vorlit_graph_add_packet(g, "in", vorlit_packet_from_i64(i, i)), 0, NULL);
  EXPECT_STATUS(vorlit_graph_wait_until_idle(g), VORLIT_OK, NULL);
  VorlitNodeStats s;
  s.struct_size = sizeof s;
  EXPECT(vorlit_graph_node_stats(g, 1, &s));
  /* All three packets went through the second node. Idle is reached first, so the numbers no
     longer move. */
  EXPECT(s.processed == 3 && s.packets_in == 3 && s.packets_out == 3 && s.errors == 0 && s.queued == 0);
  /* Each packet passed through the queue, so its peak is at least 1; the exact value depends on
     timing. */
  EXPECT(s.peak_queued >= 1 && s.total_us >= s.max_us);

  unsigned char qbig[120];
  memset(qbig, 0xEE, sizeof qbig);
  VorlitInputQueueStats* qs = (VorlitInputQueueStats*)(void*)qbig;
  /* One byte less than the 112 the record needs, to catch a check that is off by one. */
  qs->struct_size = 111;
  EXPECT(!vorlit_graph_input_queue_stats(g, 0, 0, qs));
  EXPECT_STR("queue too small", vorlit_last_error(),
             "VorlitInputQueueStats.struct_size too small -- set it to sizeof(VorlitInputQueueStats)");
  qs->struct_size = sizeof qbig;
  /* Node 0 has a single input port, so port 1 is a silent miss and the offered size stays. */
  EXPECT(!vorlit_graph_input_queue_stats(g, 0, 1, qs) && qs->struct_size == sizeof qbig);
  EXPECT(vorlit_graph_input_queue_stats(g, 0, 0, qs));
  /* 120 bytes were offered and 112 are used, so byte 112 keeps its 0xEE, while bytes 81 and 87
     inside the record are cleared. */
  EXPECT(qs->struct_size == 112 && qbig[112] == 0xEE && qbig[81] == 0 && qbig[87] == 0);
  EXPECT_STR("fed by a graph input", qs->upstream, "");
  /* Capacity 0 appears for a queue without a limit of its own. The second node sets packets: 4 and
     reports 4 below. */
  EXPECT(qs->capacity == 0 && qs->queued == 0 && qs->peak >= 1 && !qs->blocked);
  EXPECT_STR("node", qs->node, "first");
  EXPECT(vorlit_graph_input_queue_stats(g, 1, 0, qs));
  EXPECT_STR("upstream", qs->upstream, "first");
  EXPECT_STR("port", qs->port, "mid");
  EXPECT(qs->capacity == 4);

  EXPECT(vorlit_graph_queue_depth(g, "mid") == 0 && vorlit_graph_queue_depth(g, "out") == 0);
  /* An unknown name and a missing name both give -1, where the two known ports above give 0. */
  EXPECT(vorlit_graph_queue_depth(g, "nope") == -1 && vorlit_graph_queue_depth(g, NULL) == -1);
  EXPECT(vorlit_graph_total_queued(g) == 0 && vorlit_graph_dropped_count(g, "mid") == 0);
  EXPECT(vorlit_graph_counter_count(g) == 2);
  const char* counter = vorlit_graph_counter_name(g, 0);
  EXPECT_STR("counters in byte order", counter, "cg.pass.a");
  EXPECT_STR("second counter", vorlit_graph_counter_name(g, 1), "cg.pass.b");
  EXPECT(counter == vorlit_graph_counter_name(g, 0) && strcmp(vorlit_graph_counter_name(g, 2), "") == 0);
  /* Two nodes handled three packets each, so k_pass ran six times: a grows by 2 per call to 12, b
     by 1 to 6. */
  EXPECT(vorlit_graph_counter_value(g, "cg.pass.a") == 12 && vorlit_graph_counter_value(g, "cg.pass.b") == 6);
  EXPECT(vorlit_graph_counter_value(g, "nope") == 0);
  EXPECT_STR("no error", vorlit_graph_last_error(g), "");
  const char* trace = vorlit_graph_to_chrome_trace(g);
  /* Only the first 16 characters are fixed; the events after them depend on the run. */
  EXPECT(strncmp(trace, "{\"traceEvents\":[", 16) == 0);
  for (int32_t view = 0; view <= 2; ++view)
    EXPECT(strncmp(vorlit_graph_to_dot_view(g, view), "digraph vorlit {", 16) == 0);
  EXPECT_STR("bad view with a graph", vorlit_graph_to_dot_view(g, 3), "");
  EXPECT_STR("bad view text 3", vorlit_last_error(),
             "invalid DOT view 3; expected 0 (topology), 1 (compact), or 2 (diagnostics)");
  const char* dump = vorlit_graph_dump(g);
  /* The graph is idle but still Running, because its input is open. */
  EXPECT(strncmp(dump, "graph state=Running nodes=2 ", 28) == 0);
  EXPECT(strstr(dump, "second") != NULL);
  vorlit_graph_close_all_inputs(g);
  EXPECT_STATUS(vorlit_graph_wait_done(g), VORLIT_OK, NULL);
  vorlit_graph_free(g);
}

/* ---- teardown ------------------------------------------------------------------ */

static atomic_int release_queries;
/* The callback has no other way to reach the graph. It is set before the first such packet exists
   and cleared before the handle is freed. */
static VorlitGraph* queried_graph;
static void release_querying(void* p) {
  (void)p;
  /* A release callback may look at the graph it is released from. */
  (void)vorlit_graph_total_queued(queried_graph);
  (void)vorlit_graph_dropped_count(queried_graph, "in");
  /* Counted after both queries, so a callback stuck inside the graph would leave the count short. */
  atomic_fetch_add(&release_queries, 1);
}

/* Conditions for wait_until. They test for exactly 1, so a second free or destroy seen by the poll
   would not pass. */
static bool kernel_freed_graph(void) { return atomic_load(&kernel_frees) == 1; }
static bool pass_destroyed(void) { return atomic_load(&pass_counts.destroy) == 1; }

static void test_teardown(void) {
  /* The last handle frees the graph; after free the others answer 8. */
  zero_counts(&pass_counts);
  VorlitGraph* g = build(PASS_YAML);
  VorlitPoller* p = vorlit_graph_add_poller(g, "out");
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  VorlitInput* in = vorlit_graph_input(g, "in");
  EXPECT_STATUS(vorlit_input_send(in, vorlit_packet_from_i64(1, 1)), VORLIT_OK, NULL);
  EXPECT_STATUS(vorlit_graph_wait_until_idle(g), VORLIT_OK, NULL);
  vorlit_graph_free(g);
  /* Freeing the handle stops the run and closes the kernel at once, but the input and the poller
     still hold the graph, so the kernel is not destroyed yet. */
  EXPECT(atomic_load(&pass_counts.close) == 1 && atomic_load(&pass_counts.destroy) == 0);
  atomic_store(&releases, 0);
  EXPECT_STATUS(vorlit_input_send(in, built(2)), VORLIT_ERR_CLOSED, NULL);
  EXPECT(atomic_load(&releases) == 1);
  VorlitPacket out;
  /* Delivered packets stay readable after the free; only then does the poller report the end. */
  EXPECT_STATUS(vorlit_poller_next_status(p, &out), VORLIT_OK, NULL);
  vorlit_packet_drop(&out);
  EXPECT_STATUS(vorlit_poller_next_status(p, &out), VORLIT_ERR_CLOSED, NULL);
  vorlit_input_free(in);
  EXPECT(atomic_load(&pass_counts.destroy) == 0);
  vorlit_poller_free(p);
  /* The poller is the last of the three handles, whatever the order in which the others were
     freed. */
  EXPECT(atomic_load(&pass_counts.destroy) == 1);

  /* Packets still queued are released once by the last free, and a release
   * callback that queries the graph finishes. */
  g = build(
      "executors: [{name: host, type: DelegatingExecutor}]\ninput_ports: [in]\noutput_ports: [out]\nnodes:\n"
      "  - {name: p, kernel: cg.pass, executor: host, input_ports: [in], output_ports: [out]}\n");
  queried_graph = g;
  p = vorlit_graph_add_poller(g, "out");
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  atomic_store(&release_queries, 0);
  for (int64_t i = 1; i <= 3; ++i) {
    VorlitPacket q = {&word, word_type, i, NULL, release_querying};
    /* First through a NULL input: the packets are refused and their callbacks query the started
       graph right away. */
    EXPECT_STATUS(vorlit_input_try_send(NULL, q), 1, NULL);
  }
  EXPECT(atomic_load(&release_queries) == 3);
  in = vorlit_graph_input(g, "in");
  for (int64_t i = 1; i <= 3; ++i) {
    VorlitPacket q = {&word, word_type, i, NULL, release_querying};
    EXPECT_STATUS(vorlit_input_try_send(in, q), VORLIT_OK, NULL);
  }
  /* Leaves one packet with the poller and two not yet processed, so the cancel meets both kinds. */
  EXPECT(vorlit_graph_pump_steps(g, 1) == 1); /* one reaches the poller */
  vorlit_graph_cancel(g);
  EXPECT_STATUS(vorlit_graph_wait_done(g), VORLIT_ERR_CANCELLED, NULL);
  /* Reset drops what the cancelled run left queued. */
  EXPECT_STATUS(vorlit_graph_reset(g), VORLIT_OK, NULL);
  /* Three from the refused sends and three from the run, so the packet held by the unread poller
     has been released as well. */
  EXPECT(atomic_load(&release_queries) == 3 + 3);
  /* The frees below must not lead a callback back to a freed handle. With NULL the queries return
     0, as the handle tests show. */
  queried_graph = NULL;
  vorlit_graph_free(g);
  vorlit_poller_free(p);
  vorlit_input_free(in);
  /* Unchanged, so freeing the handles released nothing a second time. */
  EXPECT(atomic_load(&release_queries) == 3 + 3);

  /* Free from a kernel on its own pool worker returns; the run ends
   * cancelled and the graph goes with the last handle. */
  zero_counts(&pass_counts);
  g = build(
      "executors: [{name: pool, num_threads: 2}]\ninput_ports: [in]\noutput_ports: [out]\nnodes:\n"
      "  - {name: p, kernel: cg.pass, executor: pool, options: {free_graph: true}, input_ports: [in],"
      " output_ports: [out]}\n");
  EXPECT_STATUS(vorlit_graph_start(g), VORLIT_OK, NULL);
  in = vorlit_graph_input(g, "in");
  /* Stored before the send, since the kernel may run as soon as the packet is in. After this the
     kernel owns the handle, and the test must not use g again. */
  atomic_store(&freed_from_kernel, g);
  EXPECT_STATUS(vorlit_input_send(in, vorlit_packet_from_i64(1, 1)), VORLIT_OK, NULL);
  EXPECT(wait_until(kernel_freed_graph));
  /* The input still holds the graph; its sends now fail, and freeing it
   * ends the graph with its kernel closed as cancelled. */
  uint32_t st = vorlit_input_send(in, vorlit_packet_from_i64(2, 2));
  /* Which status comes back depends on whether the cancelled run has already been taken down when
     the send arrives. */
  EXPECT(st == VORLIT_ERR_CANCELLED || st == VORLIT_ERR_CLOSED);
  vorlit_input_free(in);
  /* The worker's task may still hold the graph for a moment. */
  EXPECT(wait_until(pass_destroyed));
  EXPECT(atomic_load(&pass_counts.close) == 1);
  EXPECT(atomic_load(&pass_counts.close_reason) == VORLIT_CLOSE_CANCELLED);
}

/* ---- stress ------------------------------------------------------------------- */

enum { STRESS_THREADS = 4, STRESS_PACKETS = 300 };
static VorlitGraph* stress_graph;
/* Filled before the threads start and freed after they are joined, so the threads read both arrays
   without a lock. Thread i uses entry i. */
static VorlitInput* stress_inputs[STRESS_THREADS];
static VorlitPoller* stress_pollers[STRESS_THREADS];
static atomic_int stress_bad_order;
static atomic_int stress_done;
/* Counted separately from the releases so the two totals can be compared at the end. */
static atomic_int stress_attempts;

static void* stress_sender(void* arg) {
  /* The index travels inside the pointer argument, so there is no shared variable that could
     change before the thread reads it. */
  const size_t i = (size_t)(uintptr_t)arg;
  for (int64_t t = 1; t <= STRESS_PACKETS; ++t) {
    VorlitPacket q = {&word, word_type, t, NULL, count_release};
    /* Counted before the send, because a refused packet is released too. Each sender stops after
       its first refusal, so at most one of its packets is refused. */
    atomic_fetch_add(&stress_attempts, 1);
    const uint32_t st = vorlit_input_send(stress_inputs[i], q);
    if (st != VORLIT_OK) break;
  }
  return NULL;
}

static void* stress_drainer(void* arg) {
  const size_t i = (size_t)(uintptr_t)arg;
  int64_t prev = INT64_MIN;
  VorlitPacket out;
  for (;;) {
    /* The short timeout only means nothing has arrived yet, so the loop asks again. Any other
       status ends the thread, which is how it leaves after the cancel. */
    const uint32_t st = vorlit_poller_next_timeout(stress_pollers[i], &out, 50);
    if (st == VORLIT_OK) {
      /* Dropping policies may skip timestamps but not repeat or reverse them, so one rule fits all
         four pollers. */
      if (out.timestamp <= prev) atomic_fetch_add(&stress_bad_order, 1);
      prev = out.timestamp;
      vorlit_packet_drop(&out);
    } else if (st != VORLIT_ERR_TIMEOUT) {
      break;
    }
  }
  return NULL;
}

static void* watchdog(void* arg) {
  (void)arg;
  /* 600 naps of 100 ms make the 60 s. The flag is looked at before each nap, so the thread ends at
     most about one nap after the test. */
  for (int i = 0; i < 600; ++i) {
    if (atomic_load(&stress_done)) return NULL;
    struct timespec ts = {0, 100000000};
    nanosleep(&ts, NULL);
  }
  fprintf(stderr, "graph.c: stress did not finish within 60 s\n");
  /* Ends the whole process from this thread, since the others may be stuck and joining them would
     hang. Status 2 tells a hang from failed expectations, which exit with 1. */
  _exit(2);
}

/* One round: four senders, four drainers and a three-thread pool share a graph that is cancelled
   midway. The seed sets only the moment of the cancel; thread timing still varies between runs. */
static void test_stress(unsigned seed) {
  /* The index is also the policy number passed below; the names serve the failure message. */
  static const char* const policies[STRESS_THREADS] = {"BLOCK", "DROP_OLDEST", "DROP_NEWEST", "LATEST"};
  char yaml[2048];
  int n = snprintf(yaml, sizeof yaml,
                   "max_queued_packets: 8\nexecutors: [{name: pool, num_threads: 3}]\n"
                   "input_ports: [in0, in1, in2, in3]\noutput_ports: [out0, out1, out2, out3]\nnodes:\n");
  for (int i = 0; i < STRESS_THREADS; ++i)
    n += snprintf(yaml + n, sizeof yaml - (size_t)n,
                  "  - {name: p%d, kernel: cg.pass, executor: pool, input_queues: {packets: 2}, input_ports: [in%d],"
                  " output_ports: [out%d]}\n",
                  i, i, i);
  /* Reset in every round, because main runs the test several times and the totals must start
     equal. */
  atomic_store(&releases, 0);
  atomic_store(&stress_bad_order, 0);
  atomic_store(&stress_done, 0);
  atomic_store(&stress_attempts, 0);
  pthread_t dog;
  /* Started before the graph is built, so a hang in any later step is covered too. */
  pthread_create(&dog, NULL, watchdog, NULL);
  stress_graph = build(yaml);
  for (int i = 0; i < STRESS_THREADS; ++i) {
    char port[24];
    snprintf(port, sizeof port, "out%d", i);
    const uint32_t policy = (uint32_t)i;
    /* Latest accepts no capacity but 1; the others get 3, small enough to fill up and bring their
       policies into play. */
    stress_pollers[i] = vorlit_graph_add_poller_bounded(stress_graph, port, policy == VORLIT_POLLER_LATEST ? 1 : 3, policy);
    EXPECT(stress_pollers[i] != NULL);
    if (stress_pollers[i] == NULL) fprintf(stderr, "  poller %s: %s\n", policies[i], vorlit_last_error());
    snprintf(port, sizeof port, "in%d", i);
    stress_inputs[i] = vorlit_graph_input(stress_graph, port);
  }
  EXPECT_STATUS(vorlit_graph_start(stress_graph), VORLIT_OK, NULL);
  pthread_t senders[STRESS_THREADS], drainers[STRESS_THREADS];
  for (size_t i = 0; i < STRESS_THREADS; ++i) {
    pthread_create(&senders[i], NULL, stress_sender, (void*)(uintptr_t)i);
    pthread_create(&drainers[i], NULL, stress_drainer, (void*)(uintptr_t)i);
  }
  /* Cancel at a seeded point, then free the graph handle while the others
   * are still inside calls on their own handles. */
  struct timespec pause = {0, (long)(seed % 20) * 1000000L};
  /* With seed 27 the pause is 7 ms. The next rounds use 34 and 41, which give 14 ms and 1 ms. */
  nanosleep(&pause, NULL);
  vorlit_graph_cancel(stress_graph);
  /* Allowed while other threads are inside sends and reads, because their input and poller handles
     keep the graph alive. */
  vorlit_graph_free(stress_graph);
  for (size_t i = 0; i < STRESS_THREADS; ++i) {
    /* Both threads must be finished before their handles are freed below. The cancel is what lets
       them finish. */
    pthread_join(senders[i], NULL);
    pthread_join(drainers[i], NULL);
  }
  for (size_t i = 0; i < STRESS_THREADS; ++i) {
    vorlit_input_free(stress_inputs[i]);
    vorlit_poller_free(stress_pollers[i]);
  }
  /* Set after the last free, so the watchdog covers the teardown too. Joining it keeps a late
     watchdog from seeing the flag cleared by the next round. */
  atomic_store(&stress_done, 1);
  pthread_join(dog, NULL);
  EXPECT(atomic_load(&stress_bad_order) == 0);
  /* Every packet handed in, delivered, dropped or refused, was released
   * exactly once by the time the last handle went. */
  EXPECT(atomic_load(&releases) == atomic_load(&stress_attempts));
  if (atomic_load(&releases) != atomic_load(&stress_attempts))
    fprintf(stderr, "  %d releases for %d packets\n", atomic_load(&releases), atomic_load(&stress_attempts));
}

int main(void) {
  /* The type id comes first, as built() puts it into every packet, and the kernels must be
     registered before a graph names them. */
  word_type = vorlit_type_id("cg.word");
  EXPECT(vorlit_register_type_descriptor(word_type, "cg.word", sizeof word, sizeof word) == VORLIT_OK);
  register_kernels();
  test_null_and_empty_handles();
  test_init_and_replacement();
  test_start_waits_and_reset();
  test_wait_outcomes();
  test_pumping();
  test_send_checks();
  test_overflow_policies();
  test_pollers_and_observers();
  test_introspection();
  test_teardown();
  test_block_timeout();
  const char* seed_env = getenv("VORLIT_STRESS_SEED");
  /* Setting the variable repeats the cancel times of an earlier run; otherwise the clock picks new
     ones. */
  const unsigned seed = seed_env ? (unsigned)strtoul(seed_env, NULL, 10) : (unsigned)time(NULL);
  for (unsigned round = 0; round < 3; ++round) test_stress(seed + round * 7);
  if (check_failures != 0) {
    /* Prints the seed so that a failing run can be repeated with the same pauses. */
    fprintf(stderr, "graph.c: %d expectation(s) failed (stress seed %u)\n", check_failures, seed);
    return 1;
  }
  return 0;
}
