// Exported kernel-context functions: inputs, outputs, side packets, names,
// reporting, source controls and the node's options.
//
// A VorlitContext* is the engine Context's own address. Kernels call these
// on the thread running their entry, so nothing here locks the context; the
// shared parts it reaches (arenas, counters, the log) lock for themselves.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "ffi/boundary.hpp"
#include "ffi/packet.hpp"
#include "kernel/context.hpp"
#include "kernel/graph_shared.hpp"
#include "vorlit/vorlit.h"

namespace {

using namespace vorlit::engine;
using namespace vorlit::engine::ffi;
using vorlit::engine::ffi::packet::borrow_packet;
using vorlit::engine::ffi::packet::empty_record;
using vorlit::engine::ffi::packet::own_packet;
using vorlit::engine::ffi::packet::take_packet;

// Close reasons cross the interface as plain numbers: vorlit_ctx_close_reason returns the engine's
// value untranslated. Renumbering either side alone therefore has to stop the build here.
static_assert(VORLIT_CLOSE_NORMAL == CLOSE_NORMAL && VORLIT_CLOSE_ERROR == CLOSE_ERROR &&
              VORLIT_CLOSE_CANCELLED == CLOSE_CANCELLED);

// Stands for "no such port" in the index and id lookups. A kernel that passes it on to a name
// function gets "", because port_name refuses any port at or past the table's size.
constexpr std::size_t kNoPort = SIZE_MAX;

// Makes no null test of its own, so every caller in this file checks ctx before it uses the
// result.
Context* of(VorlitContext* ctx) noexcept { return Context::from_handle(ctx); }

// Lends the packet rather than handing it over; own_packet is the counterpart used by
// vorlit_ctx_take_input. An absent packet becomes the empty record, so callers pass the engine's
// pointer on without testing it.
VorlitPacket view_of(const Packet* p) noexcept { return p != nullptr ? borrow_packet(*p) : empty_record(); }

// A failed emit or forward: the full text goes to the call's error slot and
// to the thread's last error; the answer is the error's status code.
std::uint32_t report(Context& c, const Error& error) {
  std::string text = error.display();
  base::last_error::set(text);
  // The text is needed twice, so only this last use may move it. With the move done first, the
  // thread's last error would be set from a moved-from string.
  c.set_error(std::move(text));
  return error.status_code();
}

// Tests whether a value is present, not whether it is nonzero: a match at port 0 returns 0, and
// only an empty optional gives kNoPort.
std::size_t index_or_none(std::optional<std::size_t> found) noexcept { return found ? *found : kNoPort; }

// A port name interned in the context; "" (static) out of range, checked
// before the table is asked, which treats a bad index as a fault.
const char* port_name(Context& c, const PortTable& table, std::size_t port) {
  // With two ports, 0 and 1 pass and 2 already answers "".
  if (port >= table.size()) return "";
  return c.intern(table.name(port));
}

// The options of a context for a path, or none for a null handle or path.
const Options* options_for(VorlitContext* ctx, const char* path, std::string_view& out_path) {
  // out_path is written only on the successful path. Callers must test the returned pointer before
  // they read it, as all the option functions below do.
  if (ctx == nullptr) return nullptr;
  const std::optional<std::string_view> p = cstr_arg(path);
  if (!p) return nullptr;
  out_path = *p;
  return &of(ctx)->options();
}

// The shared path of the required readers: the value's reader returns none
// for a missing or mismatched value.
template <class T, class Read>
std::uint32_t require_option(VorlitContext* ctx, const char* path, T* out, Read read) {
  // The three failures are told apart by their text alone, since each is an InvalidArgument. The
  // handle and the path are checked first because the last message needs both the node's name and
  // the path.
  if (ctx == nullptr) return status_from_error(Error::invalid_argument("context is null"));
  const std::optional<std::string_view> p = cstr_arg(path);
  if (!p) return status_from_error(Error::invalid_argument("parameter name is null"));
  const Context& c = *of(ctx);
  std::optional<T> value = read(c.options(), *p);
  // This asks whether the optional holds something, so a stored false or 0 counts as present: an
  // option set to 0 writes 0 to out and returns VORLIT_OK.
  if (!value) {
    // The reader's empty answer does not say which of the two cases occurred, so the message names
    // both. For node `n` and path `a.b` it reads: node `n`: required parameter options.a.b is
    // missing or type mismatch.
    return status_from_error(Error::invalid_argument(
        fmt::format("node `{}`: required parameter options.{} is missing or type mismatch", c.node_name(), *p)));
  }
  // A null out is allowed and turns the call into a check that the option exists with the right
  // type. On the failure paths above out is left untouched, so the caller's earlier value
  // survives.
  if (out != nullptr) *out = *value;
  return VORLIT_OK;
}

}  // namespace

