/* A plain C host with a kernel written in C: registration, the contract,
 * the context and option functions, driven through the kernel runner. */
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>

#include "check.h"
#include "vorlit/vorlit.h"

/* Registers kernels made of C callbacks, drives them through the kernel runner and compares
   statuses, output packets and last-error texts with expected values. The tests share one
   process-wide registry, so test_registration has to run first: later tests create runners for
   "cabi.scale" by name. Callbacks report back through file-level statics: counters for callbacks
   and packet releases, and a probe pointer that runs extra checks inside a live open or process.
   Many checks first store a known last error, so that a later read shows whether the calls in
   between left it alone. */
#define PANIC_TEXT "internal engine panic (caught at the FFI boundary)"

/* Compares all five fields, since a packet with no data could still carry a timestamp or a release
   function. INT64_MIN is the Unset timestamp, so a packet stamped 0 does not count as empty. */
static bool is_empty_packet(VorlitPacket p) {
  return p.data == NULL && p.type_id == 0 && p.timestamp == INT64_MIN && p.owner == NULL && p.release == NULL;
}

/* Compared against absolute running totals, so a test that reads it resets it to 0 first. */
static atomic_int releases;
/* Counts without freeing, because the payload handed out by caller_built is a static variable. */
static void count_release(void* p) {
  (void)p;
  atomic_fetch_add(&releases, 1);
}
/* Static storage keeps the payload address valid for as long as a packet refers to it. The
   null-handle test also compares against this address to see that an output packet was not
   overwritten. */
static int64_t built_word = 11;
/* Type id 99 differs from the i64 id, so the typed input port refuses this packet. The release
   function makes ownership visible: a call that takes the packet and then fails must still raise
   the release count by one. */
static VorlitPacket caller_built(void) {
  VorlitPacket p = {&built_word, 99, 0, NULL, count_release};
  return p;
}

/* Fails on purpose: starting a null runner stores the MARKER text as the last error. A test calls
   this first and reads the last error afterwards; if MARKER is still there, the calls in between
   stored nothing. */
static void store_marker(void) {
  EXPECT(vorlit_kernel_runner_start(NULL) == VORLIT_ERR_INVALID_ARGUMENT);
}
/* Must match the library's text for a null runner handle exactly. It therefore serves two
   purposes: as the marker, and as the expected error wherever a runner function is given NULL. */
#define MARKER "invalid argument or config: kernel runner handle is null"

/* ---- the kernel --------------------------------------------------------------
 *
 * "cabi.scale": input in0 (i64) times the required side packet "scale"
 * goes to out0 (i64) stamped by the call; in0 itself is forwarded to out1
 * (any type). Input values steer failures: -1 fails with a text, -2 without
 * one, -3 emits text on the integer port. close emits on out1 unstamped. */

typedef struct Calls {
  /* The counters show how often the runner made each callback; tests zero the struct before
     relying on absolute values. */
  int create, open, process, close, destroy;
  /* Holds the reason seen by the latest close. */
  uint32_t close_reason;
  /* The pointer create returned, kept so that destroy can check it receives the same one. */
  void* state_seen;
} Calls;

/* Registered as the user pointer, which create receives. The open, process, close and destroy
   callbacks get only the state pointer, so they reach this variable directly. */
static Calls calls;
/* Runs inside open or process with the live context, when set. */
static void (*probe)(VorlitContext* ctx);

/* Per-runner state: counts open, process and close calls on one instance. Close emits the total,
   which shows that the same state was passed throughout. */
typedef struct State {
  int64_t calls;
} State;

/* Runs when a runner is created, before any open. The zeroed allocation matters because the later
   callbacks increment the count without setting it first; k_destroy frees it. */
static void* k_create(void* user) {
  Calls* c = user;
  ++c->create;
  State* s = calloc(1, sizeof *s);
  c->state_seen = s;
  return s;
}

/* Touches input 0 and outputs 0 and 1, so runners for this kernel are created with one input and
   two outputs. With no inputs, the first call records a contract error and runner creation fails. */
static void k_contract(void* user, VorlitContract* contract) {
  (void)user;
  vorlit_contract_input_set_type(contract, 0, VORLIT_TYPE_I64);
  vorlit_contract_output_set_type(contract, 0, VORLIT_TYPE_I64);
  vorlit_contract_output_set_any(contract, 1);
  /* Declares the name only; whether the packet was supplied is checked when the runner opens. */
  vorlit_contract_require_side_packet(contract, "scale");
}

/* Runs once per opening, so a runner that is closed and used again calls it a second time on the
   same state. */
static int32_t k_open(void* state, VorlitContext* ctx) {
  ++calls.open;
  ++((State*)state)->calls;
  /* Emitted in open: discarded by the runner. */
  vorlit_ctx_emit(ctx, 1, vorlit_packet_from_i64(-100, 0));
  if (probe) probe(ctx);
  return 0;
}

/* Input 5 with scale 3 and no factor option puts 15 on out0 and the forwarded 5 on out1. A nonzero
   return makes the runner report a kernel failure. Returning 0 is not enough for success, because
   the runner also checks the types of the emitted packets. */
