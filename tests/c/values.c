/* A plain C host exercising packet values, buffers, type ids and the log
 * setter through the exported functions alone. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>

#include "check.h"
#include "vorlit/vorlit.h"

/* Checks the library one area at a time: main runs the test functions in turn on one thread, and
   check_failures decides the exit status. Nearly every test builds packets, compares results and
   the exact last-error text, then drops what it owns. Two pieces of state run through the tests:
   the thread's last error, which store_marker fills with a known text so that silent calls can be
   told from failing ones, and the release counter, which a test resets before it counts. Some
   tests start threads to show what is kept per thread and what is shared. */
#define PANIC_TEXT "internal engine panic (caught at the FFI boundary)"

/* Atomic because a release callback runs on whichever thread drops the last holder. Tests that
   count releases set it to 0 first, so the expected numbers are relative to that reset. */
static atomic_int releases;
/* A plain pointer, read only on the main thread after the drop that wrote it has finished. */
static void* last_released;

/* Stores the argument before raising the count, so whoever sees the new count also sees the
   matching pointer. For a caller-built packet the argument is its data pointer; for an adopted
   buffer it is the user pointer handed over at adoption. */
static void count_release(void* p) {
  last_released = p;
  atomic_fetch_add(&releases, 1);
}

static void store_marker(void) {
  /* A failure of known text, so that a later call can be seen to leave the
   * last error alone. */
  VorlitPacket empty = {NULL, 0, INT64_MIN, NULL, NULL};
  /* The key and value are valid, so the call gets as far as the ownership check and fails there,
     which leaves exactly the MARKER text. */
  EXPECT(vorlit_packet_set_metadata_i64(&empty, "k", 1) == VORLIT_ERR_INVALID_ARGUMENT);
}
/* Must match, to the letter, the error that store_marker provokes. If the library's wording
   changes, every check that a call left the last error alone fails with it. */
#define MARKER "invalid argument or config: metadata can only be set on an owned engine packet"

/* Compares all five fields, because a refused packet function returns exactly this record and a
   drop resets its packet to it. INT64_MIN is the unset timestamp; zero is an ordinary time and
   would not match. */
static bool is_empty_packet(VorlitPacket p) {
  return p.data == NULL && p.type_id == 0 && p.timestamp == INT64_MIN && p.owner == NULL && p.release == NULL;
}

/* The arguments are evaluated first, so the last error read here is the
 * one the call just stored. */
static void expect_status(uint32_t status, const char* message) {
  /* snprintf cuts the text at 299 characters instead of running over, so a message too long for
     the array would show up as a mismatch. */
  char expected[300];
  snprintf(expected, sizeof expected, "invalid argument or config: %s", message);
  EXPECT(status == VORLIT_ERR_INVALID_ARGUMENT);
  EXPECT_STR("status text", vorlit_last_error(), expected);
}

/* Takes the whole text, unlike expect_status, because functions that return packets do not share
   one prefix: some errors start with the function's name, others with the general invalid-argument
   wording. */
static void expect_empty(VorlitPacket p, const char* text) {
  EXPECT(is_empty_packet(p));
  EXPECT_STR("failed packet function", vorlit_last_error(), text);
}

/* ---- last error and version --------------------------------------------- */

static void* read_last_error(void* arg) {
  /* The argument is the address of the caller's pointer variable. The caller reads it only after
     pthread_join, which orders this write before that read. */
  const char** out = arg;
  *out = vorlit_last_error();
  return NULL;
}

static void test_last_error_is_per_thread(void) {
  store_marker();
  /* Starts as something other than the expected empty string, so the check fails if the thread
     never stored its result. */
  const char* other = "unset";
  pthread_t t;
  pthread_create(&t, NULL, read_last_error, &other);
  pthread_join(t, NULL);
  /* A thread that has had no error reads an empty string, not NULL and not the marker stored by
     the thread that started it. */
  EXPECT_STR("a new thread's last error", other, "");
  EXPECT_STR("this thread keeps its own", vorlit_last_error(), MARKER);
  /* Checks the number reported by the linked library and the one compiled in from the header, so a
     header and library that do not belong together are noticed. */
  EXPECT(vorlit_abi_version() == 4u && VORLIT_ABI_VERSION == 4u);
}

/* ---- constructors and payload readers ------------------------------------ */

enum Kind { K_I64, K_F64, K_BOOL, K_STR, K_BYTES, K_COUNT };

/* Builds one packet of each payload kind and tries all five readers on each; only the reader of
   the matching kind may answer true. It then covers payloads that start from null or malformed
   input, and packets the engine does not own. */
