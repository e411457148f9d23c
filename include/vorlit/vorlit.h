/*
 * vorlit.h: the C interface of the Vorlit dataflow engine (ABI version 4).
 *
 * Conventions
 *  1. Handles. Every handle a function creates is owned by the caller and is
 *     released with its own free function, which accepts NULL. Handles lent
 *     to kernel entry points (VorlitContext, VorlitContract) are valid only
 *     for the length of that call and are never freed by the caller.
 *  2. Packet values. A VorlitPacket is a plain five-word value (see the
 *     packet section for its kinds). An owned packet holds one reference and
 *     is given back exactly once: with vorlit_packet_drop or by passing it to
 *     a function that consumes it. A packet passed by value to a function is
 *     the engine's from that moment, whatever the result: the engine takes
 *     it over before it checks anything and releases it if the call fails;
 *     the caller's copy of the words is stale afterwards.
 *     Borrowed views (kernel inputs, side packets, observer arguments) carry
 *     the same words as an owned packet but no reference, and the engine
 *     cannot tell the two apart. Dropping a view, rewriting it (the metadata
 *     setters, the make-mutable functions) or passing it to a consuming
 *     function gives back a reference that was never taken and frees the
 *     packet under its lender. Likewise a copy of a record's words is not a
 *     second reference. To keep or hand on a view, make an owned packet of it
 *     with vorlit_packet_clone.
 *  3. Status codes. Functions that return uint32_t return a status: 0
 *     (VORLIT_OK) on success, otherwise one of the VORLIT_ERR_* codes below.
 *  4. The last error. A failed call stores a text in the calling thread's
 *     last-error cell, read with vorlit_last_error(). A status function
 *     stores the full text: the kind's text with the message in place
 *     ("invalid argument or config: path is null"). A function returning a
 *     value reports failure with a neutral value; its own argument checks
 *     store the message alone ("packet must not be null"), while a failed
 *     engine operation stores the engine error's full text, kind text
 *     included; some functions put their own name and ": " in front, as
 *     their comments say. Ordinary misses (a key or name that does not
 *     exist, an index out of range, a reader given a null packet) store
 *     nothing. A success leaves the cell as it was, so read it only right
 *     after a call that reported a failure.
 *  5. Returned strings. A returned const char* is one of: static; interned,
 *     valid as long as its owner (the process, the graph, the node context
 *     or the node options); or held in a per-thread slot of the function
 *     that returned it, valid until that same function is next called on
 *     that thread. Each function's comment says which.
 *  6. Neutral values: NULL for a handle, false for a flag, 0 for a count or
 *     size, SIZE_MAX for an index that does not exist, -1 for a signed
 *     depth, "" for a text, and the empty packet (all zero, timestamp
 *     INT64_MIN) for a packet.
 *  7. Text arguments are NUL-terminated UTF-8; NULL and invalid UTF-8 are
 *     treated alike, as a missing argument.
 *  8. Timeouts are signed milliseconds on the monotonic clock; a negative
 *     value counts as 0. The deadline is taken when the call starts; one
 *     beyond the clock's range (INT64_MAX) never arrives, so the call waits
 *     without end.
 *  9. Threads. Any thread may call any function unless its comment says
 *     otherwise. The last error and the returned-string slots are per
 *     thread: read them on the thread that made the call.
 * 10. No C++ exception and no internal fault ever crosses this interface: a
 *     fault inside the engine is reported as VORLIT_ERR_INTERNAL_PANIC (or
 *     the neutral value) with the last error "internal engine panic (caught
 *     at the FFI boundary)".
 */
#ifndef VORLIT_VORLIT_H
#define VORLIT_VORLIT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VORLIT_EXPORT __attribute__((visibility("default")))
#else
#define VORLIT_EXPORT
#endif

/* Every exported function is noexcept when seen from C++. */
#ifdef __cplusplus
#define VORLIT_NOEXCEPT noexcept
#else
#define VORLIT_NOEXCEPT
#endif

#define VORLIT_ABI_VERSION 4u

/* The status table: X(code, NAME, engine kind, carries a message, display text).
 * A display text ending in ": " is followed by the error's message. */
#define VORLIT_STATUS_MAP(X)                                                              \
  X(1, INVALID_ARGUMENT, InvalidArgument, 1, "invalid argument or config: ")              \
  X(2, NOT_FOUND, NotFound, 1, "not found: ")                                             \
  X(3, KERNEL_FAILED, KernelFailed, 1, "kernel failed: ")                                 \
  X(4, INTERNAL_PANIC, InternalPanic, 1, "internal panic: ")                              \
  X(5, WOULD_BLOCK, WouldBlock, 0, "temporarily unavailable (queue full or no data)")     \
  X(6, TIMEOUT, Timeout, 0, "timeout")                                                    \
  X(7, CANCELLED, Cancelled, 0, "cancelled")                                              \
  X(8, CLOSED, Closed, 0, "closed")                                                       \
  X(9, ABI_MISMATCH, AbiMismatch, 1, "ABI mismatch: ")                                    \
  X(10, UNSUPPORTED, Unsupported, 1, "unsupported in this version: ")                     \
  X(11, INVALID_STATE, InvalidState, 1, "operation not allowed in current state: ")

/* The codes run 1, 2, ... in table order, so the last code is the number of
 * rows; the engine checks that at compile time. */
enum {
  VORLIT_OK = 0,
#define VORLIT_STATUS_ENUM_(code, name, kind, has_message, text) VORLIT_ERR_##name = code,
  VORLIT_STATUS_MAP(VORLIT_STATUS_ENUM_)
#undef VORLIT_STATUS_ENUM_
#define VORLIT_STATUS_ROW_(code, name, kind, has_message, text) +1
  VORLIT_STATUS_LAST_ = 0 VORLIT_STATUS_MAP(VORLIT_STATUS_ROW_)
#undef VORLIT_STATUS_ROW_
};

/* Log callback: level 0 is a run's first error, 1 a warning, 2 information;
 * kernels may use their own levels. `text` is valid only during the call.
 * Called on the logging thread with no engine lock held. What it throws, if
 * written in C++, is dropped; it also runs from teardown paths, so it must
 * not be cancelled either. */
typedef void (*vorlit_log_fn)(void* user_data, uint32_t level, const char* text);

/* The calling thread's last error. Never NULL; "" until a failure is stored
 * on this thread. Valid until the next failure on this thread (or the next
 * vorlit_graph_new on it). */
VORLIT_EXPORT const char* vorlit_last_error(void) VORLIT_NOEXCEPT;

/* The version of this interface: always 4. Takes no lock and cannot fail. */
VORLIT_EXPORT uint32_t vorlit_abi_version(void) VORLIT_NOEXCEPT;

/* ---- Packets ----------------------------------------------------------
 *
 * A packet crosses this interface as the five-word value VorlitPacket,
 * passed and returned by value. Its kinds:
 *  - owned engine packet (owner != NULL, the holder holds one reference):
 *    give it back exactly once, with the drop function or by passing it to
 *    a function that consumes packets;
 *  - borrowed view (owner != NULL, no reference held): valid only while the
 *    call that lent it lasts; never dropped or consumed;
 *  - caller-built packet (owner == NULL, data != NULL): the engine adopts
 *    `data` when the value is consumed and calls release(data) exactly once
 *    when its last reference goes (release may be NULL);
 *  - empty packet (data == NULL, owner == NULL): carries no payload.
 * A value the engine makes never has a NULL `data` unless it is empty, also
 * for payloads of zero length (the word then holds an address that must not
 * be read). `timestamp` belongs to the value, not to the shared body.
 */

/* Gives a caller's memory back; called once, on whichever thread drops the
 * last reference to it. Releases run while the engine tears values down, on
 * paths that cannot be unwound: a release callback must not be cancelled
 * (no pthread_cancel reaching a cancellation point inside it), or the
 * process ends. What it throws, if written in C++, is dropped. */
typedef void (*vorlit_release_fn)(void* ptr);

/* Payload type ids. 8 to 15 are reserved; 16 and up are custom types whose
 * id is the 64-bit FNV-1a hash of their stable name (OR 16 when below 16). */
#define VORLIT_TYPE_NONE UINT64_C(0) /* undeclared: no type check */
#define VORLIT_TYPE_BYTES UINT64_C(1)
#define VORLIT_TYPE_I64 UINT64_C(2)
#define VORLIT_TYPE_F64 UINT64_C(3)
#define VORLIT_TYPE_BOOL UINT64_C(4)
#define VORLIT_TYPE_STR UINT64_C(5)
#define VORLIT_TYPE_BUFFER UINT64_C(6)
#define VORLIT_TYPE_HOST_OBJECT UINT64_C(7) /* reserved, not enabled */

/* Buffer element types (VORLIT_DTYPE codes, uint32_t); element sizes
 * 1, 1, 2, 2, 4, 8, 2, 4, 8 bytes. */
#define VORLIT_DTYPE_U8 0u
#define VORLIT_DTYPE_I8 1u
#define VORLIT_DTYPE_U16 2u
#define VORLIT_DTYPE_I16 3u
#define VORLIT_DTYPE_I32 4u
#define VORLIT_DTYPE_I64 5u
#define VORLIT_DTYPE_F16 6u
#define VORLIT_DTYPE_F32 7u
#define VORLIT_DTYPE_F64 8u

typedef struct VorlitPacket {
  const void* data;          /* payload content; NULL only for the empty packet */
  uint64_t type_id;          /* VORLIT_TYPE_* or a custom id; 0 when empty */
  int64_t timestamp;         /* this value's timestamp */
  void* owner;               /* engine packet body, or NULL (caller-built or empty) */
  vorlit_release_fn release; /* caller-built values only; NULL in engine values */
} VorlitPacket;