static int32_t k_process(void* state, VorlitContext* ctx) {
  ++calls.process;
  ++((State*)state)->calls;
  /* Placed before the early return below, so a probe also runs when process is called with no
     input staged. */
  if (probe) probe(ctx);
  int64_t in = 0, scale = 0;
  /* The input is borrowed for the call: nothing here drops the view or the side packet. */
  VorlitPacket view = vorlit_ctx_input(ctx, 0);
  VorlitPacket side = vorlit_ctx_side_packet(ctx, "scale");
  /* An empty packet does not read as i64, so a call without input succeeds and emits nothing. */
  if (!vorlit_packet_as_i64(&view, &in)) return 0; /* nothing staged */
  EXPECT(vorlit_packet_as_i64(&side, &scale));
  /* The payload accessor and the packet view must give the same address. */
  EXPECT(vorlit_ctx_input_payload(ctx, 0) == view.data);
  if (in == -1) {
    vorlit_ctx_set_error(ctx, "bad input");
    vorlit_ctx_set_error(ctx, NULL); /* keeps the text */
    return 1;
  }
  /* Sets no text, so the runner builds one from the number: "returned status code 7". */
  if (in == -2) return 7;
  /* Forwarding comes before the -3 branch, so that failing call has already sent something to
     out1. The lifecycle test then finds both queues empty, which shows that a failed call's
     outputs are discarded as a whole. */
  vorlit_ctx_forward(ctx, 0, 1);
  if (in == -3) {
    /* A string on the port declared as i64. The kernel still returns 0, so the failure comes from
       the runner's own output check. */
    vorlit_ctx_emit(ctx, 0, vorlit_packet_from_str("not an integer", INT64_MIN));
    return 0;
  }
  /* Without the option the factor is 1 and the product is unchanged. With {"factor": 4}, input 5
     and scale 3 give 60. */
  const int64_t factor = vorlit_ctx_option_i64(ctx, "factor", 1);
  vorlit_ctx_emit(ctx, 0, vorlit_packet_from_i64(in * scale * factor, INT64_MIN));
  vorlit_ctx_counter_add(ctx, "cabi.processed", 1);
  /* Level 2 reaches the log callback as the number in front of the line; the runner adds the node
     name in brackets. */
  vorlit_ctx_log(ctx, 2, "processed");
  return 0;
}

/* Adds itself to the count before emitting, so the value is at least 2 after one open and one
   close. The packet is left Unset, and there is no process call whose timestamp it could take. */
static int32_t k_close(void* state, VorlitContext* ctx) {
  ++calls.close;
  ++((State*)state)->calls;
  calls.close_reason = vorlit_ctx_close_reason(ctx);
  vorlit_ctx_emit(ctx, 1, vorlit_packet_from_i64(((State*)state)->calls, INT64_MIN));
  return 0;
}

/* Checks the pointer before freeing it, to show that create's result came back unchanged. */
static void k_destroy(void* state) {
  ++calls.destroy;
  EXPECT(state == calls.state_seen);
  free(state);
}

static int log_lines;
static char last_line[128];
/* Copies the text into a fixed buffer instead of keeping the pointer. snprintf cuts a long line to
   fit and still terminates it. Only the latest line is kept, while the counter tells how many
   arrived. */
static void on_log(void* user, uint32_t level, const char* text) {
  (void)user;
  ++log_lines;
  snprintf(last_line, sizeof last_line, "%u %s", (unsigned)level, text);
}

/* Its table has no create callback, so the state must arrive as NULL. The single input matches the
   port count test_registration passes for "cabi.only". */
static int32_t bare_process(void* state, VorlitContext* ctx) {
  EXPECT(state == NULL && vorlit_ctx_num_inputs(ctx) == 1);
  return 0;
}

/* Registers "cabi.scale" for the rest of the program, then walks through refusals and two accepted
   variants. */
static void test_registration(void) {
  /* Allocated on the heap so that it can be wiped and freed after registration; the later
     "cabi.scale" runs work only if the engine kept its own copy. */
  vorlit_kernel_vtable* table = calloc(1, sizeof *table);
  table->create = k_create;
  table->get_contract = k_contract;
  table->open = k_open;
  table->process = k_process;
  table->close = k_close;
  table->destroy = k_destroy;
  EXPECT(vorlit_register_kernel("cabi.scale", table, &calls) == VORLIT_OK);
  /* The engine copied the table: scribble over it and free it. */
  memset(table, 0, sizeof *table);
  free(table);

  /* The initialisers follow the order create, get_contract, open, process, close, destroy. */
  vorlit_kernel_vtable only_process = {NULL, NULL, NULL, bare_process, NULL, NULL};
  vorlit_kernel_vtable no_process = {k_create, k_contract, k_open, NULL, k_close, k_destroy};
  /* The rows also pin which check comes first: a null name with language 5 is reported as a bad
     language, not as a bad name. The "already registered" row depends on the registration above. */
  struct {
    const char* name;
    const vorlit_kernel_vtable* table;
    uint32_t language;
    const char* text; /* NULL: accepted */
  } cases[] = {
      {NULL, &only_process, 5, "unknown kernel implementation language id 5"},
      {"cabi.x", &only_process, 99, "unknown kernel implementation language id 99"},
      {NULL, &only_process, 0, "kernel name is empty or not UTF-8"},
      {"bad\xC3", &only_process, 0, "kernel name is empty or not UTF-8"},
      {"cabi.null", NULL, 0, "kernel `cabi.null` vtable is null"},
      {"", &only_process, 0, "kernel name must not be empty"},
      {"cabi.noproc", &no_process, 0, "kernel `cabi.noproc` vtable is missing process (the only required callback)"},
      {"cabi.scale", &only_process, 0, "kernel `cabi.scale` already registered"},
      {"cabi.lang4", &only_process, 4, NULL},
      {"cabi.only", &only_process, 0, NULL},
  };
  /* Language 0 in a row selects the plain registration function; another value goes through the
     variant that takes a language id. */
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    store_marker();
    const uint32_t status =
        cases[i].language == 0
            ? vorlit_register_kernel(cases[i].name, cases[i].table, NULL)
            : vorlit_register_kernel_with_language(cases[i].name, cases[i].table, NULL, cases[i].language);
    if (cases[i].text == NULL) {
      EXPECT(status == VORLIT_OK);
      EXPECT_STR("success keeps the last error", vorlit_last_error(), MARKER);
    } else {
      /* Sized for the common prefix plus the longest text in the table. */
      char expected[200];
      snprintf(expected, sizeof expected, "invalid argument or config: %s", cases[i].text);
      EXPECT(status == VORLIT_ERR_INVALID_ARGUMENT);
      EXPECT_STR("registration refusal", vorlit_last_error(), expected);
    }
  }
  /* A kernel with only process runs; missing open and close count as 0. */
  VorlitKernelRunner* r = vorlit_kernel_runner_new("cabi.only", 1, 0);
  /* No start call and no staged input: process opens the runner itself and runs with an empty
     port. */
  EXPECT(r != NULL && vorlit_kernel_runner_process(r, 1) == VORLIT_OK && vorlit_kernel_runner_close(r) == VORLIT_OK);
  vorlit_kernel_runner_free(r);
  /* The refused registration must not have left a kernel behind under that name. */
  EXPECT(vorlit_kernel_runner_new("cabi.noproc", 0, 0) == NULL);
}