extern "C" {

// ---- inputs ----

VORLIT_EXPORT size_t vorlit_ctx_num_inputs(VorlitContext* ctx) noexcept {
  // There is no ffi_boundary here, so the engine call must not throw: an exception would meet
  // noexcept and end the process. The same holds for the other exported functions written without
  // one.
  return ctx != nullptr ? of(ctx)->num_inputs() : 0;
}

// A null context, a port with no packet and an exception caught by the boundary all give the same
// empty record. The record is borrowed; a kernel that needs to own the packet uses
// vorlit_ctx_take_input.
VORLIT_EXPORT VorlitPacket vorlit_ctx_input(VorlitContext* ctx, size_t port) noexcept {
  return ffi_boundary(empty_record(), [&] { return ctx != nullptr ? view_of(of(ctx)->input(port)) : empty_record(); });
}

VORLIT_EXPORT size_t vorlit_ctx_input_count(VorlitContext* ctx, size_t port) noexcept {
  return ctx != nullptr ? of(ctx)->input_count(port) : 0;
}

// Lends one packet out of those on the port, with index counted within that port. As in
// vorlit_ctx_input, a null pointer from the engine becomes the empty record.
VORLIT_EXPORT VorlitPacket vorlit_ctx_input_at(VorlitContext* ctx, size_t port, size_t index) noexcept {
  return ffi_boundary(empty_record(),
                      [&] { return ctx != nullptr ? view_of(of(ctx)->input_at(port, index)) : empty_record(); });
}

// True in three cases: no context, no packet on the port, or a packet that is itself empty. The
// pointer is tested before the packet is asked.
VORLIT_EXPORT bool vorlit_ctx_input_is_empty(VorlitContext* ctx, size_t port) noexcept {
  if (ctx == nullptr) return true;
  const Packet* p = of(ctx)->input(port);
  return p == nullptr || p->empty();
}

// A null context answers false here but true in vorlit_ctx_input_is_empty, so a loop waiting for
// the port to be done must not run on a null handle.
VORLIT_EXPORT bool vorlit_ctx_input_is_done(VorlitContext* ctx, size_t port) noexcept {
  return ctx != nullptr && of(ctx)->input_done(port);
}

VORLIT_EXPORT const void* vorlit_ctx_input_payload(VorlitContext* ctx, size_t port) noexcept {
  // The result type is spelled out because the returns mix nullptr with a const void*, which
  // deduction would reject as different types.
  return ffi_boundary<const void*>(nullptr, [&]() -> const void* {
    if (ctx == nullptr) return nullptr;
    return view_of(of(ctx)->input(port)).data;
  });
}

// Without a context the answer is the engine's own unset value rather than 0, so the caller
// compares against one marker.
VORLIT_EXPORT int64_t vorlit_ctx_input_timestamp(VorlitContext* ctx) noexcept {
  return ctx != nullptr ? of(ctx)->input_timestamp().value() : Timestamp::Unset().value();
}

VORLIT_EXPORT VorlitPacket vorlit_ctx_take_input(VorlitContext* ctx, size_t port) noexcept {
  return ffi_boundary(empty_record(), [&] {
    if (ctx == nullptr) return empty_record();
    // take_input's result goes through own_packet, not view_of, so the record returned carries
    // ownership and the caller has to release it or pass it on.
    return own_packet(of(ctx)->take_input(port));
  });
}

// ---- outputs ----

VORLIT_EXPORT size_t vorlit_ctx_num_outputs(VorlitContext* ctx) noexcept {
  return ctx != nullptr ? of(ctx)->num_outputs() : 0;
}

VORLIT_EXPORT uint32_t vorlit_ctx_emit(VorlitContext* ctx, size_t port, VorlitPacket pkt) noexcept {
  return ffi_boundary<std::uint32_t>(VORLIT_ERR_INTERNAL_PANIC, [&]() -> std::uint32_t {
    // Taken over before anything else: from here the packet is the
    // engine's, and a null handle or a bad port drops it.
    Packet p = take_packet(pkt);
    // Only the code is returned. There is no context whose error slot could take a text, so report
    // cannot be used.
    if (ctx == nullptr) return VORLIT_ERR_INVALID_ARGUMENT;
    Context& c = *of(ctx);
    // The packet is moved into emit and is not touched again, whether emit succeeds or fails. A
    // caller must therefore not retry with the same record after an error.
    if (Status s = c.emit(port, std::move(p)); !s) return report(c, s.error());
    return VORLIT_OK;
  });
}

VORLIT_EXPORT uint32_t vorlit_ctx_forward(VorlitContext* ctx, size_t in_port, size_t out_port) noexcept {
  return ffi_boundary<std::uint32_t>(VORLIT_ERR_INTERNAL_PANIC, [&]() -> std::uint32_t {
    if (ctx == nullptr) return VORLIT_ERR_INVALID_ARGUMENT;
    Context& c = *of(ctx);
    // A refused forward is reported just as a refused emit is: the text goes to both error places
    // and the error's code is returned.
    if (Status s = c.forward(in_port, out_port); !s) return report(c, s.error());
    return VORLIT_OK;
  });
}

// The integer is wrapped as it comes, with no range check at this level, and the caller gets no
// status back.
VORLIT_EXPORT void vorlit_ctx_set_next_ts_bound(VorlitContext* ctx, size_t port, int64_t ts) noexcept {
  if (ctx != nullptr) of(ctx)->set_next_ts_bound(port, Timestamp(ts));
}

// ---- side packets ----

VORLIT_EXPORT VorlitPacket vorlit_ctx_side_packet(VorlitContext* ctx, const char* name) noexcept {
  return ffi_boundary(empty_record(), [&] {
    const std::optional<std::string_view> n = cstr_arg(name);
    // Both conditions have to hold before *n is read; a missing name gives the same empty record
    // as a missing context.
    if (ctx == nullptr || !n) return empty_record();
    return view_of(of(ctx)->side_packet(*n));
  });
}

VORLIT_EXPORT bool vorlit_ctx_has_side_packet(VorlitContext* ctx, const char* name) noexcept {
  return ffi_boundary(false, [&] {
    const std::optional<std::string_view> n = cstr_arg(name);
    return ctx != nullptr && n && of(ctx)->has_side_packet(*n);
  });
}

// ---- names and port numbering ----

VORLIT_EXPORT const char* vorlit_ctx_node_name(VorlitContext* ctx) noexcept {
  // The fallback is a static "", never null, so a kernel can print the result without testing it.
  return ffi_boundary<const char*>("", [&] { return ctx != nullptr ? of(ctx)->node_name_cstr() : ""; });
}

VORLIT_EXPORT const char* vorlit_ctx_kernel_name(VorlitContext* ctx) noexcept {
  return ffi_boundary<const char*>("", [&] { return ctx != nullptr ? of(ctx)->kernel_name_cstr() : ""; });
}

VORLIT_EXPORT const char* vorlit_ctx_input_name(VorlitContext* ctx, size_t port) noexcept {
  return ffi_boundary<const char*>("", [&] {
    if (ctx == nullptr) return "";
    Context& c = *of(ctx);
    return port_name(c, c.inputs_table(), port);
  });
}

VORLIT_EXPORT const char* vorlit_ctx_output_name(VorlitContext* ctx, size_t port) noexcept {
  return ffi_boundary<const char*>("", [&] {
    if (ctx == nullptr) return "";
    Context& c = *of(ctx);
    return port_name(c, c.outputs_table(), port);
  });
}

VORLIT_EXPORT size_t vorlit_ctx_input_index(VorlitContext* ctx, const char* name) noexcept {
  return ffi_boundary(kNoPort, [&] {
    if (ctx == nullptr) return kNoPort;
    // A null name is looked up as the empty name instead of being refused, so the table decides
    // the answer.
    return index_or_none(of(ctx)->inputs_table().index_by_name(cstr_arg(name).value_or("")));
  });
}

VORLIT_EXPORT size_t vorlit_ctx_output_index(VorlitContext* ctx, const char* name) noexcept {
  return ffi_boundary(kNoPort, [&] {
    if (ctx == nullptr) return kNoPort;
    return index_or_none(of(ctx)->outputs_table().index_by_name(cstr_arg(name).value_or("")));
  });
}

// Finds a port by its tag and its index under that tag. A null tag counts as the empty one:
// (nullptr, 1) asks the table for tag "" and index 1.
VORLIT_EXPORT size_t vorlit_ctx_input_id(VorlitContext* ctx, const char* tag, size_t index) noexcept {
  return ffi_boundary(kNoPort, [&] {
    if (ctx == nullptr) return kNoPort;
    return index_or_none(of(ctx)->inputs_table().id_by_tag(cstr_arg(tag).value_or(""), index));
  });
}

VORLIT_EXPORT size_t vorlit_ctx_output_id(VorlitContext* ctx, const char* tag, size_t index) noexcept {
  return ffi_boundary(kNoPort, [&] {
    if (ctx == nullptr) return kNoPort;
    return index_or_none(of(ctx)->outputs_table().id_by_tag(cstr_arg(tag).value_or(""), index));
  });
}

// ---- reporting ----

VORLIT_EXPORT void vorlit_ctx_log(VorlitContext* ctx, uint32_t level, const char* text) noexcept {
  ffi_boundary_void([&] {
    // The log switch is tested before the text is decoded, so a kernel's log calls cost little
    // while logging is off.
    if (ctx == nullptr || !base::log_enabled()) return;
    if (const std::optional<std::string_view> t = cstr_arg(text)) of(ctx)->log(level, *t);
  });
}

VORLIT_EXPORT void vorlit_ctx_counter_add(VorlitContext* ctx, const char* name, int64_t delta) noexcept {
  ffi_boundary_void([&] {
    const std::optional<std::string_view> n = cstr_arg(name);
    if (ctx != nullptr && n) of(ctx)->counter_add(*n, delta);
  });
}

VORLIT_EXPORT void vorlit_ctx_set_error(VorlitContext* ctx, const char* text) noexcept {
  ffi_boundary_void([&] {
    const std::optional<std::string_view> t = cstr_arg(text);
    // A std::string is built from the caller's text, so the buffer may be reused after the call.
    // Null text is ignored here, whereas vorlit_contract_set_error replaces it with a default
    // message.
    if (ctx != nullptr && t) of(ctx)->set_error(std::string(*t));
  });
}

// ---- source controls and close ----

VORLIT_EXPORT void vorlit_ctx_source_done(VorlitContext* ctx) noexcept {
  if (ctx != nullptr) of(ctx)->set_source_done();
}

VORLIT_EXPORT void vorlit_ctx_source_yield(VorlitContext* ctx, uint64_t ms) noexcept {
  if (ctx != nullptr) of(ctx)->set_source_yield_ms(ms);
}

VORLIT_EXPORT uint32_t vorlit_ctx_close_reason(VorlitContext* ctx) noexcept {
  // Passing the number through unchanged relies on the static_assert at the top of the file.
  return ctx != nullptr ? of(ctx)->close_reason() : 0;
}

// ---- options ----

VORLIT_EXPORT bool vorlit_ctx_has_option(VorlitContext* ctx, const char* path) noexcept {
  return ffi_boundary(false, [&] {
    std::string_view p;
    const Options* o = options_for(ctx, path, p);
    return o != nullptr && o->has(p);
  });
}

// A null handle, a null path, a missing option, a type mismatch and a caught exception all return
// def. A kernel that must notice these cases uses the require variant. A stored false is a real
// value and wins over a def of true.
VORLIT_EXPORT bool vorlit_ctx_option_bool(VorlitContext* ctx, const char* path, bool def) noexcept {
  return ffi_boundary(def, [&] {
    std::string_view p;
    const Options* o = options_for(ctx, path, p);
    return o != nullptr ? o->boolean(p).value_or(def) : def;
  });
}

VORLIT_EXPORT int64_t vorlit_ctx_option_i64(VorlitContext* ctx, const char* path, int64_t def) noexcept {
  return ffi_boundary<std::int64_t>(def, [&] {
    std::string_view p;
    const Options* o = options_for(ctx, path, p);
    return o != nullptr ? o->i64(p).value_or(def) : def;
  });
}

VORLIT_EXPORT double vorlit_ctx_option_f64(VorlitContext* ctx, const char* path, double def) noexcept {
  return ffi_boundary(def, [&] {
    std::string_view p;
    const Options* o = options_for(ctx, path, p);
    return o != nullptr ? o->f64(p).value_or(def) : def;
  });
}

// When nothing is found the caller's own def pointer comes back, not a copy, so its lifetime stays
// the caller's concern. A null def is allowed and is then a possible result.
VORLIT_EXPORT const char* vorlit_ctx_option_str(VorlitContext* ctx, const char* path, const char* def) noexcept {
  return ffi_boundary(def, [&] {
    std::string_view p;
    const Options* o = options_for(ctx, path, p);
    const char* found = o != nullptr ? o->str_cstr(p) : nullptr;
    return found != nullptr ? found : def;
  });
}

VORLIT_EXPORT size_t vorlit_ctx_option_count(VorlitContext* ctx, const char* path) noexcept {
  return ffi_boundary<std::size_t>(0, [&]() -> std::size_t {
    std::string_view p;
    const Options* o = options_for(ctx, path, p);
    return o != nullptr ? o->count(p) : 0;
  });
}

VORLIT_EXPORT size_t vorlit_ctx_option_f64_array(VorlitContext* ctx, const char* path, double* out,
                                                 size_t capacity) noexcept {
  return ffi_boundary<std::size_t>(0, [&]() -> std::size_t {
    std::string_view p;
    const Options* o = options_for(ctx, path, p);
    // With no buffer the capacity is forced to 0: for out null and capacity 8 the reader is told
    // it has room for nothing, so it has no reason to write through the null pointer.
    return o != nullptr ? o->f64_array(p, out, out != nullptr ? capacity : 0) : 0;
  });
}

VORLIT_EXPORT size_t vorlit_ctx_option_i64_array(VorlitContext* ctx, const char* path, int64_t* out,
                                                 size_t capacity) noexcept {
  return ffi_boundary<std::size_t>(0, [&]() -> std::size_t {
    std::string_view p;
    const Options* o = options_for(ctx, path, p);
    return o != nullptr ? o->i64_array(p, out, out != nullptr ? capacity : 0) : 0;
  });
}

// The out array receives string pointers, not characters, and capacity counts those pointers.
VORLIT_EXPORT size_t vorlit_ctx_option_str_array(VorlitContext* ctx, const char* path, const char** out,
                                                 size_t capacity) noexcept {
  return ffi_boundary<std::size_t>(0, [&]() -> std::size_t {
    std::string_view p;
    const Options* o = options_for(ctx, path, p);
    return o != nullptr ? o->str_array(p, out, out != nullptr ? capacity : 0) : 0;
  });
}

VORLIT_EXPORT uint32_t vorlit_ctx_require_option_bool(VorlitContext* ctx, const char* path, bool* out) noexcept {
  return ffi_status([&] {
    // The lambda is the only part that differs between the require functions: it picks the typed
    // reader, and require_option does all the checking and reporting.
    return require_option<bool>(ctx, path, out, [](const Options& o, std::string_view p) { return o.boolean(p); });
  });
}

VORLIT_EXPORT uint32_t vorlit_ctx_require_option_i64(VorlitContext* ctx, const char* path, int64_t* out) noexcept {
  return ffi_status([&] {
    return require_option<std::int64_t>(ctx, path, out,
                                        [](const Options& o, std::string_view p) { return o.i64(p); });
  });
}

VORLIT_EXPORT uint32_t vorlit_ctx_require_option_f64(VorlitContext* ctx, const char* path, double* out) noexcept {
  return ffi_status([&] {
    return require_option<double>(ctx, path, out, [](const Options& o, std::string_view p) { return o.f64(p); });
  });
}

VORLIT_EXPORT uint32_t vorlit_ctx_require_option_str(VorlitContext* ctx, const char* path,
                                                     const char** out) noexcept {
  return ffi_status([&] {
    return require_option<const char*>(ctx, path, out, [](const Options& o, std::string_view p) {
      const char* s = o.str_cstr(p);
      // str_cstr signals absence with a null pointer, while require_option looks for an empty
      // optional. Returning s directly would wrap the null as a present value, and a missing
      // option would be reported as VORLIT_OK.
      return s != nullptr ? std::optional<const char*>(s) : std::nullopt;
    });
  });
}

// The fallback is an empty JSON object rather than "" or null, so the result can go straight to a
// JSON parser.
VORLIT_EXPORT const char* vorlit_ctx_options_json(VorlitContext* ctx) noexcept {
  return ffi_boundary<const char*>("{}", [&] { return ctx != nullptr ? of(ctx)->options().json_cstr() : "{}"; });
}

}  // extern "C"