#ifdef __cplusplus
#define VORLIT_STATIC_ASSERT_(cond, msg) static_assert(cond, msg)
#else
#define VORLIT_STATIC_ASSERT_(cond, msg) _Static_assert(cond, msg)
#endif
VORLIT_STATIC_ASSERT_(sizeof(VorlitPacket) == 40, "VorlitPacket is five 64-bit words");
VORLIT_STATIC_ASSERT_(offsetof(VorlitPacket, type_id) == 8 && offsetof(VorlitPacket, timestamp) == 16 &&
                          offsetof(VorlitPacket, owner) == 24 && offsetof(VorlitPacket, release) == 32,
                      "VorlitPacket field offsets");

/* Constructors. Each returns an owned packet with an empty metadata map and
 * `ts` in its timestamp word; the payload is a copy, the caller keeps its
 * arguments. On an internal fault: the empty packet. */
VORLIT_EXPORT VorlitPacket vorlit_packet_from_i64(int64_t value, int64_t ts) VORLIT_NOEXCEPT;
VORLIT_EXPORT VorlitPacket vorlit_packet_from_f64(double value, int64_t ts) VORLIT_NOEXCEPT;
VORLIT_EXPORT VorlitPacket vorlit_packet_from_bool(bool value, int64_t ts) VORLIT_NOEXCEPT;
/* A NULL or non-UTF-8 text gives the empty text. */
VORLIT_EXPORT VorlitPacket vorlit_packet_from_str(const char* text, int64_t ts) VORLIT_NOEXCEPT;
/* A NULL `data` or `len` 0 gives a zero-length payload (its data word is
 * still non-NULL and must not be read). */
VORLIT_EXPORT VorlitPacket vorlit_packet_from_bytes(const void* data, size_t len, int64_t ts) VORLIT_NOEXCEPT;

/* Payload readers. True when `pkt` is an owned packet or a borrowed view
 * whose payload is of the named kind; the value then goes to each non-NULL
 * out-pointer. Otherwise false, nothing written, last error untouched. A
 * caller-built packet always reads false. They look at the engine body, not
 * at the data or type_id words; they take no lock and allocate nothing.
 * Returned text and byte pointers point into the payload: valid while the
 * reference they were read through is held and not made mutable. */
VORLIT_EXPORT bool vorlit_packet_as_i64(const VorlitPacket* pkt, int64_t* out) VORLIT_NOEXCEPT;
VORLIT_EXPORT bool vorlit_packet_as_f64(const VorlitPacket* pkt, double* out) VORLIT_NOEXCEPT;
VORLIT_EXPORT bool vorlit_packet_as_bool(const VorlitPacket* pkt, bool* out) VORLIT_NOEXCEPT;
/* The payload's own NUL-terminated text. */
VORLIT_EXPORT bool vorlit_packet_as_str(const VorlitPacket* pkt, const char** out) VORLIT_NOEXCEPT;
/* Byte payloads only (a text is not bytes). A zero-length payload gives a
 * non-NULL pointer that must not be read. */
VORLIT_EXPORT bool vorlit_packet_as_bytes(const VorlitPacket* pkt, const uint8_t** data, size_t* len) VORLIT_NOEXCEPT;

/* Metadata readers: keys are non-empty UTF-8 texts in bytewise order; a key
 * holds one bool, integer, float or text. False for a NULL `pkt`, a NULL
 * owner, a NULL or non-UTF-8 key, a missing key, or (the typed getters) a
 * value of another type; none of them sets the last error. Owned packets and
 * borrowed views alike. */
VORLIT_EXPORT bool vorlit_packet_has_metadata(const VorlitPacket* pkt, const char* key) VORLIT_NOEXCEPT;
VORLIT_EXPORT bool vorlit_packet_metadata_i64(const VorlitPacket* pkt, const char* key, int64_t* out) VORLIT_NOEXCEPT;
VORLIT_EXPORT bool vorlit_packet_metadata_f64(const VorlitPacket* pkt, const char* key, double* out) VORLIT_NOEXCEPT;
VORLIT_EXPORT bool vorlit_packet_metadata_bool(const VorlitPacket* pkt, const char* key, bool* out) VORLIT_NOEXCEPT;
/* `*out` receives a copy in this function's per-thread slot, valid until its
 * next successful call on this thread (the slot is replaced only when the
 * result is true, also when `out` is NULL). */
VORLIT_EXPORT bool vorlit_packet_metadata_str(const VorlitPacket* pkt, const char* key, const char** out) VORLIT_NOEXCEPT;
/* The number of entries; 0 for a NULL `pkt` or owner. No lock, no barrier. */
VORLIT_EXPORT size_t vorlit_packet_metadata_count(const VorlitPacket* pkt) VORLIT_NOEXCEPT;
/* The index-th key in bytewise order, copied into this function's per-thread
 * slot (valid until its next non-NULL result on this thread); NULL when
 * `pkt` or its owner is NULL or `index` is not below the count. */
VORLIT_EXPORT const char* vorlit_packet_metadata_key_at(const VorlitPacket* pkt, size_t index) VORLIT_NOEXCEPT;

/* Metadata writers. They rewrite `*pkt`, which must be an owned engine
 * packet (never a borrowed view or a stale copy of the words: see
 * convention 2; make a view owned with vorlit_packet_clone first). The change
 * is this value's alone: a body shared with other references is replaced,
 * for this value only, by a copy that shares the payload, so the rewritten
 * `*pkt` may carry a new owner word; keep using the rewritten value. The
 * payload is never copied. Status 1 with "invalid argument or config: "
 * before "metadata string must be valid UTF-8" (set_metadata_str, checked
 * first), "packet must not be null", "metadata key must not be empty" or
 * "metadata can only be set on an owned engine packet"; `*pkt` is then
 * untouched. `*pkt` must not be read or written by another thread during the
 * call. */
VORLIT_EXPORT uint32_t vorlit_packet_set_metadata_i64(VorlitPacket* pkt, const char* key, int64_t value) VORLIT_NOEXCEPT;
VORLIT_EXPORT uint32_t vorlit_packet_set_metadata_f64(VorlitPacket* pkt, const char* key, double value) VORLIT_NOEXCEPT;
VORLIT_EXPORT uint32_t vorlit_packet_set_metadata_bool(VorlitPacket* pkt, const char* key, bool value) VORLIT_NOEXCEPT;
/* The text is copied; the caller keeps its string. */
VORLIT_EXPORT uint32_t vorlit_packet_set_metadata_str(VorlitPacket* pkt, const char* key, const char* value) VORLIT_NOEXCEPT;
/* Removes the key from this value's own map, rewriting `*pkt` as the setters
 * do (also when the key is absent). True when the key was present. A NULL
 * `pkt` or key gives false silently; a NULL owner false with the last error
 * "metadata can only be removed from an owned engine packet". Owned packets
 * only, as for the setters. */
VORLIT_EXPORT bool vorlit_packet_remove_metadata(VorlitPacket* pkt, const char* key) VORLIT_NOEXCEPT;

/* Exclusive, writable bytes of a byte payload: in place when nobody else
 * shares it, else on a copy made for this value. Rewrites `*pkt` (owned
 * packets only, as for the setters) in every case after its two own checks,
 * so a shared payload of another built-in kind has been copied even when the
 * call then fails with "this packet is not BYTES". Status 1 texts: "pkt is
 * null", "make_mutable requires a caller-owned packet", "this packet is not
 * BYTES", "custom payload cannot be copied by the engine (only builtin types
 * support CoW)", "this packet is not a builtin payload; CoW not supported".
 * The bytes stay writable while this reference is held and unchanged. */
VORLIT_EXPORT uint32_t vorlit_packet_make_mutable_bytes(VorlitPacket* pkt, uint8_t** data, size_t* len) VORLIT_NOEXCEPT;

/* A new owned reference to the same body (one atomic increment, nothing
 * copied), with the source's timestamp. Works on owned packets and borrowed
 * views alike: this is how a view becomes a packet the caller may keep, pass
 * on or rewrite. A NULL `pkt` gives the empty packet silently; a NULL owner
 * the empty packet and the last error "vorlit_packet_clone can only be used
 * on engine-held packets (owner non-null)". */
VORLIT_EXPORT VorlitPacket vorlit_packet_clone(const VorlitPacket* pkt) VORLIT_NOEXCEPT;

/* Gives the value back and resets `*pkt` to the empty packet, so a second
 * drop does nothing: an owned packet returns its reference (one atomic
 * decrement; the last one frees the body and calls any release callback of
 * its payload, on this thread); a caller-built packet calls release(data)
 * once when both are non-NULL. Never drop a borrowed view or a copy of words
 * already given back (convention 2). NULL does nothing. */
VORLIT_EXPORT void vorlit_packet_drop(VorlitPacket* pkt) VORLIT_NOEXCEPT;

/* "Packet{type=type#2, ts=5}" from the record's words alone ("Empty" when
 * data is NULL; "Packet{null}" for NULL). The text lives in this function's
 * per-thread slot until its next call on this thread. */
VORLIT_EXPORT const char* vorlit_packet_debug_string(const VorlitPacket* pkt) VORLIT_NOEXCEPT;

/* ---- Buffers ------------------------------------------------------------
 *
 * An n-dimensional numeric buffer is described by VorlitBuffer: element
 * (i0, ..., in-1) is at data + sum(ik * strides[k]); strides are in bytes
 * and may be negative, zero or larger than dense. Entries beyond `ndim`, the
 * reserved words and every flag but VORLIT_BUFFER_READONLY must be 0; a shape
 * with a zero extent describes no elements and may have a NULL `data`.
 * Views the engine writes borrow the packet's memory: valid while the
 * reference they were read through is held and not made mutable. */
#define VORLIT_BUFFER_READONLY 1u
#define VORLIT_DEVICE_CPU 0