static void test_constructors_and_readers(void) {
  static const uint8_t raw[3] = {1, 2, 3};
  struct {
    VorlitPacket p;
    enum Kind kind;
    uint64_t type_id;
  } cases[] = {
      {vorlit_packet_from_i64(-7, 1), K_I64, VORLIT_TYPE_I64},
      {vorlit_packet_from_f64(2.5, 2), K_F64, VORLIT_TYPE_F64},
      {vorlit_packet_from_bool(true, 3), K_BOOL, VORLIT_TYPE_BOOL},
      {vorlit_packet_from_str("caf\xC3\xA9", 4), K_STR, VORLIT_TYPE_STR},
      {vorlit_packet_from_bytes(raw, 3, 5), K_BYTES, VORLIT_TYPE_BYTES},
  };
  /* Comes after the constructors in the table and before the first reader, so the check after the
     loop speaks for the readers alone. */
  store_marker();
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    VorlitPacket* p = &cases[i].p;
    /* Engine packets are held through owner and carry no release callback; that field is for
       packets the caller builds. */
    EXPECT(p->owner != NULL && p->data != NULL && p->release == NULL);
    /* The table gives the packets timestamps 1 to 5 in order, so entry i must carry i + 1. */
    EXPECT(p->type_id == cases[i].type_id && p->timestamp == (int64_t)i + 1);
    int64_t i64 = 0;
    double f64 = 0;
    bool b = false;
    const char* s = NULL;
    const uint8_t* bytes = NULL;
    size_t len = 0;
    /* The entries must stay in the order of enum Kind, because the next loop uses the index as the
       kind. For the bool packet, index 2, the expected row is false, false, true, false, false. */
    const bool got[K_COUNT] = {
        vorlit_packet_as_i64(p, &i64), vorlit_packet_as_f64(p, &f64),           vorlit_packet_as_bool(p, &b),
        vorlit_packet_as_str(p, &s),   vorlit_packet_as_bytes(p, &bytes, &len),
    };
    for (int k = 0; k < K_COUNT; ++k) EXPECT(got[k] == (k == (int)cases[i].kind));
    switch (cases[i].kind) {
      /* Reads the integer through the reader and straight through data, which shows that data
         points at the payload itself. */
      case K_I64: EXPECT(i64 == -7 && *(const int64_t*)p->data == -7); break;
      case K_F64: EXPECT(f64 == 2.5); break;
      case K_BOOL: EXPECT(b); break;
      /* The text reader hands out a pointer into the payload, so it is good only while the
         packet's body lives. */
      case K_STR: EXPECT_STR("text payload", s, "caf\xC3\xA9"); EXPECT(s == p->data); break;
      /* A pointer different from raw shows that the constructor copied the bytes, so the caller's
         array need not outlive the packet. */
      case K_BYTES: EXPECT(len == 3 && bytes[2] == 3 && bytes != raw); break;
      default: break;
    }
    /* A borrowed view (the same words, no reference) reads the same. */
    VorlitPacket view = *p;
    EXPECT(got[cases[i].kind]);
    /* The out pointer may be null: the reader then only answers whether the kind matches. */
    EXPECT(cases[i].kind != K_I64 || vorlit_packet_as_i64(&view, NULL));
  }
  /* Readers never touch the last error, also when they answer false. */
  EXPECT_STR("readers leave the last error", vorlit_last_error(), MARKER);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) vorlit_packet_drop(&cases[i].p);

  /* Starts as "x" so that the checks below prove the readers wrote an empty string. */
  const char* s = "x";
  VorlitPacket from_null = vorlit_packet_from_str(NULL, 0);
  /* The text ends in the first byte of a two-byte UTF-8 sequence. Malformed text, like a null
     pointer, gives a valid packet holding empty text, not the empty packet. */
  VorlitPacket from_bad = vorlit_packet_from_str("bad\xC3", 0);
  EXPECT(vorlit_packet_as_str(&from_null, &s) && strcmp(s, "") == 0);
  EXPECT(vorlit_packet_as_str(&from_bad, &s) && strcmp(s, "") == 0);
  const uint8_t* bytes = NULL;
  /* 99 must be overwritten with 0: a null source makes the claimed length of 5 count as zero, yet
     the payload pointer is still non-null. */
  size_t len = 99;
  VorlitPacket none = vorlit_packet_from_bytes(NULL, 5, 0);
  EXPECT(none.data != NULL && vorlit_packet_as_bytes(&none, &bytes, &len) && len == 0 && bytes != NULL);
  EXPECT(!vorlit_packet_as_bytes(&from_null, NULL, NULL)); /* text is not bytes */
  vorlit_packet_drop(&from_null);
  vorlit_packet_drop(&from_bad);
  vorlit_packet_drop(&none);

  /* Caller-built packets and null records read false whatever their words. */
  int64_t value = 5;
  /* The type id and data would suit the integer reader. Only the null owner makes it refuse, so
     type_id alone never decides whether a payload can be read. */
  VorlitPacket built = {&value, VORLIT_TYPE_I64, 0, NULL, NULL};
  EXPECT(!vorlit_packet_as_i64(&built, NULL) && !vorlit_packet_as_i64(NULL, NULL));
  EXPECT(vorlit_packet_metadata_count(&built) == 0 && vorlit_packet_metadata_count(NULL) == 0);
}

/* ---- metadata -------------------------------------------------------------- */

static void test_metadata_setter_checks_in_order(void) {
  /* The bad calls below often break several rules at once, and the message that comes back shows
     which check runs first: string value, then packet pointer, then key, then ownership. */
  VorlitPacket owned = vorlit_packet_from_i64(1, 0);
  VorlitPacket empty = {NULL, 0, INT64_MIN, NULL, NULL};
  int64_t value = 3;
  VorlitPacket built = {&value, 99, 0, NULL, NULL};
  /* Each call is checked right after it returns: its status and its text. */
  expect_status(vorlit_packet_set_metadata_str(NULL, NULL, NULL), "metadata string must be valid UTF-8");
  expect_status(vorlit_packet_set_metadata_str(&owned, "k", "\xFF"), "metadata string must be valid UTF-8");
  /* Both packet and key are null, and the packet is the one reported. */
  expect_status(vorlit_packet_set_metadata_i64(NULL, NULL, 1), "packet must not be null");
  expect_status(vorlit_packet_set_metadata_f64(&owned, "", 1.0), "metadata key must not be empty");
  expect_status(vorlit_packet_set_metadata_bool(&owned, NULL, true), "metadata key must not be empty");
  /* A key that is not valid UTF-8 is reported in the same words as a null or empty one. */
  expect_status(vorlit_packet_set_metadata_i64(&owned, "\xC3", 1), "metadata key must not be empty");
  expect_status(vorlit_packet_set_metadata_i64(&empty, "k", 1), "metadata can only be set on an owned engine packet");
  expect_status(vorlit_packet_set_metadata_str(&built, "k", "v"), "metadata can only be set on an owned engine packet");
  /* Refused calls must leave both packets as they were: the caller-built one keeps its fields and
     the owned one still has no entries. */
  EXPECT(built.data == &value && built.owner == NULL && vorlit_packet_metadata_count(&owned) == 0);

  /* remove: silent for null arguments, a plain message for a null owner. */
  store_marker();
  /* Both misses are silent because an argument is null; the marker has to survive them. */
  EXPECT(!vorlit_packet_remove_metadata(NULL, "k") && !vorlit_packet_remove_metadata(&owned, NULL));
  EXPECT_STR("silent removal misses", vorlit_last_error(), MARKER);
  EXPECT(!vorlit_packet_remove_metadata(&empty, "k"));
  EXPECT_STR("remove from a non-engine packet", vorlit_last_error(),
             "metadata can only be removed from an owned engine packet");
  vorlit_packet_drop(&owned);
}

/* Clones share one body until one of them is changed. Changing a shared packet's metadata first
   moves that packet to a body of its own, while the payload bytes stay shared. */