/* ---- the runner ---------------------------------------------------------------- */

static void expect_status(uint32_t status, uint32_t expected_status, const char* text) {
  EXPECT(status == expected_status);
  if (status != expected_status) fprintf(stderr, "  status %u, expected %u\n", (unsigned)status, (unsigned)expected_status);
  if (text != NULL) EXPECT_STR("status text", vorlit_last_error(), text);
}

/* Takes the next packet from an output queue and drops it, so consecutive calls walk the queue in
   order. The timestamp is copied out before the drop. A packet that is not i64 fails the
   expectation and leaves the result at INT64_MIN. Pass NULL for ts when the timestamp does not
   matter. */
static int64_t take_i64(VorlitKernelRunner* r, size_t port, int64_t* ts) {
  VorlitPacket out;
  int64_t v = INT64_MIN;
  EXPECT(vorlit_kernel_runner_try_next(r, port, &out) == VORLIT_OK);
  EXPECT(vorlit_packet_as_i64(&out, &v));
  if (ts) *ts = out.timestamp;
  vorlit_packet_drop(&out);
  return v;
}

/* Holds for "cabi.scale" with one input and two outputs. It does not assume that a packet is
   staged, but it does need the "scale" side packet and no other. */
static void probe_process_context(VorlitContext* ctx) {
  EXPECT_STR("node name", vorlit_ctx_node_name(ctx), "kernel_runner");
  /* Two calls must return the same pointer, not just equal text. */
  EXPECT(vorlit_ctx_node_name(ctx) == vorlit_ctx_node_name(ctx));
  EXPECT_STR("kernel name", vorlit_ctx_kernel_name(ctx), "cabi.scale");
  EXPECT_STR("input name", vorlit_ctx_input_name(ctx, 0), "in0");
  EXPECT_STR("output name", vorlit_ctx_output_name(ctx, 1), "out1");
  EXPECT_STR("out of range name", vorlit_ctx_input_name(ctx, 1), "");
  EXPECT(vorlit_ctx_num_inputs(ctx) == 1 && vorlit_ctx_num_outputs(ctx) == 2);
  EXPECT(vorlit_ctx_input_index(ctx, "in0") == 0 && vorlit_ctx_output_index(ctx, "out1") == 1);
  /* SIZE_MAX stands for "not found", because 0 is a valid port index. */
  EXPECT(vorlit_ctx_input_index(ctx, "nope") == SIZE_MAX && vorlit_ctx_output_index(ctx, NULL) == SIZE_MAX);
  /* With a null tag the id is the plain port index; an unknown tag finds nothing. */
  EXPECT(vorlit_ctx_output_id(ctx, NULL, 1) == 1 && vorlit_ctx_input_id(ctx, "TAG", 0) == SIZE_MAX);
  EXPECT(vorlit_ctx_has_side_packet(ctx, "scale") && !vorlit_ctx_has_side_packet(ctx, "other"));
  EXPECT(is_empty_packet(vorlit_ctx_side_packet(ctx, "other")) && is_empty_packet(vorlit_ctx_side_packet(ctx, NULL)));
  /* A port holds at most one packet per call, so the count is 0 or 1 and has to agree with the
     emptiness test. */
  EXPECT(vorlit_ctx_input_count(ctx, 0) == (vorlit_ctx_input_is_empty(ctx, 0) ? 0u : 1u));
  EXPECT(!vorlit_ctx_input_is_done(ctx, 0) && vorlit_ctx_close_reason(ctx) == 0);
  EXPECT(is_empty_packet(vorlit_ctx_input_at(ctx, 0, 1)));
}

/* In open no input is visible yet, so the timestamp reads as Unset. */
static void probe_open_context(VorlitContext* ctx) {
  EXPECT(vorlit_ctx_input_timestamp(ctx) == INT64_MIN && vorlit_ctx_input_is_empty(ctx, 0));
}

/* Follows one runner through setup, open, staging, processing, failures, close, reopening and
   free. The release totals run on through the test (2, 3, 6, 7), so adding or removing a
   caller-built packet shifts the numbers after it. */