typedef struct VorlitBuffer {
  void* data;           /* element (0, ..., 0) */
  int64_t shape[8];     /* extents; 0 beyond ndim */
  int64_t strides[8];   /* byte distances; 0 beyond ndim */
  int32_t ndim;         /* 1 to 8 */
  uint32_t dtype;       /* VORLIT_DTYPE_* */
  uint32_t flags;       /* VORLIT_BUFFER_READONLY or 0 */
  int32_t device;       /* VORLIT_DEVICE_CPU */
  uint64_t reserved[2]; /* 0 */
} VorlitBuffer;

VORLIT_STATIC_ASSERT_(sizeof(VorlitBuffer) == 168, "VorlitBuffer is 168 bytes");
VORLIT_STATIC_ASSERT_(offsetof(VorlitBuffer, data) == 0 && offsetof(VorlitBuffer, shape) == 8 &&
                          offsetof(VorlitBuffer, strides) == 72 && offsetof(VorlitBuffer, ndim) == 136 &&
                          offsetof(VorlitBuffer, dtype) == 140 && offsetof(VorlitBuffer, flags) == 144 &&
                          offsetof(VorlitBuffer, device) == 148 && offsetof(VorlitBuffer, reserved) == 152,
                      "VorlitBuffer field offsets");

/* Wraps the caller's memory, without copying, in an owned packet of type
 * VORLIT_TYPE_BUFFER (data word 1 when src->data is NULL). The memory is lent
 * until release_fn(user_data) runs, exactly once, on whichever thread gives
 * back the last reference; a read-only buffer is never written (a writable
 * view of it lands on a copy). On failure the empty packet, release_fn is
 * never called and the memory stays the caller's; the last error is
 * "vorlit_packet_adopt_buffer: " followed by "src is null", "release_fn is
 * null" or the validation error's full text. */
VORLIT_EXPORT VorlitPacket vorlit_packet_adopt_buffer(const VorlitBuffer* src, int64_t ts, vorlit_release_fn release_fn,
                                                      void* user_data) VORLIT_NOEXCEPT;

/* A new dense row-major buffer of `ndim` extents (only shape[0..ndim) is
 * read), zero-filled, as an owned packet of type VORLIT_TYPE_BUFFER; `*view`
 * (when non-NULL) receives a writable view with flags 0. Inside a kernel call
 * the memory comes from the graph's buffer pool and goes back to it with the
 * last reference; elsewhere from the heap. On failure the empty packet and
 * `*view` untouched; the last error is "vorlit_packet_new_buffer: ndim must
 * be in 1..=8, and shape must be non-null", a layout error's full text
 * ("invalid argument or config: unknown dtype 9"), or
 * "vorlit_packet_new_buffer: cannot allocate {} buffer bytes". */
VORLIT_EXPORT VorlitPacket vorlit_packet_new_buffer(uint32_t ndim, const int64_t* shape, uint32_t dtype, int64_t ts,
                                                    VorlitBuffer* view) VORLIT_NOEXCEPT;
/* As vorlit_packet_new_buffer without the zero fill (contents unspecified);
 * its texts begin with its own name. */
VORLIT_EXPORT VorlitPacket vorlit_packet_new_buffer_uninit(uint32_t ndim, const int64_t* shape, uint32_t dtype,
                                                           int64_t ts, VorlitBuffer* view) VORLIT_NOEXCEPT;

/* A dense engine copy of the described elements in row-major order, as an
 * owned packet; the source is not referenced afterwards. On failure the
 * empty packet with the last error "vorlit_packet_from_buffer: " followed by
 * "src is null", the validation error's full text, or "invalid shape/dtype"
 * (also when the copy cannot be allocated). */
VORLIT_EXPORT VorlitPacket vorlit_packet_from_buffer(const VorlitBuffer* src, int64_t ts) VORLIT_NOEXCEPT;

/* True for a packet (owned or borrowed view) holding an engine or adopted
 * buffer; `*out` (when non-NULL) receives a read-only view (flags 1, whatever
 * the buffer's own state). False otherwise, last error untouched. */
VORLIT_EXPORT bool vorlit_packet_as_buffer(const VorlitPacket* pkt, VorlitBuffer* out) VORLIT_NOEXCEPT;

/* Copy-on-write, then a writable view (flags 0) in `*out`: in place when the
 * buffer is this value's alone and writable, else on a dense copy that
 * replaces it in this value (adopted memory stays with its other holders, or
 * is released now when there are none). Rewrites `*pkt`: owned packets only,
 * never a borrowed input (take it out of its context first). Status 1 texts:
 * "pkt is null", "make_mutable requires a caller-owned packet (owner
 * non-null); for a borrowed input packet, take_input first", "this packet is
 * not an VorlitBuffer", "cannot get a writable view of an empty packet",
 * "buffer element offset overflow". */
VORLIT_EXPORT uint32_t vorlit_packet_make_mutable_buffer(VorlitPacket* pkt, VorlitBuffer* out) VORLIT_NOEXCEPT;

/* ---- Types, dtypes and the log ------------------------------------------ */

/* The stable id of a custom type name: 64-bit FNV-1a of its bytes, OR 16
 * when below 16; the same in every process. The registry is not consulted.
 * 0 on failure (no stable id is 0), with the last error "type name is empty
 * or not UTF-8" (NULL or invalid UTF-8) or "type name must not be empty". No
 * lock. */
VORLIT_EXPORT uint64_t vorlit_type_id(const char* stable_name) VORLIT_NOEXCEPT;

/* Registers a custom payload type under its stable id, process-wide and for
 * good; registering the same (id, name, size, align) again succeeds. Status
 * 1 for a NULL or non-UTF-8 name, a reserved id (below 16), an empty name, a
 * size of 0 or an alignment that is not a power of two, an id that is not
 * the name's stable id, or a conflict with an earlier registration; the
 * registry is then unchanged. */
VORLIT_EXPORT uint32_t vorlit_register_type_descriptor(uint64_t type_id, const char* name, size_t size,
                                                       size_t align) VORLIT_NOEXCEPT;

/* The display name of a type id ("I64", a registered name, "type#12"),
 * interned for the life of the process: the same text always gives the same
 * pointer, and every distinct text asked for is kept. "" on an internal
 * fault only. */
VORLIT_EXPORT const char* vorlit_type_name(uint64_t type_id) VORLIT_NOEXCEPT;
/* The registered size and alignment of a custom type; 0 for any id without a
 * registration (the built-in ids included). */
VORLIT_EXPORT size_t vorlit_type_size(uint64_t type_id) VORLIT_NOEXCEPT;
VORLIT_EXPORT size_t vorlit_type_align(uint64_t type_id) VORLIT_NOEXCEPT;

/* The element size of a dtype (1, 1, 2, 2, 4, 8, 2, 4, 8 for 0 to 8), 0 for
 * any other value. No lock, cannot fail. */
VORLIT_EXPORT size_t vorlit_dtype_size(uint32_t dtype) VORLIT_NOEXCEPT;

/* Installs the process-wide log callback for every graph and thread; NULL
 * removes it. The callback runs on whichever thread logs, possibly several at
 * once, never under an engine lock, and may call back into this interface.
 * A log call that read the previous pair just before the replacement may
 * still be running it on another thread after this returns: keep a replaced
 * callback callable, and its user data valid, until the graphs that were
 * logging have stopped. The engine never frees user_data. */
VORLIT_EXPORT void vorlit_set_log_callback(vorlit_log_fn callback, void* user_data) VORLIT_NOEXCEPT;

/* ---- Kernels: the plug-in table ------------------------------------------
 *
 * A kernel reaches the engine as a name, this table of six entry points, an
 * opaque user-data pointer and an implementation-language code. The table is
 * copied at registration, so the caller's table need not outlive the call;
 * the user data is never dereferenced or freed by the engine and must stay
 * valid for the life of the process (registrations are never removed).
 *
 *  create(user_data)            once per kernel instance, while a graph node
 *                               or runner is built; returns the kernel state
 *                               (NULL is accepted and passed on as NULL).
 *  get_contract(user_data, c)   once per contract, before create; declares
 *                               port types and required side packets.
 *  open / process / close       (state, context); 0 is success, any other
 *                               value a failure whose text the kernel left in
 *                               the context. A missing open or close counts
 *                               as 0; process is the only required entry.
 *  destroy(state)               once per instance, only for a non-NULL state.
 *                               It runs on teardown paths that cannot be
 *                               unwound: destroy must not be cancelled (no
 *                               pthread_cancel reaching a cancellation point
 *                               inside it), or the process ends.
 *
 * VorlitContract and VorlitContext handles are lent for the length of one
 * call and are never freed by the kernel. */
typedef struct VorlitContext VorlitContext;
typedef struct VorlitContract VorlitContract;

typedef struct vorlit_kernel_vtable {
  void* (*create)(void* user_data);
  void (*get_contract)(void* user_data, VorlitContract* contract);
  int32_t (*open)(void* state, VorlitContext* context);
  int32_t (*process)(void* state, VorlitContext* context);
  int32_t (*close)(void* state, VorlitContext* context);
  void (*destroy)(void* state);
} vorlit_kernel_vtable;

VORLIT_STATIC_ASSERT_(sizeof(vorlit_kernel_vtable) == 48, "vorlit_kernel_vtable is six machine words");

/* Why a kernel is being closed, read with vorlit_ctx_close_reason during
 * close (0 during open and process). */
#define VORLIT_CLOSE_NORMAL 0u
#define VORLIT_CLOSE_ERROR 1u
#define VORLIT_CLOSE_CANCELLED 2u

