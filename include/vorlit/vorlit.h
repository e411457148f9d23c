/*
 * vorlit.h: the C interface of the Vorlit dataflow engine (ABI version 4).
 *
 * Conventions
 *  1. Handles. Every handle a function creates is owned by the caller and is
 *     released with its own free function, which accepts NULL. Handles lent
 *     to kernel entry points (VorlitContext, VorlitContract) are valid only
 *     for the length of that call and are never freed by the caller.
 *  2. Status codes. Functions that return uint32_t return a status: 0
 *     (VORLIT_OK) on success, otherwise one of the VORLIT_ERR_* codes below.
 *  3. The last error. A failed call stores a text in the calling thread's
 *     last-error cell, read with vorlit_last_error(). A status function stores
 *     the full text ("not found: ..."); a function returning a value reports
 *     failure with a neutral value (NULL, 0, SIZE_MAX, -1, false, "", the
 *     empty packet) and stores the plain message. A success leaves the cell
 *     as it was.
 *  4. Returned strings. A returned const char* is either static, interned
 *     (valid as long as its owner: the process, the graph, the node context
 *     or the node options), or held in a per-thread slot of the function that
 *     returned it (valid until that function is next called on that thread).
 *  5. Text arguments are NUL-terminated UTF-8; NULL and invalid UTF-8 are
 *     treated alike, as a missing argument.
 *  6. Timeouts are signed milliseconds on the monotonic clock; a negative
 *     value counts as 0.
 *  7. No C++ exception and no internal fault ever crosses this interface: a
 *     fault inside the engine is reported as VORLIT_ERR_INTERNAL_PANIC (or the
 *     neutral value) with the last error "internal engine panic (caught at
 *     the FFI boundary)".
 */
#ifndef VORLIT_VORLIT_H
#define VORLIT_VORLIT_H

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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VORLIT_VORLIT_H */