static void test_runner_lifecycle(void) {
  memset(&calls, 0, sizeof calls);
  atomic_store(&releases, 0);
  VorlitKernelRunner* r = vorlit_kernel_runner_new("cabi.scale", 1, 2);
  /* Creating the runner runs create but not open. */
  EXPECT(r != NULL && calls.create == 1 && calls.open == 0);

  /* Side packets: the required one is checked at open. */
  expect_status(vorlit_kernel_runner_start(r), VORLIT_ERR_INVALID_ARGUMENT,
                "invalid argument or config: kernel runner missing required side packet `scale`");
  EXPECT(calls.open == 0);
  expect_status(vorlit_kernel_runner_set_side_packet(r, NULL, caller_built()), VORLIT_ERR_INVALID_ARGUMENT,
                "invalid argument or config: side packet name is null");
  expect_status(vorlit_kernel_runner_set_side_packet(NULL, "scale", caller_built()), VORLIT_ERR_INVALID_ARGUMENT, MARKER);
  /* Both refused packets were released: the setter takes ownership even when the name or the
     handle is null. */
  EXPECT(atomic_load(&releases) == 2);
  EXPECT(vorlit_kernel_runner_set_side_packet(r, "scale", vorlit_packet_from_i64(2, 0)) == VORLIT_OK);
  /* The second value replaces the first. Later results show it: input 5 gives 15, where scale 2
     would give 10. */
  EXPECT(vorlit_kernel_runner_set_side_packet(r, "scale", vorlit_packet_from_i64(3, 0)) == VORLIT_OK);

  /* Start is optional and repeatable; options are refused while open. */
  probe = probe_open_context;
  /* The probe has to be set before the first start, because the second start succeeds without
     running open again. */
  EXPECT(vorlit_kernel_runner_start(r) == VORLIT_OK && vorlit_kernel_runner_start(r) == VORLIT_OK && calls.open == 1);
  probe = NULL;
  expect_status(vorlit_kernel_runner_set_options_json(r, "{}"), VORLIT_ERR_INVALID_STATE,
                "operation not allowed in current state: kernel runner options must be set before open");
  expect_status(vorlit_kernel_runner_set_side_packet(r, "late", caller_built()), VORLIT_ERR_INVALID_STATE,
                "operation not allowed in current state: kernel runner side packets must be set before open");
  /* One more refused packet: 2 + 1 = 3. */
  EXPECT(atomic_load(&releases) == 3);

  /* Staging: twice on one port keeps the first; a bad port refuses. */
  EXPECT(vorlit_kernel_runner_add_input(r, 0, vorlit_packet_from_i64(5, 2)) == VORLIT_OK);
  expect_status(vorlit_kernel_runner_add_input(r, 0, caller_built()), VORLIT_ERR_INVALID_STATE,
                "operation not allowed in current state: kernel runner input port 0 already has a packet for the "
                "next process call");
  expect_status(vorlit_kernel_runner_add_input(r, 1, caller_built()), VORLIT_ERR_INVALID_ARGUMENT,
                "invalid argument or config: input port index 1 is out of range");
  expect_status(vorlit_kernel_runner_add_input(NULL, 0, caller_built()), VORLIT_ERR_INVALID_ARGUMENT, MARKER);
  /* Three refused packets, for the occupied port, the bad port and the null handle: 3 + 3 = 6. */
  EXPECT(atomic_load(&releases) == 6);

  probe = probe_process_context;
  /* The input is stamped 2 and the call 7, so the two outputs below can show which timestamp each
     one takes. */
  EXPECT(vorlit_kernel_runner_process(r, 7) == VORLIT_OK && calls.process == 1);
  probe = NULL;
  int64_t ts = 0;
  EXPECT(take_i64(r, 0, &ts) == 15 && ts == 7); /* emitted Unset: the call's timestamp */
  EXPECT(take_i64(r, 1, &ts) == 5 && ts == 2);  /* forwarded: keeps its own */
  store_marker();
  expect_status(vorlit_kernel_runner_try_next(r, 1, NULL), VORLIT_ERR_WOULD_BLOCK, MARKER); /* open emitted nothing */

  /* An Unset input takes the call's timestamp; outputs queue in order. */
  EXPECT(vorlit_kernel_runner_add_input(r, 0, vorlit_packet_from_i64(1, INT64_MIN)) == VORLIT_OK);
  EXPECT(vorlit_kernel_runner_process(r, 8) == VORLIT_OK);
  EXPECT(vorlit_kernel_runner_add_input(r, 0, vorlit_packet_from_i64(2, 9)) == VORLIT_OK);
  EXPECT(vorlit_kernel_runner_process(r, 10) == VORLIT_OK);
  /* 1 * 3 and 2 * 3, in the order of the calls. The && fixes the order of the two reads from the
     queue. */
  EXPECT(take_i64(r, 0, NULL) == 3 && take_i64(r, 0, NULL) == 6);
  /* The forwarded packet was staged Unset and now carries 8, so the stamp was applied on the input
     before it was forwarded. */
  EXPECT(take_i64(r, 1, &ts) == 1 && ts == 8);
  /* Removes the forwarded 2 without handing it out, leaving the port empty for the checks below. */
  EXPECT(vorlit_kernel_runner_try_next(r, 1, NULL) == VORLIT_OK); /* dropped */
  store_marker();
  EXPECT(vorlit_kernel_runner_try_next(r, 0, NULL) == VORLIT_ERR_WOULD_BLOCK);
  EXPECT(vorlit_kernel_runner_try_next(r, 1, NULL) == VORLIT_ERR_WOULD_BLOCK);
  EXPECT_STR("an empty queue leaves the last error", vorlit_last_error(), MARKER);
  expect_status(vorlit_kernel_runner_try_next(r, 2, NULL), VORLIT_ERR_INVALID_ARGUMENT,
                "invalid argument or config: output port index 2 is out of range");

  /* Type checks on both sides, and failures with and without a text: none
   * of these calls queues anything or leaves an input staged. */
  struct {
    /* The packets are created by the initialiser and given away in the loop, so a row can be
       staged only once. */
    VorlitPacket input;
    uint32_t status;
    const char* text;
    /* 1 if k_process ran before the failure, 0 if the runner refused the input first. */
    int ran;
  } failing[] = {
      {vorlit_packet_from_str("x", 0), VORLIT_ERR_INVALID_ARGUMENT,
       "invalid argument or config: kernel runner input 0 type mismatch: expected 2, got 5", 0},
      {caller_built(), VORLIT_ERR_INVALID_ARGUMENT,
       "invalid argument or config: kernel runner input 0 type mismatch: expected 2, got 99", 0},
      {vorlit_packet_from_i64(-1, 0), VORLIT_ERR_KERNEL_FAILED, "kernel failed: [kernel_runner] bad input", 1},
      {vorlit_packet_from_i64(-2, 0), VORLIT_ERR_KERNEL_FAILED,
       "kernel failed: [kernel_runner] returned status code 7", 1},
      {vorlit_packet_from_i64(-3, 0), VORLIT_ERR_KERNEL_FAILED,
       "kernel failed: kernel runner output 0 type mismatch: expected 2, got 5", 1},
  };
  for (size_t i = 0; i < sizeof failing / sizeof failing[0]; ++i) {
    const int before = calls.process;
    /* Staging accepts a packet of the wrong type; the mismatch is reported by the process call
       that follows. */
    EXPECT(vorlit_kernel_runner_add_input(r, 0, failing[i].input) == VORLIT_OK);
    expect_status(vorlit_kernel_runner_process(r, 20), failing[i].status, failing[i].text);
    EXPECT(calls.process == before + failing[i].ran);
    EXPECT(vorlit_kernel_runner_try_next(r, 0, NULL) == VORLIT_ERR_WOULD_BLOCK);
    EXPECT(vorlit_kernel_runner_try_next(r, 1, NULL) == VORLIT_ERR_WOULD_BLOCK);
    /* Nothing stays staged: the port takes a new packet. */
    EXPECT(vorlit_kernel_runner_add_input(r, 0, vorlit_packet_from_i64(0, 0)) == VORLIT_OK);
    EXPECT(vorlit_kernel_runner_process(r, 21) == VORLIT_OK);
    /* Input 0 gives 0 on both ports. A leftover packet from the failed call would have been read
       here first. */
    EXPECT(take_i64(r, 0, NULL) == 0 && take_i64(r, 1, NULL) == 0);
  }
  /* 6 + 1 = 7: a packet refused by the type check is released too. */
  EXPECT(atomic_load(&releases) == 7); /* the refused caller-built input */

  /* Close runs once; what it emits keeps Unset. */
  EXPECT(vorlit_kernel_runner_close(r) == VORLIT_OK && vorlit_kernel_runner_close(r) == VORLIT_OK);
  EXPECT(calls.close == 1 && calls.close_reason == VORLIT_CLOSE_NORMAL);
  /* The value is the state's call count: 1 open, 11 process calls and 1 close make 13. Process ran
     3 times before the table, 3 times for its failing rows and 5 times for the recovery calls. */
  EXPECT(take_i64(r, 1, &ts) > 0 && ts == INT64_MIN);

  /* Options are accepted again after close and seen by the reopened kernel. */
  EXPECT(vorlit_kernel_runner_set_options_json(r, "{\"factor\": 4}") == VORLIT_OK);
  EXPECT(vorlit_kernel_runner_add_input(r, 0, vorlit_packet_from_i64(5, 0)) == VORLIT_OK);
  /* Process reopens the closed runner by itself. The side packet is still in place, since nothing
     sets it again. */
  EXPECT(vorlit_kernel_runner_process(r, 30) == VORLIT_OK && calls.open == 2);
  /* 5 * 3 * 4: input, kept side packet, new option. */
  EXPECT(take_i64(r, 0, NULL) == 60);

  /* Free on an open runner: close, then destroy, once each. */
  vorlit_kernel_runner_free(r);
  /* create is still 1 after two openings, so closing and reopening reuse one state. */
  EXPECT(calls.close == 2 && calls.destroy == 1 && calls.create == 1);
  vorlit_kernel_runner_free(NULL);
}