/* ---- Kernel context ------------------------------------------------------
 *
 * Called by a kernel on the thread running its entry, with the context it
 * was lent; the context belongs to that call alone. Every function accepts a
 * NULL handle and then answers its neutral value (or does nothing). An
 * out-of-range port answers the neutral value too, and ordinary misses never
 * set the last error. Names come back interned in the context, valid as long
 * as the context (the graph or runner that owns it) and the same pointer for
 * the same name, so a name's later uses allocate nothing.
 *
 * Packets read from the context (vorlit_ctx_input, vorlit_ctx_input_at,
 * vorlit_ctx_side_packet) are borrowed views, valid during the entry call
 * only: the engine holds them and no reference is taken. Never drop a view,
 * never rewrite it, and never pass it to vorlit_ctx_emit or any other
 * consuming function: `vorlit_ctx_emit(ctx, 0, vorlit_ctx_input(ctx, 0))`
 * gives back a reference the kernel never held and frees the input while the
 * engine still uses it, and the engine cannot detect it. To pass an input on,
 * use vorlit_ctx_forward; to keep or change it, take an owned packet with
 * vorlit_packet_clone or vorlit_ctx_take_input. */

/* The number of input ports (0 for NULL). No barrier. */
VORLIT_EXPORT size_t vorlit_ctx_num_inputs(VorlitContext* ctx) VORLIT_NOEXCEPT;
/* A borrowed view of the port's current packet (the first of its batch, else
 * its slot's packet); the empty packet when there is none. Valid during this
 * call only; never drop, rewrite or emit it (see above). */
VORLIT_EXPORT VorlitPacket vorlit_ctx_input(VorlitContext* ctx, size_t port) VORLIT_NOEXCEPT;
/* The batch length, else 1 for a filled slot, else 0. No barrier. */
VORLIT_EXPORT size_t vorlit_ctx_input_count(VorlitContext* ctx, size_t port) VORLIT_NOEXCEPT;
/* A borrowed view of the batch's packet at `index` (the slot's packet for
 * index 0 when there is no batch); the empty packet past the end. Valid
 * during this call only; never drop, rewrite or emit it. */
VORLIT_EXPORT VorlitPacket vorlit_ctx_input_at(VorlitContext* ctx, size_t port, size_t index) VORLIT_NOEXCEPT;
/* True when the port has no current packet or it carries no payload (also
 * for NULL or an out-of-range port). No barrier. */
VORLIT_EXPORT bool vorlit_ctx_input_is_empty(VorlitContext* ctx, size_t port) VORLIT_NOEXCEPT;
/* True once the port is closed with nothing left queued. No barrier. */
VORLIT_EXPORT bool vorlit_ctx_input_is_done(VorlitContext* ctx, size_t port) VORLIT_NOEXCEPT;
/* The data word of the current packet's view (NULL when there is none);
 * borrowed like the view. */
VORLIT_EXPORT const void* vorlit_ctx_input_payload(VorlitContext* ctx, size_t port) VORLIT_NOEXCEPT;
/* The timestamp of the input set being processed; INT64_MIN (Unset) during
 * open and for NULL. No barrier. */
VORLIT_EXPORT int64_t vorlit_ctx_input_timestamp(VorlitContext* ctx) VORLIT_NOEXCEPT;
/* Takes the slot's packet out as an owned packet (the kernel drops or emits
 * it); the slot stays empty for the rest of the call. A port filled through
 * its batch gives the empty packet. */
VORLIT_EXPORT VorlitPacket vorlit_ctx_take_input(VorlitContext* ctx, size_t port) VORLIT_NOEXCEPT;

/* The number of output ports (0 for NULL). No barrier. */
VORLIT_EXPORT size_t vorlit_ctx_num_outputs(VorlitContext* ctx) VORLIT_NOEXCEPT;
/* Stages `pkt` on the output port; an Unset timestamp takes the input set's.
 * Consumes `pkt` in every case, before anything is checked: a NULL handle
 * drops it, and an out-of-range port drops it and stores "invalid argument or
 * config: node `{}`: emit output port index {} out of range (of {} total)"
 * both in the context's error slot and as the last error. Pass only owned
 * packets, never a borrowed view (see above: use vorlit_ctx_forward for an
 * input, or a clone). Answers 0, or the failure's status code (1, and for a
 * NULL handle 1 without touching the last error): a kernel that must not
 * lose the packet returns a non-zero status from its entry when this is not
 * 0. */
VORLIT_EXPORT uint32_t vorlit_ctx_emit(VorlitContext* ctx, size_t port, VorlitPacket pkt) VORLIT_NOEXCEPT;
/* Stages a shared reference to the input slot's packet on the output port,
 * keeping its timestamp: the safe way to pass an input on. An empty slot or
 * out-of-range input port stores "invalid argument or config: node `{}`:
 * forward input port {} is empty or out of range" in the error slot and as
 * the last error; a bad output port fails as vorlit_ctx_emit does. Answers 0
 * or the failure's status code, as vorlit_ctx_emit does. */
VORLIT_EXPORT uint32_t vorlit_ctx_forward(VorlitContext* ctx, size_t in_port, size_t out_port) VORLIT_NOEXCEPT;
/* Promises that the port carries nothing earlier than `ts` for this call,
 * replacing an earlier promise; ignored for NULL or an out-of-range port. No
 * barrier. */
VORLIT_EXPORT void vorlit_ctx_set_next_ts_bound(VorlitContext* ctx, size_t port, int64_t ts) VORLIT_NOEXCEPT;

/* A borrowed view of the named side packet, or the empty packet (NULL or
 * non-UTF-8 name, no such packet). Valid during this call only; never drop,
 * rewrite or emit it. */
VORLIT_EXPORT VorlitPacket vorlit_ctx_side_packet(VorlitContext* ctx, const char* name) VORLIT_NOEXCEPT;
VORLIT_EXPORT bool vorlit_ctx_has_side_packet(VorlitContext* ctx, const char* name) VORLIT_NOEXCEPT;

/* Names, interned in the context ("" for NULL or an out-of-range port). A
 * runner's context is named "kernel_runner". */
VORLIT_EXPORT const char* vorlit_ctx_node_name(VorlitContext* ctx) VORLIT_NOEXCEPT;
VORLIT_EXPORT const char* vorlit_ctx_kernel_name(VorlitContext* ctx) VORLIT_NOEXCEPT;
VORLIT_EXPORT const char* vorlit_ctx_input_name(VorlitContext* ctx, size_t port) VORLIT_NOEXCEPT;
VORLIT_EXPORT const char* vorlit_ctx_output_name(VorlitContext* ctx, size_t port) VORLIT_NOEXCEPT;
/* Port lookups: SIZE_MAX when there is no such port. A NULL or non-UTF-8
 * name or tag is looked up as "", so a NULL tag with index k finds the k-th
 * port declared without a tag. */
VORLIT_EXPORT size_t vorlit_ctx_input_index(VorlitContext* ctx, const char* name) VORLIT_NOEXCEPT;
VORLIT_EXPORT size_t vorlit_ctx_output_index(VorlitContext* ctx, const char* name) VORLIT_NOEXCEPT;
VORLIT_EXPORT size_t vorlit_ctx_input_id(VorlitContext* ctx, const char* tag, size_t index) VORLIT_NOEXCEPT;
VORLIT_EXPORT size_t vorlit_ctx_output_id(VorlitContext* ctx, const char* tag, size_t index) VORLIT_NOEXCEPT;

/* Logs "[<node name>] <text>" at `level` through the process log callback,
 * on this thread; with no callback installed nothing is formatted. NULL or
 * non-UTF-8 text logs nothing. */
VORLIT_EXPORT void vorlit_ctx_log(VorlitContext* ctx, uint32_t level, const char* text) VORLIT_NOEXCEPT;
/* Adds `delta` (wrapping) to the graph's named counter, shared by every node
 * using that name; a NULL or non-UTF-8 name does nothing. */
VORLIT_EXPORT void vorlit_ctx_counter_add(VorlitContext* ctx, const char* name, int64_t delta) VORLIT_NOEXCEPT;
/* Stores a copy of `text` as this call's error, replacing an earlier one (""
 * included); read only when the entry returns non-zero. NULL or non-UTF-8
 * text keeps the earlier one. */
VORLIT_EXPORT void vorlit_ctx_set_error(VorlitContext* ctx, const char* text) VORLIT_NOEXCEPT;

/* Source nodes: no more production after this call. No barrier. */
VORLIT_EXPORT void vorlit_ctx_source_done(VorlitContext* ctx) VORLIT_NOEXCEPT;
/* Source nodes: call again no earlier than `ms` milliseconds from now (0 is a
 * set delay of zero); replaces an earlier value. No barrier. */
VORLIT_EXPORT void vorlit_ctx_source_yield(VorlitContext* ctx, uint64_t ms) VORLIT_NOEXCEPT;
/* VORLIT_CLOSE_* during close; 0 otherwise and for NULL. No barrier. */
VORLIT_EXPORT uint32_t vorlit_ctx_close_reason(VorlitContext* ctx) VORLIT_NOEXCEPT;

/* ---- Kernel options --------------------------------------------------------
 *
 * The node's options by dotted path ("roi.x": key x of the mapping under
 * roi; every '.' splits, empty segments kept, sequences are never indexed).
 * A NULL handle, a NULL or non-UTF-8 path, or a value of another kind gives
 * the caller's default, false or 0, without a last error. Texts handed out
 * are interned in the options: they live as long as the options do, which
 * for a graph node is the life of the graph and for a kernel runner until its
 * options are next replaced with vorlit_kernel_runner_set_options_json (the
 * kernel state may outlive them: copy a text that must survive that). */
VORLIT_EXPORT bool vorlit_ctx_has_option(VorlitContext* ctx, const char* path) VORLIT_NOEXCEPT;
VORLIT_EXPORT bool vorlit_ctx_option_bool(VorlitContext* ctx, const char* path, bool def) VORLIT_NOEXCEPT;
/* Integers only; an unsigned value above INT64_MAX comes back as its bit
 * pattern (18446744073709551615 is -1). */