static void test_metadata_copy_on_write(void) {
  VorlitPacket a = vorlit_packet_from_bytes("abc", 3, 9);
  EXPECT(vorlit_packet_set_metadata_i64(&a, "k", 1) == VORLIT_OK);
  /* Kept so that later checks can tell which of the two packets moved to a new body. */
  void* a_owner = a.owner;
  VorlitPacket b = vorlit_packet_clone(&a);
  EXPECT(b.owner == a.owner && b.data == a.data && b.timestamp == 9);
  /* At this point a and b share a body, so the write must separate them: a keeps 1 and b gets 2. */
  EXPECT(vorlit_packet_set_metadata_i64(&b, "k", 2) == VORLIT_OK);
  int64_t va = 0, vb = 0;
  EXPECT(vorlit_packet_metadata_i64(&a, "k", &va) && va == 1);
  EXPECT(vorlit_packet_metadata_i64(&b, "k", &vb) && vb == 2);
  EXPECT(b.owner != a_owner && a.owner == a_owner); /* the clone moved to its own body */
  EXPECT(b.data == a.data);                         /* the payload is still shared */
  EXPECT(vorlit_packet_set_metadata_f64(&a, "f", 0.5) == VORLIT_OK && a.owner == a_owner); /* exclusive now */

  /* A key holds one value: setting another type replaces it. */
  EXPECT(vorlit_packet_set_metadata_str(&a, "k", "text") == VORLIT_OK);
  const char* s = NULL;
  EXPECT(vorlit_packet_metadata_str(&a, "k", &s) && strcmp(s, "text") == 0 && !vorlit_packet_metadata_i64(&a, "k", NULL));
  EXPECT(vorlit_packet_set_metadata_i64(&a, "k", 4) == VORLIT_OK);
  EXPECT(!vorlit_packet_metadata_str(&a, "k", &s) && vorlit_packet_metadata_i64(&a, "k", NULL));
  /* The pointer came from the lookup that succeeded before "k" was replaced by an integer. It
     still reads "text" because the result sits in a slot that only a later hit refills, not in the
     packet's entry. */
  EXPECT_STR("a miss keeps the slot", s, "text");
  bool flag = false;
  double f = 0;
  EXPECT(vorlit_packet_set_metadata_bool(&a, "b", true) == VORLIT_OK && vorlit_packet_metadata_bool(&a, "b", &flag) && flag);
  EXPECT(vorlit_packet_metadata_f64(&a, "f", &f) && f == 0.5 && !vorlit_packet_metadata_f64(&a, "b", NULL));
  EXPECT(vorlit_packet_has_metadata(&a, "b") && !vorlit_packet_has_metadata(&a, "zz") && !vorlit_packet_has_metadata(&a, NULL));

  /* Removing, even a missing key, gives a shared value its own body. */
  VorlitPacket c = vorlit_packet_clone(&a);
  EXPECT(!vorlit_packet_remove_metadata(&c, "missing") && c.owner != a.owner);
  EXPECT(vorlit_packet_remove_metadata(&c, "k") && !vorlit_packet_has_metadata(&c, "k") && vorlit_packet_has_metadata(&a, "k"));
  /* Packet a holds "b", "f" and "k", so 3. The clone started with the same three and lost "k", so
     2. */
  EXPECT(vorlit_packet_metadata_count(&a) == 3 && vorlit_packet_metadata_count(&c) == 2);
  vorlit_packet_drop(&a);
  vorlit_packet_drop(&b);
  vorlit_packet_drop(&c);
}

/* Keys are listed by byte value whatever order they were set in. The strings handed back live in a
   slot for each function, refilled by that function's next hit. */
static void test_metadata_keys_in_byte_order(void) {
  VorlitPacket p = vorlit_packet_from_i64(0, 0);
  /* Neither sorted nor reversed, so neither insertion order nor its reverse could pass for byte
     order. */
  const char* set_order[] = {"b", "a", "c"};
  for (int i = 0; i < 3; ++i) EXPECT(vorlit_packet_set_metadata_bool(&p, set_order[i], true) == VORLIT_OK);
  const char* expected[] = {"a", "b", "c"};
  const char* last = NULL;
  for (size_t i = 0; i < 3; ++i) {
    last = vorlit_packet_metadata_key_at(&p, i);
    EXPECT_STR("key order", last, expected[i]);
  }
  /* The valid indexes are 0 to 2, so 3 is the first one past the end. It gives NULL, as a null
     packet does. */
  EXPECT(vorlit_packet_metadata_key_at(&p, 3) == NULL && vorlit_packet_metadata_key_at(NULL, 0) == NULL);
  EXPECT_STR("a NULL result keeps the slot", last, "c");
  /* Each function has its own slot: the others do not disturb it. */
  const char* text = NULL;
  EXPECT(vorlit_packet_set_metadata_str(&p, "s", "meta") == VORLIT_OK && vorlit_packet_metadata_str(&p, "s", &text));
  /* All three pointers are fetched before any is compared, so a slot shared between the functions
     would show as a wrong text. */
  const char* debug = vorlit_packet_debug_string(&p);
  const char* key = vorlit_packet_metadata_key_at(&p, 0);
  EXPECT_STR("metadata_str slot", text, "meta");
  /* The debug text gives the numeric type id even for built-in types, whereas vorlit_type_name
     gives "I64" for the same id 2. */
  EXPECT_STR("debug slot", debug, "Packet{type=type#2, ts=0}");
  EXPECT_STR("key slot", key, "a");
  vorlit_packet_drop(&p);
}

/* ---- make-mutable, clone, drop, debug text -------------------------------- */

static void test_make_mutable_bytes(void) {
  VorlitPacket p = vorlit_packet_from_bytes("xyz", 3, 0);
  uint8_t* data = NULL;
  size_t len = 0;
  const void* before = p.data;
  /* Nobody else holds the body, so the bytes can be written in place and the address does not
     change. */
  EXPECT(vorlit_packet_make_mutable_bytes(&p, &data, &len) == VORLIT_OK && data == before && len == 3);

  VorlitPacket other = vorlit_packet_clone(&p);
  /* With a clone alive the bytes are copied and p moves to the copy, so any data pointer taken
     from p earlier no longer belongs to it. The length pointer may be null. */
  EXPECT(vorlit_packet_make_mutable_bytes(&p, &data, NULL) == VORLIT_OK && data != before && p.data == data);
  data[0] = 'Q';
  const uint8_t* seen = NULL;
  EXPECT(vorlit_packet_as_bytes(&other, &seen, NULL) && seen[0] == 'x');

  /* A shared integer is copied before the kind check refuses it. */
  VorlitPacket n = vorlit_packet_from_i64(5, 0);
  VorlitPacket n2 = vorlit_packet_clone(&n);
  EXPECT(vorlit_packet_make_mutable_bytes(&n, &data, &len) == VORLIT_ERR_INVALID_ARGUMENT);
  EXPECT_STR("integer", vorlit_last_error(), "invalid argument or config: this packet is not BYTES");
  /* The refusal leaves n a valid integer packet, but in a body of its own with its own payload.
     Code that keeps the old owner or data pointer must read them again even after an error. */
  EXPECT(n.owner != n2.owner && n.data != n2.data && vorlit_packet_as_i64(&n, NULL));

  VorlitPacket empty = {NULL, 0, INT64_MIN, NULL, NULL};
  EXPECT(vorlit_packet_make_mutable_bytes(NULL, NULL, NULL) == VORLIT_ERR_INVALID_ARGUMENT);
  EXPECT_STR("null pkt", vorlit_last_error(), "invalid argument or config: pkt is null");
  EXPECT(vorlit_packet_make_mutable_bytes(&empty, NULL, NULL) == VORLIT_ERR_INVALID_ARGUMENT);
  EXPECT_STR("no owner", vorlit_last_error(), "invalid argument or config: make_mutable requires a caller-owned packet");
  /* The record named empty is left out: it has neither an owner nor a release callback, so there
     is nothing to give back. */
  VorlitPacket* all[] = {&p, &other, &n, &n2};
  for (int i = 0; i < 4; ++i) vorlit_packet_drop(all[i]);
}