/* In the failures on "cabi.scale", create must not have run, so no state is left without an owner. */
static void test_runner_creation_failures(void) {
  memset(&calls, 0, sizeof calls);
  EXPECT(vorlit_kernel_runner_new(NULL, 0, 0) == NULL);
  EXPECT_STR("null name", vorlit_last_error(), "kernel name is null");
  EXPECT(vorlit_kernel_runner_new("cabi.scal", 1, 2) == NULL);
  const char* text = vorlit_last_error();
  /* The first 44 characters are the fixed part of the message. It contains "cabi.scal" followed by
     a backquote, so a match for "cabi.scale" has to come from the rest, where a registered name is
     offered. */
  EXPECT(strncmp(text, "not found: kernel `cabi.scal` not registered", 44) == 0 && strstr(text, "cabi.scale") != NULL);
  /* Port counts too large to build come back as NULL, and the process runs on. */
  EXPECT(vorlit_kernel_runner_new("cabi.scale", SIZE_MAX, 1) == NULL);
  EXPECT_STR("huge port count", vorlit_last_error(), PANIC_TEXT);
  EXPECT(vorlit_kernel_runner_new("cabi.scale", 1, SIZE_MAX) == NULL);
  EXPECT_STR("huge port count", vorlit_last_error(), PANIC_TEXT);
  EXPECT(calls.create == 0);
  /* A contract error: the contract sets input 0 with no input ports. */
  EXPECT(vorlit_kernel_runner_new("cabi.scale", 0, 2) == NULL);
  EXPECT_STR("contract error", vorlit_last_error(),
             "invalid argument or config: kernel runner contract: input port index 0 is out of range (num_inputs=0)");
  /* The contract is evaluated before create, so a contract error costs no state. */
  EXPECT(calls.create == 0);

  VorlitKernelRunner* r = vorlit_kernel_runner_new("cabi.scale", 1, 2);
  expect_status(vorlit_kernel_runner_set_options_json(r, NULL), VORLIT_ERR_INVALID_ARGUMENT,
                "invalid argument or config: options JSON is null or invalid UTF-8");
  EXPECT(vorlit_kernel_runner_set_options_json(r, "{nope") == VORLIT_ERR_INVALID_ARGUMENT);
  /* Compares the 51 characters of the library's prefix and leaves the JSON parser's own wording
     open. */
  EXPECT(strncmp(vorlit_last_error(), "invalid argument or config: kernel runner options: ", 51) == 0);
  vorlit_kernel_runner_free(r); /* never opened: close does not run */
  EXPECT(calls.close == 0 && calls.destroy == 1);
}

/* ---- contract functions --------------------------------------------------------- */

static const char* kept_name;
/* Filled during the contract callback and checked after the runner call returns, when the contract
   handle is no longer available. */
static size_t id_null_tag_1, id_tagged;
/* Reads the mode through the user pointer while a runner is being created, so one registered
   kernel can produce a different contract outcome for each row of the test table. The lookups at
   the top run in every mode. */
static void c_contract(void* user, VorlitContract* contract) {
  const int mode = *(const int*)user;
  /* Kept past the end of the callback on purpose: the test reads the text later and expects the
     same address for the next runner. */
  kept_name = vorlit_contract_input_name(contract, 1);
  EXPECT(vorlit_contract_num_inputs(contract) == 2 && vorlit_contract_num_outputs(contract) == 1);
  EXPECT_STR("output name", vorlit_contract_output_name(contract, 0), "out0");
  EXPECT_STR("out of range", vorlit_contract_output_name(contract, 1), "");
  EXPECT(vorlit_contract_input_index(contract, "in1") == 1 && vorlit_contract_output_index(contract, "in0") == SIZE_MAX);
  EXPECT(vorlit_contract_input_index(contract, NULL) == SIZE_MAX && vorlit_contract_output_id(contract, "", 0) == 0);
  id_null_tag_1 = vorlit_contract_input_id(contract, NULL, 1);
  id_tagged = vorlit_contract_input_id(contract, "T", 1);
  vorlit_contract_input_set_any(contract, 0);
  switch (mode) {
    case 1:
      /* Port 5 does not exist with two inputs. The text set afterwards must not replace this
         error: the first one is reported. */
      vorlit_contract_input_set_type(contract, 5, VORLIT_TYPE_I64);
      vorlit_contract_set_error(contract, "later text");
      break;
    case 2: vorlit_contract_output_set_any(contract, 3); break;
    case 3: vorlit_contract_require_side_packet(contract, ""); break;
    case 4: vorlit_contract_require_side_packet(contract, NULL); break;
    /* An empty text and invalid UTF-8 still count as errors; both are replaced by one fixed
       message. */
    case 5: vorlit_contract_set_error(contract, ""); break;
    case 6: vorlit_contract_set_error(contract, "\xFF"); break;
    case 7: vorlit_contract_set_error(contract, "own words"); break;
    default: break;
  }
}
/* Present because registration demands a process callback; the contract test creates its runners
   without processing anything. */