VORLIT_EXPORT int64_t vorlit_ctx_option_i64(VorlitContext* ctx, const char* path, int64_t def) VORLIT_NOEXCEPT;
/* Any integer or float. */
VORLIT_EXPORT double vorlit_ctx_option_f64(VorlitContext* ctx, const char* path, double def) VORLIT_NOEXCEPT;
/* A string value, interned; otherwise `def` exactly as given (may be NULL). */
VORLIT_EXPORT const char* vorlit_ctx_option_str(VorlitContext* ctx, const char* path, const char* def) VORLIT_NOEXCEPT;
/* The length of the sequence at the path, else 0. */
VORLIT_EXPORT size_t vorlit_ctx_option_count(VorlitContext* ctx, const char* path) VORLIT_NOEXCEPT;
/* Arrays: write the first min(length, capacity) items to `out` (nothing when
 * `out` is NULL) and return the sequence's full length (0 when there is no
 * sequence). An item of another kind is written as 0.0, 0 or an interned "". */
VORLIT_EXPORT size_t vorlit_ctx_option_f64_array(VorlitContext* ctx, const char* path, double* out,
                                                 size_t capacity) VORLIT_NOEXCEPT;
VORLIT_EXPORT size_t vorlit_ctx_option_i64_array(VorlitContext* ctx, const char* path, int64_t* out,
                                                 size_t capacity) VORLIT_NOEXCEPT;
VORLIT_EXPORT size_t vorlit_ctx_option_str_array(VorlitContext* ctx, const char* path, const char** out,
                                                 size_t capacity) VORLIT_NOEXCEPT;
/* Required readers: status 0 with the value in `*out` (when non-NULL), else
 * status 1 and `*out` untouched, with the last error "invalid argument or
 * config: " followed by "context is null", "parameter name is null" or "node
 * `{}`: required parameter options.{} is missing or type mismatch". They do
 * not touch the context's error slot: a kernel that fails because of them
 * sets its own text. */
VORLIT_EXPORT uint32_t vorlit_ctx_require_option_bool(VorlitContext* ctx, const char* path, bool* out) VORLIT_NOEXCEPT;
VORLIT_EXPORT uint32_t vorlit_ctx_require_option_i64(VorlitContext* ctx, const char* path,
                                                     int64_t* out) VORLIT_NOEXCEPT;
VORLIT_EXPORT uint32_t vorlit_ctx_require_option_f64(VorlitContext* ctx, const char* path,
                                                     double* out) VORLIT_NOEXCEPT;
VORLIT_EXPORT uint32_t vorlit_ctx_require_option_str(VorlitContext* ctx, const char* path,
                                                     const char** out) VORLIT_NOEXCEPT;
/* The options as compact JSON ("{}" for none), interned in the options; "{}"
 * for NULL. */
VORLIT_EXPORT const char* vorlit_ctx_options_json(VorlitContext* ctx) VORLIT_NOEXCEPT;

/* ---- Kernel registration and contracts ------------------------------------ */

/* Registers a kernel under `name` with language code 0. The table and the
 * name are copied (the caller's table may be freed at once); `user_data` is
 * passed unchanged to create and get_contract of every instance and must
 * stay valid for the life of the process, since registrations are never
 * removed. Status 1 with "invalid argument or config: " followed by "kernel
 * name is empty or not UTF-8", "kernel `{}` vtable is null", "kernel name must
 * not be empty", "kernel `{}` vtable is missing process (the only required
 * callback)" or "kernel `{}` already registered" (the first registration
 * stays). Any thread, also while graphs run. */
VORLIT_EXPORT uint32_t vorlit_register_kernel(const char* name, const vorlit_kernel_vtable* vtable,
                                              void* user_data) VORLIT_NOEXCEPT;
/* As vorlit_register_kernel with an implementation-language code (0 not
 * stated, which is what vorlit_register_kernel passes, 2 the kernel SDK,
 * 3 Python, 4 C); 5 and above fail first, with "unknown kernel
 * implementation language id {}". The code changes no behaviour; the DOT
 * views name it in node labels ("unknown", "C++", "Python", "C"). */
VORLIT_EXPORT uint32_t vorlit_register_kernel_with_language(const char* name, const vorlit_kernel_vtable* vtable,
                                                            void* user_data, uint32_t language) VORLIT_NOEXCEPT;

/* Called from get_contract with the contract it was lent. NULL handles give
 * 0, "" or SIZE_MAX, and the setters then do nothing. No function here sets
 * the last error: the setters report only through the contract's error, of
 * which the first is kept and which refuses the node (or runner). */
VORLIT_EXPORT size_t vorlit_contract_num_inputs(VorlitContract* contract) VORLIT_NOEXCEPT;
VORLIT_EXPORT size_t vorlit_contract_num_outputs(VorlitContract* contract) VORLIT_NOEXCEPT;
/* Port names, interned for the life of the process (the same pointer for the
 * same name across contracts, graphs and runners); "" out of range. */
VORLIT_EXPORT const char* vorlit_contract_input_name(VorlitContract* contract, size_t port) VORLIT_NOEXCEPT;
VORLIT_EXPORT const char* vorlit_contract_output_name(VorlitContract* contract, size_t port) VORLIT_NOEXCEPT;
/* Lookups as for the context: SIZE_MAX when absent; NULL name or tag as "". */
VORLIT_EXPORT size_t vorlit_contract_input_index(VorlitContract* contract, const char* name) VORLIT_NOEXCEPT;
VORLIT_EXPORT size_t vorlit_contract_output_index(VorlitContract* contract, const char* name) VORLIT_NOEXCEPT;
VORLIT_EXPORT size_t vorlit_contract_input_id(VorlitContract* contract, const char* tag, size_t index) VORLIT_NOEXCEPT;
VORLIT_EXPORT size_t vorlit_contract_output_id(VorlitContract* contract, const char* tag,
                                               size_t index) VORLIT_NOEXCEPT;
/* Declares a port's payload type (0 or *_set_any: any payload, unchecked);
 * a later declaration replaces an earlier one. An out-of-range port records
 * "input port index {} is out of range (num_inputs={})" (or the output
 * form) as the contract error. */
VORLIT_EXPORT void vorlit_contract_input_set_type(VorlitContract* contract, size_t port, uint64_t type_id) VORLIT_NOEXCEPT;
VORLIT_EXPORT void vorlit_contract_output_set_type(VorlitContract* contract, size_t port,
                                                   uint64_t type_id) VORLIT_NOEXCEPT;
VORLIT_EXPORT void vorlit_contract_input_set_any(VorlitContract* contract, size_t port) VORLIT_NOEXCEPT;
VORLIT_EXPORT void vorlit_contract_output_set_any(VorlitContract* contract, size_t port) VORLIT_NOEXCEPT;
/* Requires a side packet before open (duplicates are kept). A NULL, empty or
 * non-UTF-8 name records "required side packet name must not be empty or
 * invalid UTF-8" as the contract error. */
VORLIT_EXPORT void vorlit_contract_require_side_packet(VorlitContract* contract, const char* name) VORLIT_NOEXCEPT;
/* Records `text` as the contract error unless one is recorded already; a
 * NULL, empty or non-UTF-8 text records "GetContract failed without a valid
 * UTF-8 error message". */
VORLIT_EXPORT void vorlit_contract_set_error(VorlitContract* contract, const char* text) VORLIT_NOEXCEPT;

/* ---- Kernel runner -----------------------------------------------------------
 *
 * Runs one registered kernel alone, every entry on the calling thread: set
 * options and side packets while not open, optionally start, then stage at
 * most one input per port, process, and take outputs; close; free. Ports
 * are "in0", "in1", ... and "out0", ...; the node is named "kernel_runner".
 * One thread at a time per runner, and never from inside the runner's own
 * kernel entries. Status functions store "kernel runner handle is null" for
 * a NULL handle; every other failure text carries its kind prefix. A failed
 * call leaves the runner usable. */
typedef struct VorlitKernelRunner VorlitKernelRunner;

/* Creates a runner: get_contract runs, then create. NULL on failure, with
 * "kernel name is null" (NULL or non-UTF-8 name, no prefix), the registry's
 * "not found: kernel `{}` not registered..." text, "invalid argument or
 * config: kernel runner contract: {}", or the fault text when the port
 * counts are too large to build. Free with vorlit_kernel_runner_free. */
VORLIT_EXPORT VorlitKernelRunner* vorlit_kernel_runner_new(const char* kernel_name, size_t num_inputs,
                                                           size_t num_outputs) VORLIT_NOEXCEPT;
/* Replaces the options with the JSON text (only while not open: status 11).
 * Texts the kernel kept from the previous options die here. Status 1 for a
 * NULL or non-UTF-8 text ("options JSON is null or invalid UTF-8") or text
 * that is not JSON, repeats a key within one object, nests deeper than 512
 * levels or is longer than 64 MiB ("kernel runner options: ..."). */
VORLIT_EXPORT uint32_t vorlit_kernel_runner_set_options_json(VorlitKernelRunner* runner,
                                                             const char* json) VORLIT_NOEXCEPT;
/* Stores `pkt` under `name`, replacing an earlier one. Consumes `pkt` first,
 * whatever the result (also for a NULL handle); status 1 for a NULL name
 * ("side packet name is null"), 11 while open. */
VORLIT_EXPORT uint32_t vorlit_kernel_runner_set_side_packet(VorlitKernelRunner* runner, const char* name,
                                                            VorlitPacket pkt) VORLIT_NOEXCEPT;
/* Opens the kernel (0 at once when open): status 1 when a required side
 * packet is missing, 3 when open fails ("kernel failed: [kernel_runner] ..."),
 * the runner then staying not open. What open emits is discarded. */