/* Holds a copy of the text made by the other thread, because that thread's slot should not be read
   after it ends. The expected text has 26 characters, well within 64. */
static char debug_other[64];
static void* debug_on_thread(void* arg) {
  (void)arg;
  VorlitPacket p = vorlit_packet_from_f64(1.0, -3);
  strcpy(debug_other, vorlit_packet_debug_string(&p));
  vorlit_packet_drop(&p);
  return NULL;
}

static void test_clone_drop_and_debug_text(void) {
  atomic_store(&releases, 0);
  static int word;
  /* With no owner, the packet's release callback is all that drop has to run, and it receives
     &word, the data pointer. */
  VorlitPacket built = {&word, 77, 0, NULL, count_release};
  store_marker();
  EXPECT(is_empty_packet(vorlit_packet_clone(NULL)));
  vorlit_packet_drop(NULL);
  EXPECT_STR("silent null clone and drop", vorlit_last_error(), MARKER);
  EXPECT(is_empty_packet(vorlit_packet_clone(&built)));
  EXPECT_STR("clone of a caller-built packet", vorlit_last_error(),
             "vorlit_packet_clone can only be used on engine-held packets (owner non-null)");

  vorlit_packet_drop(&built);
  /* The first drop resets the record to the empty packet, which clears release, so the second
     finds nothing to do and the count stays at 1. */
  vorlit_packet_drop(&built);
  EXPECT(atomic_load(&releases) == 1 && last_released == &word && is_empty_packet(built));
  VorlitPacket no_release = {&word, 77, 0, NULL, NULL};
  /* A packet with neither owner nor callback is simply reset; nothing is called. */
  vorlit_packet_drop(&no_release);
  EXPECT(atomic_load(&releases) == 1);

  /* The smallest and largest timestamps print as Unset and Done, others as numbers. Null data
     prints as Empty even when a type id is set, as the last entry shows with id 4. */
  struct {
    VorlitPacket p;
    const char* text;
  } cases[] = {
      {vorlit_packet_from_i64(7, 5), "Packet{type=type#2, ts=5}"},
      {{NULL, 0, INT64_MIN, NULL, NULL}, "Packet{type=Empty, ts=Unset}"},
      {{&word, 123, INT64_MAX, NULL, NULL}, "Packet{type=type#123, ts=Done}"},
      {{NULL, 4, -1, NULL, NULL}, "Packet{type=Empty, ts=-1}"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    EXPECT_STR("debug text", vorlit_packet_debug_string(&cases[i].p), cases[i].text);
  }
  EXPECT_STR("null", vorlit_packet_debug_string(NULL), "Packet{null}");
  /* Fetched again after the other debug calls on this thread, since they use the same slot. */
  const char* mine = vorlit_packet_debug_string(&cases[0].p);
  pthread_t t;
  pthread_create(&t, NULL, debug_on_thread, NULL);
  pthread_join(t, NULL);
  EXPECT_STR("another thread's slot", debug_other, "Packet{type=type#3, ts=-3}");
  EXPECT_STR("this thread's slot survives", mine, "Packet{type=type#2, ts=5}");
  /* Only the first entry holds an engine body; the others have no owner and no release callback. */
  vorlit_packet_drop(&cases[0].p);
}

/* ---- buffers ---------------------------------------------------------------- */

static VorlitBuffer dense_f32_2x3(float* storage) {
  VorlitBuffer b;
  memset(&b, 0, sizeof b);
  b.data = storage;
  b.ndim = 2;
  b.shape[0] = 2;
  b.shape[1] = 3;
  b.strides[0] = 12;
  b.strides[1] = 4;
  b.dtype = VORLIT_DTYPE_F32;
  return b;
}

/* Each edit turns the valid 2x3 description into one that fails a chosen check. Edits that reach a
   late check also adjust other fields so that the earlier checks still pass. */
typedef void (*BufferEdit)(VorlitBuffer*);
static void ndim0(VorlitBuffer* b) { b->ndim = 0; }
static void ndim9(VorlitBuffer* b) { b->ndim = 9; }
static void ndim_neg(VorlitBuffer* b) { b->ndim = -2; }
static void device1(VorlitBuffer* b) { b->device = 1; }
/* Bit 0 is the known read-only flag, so of the value 3 only 0x2 is reported as unknown. */
static void flags3(VorlitBuffer* b) { b->flags = 3; }
static void flags16(VorlitBuffer* b) { b->flags = 0x10; }
static void reserved(VorlitBuffer* b) { b->reserved[1] = 1; }
static void shape_tail(VorlitBuffer* b) { b->shape[5] = 1; }
static void stride_tail(VorlitBuffer* b) { b->strides[7] = 4; }
/* The message prints the dtype as a signed 32-bit number, so this largest value appears as -1. */
static void dtype_max(VorlitBuffer* b) { b->dtype = 4294967295u; }
static void dtype9(VorlitBuffer* b) { b->dtype = 9; }
static void shape_neg(VorlitBuffer* b) { b->shape[1] = -3; }
/* INT64_MAX * 4 does not fit in 64 bits, so the element count itself overflows. */
static void count_overflow(VorlitBuffer* b) {
  b->shape[0] = INT64_MAX;
  b->shape[1] = 4;
}
static void min_overflow(VorlitBuffer* b) {
  /* A zero extent keeps the count at 0, so the reaches of the other
   * dimensions can add up past the 128-bit range. */
  b->ndim = 4;
  b->shape[0] = 0;
  for (int k = 1; k < 4; ++k) {
    b->shape[k] = INT64_MAX;
    /* Each of the three dimensions reaches (INT64_MAX - 1) * INT64_MIN, about -2^126. Two of them
       still just fit above -2^127; the third goes past it, so all three are needed. */
    b->strides[k] = INT64_MIN;
  }
}
/* Takes the same shape but turns the strides positive, so the minimum check passes and the sum of
   about 3 * 2^126 overflows the maximum instead. */
static void max_overflow(VorlitBuffer* b) {
  min_overflow(b);
  for (int k = 1; k < 4; ++k) b->strides[k] = INT64_MAX;
}
/* The second element starts at offset INT64_MAX and is 8 bytes long, so the last byte lies at
   9223372036854775807 + 7 = 9223372036854775814, the number in the message. */
static void beyond_offsets(VorlitBuffer* b) {
  b->ndim = 1;
  /* Lowering ndim to 1 moves entry 1 into the tail, which must be zero; otherwise the tail check
     would refuse the description first. */
  b->shape[1] = 0;
  b->strides[1] = 0;
  b->shape[0] = 2;
  b->strides[0] = INT64_MAX;
  b->dtype = VORLIT_DTYPE_F64;
}
static void null_data(VorlitBuffer* b) { b->data = NULL; }
/* Two one-byte elements, at address 16 and at 16 - 32 = -16, which gives the range [-16, 16] in
   the message. The address is only used for arithmetic here, since the description is refused. */
static void below_zero(VorlitBuffer* b) {
  b->data = (void*)(uintptr_t)16;
  b->ndim = 1;
  b->shape[1] = 0;
  b->strides[1] = 0;
  b->shape[0] = 2;
  b->strides[0] = -32;
  b->dtype = VORLIT_DTYPE_U8;
}
/* A stride of 0 puts all elements on the same four bytes, so the address range is fine, but
   INT64_MAX elements of 4 bytes overflow the byte count. */
static void bytes_overflow(VorlitBuffer* b) {
  b->ndim = 1;
  b->shape[1] = 0;
  b->strides[1] = 0;
  b->shape[0] = INT64_MAX;
  b->strides[0] = 0;
  b->dtype = VORLIT_DTYPE_I32;
}

/* Runs each faulty description through both adopt and copy, which must give the same reason, each
   behind its own function name. The table follows the order of the checks, so a new check belongs
   at its place in it. */
static void test_buffer_validation_in_check_order(void) {
  struct {
    BufferEdit edit;
    const char* message;
  } cases[] = {
      {ndim0, "buffer ndim must be in 1..=8, got 0"},
      {ndim9, "buffer ndim must be in 1..=8, got 9"},
      {ndim_neg, "buffer ndim must be in 1..=8, got -2"},
      {device1, "buffer device 1 is not supported; only VORLIT_DEVICE_CPU (0) is available"},
      {flags3, "buffer flags contain unknown bits: 0x2"},
      {flags16, "buffer flags contain unknown bits: 0x10"},
      {reserved, "buffer reserved fields must be zero"},
      {shape_tail, "buffer shape entries after ndim must be zero"},
      {stride_tail, "buffer stride entries after ndim must be zero"},
      {dtype_max, "buffer dtype -1 is unknown"},
      {dtype9, "buffer dtype 9 is unknown"},
      {shape_neg, "buffer shape[1] must not be negative, got -3"},
      {count_overflow, "buffer element count overflow"},
      {min_overflow, "buffer minimum offset overflow"},
      {max_overflow, "buffer maximum offset overflow"},
      {beyond_offsets, "buffer address range [0, 9223372036854775814] exceeds platform pointer offsets"},
      {null_data, "buffer data must be non-null for a non-empty shape"},
      {below_zero, "buffer address range [-16, 16] is outside the platform address space"},
      {bytes_overflow, "buffer logical byte count overflow"},
  };
  float storage[6] = {0};
  atomic_store(&releases, 0);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* A fresh description each time keeps one edit from leaking into the next case. */
    VorlitBuffer b = dense_f32_2x3(storage);
    cases[i].edit(&b);
    char expected[256];
    VorlitPacket p = vorlit_packet_adopt_buffer(&b, 0, count_release, storage);
    EXPECT(is_empty_packet(p));
    snprintf(expected, sizeof expected, "vorlit_packet_adopt_buffer: invalid argument or config: %s", cases[i].message);
    EXPECT_STR("adopt", vorlit_last_error(), expected);
    p = vorlit_packet_from_buffer(&b, 0);
    EXPECT(is_empty_packet(p));
    snprintf(expected, sizeof expected, "vorlit_packet_from_buffer: invalid argument or config: %s", cases[i].message);
    EXPECT_STR("from_buffer", vorlit_last_error(), expected);
  }
  EXPECT(atomic_load(&releases) == 0); /* a refused description is never released */

  VorlitBuffer b = dense_f32_2x3(storage);
  EXPECT(is_empty_packet(vorlit_packet_adopt_buffer(NULL, 0, count_release, NULL)));
  EXPECT_STR("null src", vorlit_last_error(), "vorlit_packet_adopt_buffer: src is null");
  /* The description is valid here, so the missing callback is the only thing left to refuse. */
  EXPECT(is_empty_packet(vorlit_packet_adopt_buffer(&b, 0, NULL, NULL)));
  EXPECT_STR("null release", vorlit_last_error(), "vorlit_packet_adopt_buffer: release_fn is null");
  EXPECT(is_empty_packet(vorlit_packet_from_buffer(NULL, 0)));
  EXPECT_STR("null src", vorlit_last_error(), "vorlit_packet_from_buffer: src is null");
}