static int32_t c_process(void* state, VorlitContext* ctx) {
  (void)state;
  (void)ctx;
  return 0;
}

/* Creates one runner per contract mode and checks either success or the exact error text. */
static void test_contract_functions(void) {
  /* Static because its address is registered as the user pointer, and the kernel stays registered
     after this function returns. */
  static int mode;
  vorlit_kernel_vtable table = {NULL, c_contract, NULL, c_process, NULL, NULL};
  EXPECT(vorlit_register_kernel("cabi.contract", &table, &mode) == VORLIT_OK);
  struct {
    int mode;
    const char* error; /* NULL: the runner is made */
  } cases[] = {
      {0, NULL},
      {1, "input port index 5 is out of range (num_inputs=2)"},
      {2, "output port index 3 is out of range (num_outputs=1)"},
      {3, "required side packet name must not be empty or invalid UTF-8"},
      {4, "required side packet name must not be empty or invalid UTF-8"},
      {5, "GetContract failed without a valid UTF-8 error message"},
      {6, "GetContract failed without a valid UTF-8 error message"},
      {7, "own words"},
  };
  const char* first_name = NULL;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* Has to be set before the runner is created, since the contract callback reads it during that
       call. */
    mode = cases[i].mode;
    store_marker();
    VorlitKernelRunner* r = vorlit_kernel_runner_new("cabi.contract", 2, 1);
    if (cases[i].error == NULL) {
      EXPECT(r != NULL);
      EXPECT_STR("contract functions set no last error", vorlit_last_error(), MARKER);
    } else {
      char expected[200];
      snprintf(expected, sizeof expected, "invalid argument or config: kernel runner contract: %s", cases[i].error);
      EXPECT(r == NULL);
      EXPECT_STR("contract error", vorlit_last_error(), expected);
    }
    /* For the failing rows r is NULL, which free accepts. */
    vorlit_kernel_runner_free(r);
    EXPECT_STR("port name", kept_name, "in1");
    if (first_name == NULL) first_name = kept_name;
    EXPECT(kept_name == first_name); /* one pointer across runners */
    EXPECT(id_null_tag_1 == 1 && id_tagged == SIZE_MAX);
  }
}

/* ---- options ----------------------------------------------------------------------- */

static int options_probed;
/* Tied to the JSON set in test_options_through_runner_json; a change there needs one here. It
   covers fallbacks, paths, arrays and required readers, and runs in both open and process. */
static void probe_options(VorlitContext* ctx) {
  ++options_probed;
  /* The option is written 3.0, and a float is not read as an integer even when it has no fraction,
     so the fallback 9 comes back. */
  EXPECT(vorlit_ctx_option_i64(ctx, "f", 9) == 9);
  /* The value is 2^64 - 1, which does not fit in int64_t. The result is -1, the same 64 bits read
     as signed, and not the fallback 0. */
  EXPECT(vorlit_ctx_option_i64(ctx, "big", 0) == -1);
  /* The other direction is allowed: the integer 3 reads as 3.0. */
  EXPECT(vorlit_ctx_option_f64(ctx, "i", 0) == 3.0 && vorlit_ctx_option_f64(ctx, "f", 0) == 3.0);
  const char* def = "default";
  /* "n" is a number, so the string reader returns the fallback pointer itself, including NULL. */
  EXPECT(vorlit_ctx_option_str(ctx, "n", def) == def && vorlit_ctx_option_str(ctx, "n", NULL) == NULL);
  /* The string "true" is not a boolean, so the fallback false is returned. */
  EXPECT(!vorlit_ctx_option_bool(ctx, "bs", false) && vorlit_ctx_option_bool(ctx, "b", false));
  const char* s = vorlit_ctx_option_str(ctx, "s", NULL);
  EXPECT_STR("string option", s, "text");
  EXPECT(vorlit_ctx_option_str(ctx, "s", NULL) == s);
  EXPECT(vorlit_ctx_has_option(ctx, "roi.x") && vorlit_ctx_has_option(ctx, "roi"));
  /* "roi.x" holds a number, so a path cannot continue below it. */
  EXPECT(!vorlit_ctx_has_option(ctx, "roi.y") && !vorlit_ctx_has_option(ctx, "roi.x.z"));
  /* A dotted path needs a name after the dot and does not index into arrays. */
  EXPECT(!vorlit_ctx_has_option(ctx, "roi.") && !vorlit_ctx_has_option(ctx, "seq.0") && !vorlit_ctx_has_option(ctx, NULL));
  EXPECT(vorlit_ctx_option_i64(ctx, "roi.x", 0) == 4);
  /* A null value counts as present, yet the readers treat it as having no value. */
  EXPECT(vorlit_ctx_has_option(ctx, "nul") && vorlit_ctx_option_i64(ctx, "nul", 5) == 5 &&
         vorlit_ctx_option_count(ctx, "nul") == 0);
  EXPECT(vorlit_ctx_option_count(ctx, "seq") == 3);

  double f[3] = {-1, -1, -1};
  /* The return value is the full length 3 although the buffer takes 2. The string "a" is stored as
     0.0 in its place, and the element past the capacity keeps its -1. */
  EXPECT(vorlit_ctx_option_f64_array(ctx, "seq", f, 2) == 3 && f[0] == 1.0 && f[1] == 0.0 && f[2] == -1);
  /* A null buffer gives the length without writing, whatever the capacity says. */
  EXPECT(vorlit_ctx_option_f64_array(ctx, "seq", NULL, 8) == 3);
  /* A single number is not an array of one: the result is 0 and the buffer keeps its contents. */
  EXPECT(vorlit_ctx_option_f64_array(ctx, "i", f, 3) == 0 && f[0] == 1.0);
  int64_t ints[2] = {9, 9};
  /* 2.5 is stored as 0 and not cut to 2; the element keeps its position. */
  EXPECT(vorlit_ctx_option_i64_array(ctx, "iseq", ints, 2) == 2 && ints[0] == 1 && ints[1] == 0);
  const char* texts[2] = {NULL, NULL};
  /* The number 5 is stored as an empty string, not as NULL. */
  EXPECT(vorlit_ctx_option_str_array(ctx, "sseq", texts, 2) == 2);
  EXPECT_STR("first", texts[0], "s");
  EXPECT_STR("second", texts[1], "");

  store_marker();
  double out = -1;
  /* A null output pointer is allowed and makes the call a plain presence and type check. */
  EXPECT(vorlit_ctx_require_option_f64(ctx, "i", NULL) == VORLIT_OK);
  EXPECT(vorlit_ctx_require_option_f64(ctx, "i", &out) == VORLIT_OK && out == 3.0);
  bool b = false;
  int64_t i = 0;
  const char* str = NULL;
  EXPECT(vorlit_ctx_require_option_bool(ctx, "b", &b) == VORLIT_OK && b);
  EXPECT(vorlit_ctx_require_option_i64(ctx, "i", &i) == VORLIT_OK && i == 3);
  EXPECT(vorlit_ctx_require_option_str(ctx, "s", &str) == VORLIT_OK && str == s);
  EXPECT_STR("successes keep the last error", vorlit_last_error(), MARKER);
  /* Set back to a value no option holds, so a write by the failing call below would show. */
  out = -1;
  expect_status(vorlit_ctx_require_option_f64(ctx, "s", &out), VORLIT_ERR_INVALID_ARGUMENT,
                "invalid argument or config: node `kernel_runner`: required parameter options.s is missing or type "
                "mismatch");
  EXPECT(out == -1);
  expect_status(vorlit_ctx_require_option_str(ctx, NULL, &str), VORLIT_ERR_INVALID_ARGUMENT,
                "invalid argument or config: parameter name is null");
  /* The required readers leave the call's error slot alone: process still
   * succeeds. */
  EXPECT_STR("options json", vorlit_ctx_options_json(ctx),
             "{\"f\":3.0,\"big\":18446744073709551615,\"i\":3,\"n\":123,\"b\":true,\"bs\":\"true\",\"s\":\"text\","
             "\"roi\":{\"x\":4},\"nul\":null,\"seq\":[1,\"a\",2.5],\"iseq\":[1,2.5],\"sseq\":[\"s\",5]}");
}