VORLIT_EXPORT uint32_t vorlit_kernel_runner_start(VorlitKernelRunner* runner) VORLIT_NOEXCEPT;
/* Stages `pkt` for the next process call on the input port. Consumes `pkt`
 * first, whatever the result; status 1 for a port out of range, 11 when the
 * port already holds a packet (which stays). */
VORLIT_EXPORT uint32_t vorlit_kernel_runner_add_input(VorlitKernelRunner* runner, size_t port,
                                                      VorlitPacket pkt) VORLIT_NOEXCEPT;
/* One process call at `ts` with the staged inputs, which are taken out
 * whatever happens (inputs with an Unset timestamp take `ts`); opens first
 * when not open. Status 1 for a missing side packet or an input type
 * mismatch (the kernel is not called), 3 when the kernel fails or emits a
 * packet of the wrong type; a failed call queues nothing. */
VORLIT_EXPORT uint32_t vorlit_kernel_runner_process(VorlitKernelRunner* runner, int64_t ts) VORLIT_NOEXCEPT;
/* The oldest queued output of the port as an owned packet in `*out` (dropped
 * when `out` is NULL): status 0; 5 when the queue is empty, without touching
 * the last error; 1 for a port out of range. */
VORLIT_EXPORT uint32_t vorlit_kernel_runner_try_next(VorlitKernelRunner* runner, size_t port,
                                                     VorlitPacket* out) VORLIT_NOEXCEPT;
/* Closes an open kernel (close reason 0, input timestamp Unset) and queues
 * what close emits; the runner is not open afterwards whatever the result.
 * 0 and nothing runs when not open. */
VORLIT_EXPORT uint32_t vorlit_kernel_runner_close(VorlitKernelRunner* runner) VORLIT_NOEXCEPT;
/* Closes an open kernel (errors and outputs discarded), destroys its state
 * and releases everything; NULL does nothing. */
VORLIT_EXPORT void vorlit_kernel_runner_free(VorlitKernelRunner* runner) VORLIT_NOEXCEPT;


/* ---- Graphs ----------------------------------------------------------------
 *
 * A host builds a graph from YAML into a VorlitGraph handle, adds pollers and
 * observers, starts it, sends timestamped packets into its input ports,
 * closes them, takes output and waits for the run to end; it may reset the
 * graph for another run, and frees the handle at the end. Input and poller
 * handles hold the running graph too: it is destroyed when the graph handle
 * and the last of them are freed.
 *
 * Handle texts. A NULL or empty graph handle (from vorlit_graph_new, never
 * initialised) makes status functions fail with 11, "operation not allowed
 * in current state: graph not yet initialized"; value functions store the
 * message alone ("graph handle is null" or "graph not yet initialized").
 *
 * Threads. Each function's comment names its group:
 *  [waits]   may wait, and runs kernel entries, observers, wake-ups and
 *            release callbacks on the calling thread;
 *  [calls]   never waits, but may call host code (observers, the wake-up,
 *            release callbacks; a kernel's close and destroy entries when
 *            the last handle of a graph goes);
 *  [plain]   never blocks and releases nothing.
 * Delivering into a full BLOCK poller holds the delivering call (any of the
 * [waits] group, or a pool worker) until the host drains it, the run ends,
 * or the poller's 5 s block timeout fails the run. Observers and the wake-up
 * may run until the last handle of the graph is freed: their user data must
 * live that long. Never free a handle while another call on it runs; from
 * inside a kernel, observer or wake-up of a graph, only vorlit_graph_free of
 * that graph is allowed (see there).
 */
typedef struct VorlitGraph VorlitGraph;
typedef struct VorlitInput VorlitInput;
typedef struct VorlitPoller VorlitPoller;

/* Graph states, as vorlit_graph_state returns them. */
#define VORLIT_GRAPH_CREATED 0u
#define VORLIT_GRAPH_INITIALIZED 1u
#define VORLIT_GRAPH_RUNNING 2u
#define VORLIT_GRAPH_DRAINING 3u
#define VORLIT_GRAPH_TERMINATED 4u

/* Overflow policies of a bounded poller, for a queue holding `capacity`
 * packets when one more arrives. */
#define VORLIT_POLLER_BLOCK 0u       /* hold the delivering thread; after 5 s the run fails */
#define VORLIT_POLLER_DROP_OLDEST 1u /* discard the oldest queued packet (counted) */
#define VORLIT_POLLER_DROP_NEWEST 2u /* discard the arriving packet (counted) */
#define VORLIT_POLLER_LATEST 3u      /* capacity 1: replace the queued packet */

/* The host's wake-up: called once per arming when delegated work is queued
 * or the run was cancelled, failed or ended, on whichever thread notices it,
 * while the graph's wake-up lock is held. It must be short and thread-safe
 * and must not call vorlit_graph_set_wakeup_callback or any function that
 * fires it (pump, wait, send, cancel...) on the same graph. */
typedef void (*vorlit_wakeup_fn)(void* user_data);

/* An observer, called for each packet delivered on its output port, on the
 * delivering thread (a pool worker, or a host thread inside a [waits]
 * call), with no engine lock held, possibly on several threads at once.
 * `pkt` is a borrowed view valid only during the call: never drop it and
 * never pass it to a consuming function (sends, emits, set_side_packet),
 * which would give back a reference that was never taken; keep or pass it
 * on only as an owned copy made with vorlit_packet_clone. An observer of
 * timestamp bounds is also called with an empty packet (`data` NULL) whose
 * timestamp is the new bound. */
typedef void (*vorlit_observer_fn)(void* user_data, VorlitPacket pkt);

/* An empty handle; clears the calling thread's last error first (the only
 * function that does). NULL on an internal fault. [plain] */
VORLIT_EXPORT VorlitGraph* vorlit_graph_new(void) VORLIT_NOEXCEPT;
/* Cancels the run, waits for it to end (discarding its outcome), stops and
 * joins the graph's thread pools and frees the handle; NULL does nothing.
 * Input and poller handles stay usable afterwards (sends give 8, pollers
 * hand out what they hold and then give 8). Called on one of the graph's
 * own pool workers (from a kernel or a callback it runs), it cancels and
 * releases without waiting: the run ends cancelled after the current task
 * and that worker is never joined. From a host thread inside another call
 * on the same graph (a delegated kernel, an observer or release callback
 * reached from a wait, pump or send) it is a caller error and never
 * returns. [waits] */
VORLIT_EXPORT void vorlit_graph_free(VorlitGraph* graph) VORLIT_NOEXCEPT;
/* Builds the graph described by the YAML text into an empty handle. Status 1
 * "graph handle is null" or "yaml is empty or not UTF-8"; 11 "graph already
 * initialized" (the graph in place stays); otherwise the configuration's or
 * the build's error. A failure leaves the handle as it was. The build runs
 * every kernel's get_contract and create on the calling thread. [waits] */
VORLIT_EXPORT uint32_t vorlit_graph_init_from_yaml(VorlitGraph* graph, const char* yaml) VORLIT_NOEXCEPT;
/* As vorlit_graph_init_from_yaml from a file whose includes resolve relative
 * to it (status 1 "path is null"). On a handle that holds a graph it
 * replaces it: the new graph is built first (a failure leaves the old one in
 * place, untouched), then the old one is cancelled, waited for and released
 * as vorlit_graph_free does (its kernels close with reason 2) and the new
 * one takes its place; the old graph's input and poller handles then answer
 * as after vorlit_graph_free. [waits] */
VORLIT_EXPORT uint32_t vorlit_graph_init_from_yaml_file(VorlitGraph* graph, const char* path) VORLIT_NOEXCEPT;
/* Opens every kernel on the calling thread, then runs the graph (only from
 * Initialized: 11 "start can only be called in Initialized (current {})").
 * Status 1 for a required side packet not set, the first failing open's
 * status; the graph then stays Initialized and start may be retried. Only
 * source nodes are scheduled at start. [waits] */
VORLIT_EXPORT uint32_t vorlit_graph_start(VorlitGraph* graph) VORLIT_NOEXCEPT;
/* Stops dispatching new kernel calls (running ones finish). NULL or empty:
 * nothing. One atomic store: no barrier, no last error. [plain] */
VORLIT_EXPORT void vorlit_graph_pause(VorlitGraph* graph) VORLIT_NOEXCEPT;
/* Dispatches again after a pause. NULL or empty: nothing, no last error.
 * [calls] */
VORLIT_EXPORT void vorlit_graph_resume(VorlitGraph* graph) VORLIT_NOEXCEPT;
/* Cancels the run: queued input is not processed, waits end, every kernel
 * closes with reason 2 and the run ends with status 7. NULL or empty stores
 * the handle text. [calls] */
VORLIT_EXPORT void vorlit_graph_cancel(VorlitGraph* graph) VORLIT_NOEXCEPT;
/* Clears a Terminated, idle graph's run state (queues, counters, statistics
 * and input timestamps; side packets stay) and returns it to Initialized; else
 * 11 "reset requires the graph to be Terminated and idle; call wait_done()
 * first". Kernels are neither re-created nor opened again: the next start
 * runs on the instances already open. Dropped queued packets are released.
 * [calls] */
VORLIT_EXPORT uint32_t vorlit_graph_reset(VorlitGraph* graph) VORLIT_NOEXCEPT;
/* Runs at most one queued task of a delegating executor on the calling
 * thread, else tries to close finished nodes. True when that progressed.
 * NULL: false, "graph handle is null"; empty: false, "graph not yet
 * initialized". [waits] */
VORLIT_EXPORT bool vorlit_graph_pump_step(VorlitGraph* graph) VORLIT_NOEXCEPT;
/* Pump steps until `max` made progress or one made none; the number that
 * did (0 for `max` 0). Texts as vorlit_graph_pump_step. [waits] */
