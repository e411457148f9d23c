/* A seeded stress of one graph driven from several threads at once through
 * the exported functions alone: each mix of the table below runs its
 * operations at random on six threads against a graph with a source, a
 * thread pool and a delegating executor; then the run is ended, reset, run
 * again and the graph freed. Every packet handed in is released exactly
 * once. A watchdog ends the program with its seed printed instead of
 * hanging; VORLIT_STRESS_SEED replays a seed. */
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

/* ---- packets that count their releases ------------------------------------ */

static atomic_long handed_in; /* packets given to a send */
static atomic_long released;  /* their release callbacks */
static int64_t word = 7;
static uint64_t word_type;
static void count_release(void* p) {
  (void)p;
  atomic_fetch_add(&released, 1);
}

/* ---- kernels ------------------------------------------------------------------
 * "cs.pass" forwards input 0 to output 0; "cs.source" emits 0..count-1, one
 * per call. */

static int32_t k_pass(void* state, VorlitContext* ctx) {
  (void)state;
  VorlitPacket in = vorlit_ctx_input(ctx, 0);
  if (in.owner != NULL || in.data != NULL) return (int32_t)vorlit_ctx_forward(ctx, 0, 0);
  return 0;
}
static int32_t k_source(void* state, VorlitContext* ctx) {
  (void)state;
  const int64_t ts = vorlit_ctx_input_timestamp(ctx);
  const uint32_t st = vorlit_ctx_emit(ctx, 0, vorlit_packet_from_i64(ts, ts));
  if (ts + 1 >= vorlit_ctx_option_i64(ctx, "count", 3)) vorlit_ctx_source_done(ctx);
  return (int32_t)st;
}

/* ---- the graph --------------------------------------------------------------- */

static const char* const YAML =
    "max_queued_packets: 24\n"
    "executors: [{name: pool, num_threads: 2}, {name: host, type: DelegatingExecutor}]\n"
    "input_ports: [in]\n"
    "output_ports: [o, o2]\n"
    "nodes:\n"
    "  - {name: a, kernel: cs.pass, executor: pool, input_ports: [in], output_ports: [x]}\n"
    "  - {name: b, kernel: cs.pass, executor: host, input_ports: [x], output_ports: [o]}\n"
    "  - {name: src, kernel: cs.source, executor: pool, options: {count: 40}, output_ports: [s]}\n"
    "  - {name: c, kernel: cs.pass, executor: host, input_ports: [s], output_ports: [o2]}\n";

/* One poller of every kind: unbounded, the four overflow policies, one
 * with timestamp bounds, and one on the source's stream (bounded: every
 * queued packet counts toward the graph's limit of 24). */
enum { POLLERS = 7 };
static VorlitGraph* graph;
static VorlitInput* input;
static VorlitPoller* pollers[POLLERS];
static atomic_long observed;
static atomic_llong next_ts;

static void observe(void* user, VorlitPacket p) {
  (void)user;
  (void)p;
  atomic_fetch_add(&observed, 1);
}

/* ---- operations ---------------------------------------------------------------- */

typedef enum {
  OP_START, OP_RESET, OP_CANCEL, OP_PAUSE, OP_RESUME,
  OP_WAIT_DONE, OP_WAIT_DONE_TIMED, OP_WAIT_IDLE, OP_WAIT_IDLE_TIMED, OP_PUMP,
  OP_SEND, OP_TRY_SEND, OP_CLOSE_INPUT,
  OP_RECEIVE, OP_RECEIVE_TIMED, OP_TRY_RECEIVE, OP_DRAIN,
  OP_DUMP, OP_DOT, OP_STATE,
  OP_END
} Op;

typedef struct Mix {
  const char* name;
  Op ops[24];
} Mix;