/* Shows that the probe below really ran. */
static int empty_probed;
/* With no options set the context gives an empty object, not a null or empty string. */
static void probe_no_options(VorlitContext* ctx) {
  ++empty_probed;
  EXPECT_STR("no options", vorlit_ctx_options_json(ctx), "{}");
  EXPECT(!vorlit_ctx_has_option(ctx, "x"));
}

/* Uses one runner twice: first without options, then with a document that mixes types on purpose.
   Closing in between is required, because options are refused while the runner is open. */
static void test_options_through_runner_json(void) {
  VorlitKernelRunner* r = vorlit_kernel_runner_new("cabi.scale", 1, 2);
  EXPECT(vorlit_kernel_runner_set_side_packet(r, "scale", vorlit_packet_from_i64(1, 0)) == VORLIT_OK);
  probe = probe_no_options;
  /* Start runs open alone, so the probe is expected once. */
  EXPECT(vorlit_kernel_runner_start(r) == VORLIT_OK && empty_probed == 1);
  EXPECT(vorlit_kernel_runner_close(r) == VORLIT_OK);
  EXPECT(vorlit_kernel_runner_set_options_json(
             r, "{\"f\": 3.0, \"big\": 18446744073709551615, \"i\": 3, \"n\": 123, \"b\": true, \"bs\": \"true\", "
                "\"s\": \"text\", \"roi\": {\"x\": 4}, \"nul\": null, \"seq\": [1, \"a\", 2.5], \"iseq\": [1, 2.5], "
                "\"sseq\": [\"s\", 5]}") == VORLIT_OK);
  probe = probe_options;
  /* Nothing is staged, so k_process returns right after the probe. Process reopens the runner
     first, which gives the second run. */
  EXPECT(vorlit_kernel_runner_process(r, 1) == VORLIT_OK && options_probed == 2); /* open and process */
  probe = NULL;
  vorlit_kernel_runner_free(r);
}

/* ---- logging -------------------------------------------------------------------------- */

static void test_context_log_and_counters(void) {
  /* The callback is installed for one process call and removed before the next, so the line count
     shows both that logging arrives and that it stops. */
  VorlitKernelRunner* r = vorlit_kernel_runner_new("cabi.scale", 1, 2);
  EXPECT(vorlit_kernel_runner_set_side_packet(r, "scale", vorlit_packet_from_i64(1, 0)) == VORLIT_OK);
  EXPECT(vorlit_kernel_runner_add_input(r, 0, vorlit_packet_from_i64(4, 0)) == VORLIT_OK);
  log_lines = 0;
  vorlit_set_log_callback(on_log, NULL);
  EXPECT(vorlit_kernel_runner_process(r, 1) == VORLIT_OK);
  vorlit_set_log_callback(NULL, NULL);
  /* One line for the whole call, although it also opened the runner. */
  EXPECT(log_lines == 1);
  EXPECT_STR("log line", last_line, "2 [kernel_runner] processed");
  EXPECT(vorlit_kernel_runner_add_input(r, 0, vorlit_packet_from_i64(4, 0)) == VORLIT_OK);
  /* The kernel logs again here, but with the callback removed the count stays at 1. */
  EXPECT(vorlit_kernel_runner_process(r, 2) == VORLIT_OK && log_lines == 1);
  vorlit_kernel_runner_free(r);
}

/* ---- null handles ----------------------------------------------------------------------- */