VORLIT_EXPORT size_t vorlit_graph_pump_steps(VorlitGraph* graph, size_t max) VORLIT_NOEXCEPT;
/* One of VORLIT_GRAPH_*; 0 for NULL or empty, no last error. [plain] */
VORLIT_EXPORT uint32_t vorlit_graph_state(VorlitGraph* graph) VORLIT_NOEXCEPT;
/* Drives the run on the calling thread until every node closed: 0, 7 when
 * cancelled, or the run's first error. A graph that can no longer move
 * answers at once: 11 "wait_done: graph input ports [...] still open..."
 * while an input is open, 11 when the graph was never started or is paused,
 * else 3 for full queues that cannot move or nodes that did not close. The
 * timed form gives 6 at its deadline (a negative timeout counts as 0;
 * INT64_MAX never arrives). Both forms, and vorlit_graph_wait_until_idle,
 * give 11 at once when called from inside one of this graph's own kernels or
 * observers, which the wait would wait for. [waits] */
VORLIT_EXPORT uint32_t vorlit_graph_wait_done(VorlitGraph* graph) VORLIT_NOEXCEPT;
VORLIT_EXPORT uint32_t vorlit_graph_wait_done_timeout(VorlitGraph* graph, int64_t timeout_ms) VORLIT_NOEXCEPT;
/* Drives the run until nothing is queued, running or held: 0 or the run's
 * first error; 3 for held outputs that cannot move; 6 at the deadline.
 * [waits] */
VORLIT_EXPORT uint32_t vorlit_graph_wait_until_idle(VorlitGraph* graph) VORLIT_NOEXCEPT;
VORLIT_EXPORT uint32_t vorlit_graph_wait_until_idle_timeout(VorlitGraph* graph, int64_t timeout_ms) VORLIT_NOEXCEPT;
/* Stores a side packet under `name` (only in Initialized, else 11), replacing
 * and releasing an earlier one. Consumes `pkt` first, whatever the result;
 * status 1 "side packet name is null" (checked before the handle) or for a
 * payload type that does not validate. [calls] */
VORLIT_EXPORT uint32_t vorlit_graph_set_side_packet(VorlitGraph* graph, const char* name,
                                                    VorlitPacket pkt) VORLIT_NOEXCEPT;
/* Installs the wake-up (NULL `fn` removes it), replacing an earlier one, and
 * fires it at once when delegated work is queued or the run is cancelled,
 * failed or ended. Once this returns, the replaced callback is not running
 * and is never called again. Not from inside the wake-up itself. [calls] */
VORLIT_EXPORT uint32_t vorlit_graph_set_wakeup_callback(VorlitGraph* graph, vorlit_wakeup_fn fn,
                                                        void* user_data) VORLIT_NOEXCEPT;

/* ---- Inputs, pollers and observers ---------------------------------------- */

/* A handle on the graph input port `port`, in any state; free it with
 * vorlit_input_free. NULL with the message alone: "graph handle is null",
 * "graph not yet initialized", "port name is null" or "graph input port `{}`
 * does not exist". [plain] */
VORLIT_EXPORT VorlitInput* vorlit_graph_input(VorlitGraph* graph, const char* port) VORLIT_NOEXCEPT;
/* Sends `pkt` into the port. Consumes `pkt` first, whatever the result (never
 * pass an observer's or kernel's borrowed view: clone it first). Checks in
 * order: 1 "input handle is null"; 8 when the run is draining or ended (also
 * after vorlit_graph_free); 11 when not running; 7 when cancelled; the run's
 * first error; 8 when the port was closed; 1 for an Unset timestamp; at the
 * graph's queued-packet limit the blocking form waits, driving delegated
 * work, until a packet is taken out (by the graph, or by another thread
 * receiving from the pollers), and gives 5 with its text only when no one
 * but the calling thread could make room (at once from inside one of the
 * graph's own kernels or observers); 1 for a timestamp not above the port's
 * previous one. A run that failed or was cancelled gives its error or 7
 * also once it has ended. [waits] */
VORLIT_EXPORT uint32_t vorlit_input_send(VorlitInput* input, VorlitPacket pkt) VORLIT_NOEXCEPT;
/* As vorlit_input_send, but 5 at once at the limit, without waiting; runs no
 * kernel. [calls] */
VORLIT_EXPORT uint32_t vorlit_input_try_send(VorlitInput* input, VorlitPacket pkt) VORLIT_NOEXCEPT;
/* Waits as vorlit_input_send waits at the graph's queued-packet limit, for
 * at most `timeout_ms` (negative: 0; INT64_MAX: none), without sending: 0
 * once a send would find room; 6 when the timeout passed first; otherwise
 * the status and text the send would give (its refusals in the same order,
 * and 5 when no one but the calling thread could make room). Lets a host
 * wait for room in slices, doing other work between them. [waits] */
VORLIT_EXPORT uint32_t vorlit_input_wait_room(VorlitInput* input, int64_t timeout_ms) VORLIT_NOEXCEPT;
/* Closes the port (once; later closes do nothing); when it was the last open
 * input the running graph starts draining. NULL: nothing. [calls] */
VORLIT_EXPORT void vorlit_input_close(VorlitInput* input) VORLIT_NOEXCEPT;
/* Frees the handle without closing the port; NULL does nothing. When it held
 * the last reference the graph is destroyed here. [calls] */
VORLIT_EXPORT void vorlit_input_free(VorlitInput* input) VORLIT_NOEXCEPT;
/* The blocking send by port name. Consumes `pkt` first; 1 "port name is
 * null", 11 for no graph, 2 "graph input port `{}` does not exist", then as
 * vorlit_input_send. [waits] */
VORLIT_EXPORT uint32_t vorlit_graph_add_packet(VorlitGraph* graph, const char* port, VorlitPacket pkt) VORLIT_NOEXCEPT;
/* Closes the named input port: 1 "port name is null" (checked first), 11 for
 * no graph, 2 for an unknown port. [calls] */
VORLIT_EXPORT uint32_t vorlit_graph_close_input(VorlitGraph* graph, const char* port) VORLIT_NOEXCEPT;
/* Closes every input port in order. NULL or empty stores the handle text.
 * [calls] */
VORLIT_EXPORT void vorlit_graph_close_all_inputs(VorlitGraph* graph) VORLIT_NOEXCEPT;
/* An unbounded poller on the graph output port `port` (only before start).
 * NULL with the message alone for the handle and a missing name, with the
 * full text for "add_poller must be called before start (current state {})"
 * and "graph output port `{}` does not exist". The _ex form also queues each
 * advance of the port's timestamp bound as an empty packet carrying it.
 * Free with vorlit_poller_free. [plain] */
VORLIT_EXPORT VorlitPoller* vorlit_graph_add_poller(VorlitGraph* graph, const char* port) VORLIT_NOEXCEPT;
VORLIT_EXPORT VorlitPoller* vorlit_graph_add_poller_ex(VorlitGraph* graph, const char* port,
                                                       bool observe_timestamp_bounds) VORLIT_NOEXCEPT;
/* A poller holding at most `capacity` packets, with a VORLIT_POLLER_* policy
 * and a block timeout of 5 s. NULL for an unknown policy ("unknown poller
 * overflow policy (valid: BLOCK / DROP_OLDEST / DROP_NEWEST / LATEST)",
 * message alone), capacity 0 or LATEST above 1 (full text). [plain] */
VORLIT_EXPORT VorlitPoller* vorlit_graph_add_poller_bounded(VorlitGraph* graph, const char* port, size_t capacity,
                                                            uint32_t overflow) VORLIT_NOEXCEPT;
/* The oldest packet of the poller as an owned packet in `*out` (dropped when
 * `out` is NULL): 0. While none is queued it drives the run on the calling
 * thread and waits for the next packet; it gives 8, last error untouched and
 * `*out` untouched, once the stream ended, or once the graph has nothing
 * left to do when the calling thread itself sent into it in this run (it
 * never waits for itself). A thread that did not send waits for another
 * one to send or close. The run's first error gives its status; 1 "poller
 * handle is null". The timed form gives 6 at its deadline (negative: 0;
 * INT64_MAX: none). Both forms give 11 at once from inside one of the
 * graph's own kernels or observers. A packet that a
 * BLOCK poller's producer, run by this very call, pushes while the poller is
 * full is queued past the capacity rather than waiting for this thread.
 * [waits] */
VORLIT_EXPORT uint32_t vorlit_poller_next_status(VorlitPoller* poller, VorlitPacket* out) VORLIT_NOEXCEPT;
VORLIT_EXPORT uint32_t vorlit_poller_next_timeout(VorlitPoller* poller, VorlitPacket* out,
                                                  int64_t timeout_ms) VORLIT_NOEXCEPT;
/* Without waiting: 0 with the oldest packet; the run's first error; 8 when
 * the stream ended and nothing is queued; else 5. 5 and 8 leave the last
 * error alone. [plain] with an `out`; [calls] with NULL `out` (the packet is
 * released here). */
VORLIT_EXPORT uint32_t vorlit_poller_try_next_status(VorlitPoller* poller, VorlitPacket* out) VORLIT_NOEXCEPT;
/* Packets its overflow policy discarded; 0 for NULL. No lock, no barrier.
 * [plain] */
VORLIT_EXPORT uint64_t vorlit_poller_dropped_count(VorlitPoller* poller) VORLIT_NOEXCEPT;
/* Unsubscribes, releases the queued packets and frees the handle; NULL does
 * nothing. When it held the last reference the graph is destroyed here.
 * [calls] */
VORLIT_EXPORT void vorlit_poller_free(VorlitPoller* poller) VORLIT_NOEXCEPT;
/* Adds an observer of the graph output port `port` in any state; it cannot
 * be removed and lives as long as the running graph, and so must
 * `user_data`. An observer added during a delivery is first called for the
 * next one. Checks in order: 1 "callback is null", 1 "port name is null",
 * 11 for no graph, 2 "graph output port `{}` does not exist". The _ex form
 * also reports timestamp bounds (see vorlit_observer_fn). [plain] */