static const Mix MIXES[] = {
    {"lifecycle", {OP_START, OP_RESET, OP_CANCEL, OP_WAIT_DONE_TIMED, OP_PUMP, OP_STATE, OP_END}},
    {"lifecycle with untimed waits", {OP_START, OP_RESET, OP_CANCEL, OP_WAIT_DONE, OP_WAIT_IDLE, OP_PUMP, OP_END}},
    {"sending", {OP_START, OP_RESET, OP_CANCEL, OP_SEND, OP_TRY_SEND, OP_CLOSE_INPUT, OP_WAIT_DONE_TIMED,
                 OP_RECEIVE_TIMED, OP_DRAIN, OP_END}},
    {"receiving", {OP_START, OP_RESET, OP_CANCEL, OP_SEND, OP_RECEIVE, OP_RECEIVE_TIMED, OP_TRY_RECEIVE,
                   OP_CLOSE_INPUT, OP_PUMP, OP_END}},
    {"pause and resume", {OP_START, OP_RESET, OP_PAUSE, OP_RESUME, OP_SEND, OP_WAIT_IDLE_TIMED, OP_WAIT_DONE_TIMED,
                          OP_TRY_RECEIVE, OP_DRAIN, OP_END}},
    {"everything", {OP_START, OP_RESET, OP_CANCEL, OP_PAUSE, OP_RESUME, OP_WAIT_DONE, OP_WAIT_DONE_TIMED,
                    OP_WAIT_IDLE, OP_WAIT_IDLE_TIMED, OP_PUMP, OP_SEND, OP_TRY_SEND, OP_CLOSE_INPUT, OP_RECEIVE,
                    OP_RECEIVE_TIMED, OP_TRY_RECEIVE, OP_DRAIN, OP_DUMP, OP_DOT, OP_STATE, OP_END}},
};
enum { MIXES_N = sizeof MIXES / sizeof MIXES[0], THREADS = 6 };
static const Mix DRAINER = {"drainer", {OP_DRAIN, OP_RECEIVE_TIMED, OP_TRY_RECEIVE, OP_END}};

static unsigned next_random(unsigned* s) {
  *s = *s * 1103515245u + 12345u;
  return (*s >> 8) & 0xffffffu;
}

static VorlitPacket counted(void) {
  VorlitPacket p = {&word, word_type, (int64_t)atomic_fetch_add(&next_ts, 1), NULL, count_release};
  atomic_fetch_add(&handed_in, 1);
  return p;
}

static void receive(VorlitPoller* p, int how) {
  VorlitPacket out;
  uint32_t st;
  if (how == 0) {
    st = vorlit_poller_next_status(p, &out);
  } else if (how == 1) {
    st = vorlit_poller_next_timeout(p, &out, 2);
  } else {
    st = vorlit_poller_try_next_status(p, &out);
  }
  if (st == VORLIT_OK) vorlit_packet_drop(&out);
}

/* Takes what every poller holds, without waiting: a host draining its
 * pollers concurrently, as a Block poller needs. */
static void drain(void) {
  for (int i = 0; i < POLLERS; ++i) {
    VorlitPacket out;
    while (vorlit_poller_try_next_status(pollers[i], &out) == VORLIT_OK) vorlit_packet_drop(&out);
  }
}

static void run_op(Op op, unsigned* rng) {
  switch (op) {
    case OP_START: (void)vorlit_graph_start(graph); break;
    case OP_RESET: (void)vorlit_graph_reset(graph); break;
    case OP_CANCEL: vorlit_graph_cancel(graph); break;
    case OP_PAUSE: vorlit_graph_pause(graph); break;
    case OP_RESUME: vorlit_graph_resume(graph); break;
    case OP_WAIT_DONE: (void)vorlit_graph_wait_done(graph); break;
    case OP_WAIT_DONE_TIMED: (void)vorlit_graph_wait_done_timeout(graph, (int64_t)(next_random(rng) % 8)); break;
    case OP_WAIT_IDLE: (void)vorlit_graph_wait_until_idle(graph); break;
    case OP_WAIT_IDLE_TIMED: (void)vorlit_graph_wait_until_idle_timeout(graph, (int64_t)(next_random(rng) % 8)); break;
    case OP_PUMP: (void)vorlit_graph_pump_steps(graph, 1 + next_random(rng) % 8); break;
    case OP_SEND: (void)vorlit_input_send(input, counted()); break;
    case OP_TRY_SEND: (void)vorlit_input_try_send(input, counted()); break;
    case OP_CLOSE_INPUT:
      /* Rarely: a closed input makes the rest of the run's sends refuse. */
      if (next_random(rng) % 16 == 0) vorlit_input_close(input);
      break;
    case OP_RECEIVE: receive(pollers[next_random(rng) % POLLERS], 0); break;
    case OP_RECEIVE_TIMED: receive(pollers[next_random(rng) % POLLERS], 1); break;
    case OP_TRY_RECEIVE: receive(pollers[next_random(rng) % POLLERS], 2); break;
    case OP_DRAIN: drain(); break;
    case OP_DUMP: (void)vorlit_graph_dump(graph); break;
    case OP_DOT: (void)vorlit_graph_to_dot_view(graph, (int32_t)(next_random(rng) % 3)); break;
    case OP_STATE: (void)vorlit_graph_state(graph); break;
    case OP_END: break;
  }
}