static void test_null_handles_give_neutral_results(void) {
  store_marker();
  VorlitContext* c = NULL;
  VorlitContract* k = NULL;
  atomic_store(&releases, 0);
  EXPECT(vorlit_ctx_num_inputs(c) == 0 && vorlit_ctx_num_outputs(c) == 0);
  EXPECT(is_empty_packet(vorlit_ctx_input(c, 0)) && is_empty_packet(vorlit_ctx_input_at(c, 0, 0)));
  EXPECT(is_empty_packet(vorlit_ctx_take_input(c, 0)) && is_empty_packet(vorlit_ctx_side_packet(c, "x")));
  EXPECT(vorlit_ctx_input_count(c, 0) == 0 && vorlit_ctx_input_is_empty(c, 0) && !vorlit_ctx_input_is_done(c, 0));
  EXPECT(vorlit_ctx_input_payload(c, 0) == NULL && vorlit_ctx_input_timestamp(c) == INT64_MIN);
  EXPECT(vorlit_ctx_emit(c, 0, caller_built()) == VORLIT_ERR_INVALID_ARGUMENT);
  /* Emit took the packet and released it even though the context is null. */
  EXPECT(atomic_load(&releases) == 1);
  EXPECT(vorlit_ctx_forward(c, 0, 0) == VORLIT_ERR_INVALID_ARGUMENT);
  vorlit_ctx_set_next_ts_bound(c, 0, 5);
  EXPECT(!vorlit_ctx_has_side_packet(c, "x"));
  EXPECT(strcmp(vorlit_ctx_node_name(c), "") == 0 && strcmp(vorlit_ctx_kernel_name(c), "") == 0);
  EXPECT(strcmp(vorlit_ctx_input_name(c, 0), "") == 0 && strcmp(vorlit_ctx_output_name(c, 0), "") == 0);
  EXPECT(vorlit_ctx_input_index(c, "a") == SIZE_MAX && vorlit_ctx_output_index(c, "a") == SIZE_MAX);
  EXPECT(vorlit_ctx_input_id(c, NULL, 0) == SIZE_MAX && vorlit_ctx_output_id(c, NULL, 0) == SIZE_MAX);
  vorlit_ctx_log(c, 1, "x");
  vorlit_ctx_counter_add(c, "x", 1);
  vorlit_ctx_set_error(c, "x");
  vorlit_ctx_source_done(c);
  vorlit_ctx_source_yield(c, 5);
  EXPECT(vorlit_ctx_close_reason(c) == 0);
  const char* def = "d";
  /* The fallbacks true and 4 differ from a zeroed result, so the check can tell a returned
     fallback from a plain zero. */
  EXPECT(!vorlit_ctx_has_option(c, "a") && vorlit_ctx_option_bool(c, "a", true) && vorlit_ctx_option_i64(c, "a", 4) == 4);
  EXPECT(vorlit_ctx_option_f64(c, "a", 1.5) == 1.5 && vorlit_ctx_option_str(c, "a", def) == def);
  double d[1] = {7};
  int64_t i[1] = {7};
  const char* s[1] = {def};
  EXPECT(vorlit_ctx_option_count(c, "a") == 0 && vorlit_ctx_option_f64_array(c, "a", d, 1) == 0 &&
         vorlit_ctx_option_i64_array(c, "a", i, 1) == 0 && vorlit_ctx_option_str_array(c, "a", s, 1) == 0);
  /* The arrays were filled beforehand to show that a count of 0 also means nothing was written. */
  EXPECT(d[0] == 7 && i[0] == 7 && s[0] == def);
  EXPECT(strcmp(vorlit_ctx_options_json(c), "{}") == 0);
  EXPECT(vorlit_contract_num_inputs(k) == 0 && vorlit_contract_num_outputs(k) == 0);
  EXPECT(strcmp(vorlit_contract_input_name(k, 0), "") == 0 && strcmp(vorlit_contract_output_name(k, 0), "") == 0);
  EXPECT(vorlit_contract_input_index(k, "a") == SIZE_MAX && vorlit_contract_output_index(k, "a") == SIZE_MAX);
  EXPECT(vorlit_contract_input_id(k, "a", 0) == SIZE_MAX && vorlit_contract_output_id(k, "a", 0) == SIZE_MAX);
  vorlit_contract_input_set_type(k, 0, 2);
  vorlit_contract_output_set_type(k, 0, 2);
  vorlit_contract_input_set_any(k, 0);
  vorlit_contract_output_set_any(k, 0);
  vorlit_contract_require_side_packet(k, "a");
  vorlit_contract_set_error(k, "a");
  /* Covers the calls since store_marker, including those with no return value to check. */
  EXPECT_STR("null handles store nothing", vorlit_last_error(), MARKER);

  /* The required readers and the runner's status functions give their texts. */
  bool b = false;
  expect_status(vorlit_ctx_require_option_bool(c, "a", &b), 1, "invalid argument or config: context is null");
  expect_status(vorlit_ctx_require_option_i64(c, "a", i), 1, "invalid argument or config: context is null");
  expect_status(vorlit_ctx_require_option_f64(c, "a", d), 1, "invalid argument or config: context is null");
  expect_status(vorlit_ctx_require_option_str(c, "a", s), 1, "invalid argument or config: context is null");
  /* The required readers leave the outputs alone when they fail. */
  EXPECT(i[0] == 7 && s[0] == def && !b);
  VorlitKernelRunner* r = NULL;
  VorlitPacket out = caller_built();
  /* The last error was "context is null" just before, so finding MARKER here shows that this call
     stored it. */
  expect_status(vorlit_kernel_runner_set_options_json(r, "{}"), 1, MARKER);
  expect_status(vorlit_kernel_runner_process(r, 0), 1, MARKER);
  expect_status(vorlit_kernel_runner_try_next(r, 0, &out), 1, MARKER);
  expect_status(vorlit_kernel_runner_close(r), 1, MARKER);
  EXPECT(out.data == &built_word); /* not written */
  vorlit_kernel_runner_free(r);
}

/* The registration test comes first because later tests look up "cabi.scale", and a name can be
   registered only once per process. The exit status reflects the failure count shared by all the
   tests. */
int main(void) {
  test_registration();
  test_runner_lifecycle();
  test_runner_creation_failures();
  test_contract_functions();
  test_options_through_runner_json();
  test_context_log_and_counters();
  test_null_handles_give_neutral_results();
  if (check_failures == 0) printf("kernel: all expectations met\n");
  return check_failures == 0 ? 0 : 1;
}