VORLIT_EXPORT uint32_t vorlit_graph_observe(VorlitGraph* graph, const char* port, vorlit_observer_fn fn,
                                            void* user_data) VORLIT_NOEXCEPT;
VORLIT_EXPORT uint32_t vorlit_graph_observe_ex(VorlitGraph* graph, const char* port, bool observe_timestamp_bounds,
                                               vorlit_observer_fn fn, void* user_data) VORLIT_NOEXCEPT;

/* ---- Graph introspection -----------------------------------------------------
 *
 * Read-only views of a graph, safe while it runs, from any thread. [plain],
 * all of them. No function here stores a last error for a missing graph, an
 * index out of range or an unknown name: they answer with their neutral
 * value alone. Names are interned for the life of the process (the same
 * pointer for the same text). */

/* Per-node statistics. Set `struct_size` to sizeof(VorlitNodeStats) before
 * the call; it is written back as the engine's size (104), together with the
 * 4 padding bytes after it; bytes of a larger record past 104 are untouched.
 * The timing fields need statistics level `full`; processed, packets_in,
 * packets_out and peak_queued stay 0 at level `off`. */
typedef struct VorlitNodeStats {
  uint32_t struct_size;
  const char* name;     /* the node's name */
  const char* kernel;   /* its registered kernel name */
  bool running;         /* a call of the node is in flight */
  uint64_t running_us;  /* how long calls have been in flight (full level) */
  uint64_t processed;   /* successful process calls */
  uint64_t errors;      /* failed calls */
  uint64_t total_us;    /* process time in microseconds (full level) */
  uint64_t max_us;      /* longest process call (full level) */
  uint64_t packets_in;  /* packets taken from its input queues */
  uint64_t packets_out; /* packets it emitted */
  uint64_t peak_queued; /* longest length any of its input queues reached */
  uint64_t queued;      /* packets queued on its inputs now */
} VorlitNodeStats;
VORLIT_STATIC_ASSERT_(sizeof(VorlitNodeStats) == 104, "VorlitNodeStats is 104 bytes");
VORLIT_STATIC_ASSERT_(offsetof(VorlitNodeStats, name) == 8 && offsetof(VorlitNodeStats, kernel) == 16 &&
                          offsetof(VorlitNodeStats, running) == 24 && offsetof(VorlitNodeStats, running_us) == 32 &&
                          offsetof(VorlitNodeStats, processed) == 40 && offsetof(VorlitNodeStats, errors) == 48 &&
                          offsetof(VorlitNodeStats, total_us) == 56 && offsetof(VorlitNodeStats, max_us) == 64 &&
                          offsetof(VorlitNodeStats, packets_in) == 72 && offsetof(VorlitNodeStats, packets_out) == 80 &&
                          offsetof(VorlitNodeStats, peak_queued) == 88 && offsetof(VorlitNodeStats, queued) == 96,
                      "VorlitNodeStats field offsets");

/* Per-input-port queue statistics, size-versioned as VorlitNodeStats (112). */
typedef struct VorlitInputQueueStats {
  uint32_t struct_size;
  const char* node;            /* the node's name */
  const char* port;            /* the input port's declared name */
  const char* upstream;        /* the producing node; "" when a graph input feeds it */
  uint64_t capacity;           /* the port's packet limit; 0 for none */
  uint64_t queued;             /* packets queued now */
  uint64_t queued_bytes;       /* bytes queued now */
  uint64_t reserved;           /* places reserved by producers delivering now */
  uint64_t peak;               /* most packets ever queued */
  uint64_t peak_bytes;         /* most bytes ever queued */
  bool blocked;                /* a producer is held on this full port now */
  uint64_t current_blocked_us; /* length of the current hold, 0 for none */
  uint64_t block_events;       /* how often a producer was held */
  uint64_t total_blocked_us;   /* all holds, the current one included */
} VorlitInputQueueStats;
VORLIT_STATIC_ASSERT_(sizeof(VorlitInputQueueStats) == 112, "VorlitInputQueueStats is 112 bytes");
VORLIT_STATIC_ASSERT_(offsetof(VorlitInputQueueStats, node) == 8 && offsetof(VorlitInputQueueStats, port) == 16 &&
                          offsetof(VorlitInputQueueStats, upstream) == 24 &&
                          offsetof(VorlitInputQueueStats, capacity) == 32 &&
                          offsetof(VorlitInputQueueStats, queued) == 40 &&
                          offsetof(VorlitInputQueueStats, queued_bytes) == 48 &&
                          offsetof(VorlitInputQueueStats, reserved) == 56 && offsetof(VorlitInputQueueStats, peak) == 64 &&
                          offsetof(VorlitInputQueueStats, peak_bytes) == 72 &&
                          offsetof(VorlitInputQueueStats, blocked) == 80 &&
                          offsetof(VorlitInputQueueStats, current_blocked_us) == 88 &&
                          offsetof(VorlitInputQueueStats, block_events) == 96 &&
                          offsetof(VorlitInputQueueStats, total_blocked_us) == 104,
                      "VorlitInputQueueStats field offsets");

/* Counts and names; 0 or "" for no graph or an index out of range. Node
 * indices follow the graph's node order, port indices a node's declared
 * inputs and the graph's input and output port lists. The three counts of
 * whole-graph ports and nodes and the node's input count read fields only. */
VORLIT_EXPORT size_t vorlit_graph_num_nodes(VorlitGraph* graph) VORLIT_NOEXCEPT;
VORLIT_EXPORT const char* vorlit_graph_node_name(VorlitGraph* graph, size_t node) VORLIT_NOEXCEPT;
VORLIT_EXPORT size_t vorlit_graph_node_num_input_ports(VorlitGraph* graph, size_t node) VORLIT_NOEXCEPT;
VORLIT_EXPORT const char* vorlit_graph_node_input_port_name(VorlitGraph* graph, size_t node,
                                                             size_t port) VORLIT_NOEXCEPT;
VORLIT_EXPORT size_t vorlit_graph_num_input_ports(VorlitGraph* graph) VORLIT_NOEXCEPT;
VORLIT_EXPORT const char* vorlit_graph_input_port_name(VorlitGraph* graph, size_t index) VORLIT_NOEXCEPT;
VORLIT_EXPORT size_t vorlit_graph_num_output_ports(VorlitGraph* graph) VORLIT_NOEXCEPT;
VORLIT_EXPORT const char* vorlit_graph_output_port_name(VorlitGraph* graph, size_t index) VORLIT_NOEXCEPT;
/* Fill `*out`: false with nothing written for a NULL `out`, for no graph or
 * an index out of range (no last error), and for a `struct_size` below the
 * engine's size ("VorlitNodeStats.struct_size too small -- set it to
 * sizeof(VorlitNodeStats)", or the VorlitInputQueueStats form). A record is
 * written whole or not at all. */
VORLIT_EXPORT bool vorlit_graph_node_stats(VorlitGraph* graph, size_t node, VorlitNodeStats* out) VORLIT_NOEXCEPT;
VORLIT_EXPORT bool vorlit_graph_input_queue_stats(VorlitGraph* graph, size_t node, size_t port,
                                                  VorlitInputQueueStats* out) VORLIT_NOEXCEPT;
/* Packets queued on every consumer of the named stream; -1 for no graph or a
 * missing or unknown name. */
VORLIT_EXPORT int64_t vorlit_graph_queue_depth(VorlitGraph* graph, const char* stream) VORLIT_NOEXCEPT;
/* Packets and bytes queued in the whole graph; 0 for no graph. */
VORLIT_EXPORT uint64_t vorlit_graph_total_queued(VorlitGraph* graph) VORLIT_NOEXCEPT;
VORLIT_EXPORT uint64_t vorlit_graph_total_queued_bytes(VorlitGraph* graph) VORLIT_NOEXCEPT;
/* Packets the named stream's consumer queues dropped at a fixed-size limit
 * or a back edge's one-packet limit; 0 for no graph or an unknown name. */
VORLIT_EXPORT uint64_t vorlit_graph_dropped_count(VorlitGraph* graph, const char* stream) VORLIT_NOEXCEPT;
/* The graph's named counters in ascending byte order of their names. */
VORLIT_EXPORT size_t vorlit_graph_counter_count(VorlitGraph* graph) VORLIT_NOEXCEPT;
VORLIT_EXPORT const char* vorlit_graph_counter_name(VorlitGraph* graph, size_t index) VORLIT_NOEXCEPT;
VORLIT_EXPORT int64_t vorlit_graph_counter_value(VorlitGraph* graph, const char* name) VORLIT_NOEXCEPT;
/* The run's first error with its kind text, "" when there is none; valid as
 * long as the running graph. */
VORLIT_EXPORT const char* vorlit_graph_last_error(VorlitGraph* graph) VORLIT_NOEXCEPT;
/* The graph's text dump, its live DOT view (0 topology, 1 compact, 2
 * diagnostics; another value gives "" and "invalid DOT view {}; expected 0
 * (topology), 1 (compact), or 2 (diagnostics)", checked before the handle)
 * and its trace as chrome-trace JSON. Each text lives in this function's
 * per-thread slot until its next call on this thread. Without a graph:
 * "(uninitialized)", "digraph vorlit {\n}\n" and
 * {"traceEvents":[],"displayTimeUnit":"ms"}. */
VORLIT_EXPORT const char* vorlit_graph_dump(VorlitGraph* graph) VORLIT_NOEXCEPT;
VORLIT_EXPORT const char* vorlit_graph_to_dot_view(VorlitGraph* graph, int32_t view) VORLIT_NOEXCEPT;
VORLIT_EXPORT const char* vorlit_graph_to_chrome_trace(VorlitGraph* graph) VORLIT_NOEXCEPT;


#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VORLIT_VORLIT_H */