/* A zero extent in any dimension means there are no elements, and then a null data pointer is
   accepted. Adoption still takes effect, so the callback runs once when the packet is dropped. */
static void test_empty_descriptions_are_valid(void) {
  VorlitBuffer one;
  memset(&one, 0, sizeof one);
  one.ndim = 1;
  one.dtype = VORLIT_DTYPE_U8;
  atomic_store(&releases, 0);
  VorlitPacket p = vorlit_packet_adopt_buffer(&one, 4, count_release, &one);
  /* The adopted pointer was null, but the packet's data word is 1, so it cannot be mistaken for an
     empty packet. The buffer view below still reports NULL. */
  EXPECT(p.owner != NULL && p.data == (const void*)(uintptr_t)1 && p.type_id == VORLIT_TYPE_BUFFER && p.timestamp == 4);
  VorlitBuffer view;
  /* Filled with junk so that a field the call failed to write would not look like zero. */
  memset(&view, 0xab, sizeof view);
  /* The description was adopted without the read-only flag; as_buffer adds it to the views it
     hands out. */
  EXPECT(vorlit_packet_as_buffer(&p, &view) && view.data == NULL && view.flags == VORLIT_BUFFER_READONLY);
  EXPECT(view.ndim == 1 && view.shape[0] == 0 && view.device == 0 && view.reserved[0] == 0 && view.shape[7] == 0);
  vorlit_packet_drop(&p);
  EXPECT(atomic_load(&releases) == 1 && last_released == &one);

  VorlitBuffer wide = one;
  wide.ndim = 2;
  wide.shape[0] = 5;
  /* The extents are 5 and 0, so this large stride addresses nothing and the null data is still
     accepted. */
  wide.strides[0] = 1000;
  wide.shape[1] = 0;
  wide.strides[1] = 8;
  wide.flags = VORLIT_BUFFER_READONLY;
  p = vorlit_packet_adopt_buffer(&wide, 0, count_release, NULL);
  EXPECT(p.owner != NULL);
  vorlit_packet_drop(&p);
  /* The callback is counted although its user pointer was null. */
  EXPECT(atomic_load(&releases) == 2);
}