/* ---- one mix --------------------------------------------------------------------- */

typedef struct Worker {
  const Mix* mix;
  unsigned seed;
  struct timespec end;
} Worker;

static struct timespec now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}
static bool before(struct timespec a, struct timespec b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}
static struct timespec after_ms(long ms) {
  struct timespec t = now();
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

static atomic_int busy_workers; /* workers other than the drainer still running */

static void* worker(void* arg) {
  Worker* w = arg;
  size_t n = 0;
  while (w->mix->ops[n] != OP_END) ++n;
  unsigned rng = w->seed;
  if (w->mix == &DRAINER) {
    /* Until the last other thread is done: one of them may be the producer
     * held by the full Block poller. */
    while (before(now(), w->end) || atomic_load(&busy_workers) > 0) {
      run_op(w->mix->ops[next_random(&rng) % n], &rng);
      /* Past the end, the input closes (again after every reset), so that a
       * thread waiting in an untimed receive for a sender that has stopped
       * sees the stream end. */
      if (!before(now(), w->end)) vorlit_input_close(input);
    }
    return NULL;
  }
  while (before(now(), w->end)) run_op(w->mix->ops[next_random(&rng) % n], &rng);
  atomic_fetch_sub(&busy_workers, 1);
  return NULL;
}

/* The watchdog: a mix that has not finished by its deadline ends the
 * program with the seed, instead of hanging the test run. */
static atomic_int mix_running; /* index + 1, 0 between mixes */
static atomic_long mix_deadline_s;
static unsigned run_seed;
static void* watchdog(void* arg) {
  (void)arg;
  for (;;) {
    struct timespec t = {0, 50000000L};
    nanosleep(&t, NULL);
    const int m = atomic_load(&mix_running);
    if (m < 0) return NULL;
    if (m > 0 && now().tv_sec > atomic_load(&mix_deadline_s)) {
      fprintf(stderr, "stress.c: mix \"%s\" did not finish in time (stress seed %u; replay with VORLIT_STRESS_SEED=%u)\n",
              MIXES[m - 1].name, run_seed, run_seed);
      abort();
    }
  }
}

static void run_mix(int m, unsigned seed) {
  const Mix* mix = &MIXES[m];
  atomic_store(&mix_deadline_s, (long)now().tv_sec + 30);
  atomic_store(&mix_running, m + 1);
  graph = vorlit_graph_new();
  EXPECT(vorlit_graph_init_from_yaml(graph, YAML) == VORLIT_OK);
  input = vorlit_graph_input(graph, "in");
  EXPECT(input != NULL);
  pollers[0] = vorlit_graph_add_poller(graph, "o");
  pollers[1] = vorlit_graph_add_poller_bounded(graph, "o", 4, VORLIT_POLLER_BLOCK);
  pollers[2] = vorlit_graph_add_poller_bounded(graph, "o", 3, VORLIT_POLLER_DROP_OLDEST);
  pollers[3] = vorlit_graph_add_poller_bounded(graph, "o", 3, VORLIT_POLLER_DROP_NEWEST);
  pollers[4] = vorlit_graph_add_poller_bounded(graph, "o", 1, VORLIT_POLLER_LATEST);
  pollers[5] = vorlit_graph_add_poller_ex(graph, "o", true);
  pollers[6] = vorlit_graph_add_poller_bounded(graph, "o2", 3, VORLIT_POLLER_DROP_OLDEST);
  for (int i = 0; i < POLLERS; ++i) EXPECT(pollers[i] != NULL);
  EXPECT(vorlit_graph_observe(graph, "o", observe, NULL) == VORLIT_OK);
  EXPECT(vorlit_graph_observe_ex(graph, "o2", true, observe, NULL) == VORLIT_OK);

  Worker workers[THREADS];
  pthread_t threads[THREADS];
  const struct timespec end = after_ms(300);
  atomic_store(&busy_workers, THREADS - 1);
  for (int t = 0; t < THREADS; ++t) {
    /* Thread 0 drains the pollers throughout, as a Block poller requires
     * of its host; without it every thread may end up waiting for the
     * producer held by the full poller. */
    workers[t].mix = t == 0 ? &DRAINER : mix;
    workers[t].seed = seed * 31u + (unsigned)t * 7919u + (unsigned)m;
    workers[t].end = end;
    pthread_create(&threads[t], NULL, worker, &workers[t]);
  }
  for (int t = 0; t < THREADS; ++t) pthread_join(threads[t], NULL);

  /* Whatever the mix left: end the run, reset, run once more, cancel. */
  vorlit_graph_resume(graph);
  if (vorlit_graph_state(graph) == 1) EXPECT(vorlit_graph_start(graph) == VORLIT_OK);
  vorlit_graph_cancel(graph);
  uint32_t st = vorlit_graph_wait_done_timeout(graph, 10000);
  if (st != VORLIT_ERR_CANCELLED && st != VORLIT_OK && st != VORLIT_ERR_KERNEL_FAILED)
    fprintf(stderr, "  mix \"%s\": ending wait gave %u (%s)\n", mix->name, (unsigned)st, vorlit_last_error());
  EXPECT(st == VORLIT_ERR_CANCELLED || st == VORLIT_OK || st == VORLIT_ERR_KERNEL_FAILED);
  EXPECT(vorlit_graph_state(graph) == 4);
  st = vorlit_graph_reset(graph);
  if (st != VORLIT_OK) fprintf(stderr, "  mix \"%s\": reset gave %u (%s)\n", mix->name, (unsigned)st, vorlit_last_error());
  EXPECT(st == VORLIT_OK);
  EXPECT(vorlit_graph_total_queued(graph) == 0);
  EXPECT(vorlit_graph_start(graph) == VORLIT_OK);
  for (int i = 0; i < 3; ++i) {
    st = vorlit_input_send(input, counted());
    if (st != VORLIT_OK) fprintf(stderr, "  mix \"%s\": a send of the last run gave %u (%s)\n", mix->name, (unsigned)st, vorlit_last_error());
    EXPECT(st == VORLIT_OK);
  }
  vorlit_graph_close_all_inputs(graph);
  /* Drain the pollers meanwhile, so no Block producer waits for a drainer;
   * the watchdog bounds the loop. */
  for (;;) {
    drain();
    st = vorlit_graph_wait_done_timeout(graph, 5);
    if (st != VORLIT_ERR_TIMEOUT) break;
  }
  if (st != VORLIT_OK) fprintf(stderr, "  mix \"%s\": the last run gave %u (%s)\n", mix->name, (unsigned)st, vorlit_last_error());
  EXPECT(st == VORLIT_OK);
  EXPECT(vorlit_graph_state(graph) == 4);

  /* The graph frees within the deadline, then the handles kept past it. */
  vorlit_graph_free(graph);
  vorlit_input_free(input);
  for (int i = 0; i < POLLERS; ++i) vorlit_poller_free(pollers[i]);
  graph = NULL;
  atomic_store(&mix_running, 0);
  /* Every packet handed in was released exactly once once the last handle
   * went. */
  const long in = atomic_load(&handed_in), out = atomic_load(&released);
  if (in != out) fprintf(stderr, "  mix \"%s\": %ld releases for %ld packets\n", mix->name, out, in);
  EXPECT(in == out);
}

int main(void) {
  word_type = vorlit_type_id("cs.word");
  EXPECT(vorlit_register_type_descriptor(word_type, "cs.word", sizeof word, sizeof word) == VORLIT_OK);
  vorlit_kernel_vtable pass = {NULL, NULL, NULL, k_pass, NULL, NULL};
  vorlit_kernel_vtable source = {NULL, NULL, NULL, k_source, NULL, NULL};
  EXPECT(vorlit_register_kernel("cs.pass", &pass, NULL) == VORLIT_OK);
  EXPECT(vorlit_register_kernel("cs.source", &source, NULL) == VORLIT_OK);
  const char* seed_env = getenv("VORLIT_STRESS_SEED");
  run_seed = seed_env ? (unsigned)strtoul(seed_env, NULL, 10) : (unsigned)time(NULL);
  fprintf(stderr, "stress.c: seed %u\n", run_seed);
  pthread_t dog;
  pthread_create(&dog, NULL, watchdog, NULL);
  for (int m = 0; m < MIXES_N; ++m) {
    const struct timespec t0 = now();
    run_mix(m, run_seed);
    const struct timespec t1 = now();
    fprintf(stderr, "stress.c: mix \"%s\" took %ld ms\n", MIXES[m].name,
            (long)(t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000);
  }
  atomic_store(&mix_running, -1);
  pthread_join(dog, NULL);
  if (check_failures != 0) {
    fprintf(stderr, "stress.c: %d expectation(s) failed (stress seed %u; replay with VORLIT_STRESS_SEED=%u)\n",
            check_failures, run_seed, run_seed);
    return 1;
  }
  return 0;
}