/* Each thread gets the address of its own record in the caller's array, so the records are not
   shared, only the body behind them. The array must live until the threads are joined. */
static void* drop_on_thread(void* arg) {
  vorlit_packet_drop((VorlitPacket*)arg);
  return NULL;
}

static void test_adopted_memory_released_once_after_last_clone(void) {
  float storage[6] = {1, 2, 3, 4, 5, 6};
  VorlitBuffer b = dense_f32_2x3(storage);
  atomic_store(&releases, 0);
  VorlitPacket p = vorlit_packet_adopt_buffer(&b, 0, count_release, storage);
  EXPECT(p.data == storage && p.type_id == VORLIT_TYPE_BUFFER);
  VorlitPacket clones[4];
  for (int i = 0; i < 4; ++i) clones[i] = vorlit_packet_clone(&p);
  pthread_t threads[4];
  for (int i = 0; i < 4; ++i) pthread_create(&threads[i], NULL, drop_on_thread, &clones[i]);
  for (int i = 0; i < 4; ++i) pthread_join(threads[i], NULL);
  /* Five holders existed, p and four clones. Four drops on racing threads leave p holding the
     memory, so nothing may be released yet. */
  EXPECT(atomic_load(&releases) == 0);
  VorlitBuffer view;
  EXPECT(vorlit_packet_as_buffer(&p, &view) && view.data == storage && view.strides[0] == 12);
  /* The last holder goes here, and only now does the storage return to its owner, exactly once. */
  vorlit_packet_drop(&p);
  EXPECT(atomic_load(&releases) == 1 && last_released == storage);
}

static void test_new_buffers(void) {
  const int64_t shape[2] = {3, 4};
  VorlitBuffer view;
  /* A fill other than zero shows whether the call writes the whole view, including the entries
     past ndim. */
  memset(&view, 0x5a, sizeof view);
  VorlitPacket p = vorlit_packet_new_buffer(2, shape, VORLIT_DTYPE_F32, 8, &view);
  EXPECT(p.owner != NULL && p.type_id == VORLIT_TYPE_BUFFER && p.timestamp == 8 && p.data == view.data);
  EXPECT(view.ndim == 2 && view.shape[0] == 3 && view.shape[1] == 4 && view.shape[2] == 0);
  /* Dense row-major strides in bytes: 4 for a float, and 4 columns * 4 = 16 for a row. */
  EXPECT(view.strides[0] == 16 && view.strides[1] == 4 && view.strides[2] == 0);
  EXPECT(view.flags == 0 && view.device == 0 && view.reserved[0] == 0 && view.reserved[1] == 0);
  const uint8_t* bytes = view.data;
  int nonzero = 0;
  /* 3 * 4 floats of 4 bytes are 48 bytes, and new_buffer promises them zeroed. The uninit variant
     below makes no such check. */
  for (int i = 0; i < 48; ++i) nonzero += bytes[i] != 0;
  EXPECT(nonzero == 0);

  /* as_buffer says read-only; make_mutable on the exclusive packet works in place. */
  VorlitBuffer ro, rw;
  EXPECT(vorlit_packet_as_buffer(&p, &ro) && ro.flags == VORLIT_BUFFER_READONLY);
  EXPECT(vorlit_packet_make_mutable_buffer(&p, &rw) == VORLIT_OK && rw.data == view.data && rw.flags == 0);
  vorlit_packet_drop(&p);

  const int64_t zero_extent[1] = {0};
  p = vorlit_packet_new_buffer_uninit(1, zero_extent, VORLIT_DTYPE_F64, 0, &view);
  /* Even with no elements the view's data pointer is non-null, unlike that of an adopted null
     buffer. */
  EXPECT(p.owner != NULL && view.data != NULL && view.strides[0] == 8);
  vorlit_packet_drop(&p);

  const int64_t negative[2] = {2, -1};
  /* Serves two cases. With two dimensions the product INT64_MAX * 2 overflows; with one dimension
     the count fits, but at 2 bytes an element the byte size does not, which is reported as a
     stride overflow. */
  const int64_t huge[2] = {INT64_MAX, 2};
  /* Passed to every failing call below; its fill pattern is checked at the end, since a failure
     must not write the caller's view. */
  VorlitBuffer untouched;
  memset(&untouched, 0x77, sizeof untouched);
  const char* shape_text = "vorlit_packet_new_buffer: ndim must be in 1..=8, and shape must be non-null";
  expect_empty(vorlit_packet_new_buffer(0, shape, 0, 0, &untouched), shape_text);
  expect_empty(vorlit_packet_new_buffer(9, shape, 0, 0, &untouched), shape_text);
  expect_empty(vorlit_packet_new_buffer(1, NULL, 0, 0, &untouched), shape_text);
  expect_empty(vorlit_packet_new_buffer_uninit(1, NULL, 0, 0, &untouched),
               "vorlit_packet_new_buffer_uninit: ndim must be in 1..=8, and shape must be non-null");
  expect_empty(vorlit_packet_new_buffer(2, shape, 9, 0, &untouched), "invalid argument or config: unknown dtype 9");
  expect_empty(vorlit_packet_new_buffer(2, shape, 4294967295u, 0, &untouched),
               "invalid argument or config: unknown dtype -1");
  expect_empty(vorlit_packet_new_buffer(2, negative, 0, 0, &untouched),
               "invalid argument or config: shape must not be negative");
  expect_empty(vorlit_packet_new_buffer_uninit(2, huge, 0, 0, &untouched),
               "invalid argument or config: shape product overflow");
  expect_empty(vorlit_packet_new_buffer(1, huge, VORLIT_DTYPE_I16, 0, &untouched),
               "invalid argument or config: buffer stride overflow");
  const uint8_t* u = (const uint8_t*)&untouched;
  int changed = 0;
  for (size_t i = 0; i < sizeof untouched; ++i) changed += u[i] != 0x77;
  EXPECT(changed == 0);
}

/* Copies sources with negative, swapped and skipping strides, and expects a dense row-major result
   with the same logical elements each time. The source strides must never show in the copy. */
static void test_from_buffer_copies_any_layout(void) {
  int32_t m[3][4];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m[r][c] = r * 10 + c;
  VorlitBuffer src;
  memset(&src, 0, sizeof src);
  src.ndim = 2;
  src.dtype = VORLIT_DTYPE_I32;
  /* A read-only source is no obstacle, because the function only reads from it. */
  src.flags = VORLIT_BUFFER_READONLY;

  /* The data pointer is the address of logical element [0][0], not of the lowest byte. Reversed
     rows therefore start at m[2] with a stride of -16. */
  struct {
    const char* what;
    void* data;
    int64_t rows, cols, row_stride, col_stride;
  } cases[] = {
      {"dense", &m[0][0], 3, 4, 16, 4},
      {"reversed rows", &m[2][0], 3, 4, -16, 4},
      {"transposed", &m[0][0], 4, 3, 4, 16},
      {"every other column", &m[0][0], 3, 2, 16, 8},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    src.data = cases[i].data;
    src.shape[0] = cases[i].rows;
    src.shape[1] = cases[i].cols;
    src.strides[0] = cases[i].row_stride;
    src.strides[1] = cases[i].col_stride;
    VorlitPacket p = vorlit_packet_from_buffer(&src, 6);
    VorlitBuffer out;
    EXPECT(vorlit_packet_as_buffer(&p, &out) && p.timestamp == 6 && out.data != src.data);
    /* The dense row stride depends on the columns of the case: 16 for the four-column layouts, 12
       for the transposed one and 8 for every other column. */
    EXPECT(out.shape[0] == cases[i].rows && out.shape[1] == cases[i].cols && out.strides[1] == 4 &&
           out.strides[0] == 4 * cases[i].cols);
    const int32_t* copy = out.data;
    int wrong = 0;
    for (int64_t r = 0; r < cases[i].rows; ++r) {
      for (int64_t c = 0; c < cases[i].cols; ++c) {
        /* Works on a char pointer because strides count bytes. For reversed rows and r = 2 the
           offset is -32, which leads from m[2] back to m[0]. */
        const char* at = (const char*)cases[i].data + r * cases[i].row_stride + c * cases[i].col_stride;
        int32_t want;
        memcpy(&want, at, sizeof want);
        wrong += copy[r * cases[i].cols + c] != want;
      }
    }
    /* Prints the name of the layout, which the check on the next line does not carry. */
    if (wrong) fprintf(stderr, "from_buffer case %s: %d wrong elements\n", cases[i].what, wrong);
    EXPECT(wrong == 0);
    vorlit_packet_drop(&p);
  }
  /* Reversed rows: the first dense row is the source's last. */
  src.data = &m[2][0];
  src.shape[0] = 3;
  src.shape[1] = 4;
  src.strides[0] = -16;
  src.strides[1] = 4;
  VorlitPacket p = vorlit_packet_from_buffer(&src, 0);
  VorlitBuffer out;
  /* Element 0 is m[2][0] = 2 * 10 + 0 = 20, and element 11 is m[0][3] = 3. */
  EXPECT(vorlit_packet_as_buffer(&p, &out) && ((const int32_t*)out.data)[0] == 20 && ((const int32_t*)out.data)[11] == 3);
  vorlit_packet_drop(&p);
}

/* Follows adopted memory through the ways it can be made writable. It is copied when it is
   read-only, otherwise used in place if nobody else holds it. The release count shows at which
   moment the original storage is given back. */
static void test_make_mutable_buffer(void) {
  float storage[6] = {1, 2, 3, 4, 5, 6};
  VorlitBuffer b = dense_f32_2x3(storage);
  b.flags = VORLIT_BUFFER_READONLY;
  b.strides[0] = 4;  /* column-major: the copy comes back dense row-major */
  b.strides[1] = 8;
  atomic_store(&releases, 0);

  /* Read-only and held elsewhere: a dense copy; the memory goes back with the other holder. */
  VorlitPacket p = vorlit_packet_adopt_buffer(&b, 0, count_release, storage);
  VorlitPacket other = vorlit_packet_clone(&p);
  VorlitBuffer w;
  EXPECT(vorlit_packet_make_mutable_buffer(&p, &w) == VORLIT_OK);
  EXPECT(w.data != (void*)storage && p.data == w.data && w.flags == 0 && w.strides[0] == 12 && w.strides[1] == 4);
  /* In the column-major source, element [0][1] lies 8 bytes in, at storage[2], which is 3. In the
     dense copy it must be at index 1; a plain byte copy would give 2 there. */
  EXPECT(((float*)w.data)[1] == 3.0f && atomic_load(&releases) == 0);
  ((float*)w.data)[0] = 100;
  EXPECT(storage[0] == 1);
  vorlit_packet_drop(&other);
  EXPECT(atomic_load(&releases) == 1);
  vorlit_packet_drop(&p);
  /* Packet p now owns an engine-made copy, so dropping it must not call the callback again. */
  EXPECT(atomic_load(&releases) == 1);

  /* Read-only and held by nobody else: released at the copy. */
  p = vorlit_packet_adopt_buffer(&b, 0, count_release, storage);
  /* The count reaches 2 before p is dropped, because p was the only holder of the adopted memory
     and leaves it when it moves to the copy. The view argument may be null. */
  EXPECT(vorlit_packet_make_mutable_buffer(&p, NULL) == VORLIT_OK && atomic_load(&releases) == 2);
  vorlit_packet_drop(&p);

  /* Writable and exclusive: in place, adopted strides kept. */
  b.flags = 0;
  p = vorlit_packet_adopt_buffer(&b, 0, count_release, storage);
  /* The column-major stride of 4 is kept, so callers cannot assume dense strides after this call;
     they have to read them from the view. */
  EXPECT(vorlit_packet_make_mutable_buffer(&p, &w) == VORLIT_OK && w.data == (void*)storage && w.strides[0] == 4);
  vorlit_packet_drop(&p);
  EXPECT(atomic_load(&releases) == 3);

  VorlitPacket n = vorlit_packet_from_i64(1, 0);
  VorlitPacket empty = {NULL, 0, INT64_MIN, NULL, NULL};
  struct {
    VorlitPacket* pkt;
    const char* text;
  } cases[] = {
      {&n, "invalid argument or config: this packet is not an VorlitBuffer"},
      {NULL, "invalid argument or config: pkt is null"},
      {&empty,
       "invalid argument or config: make_mutable requires a caller-owned packet (owner non-null); for a borrowed "
       "input packet, take_input first"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    EXPECT(vorlit_packet_make_mutable_buffer(cases[i].pkt, &w) == VORLIT_ERR_INVALID_ARGUMENT);
    EXPECT_STR("make_mutable_buffer", vorlit_last_error(), cases[i].text);
  }
  EXPECT(n.owner != NULL && vorlit_packet_as_i64(&n, NULL)); /* still a valid owned packet */
  store_marker();
  EXPECT(!vorlit_packet_as_buffer(&n, &w) && !vorlit_packet_as_buffer(NULL, &w) && !vorlit_packet_as_buffer(&empty, NULL));
  EXPECT_STR("as_buffer is silent", vorlit_last_error(), MARKER);
  vorlit_packet_drop(&n);
}

/* ---- types, dtypes, log ------------------------------------------------------ */

static void test_type_ids_and_registry(void) {
  /* Pins one id to a literal value. Ids depend on the name alone, so any change in how they are
     computed shows up here. */
  EXPECT(vorlit_type_id("a") == UINT64_C(0xaf63dc4c8601ec8c));
  const uint64_t id = vorlit_type_id("cabi.values.Point");
  /* Ids below 16 are reserved, as the registration cases below confirm, so a computed id must not
     fall among them. */
  EXPECT(id >= 16 && id == vorlit_type_id("cabi.values.Point"));
  EXPECT(vorlit_type_id("") == 0);
  EXPECT_STR("empty name", vorlit_last_error(), "type name must not be empty");
  /* Null is reported differently from an empty name: it shares its text with malformed UTF-8. */
  EXPECT(vorlit_type_id(NULL) == 0);
  EXPECT_STR("null name", vorlit_last_error(), "type name is empty or not UTF-8");
  EXPECT(vorlit_type_id("\xFF") == 0);
  EXPECT_STR("bad name", vorlit_last_error(), "type name is empty or not UTF-8");

  char wrong_id[200], conflict[300];
  snprintf(wrong_id, sizeof wrong_id, "custom type `cabi.values.Point` must use its stable-name id %llu, got 17",
           (unsigned long long)id);
  snprintf(conflict, sizeof conflict,
           "custom type id %llu is already registered as `cabi.values.Point` (size=8, align=8), cannot register "
           "`cabi.values.Point` (size=16, align=8)",
           (unsigned long long)id);
  /* The order of the cases matters because registration keeps state. The refused calls come first
     and must leave nothing behind. The first success then stores size 8 and align 8, the identical
     repeat is accepted, and only the different size 16 is a conflict. */
  struct {
    uint64_t id;
    const char* name;
    size_t size, align;
    uint32_t status;
    const char* text;
  } cases[] = {
      {5, "", 8, 8, 1, "custom type id 5 is reserved; custom ids must be >= 16"},
      {id, NULL, 8, 8, 1, "type name is empty or not UTF-8"},
      {id, "", 8, 8, 1, "custom type name must not be empty"},
      {id, "cabi.values.Point", 8, 3, 1, "custom type `cabi.values.Point` has invalid layout: size=8, align=3"},
      {id, "cabi.values.Point", 0, 8, 1, "custom type `cabi.values.Point` has invalid layout: size=0, align=8"},
      {17, "cabi.values.Point", 8, 8, 1, wrong_id},
      {id, "cabi.values.Point", 8, 8, 0, NULL},
      {id, "cabi.values.Point", 8, 8, 0, NULL},
      {id, "cabi.values.Point", 16, 8, 1, conflict},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const uint32_t status = vorlit_register_type_descriptor(cases[i].id, cases[i].name, cases[i].size, cases[i].align);
    EXPECT(status == cases[i].status);
    /* Successful cases have no text, because there is no new error to compare. */
    if (cases[i].text != NULL) {
      char expected[400];
      snprintf(expected, sizeof expected, "invalid argument or config: %s", cases[i].text);
      EXPECT_STR("register", vorlit_last_error(), expected);
    }
  }
  EXPECT(vorlit_type_size(id) == 8 && vorlit_type_align(id) == 8);
  /* Only registered custom types have a size and alignment here; built-in and unknown ids both
     answer 0. */
  EXPECT(vorlit_type_size(VORLIT_TYPE_I64) == 0 && vorlit_type_align(VORLIT_TYPE_BUFFER) == 0 && vorlit_type_size(99) == 0);

  struct {
    uint64_t id;
    const char* name;
  } names[] = {{0, "any/undeclared"}, {2, "I64"}, {6, "Buffer"}, {7, "HostObject"}, {12, "type#12"},
               {id, "cabi.values.Point"}, {id + 1, NULL}};
  char unregistered[64];
  snprintf(unregistered, sizeof unregistered, "type#%llu", (unsigned long long)(id + 1));
  /* Filled in at run time because the text contains the computed id. Index 6 must stay the
     position of the id + 1 entry if names are added. */
  names[6].name = unregistered;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    const char* first = vorlit_type_name(names[i].id);
    EXPECT_STR("type name", first, names[i].name);
    /* The same id must give the same address again, also when the name is a made-up "type#" text
       for an id without a registration. */
    EXPECT(vorlit_type_name(names[i].id) == first);
  }

  /* Indexed by dtype: 0 to 8 are known, and the final 0 is the answer for the unknown dtype 9. */
  const size_t sizes[] = {1, 1, 2, 2, 4, 8, 2, 4, 8, 0};
  for (uint32_t d = 0; d < 10; ++d) EXPECT(vorlit_dtype_size(d) == sizes[d]);
  EXPECT(vorlit_dtype_size(4294967295u) == 0);
}

static void ignore_log(void* user, uint32_t level, const char* text) {
  (void)user;
  (void)level;
  (void)text;
}

static void test_log_setter(void) {
  store_marker();
  /* The counter's address merely serves as a non-null user pointer; the callback ignores it. */
  vorlit_set_log_callback(ignore_log, &releases);
  /* A null callback removes the one just installed, so none stays behind after the test. */
  vorlit_set_log_callback(NULL, NULL);
  EXPECT_STR("installing and removing stores nothing", vorlit_last_error(), MARKER);
}

int main(void) {
  test_last_error_is_per_thread();
  test_constructors_and_readers();
  test_metadata_setter_checks_in_order();
  test_metadata_copy_on_write();
  test_metadata_keys_in_byte_order();
  test_make_mutable_bytes();
  test_clone_drop_and_debug_text();
  test_buffer_validation_in_check_order();
  test_empty_descriptions_are_valid();
  test_adopted_memory_released_once_after_last_clone();
  test_new_buffers();
  test_from_buffer_copies_any_layout();
  test_make_mutable_buffer();
  test_type_ids_and_registry();
  test_log_setter();
  /* The success line appears only if no check failed in any test, and the exit status tells the
     caller the same: 0 for success, 1 otherwise. */
  if (check_failures == 0) printf("values: all expectations met\n");
  return check_failures == 0 ? 0 : 1;
}
