// Exported functions that move packets into and out of a running graph:
// input handles and sends, closing inputs, pollers and observers.
//
// Per packet this layer adds no allocation, lock or reference count: the C
// record converts in place into the engine packet (and back), an input
// handle already carries its edge index, and a poller handle its poller.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "ffi/boundary.hpp"
#include "ffi/handles.hpp"
#include "ffi/packet.hpp"
#include "vorlit/vorlit.h"

namespace {

using namespace vorlit::engine;
using namespace vorlit::engine::ffi;
using graph::Graph;
using graph::Poller;
using graph::PollerOptions;
using graph::PollerOverflow;

// Wait limit stored in the options of each poller made by vorlit_graph_add_poller_bounded,
// whichever overflow policy is asked for. The C signature has no parameter for it, so a caller
// cannot choose another.
constexpr std::chrono::seconds kBoundedBlockTimeout{5};


// Turns the engine's result into a C handle. On success the poller moves into a heap record that
// the caller owns until vorlit_poller_free; on failure the error goes into the last-error text and
// null comes back.
VorlitPoller* wrap_poller(Result<Poller> made) {
  if (!made) {
    set_error_text(made.error());
    return nullptr;
  }
  return new VorlitPoller{std::move(*made)};
}

// Common path of the three exported poller constructors. When options are present they select the
// bounded engine call and `bounds` is not consulted; otherwise `bounds` is passed to
// attach_poller. The graph is checked before the port, so a call with neither gets the message
// about the graph.
VorlitPoller* add_poller(VorlitGraph* g, const char* port, std::optional<PollerOptions> options, bool bounds) {
  Graph* graph = graph_or_message(g);
  if (graph == nullptr) return nullptr;
  const std::optional<std::string_view> name = cstr_arg(port);
  if (!name) {
    set_message("port name is null");
    return nullptr;
  }
  if (options) return wrap_poller(graph->add_poller_with_options(*name, *options));
  return wrap_poller(graph->attach_poller(*name, std::nullopt, bounds));
}

// Hands a received packet to the caller, or releases it when there is no
// place to put it.
void hand_out(std::optional<Packet>& p, VorlitPacket* out) {
  // `p` must hold a packet, since it is dereferenced unchecked. With a place to write, own_packet
  // moves the packet's reference into the record and the reset below destroys an emptied packet;
  // without one, that reset gives the reference back.
  if (out != nullptr) *out = ffi::packet::own_packet(std::move(*p));
  p.reset();
}

// Blocks until the engine has an answer; a deadline of nullopt sets no limit. The result has three
// outcomes: an error becomes its status code, an empty optional means the stream has ended, and a
// packet goes to the caller. `out` is written only when VORLIT_OK is returned.
std::uint32_t receive(VorlitPoller* p, VorlitPacket* out, graph::Poller::Deadline deadline) {
  if (p == nullptr) return status_from_error(Error::invalid_argument("poller handle is null"));
  Result<std::optional<Packet>> got = p->rep.wait_next(deadline);
  if (!got) return status_from_error(std::move(got).error());
  if (!*got) return VORLIT_ERR_CLOSED;
  hand_out(*got, out);
  return VORLIT_OK;
}

// Checks the callback, then the port, then the graph, and reports the first that fails. The lambda
// keeps `fn` and `user_data` as plain pointers, so both must stay usable for as long as the
// observer can be called. The lent record has its owner word set although no reference backs it:
// `fn` must not drop it or send it on, and clones it to keep the packet.
Status observe(VorlitGraph* g, const char* port, bool bounds, vorlit_observer_fn fn, void* user_data) {
  if (fn == nullptr) return unexpected(Error::invalid_argument("callback is null"));
  const std::optional<std::string_view> name = cstr_arg(port);
  if (!name) return unexpected(Error::invalid_argument("port name is null"));
  Graph* graph = graph_of(g);
  if (graph == nullptr) return not_initialized();
  // The view lends the delivered packet for the length of the call; no
  // reference is taken for it.
  return graph->add_observer(
      *name, [fn, user_data](const Packet& pkt) { fn(user_data, ffi::packet::borrow_packet(pkt)); }, bounds);
}

}  // namespace

extern "C" {

// Resolves the port name once, so later sends through the handle need no lookup. The caller owns
// the returned record and gives it back with vorlit_input_free; null means the reason is in the
// last-error text.
VORLIT_EXPORT VorlitInput* vorlit_graph_input(VorlitGraph* g, const char* port) noexcept {
  return ffi_boundary<VorlitInput*>(nullptr, [&]() -> VorlitInput* {
    Graph* graph = graph_or_message(g);
    if (graph == nullptr) return nullptr;
    const std::optional<std::string_view> name = cstr_arg(port);
    if (!name) {
      set_message("port name is null");
      return nullptr;
    }
    Result<graph::Input> input = graph->input(*name);
    if (!input) {
      set_message(input.error().message());
      return nullptr;
    }
    return new VorlitInput{std::move(*input)};
  });
}

VORLIT_EXPORT uint32_t vorlit_input_send(VorlitInput* in, VorlitPacket pkt) noexcept {
  return ffi_status([&]() -> Status {
    // Taken before the handle is checked, so the packet is consumed on failure too: with a null
    // handle, `p` releases it on return. The record came by value and the caller's copy still
    // shows the old owner, so the caller must not drop or resend that copy.
    Packet p = ffi::packet::take_packet(pkt);
    if (in == nullptr) return unexpected(Error::invalid_argument("input handle is null"));
    return in->rep.send(std::move(p));
  });
}

// Takes no packet, so a wait that fails costs the caller nothing. The wait ends at the deadline
// that wait_deadline makes of the timeout.
VORLIT_EXPORT uint32_t vorlit_input_wait_room(VorlitInput* in, int64_t timeout_ms) noexcept {
  return ffi_status([&]() -> Status {
    if (in == nullptr) return unexpected(Error::invalid_argument("input handle is null"));
    return in->rep.wait_room(wait_deadline(timeout_ms));
  });
}

VORLIT_EXPORT uint32_t vorlit_input_try_send(VorlitInput* in, VorlitPacket pkt) noexcept {
  return ffi_status([&]() -> Status {
    // Same ownership as vorlit_input_send: a refused packet is not handed back. A caller that
    // wants to retry must clone the packet before the call.
    Packet p = ffi::packet::take_packet(pkt);
    if (in == nullptr) return unexpected(Error::invalid_argument("input handle is null"));
    return in->rep.try_send(std::move(p));
  });
}

// Closes the input but keeps the record, which still needs vorlit_input_free.
VORLIT_EXPORT void vorlit_input_close(VorlitInput* in) noexcept {
  if (in == nullptr) return;
  ffi_boundary_void([&] { in->rep.close(); });
}

// Null is accepted, because deleting a null pointer does nothing.
VORLIT_EXPORT void vorlit_input_free(VorlitInput* in) noexcept {
  ffi_boundary_void([&] { delete in; });
}

VORLIT_EXPORT uint32_t vorlit_graph_add_packet(VorlitGraph* g, const char* port, VorlitPacket pkt) noexcept {
  return ffi_status([&]() -> Status {
    // Taken ahead of the three early returns below, so each of them releases the packet instead of
    // leaking it.
    Packet p = ffi::packet::take_packet(pkt);
    const std::optional<std::string_view> name = cstr_arg(port);
    if (!name) return unexpected(Error::invalid_argument("port name is null"));
    Graph* graph = graph_of(g);
    if (graph == nullptr) return not_initialized();
    // The name is looked up on every call, which a sender of many packets avoids by holding an
    // input handle.
    const std::optional<std::size_t> edge = graph->inner().input_edge_by_name(*name);
    if (!edge)
      return unexpected(Error::not_found(fmt::format("graph input port `{}` does not exist",
                                                     utf8::escape_controls(*name))));
    return graph->inner().send(*edge, std::move(p), true);
  });
}

VORLIT_EXPORT uint32_t vorlit_graph_close_input(VorlitGraph* g, const char* port) noexcept {
  return ffi_status([&]() -> Status {
    // The port is checked before the graph, so a null port is reported even when the handle is
    // empty.
    const std::optional<std::string_view> name = cstr_arg(port);
    if (!name) return unexpected(Error::invalid_argument("port name is null"));
    Graph* graph = graph_of(g);
    if (graph == nullptr) return not_initialized();
    return graph->close_input(*name);
  });
}

VORLIT_EXPORT void vorlit_graph_close_all_inputs(VorlitGraph* g) noexcept {
  ffi_boundary_void([&] {
    Graph* graph = graph_of(g);
    // There is no return value to carry the failure, so it is recorded as the last error and the
    // status code is discarded.
    if (graph == nullptr) {
      (void)status_from_error(not_initialized().error());
      return;
    }
    graph->close_all_inputs();
  });
}

VORLIT_EXPORT VorlitPoller* vorlit_graph_add_poller(VorlitGraph* g, const char* port) noexcept {
  return ffi_boundary<VorlitPoller*>(nullptr, [&] { return add_poller(g, port, std::nullopt, false); });
}

VORLIT_EXPORT VorlitPoller* vorlit_graph_add_poller_ex(VorlitGraph* g, const char* port,
                                                       bool observe_timestamp_bounds) noexcept {
  return ffi_boundary<VorlitPoller*>(nullptr,
                                     [&] { return add_poller(g, port, std::nullopt, observe_timestamp_bounds); });
}

VORLIT_EXPORT VorlitPoller* vorlit_graph_add_poller_bounded(VorlitGraph* g, const char* port, size_t capacity,
                                                            uint32_t overflow) noexcept {
  return ffi_boundary<VorlitPoller*>(nullptr, [&]() -> VorlitPoller* {
    // The graph and port are checked here as well as in add_poller, so that either is reported
    // ahead of a bad overflow policy.
    if (graph_or_message(g) == nullptr) return nullptr;
    if (!cstr_arg(port)) {
      set_message("port name is null");
      return nullptr;
    }
    // VORLIT_POLLER_LATEST is the highest accepted value, and the type is unsigned, so one
    // comparison covers the range. The cast below relies on PollerOverflow being numbered like the
    // C constants; a policy added at the end must move this limit too.
    if (overflow > VORLIT_POLLER_LATEST) {
      set_message("unknown poller overflow policy (valid: BLOCK / DROP_OLDEST / DROP_NEWEST / LATEST)");
      return nullptr;
    }
    PollerOptions options;
    // Passed on as given, zero included; this layer does not judge it.
    options.capacity = capacity;
    options.overflow = static_cast<PollerOverflow>(overflow);
    options.block_timeout = kBoundedBlockTimeout;
    return add_poller(g, port, options, false);
  });
}

// Waits with no deadline. An exception caught at the boundary comes back as
// VORLIT_ERR_INTERNAL_PANIC.
VORLIT_EXPORT uint32_t vorlit_poller_next_status(VorlitPoller* p, VorlitPacket* out) noexcept {
  return ffi_boundary<uint32_t>(VORLIT_ERR_INTERNAL_PANIC, [&] { return receive(p, out, std::nullopt); });
}

VORLIT_EXPORT uint32_t vorlit_poller_next_timeout(VorlitPoller* p, VorlitPacket* out, int64_t timeout_ms) noexcept {
  return ffi_boundary<uint32_t>(VORLIT_ERR_INTERNAL_PANIC, [&]() -> uint32_t {
    // The handle is checked before the deadline is read.
    if (p == nullptr) return receive(nullptr, out, std::nullopt);
    return receive(p, out, wait_deadline(timeout_ms));
  });
}

VORLIT_EXPORT uint32_t vorlit_poller_try_next_status(VorlitPoller* p, VorlitPacket* out) noexcept {
  return ffi_boundary<uint32_t>(VORLIT_ERR_INTERNAL_PANIC, [&]() -> uint32_t {
    if (p == nullptr) return status_from_error(Error::invalid_argument("poller handle is null"));
    Result<std::optional<Packet>> got = p->rep.try_next_result();
    if (!got) return status_from_error(std::move(got).error());
    // An empty optional here says only that nothing was ready, whereas in receive it means the end
    // of the stream.
    if (*got) {
      hand_out(*got, out);
      return VORLIT_OK;
    }
    // Nothing taken: the end of the stream only once the queue is empty
    // too (a packet may have arrived after the last look).
    if (p->rep.is_closed() && p->rep.is_empty()) return VORLIT_ERR_CLOSED;
    // Also the answer when the poller is closed but a packet is still queued, so the next call can
    // fetch it.
    return VORLIT_ERR_WOULD_BLOCK;
  });
}

// A null handle reads as 0, the same as a poller that has dropped nothing.
VORLIT_EXPORT uint64_t vorlit_poller_dropped_count(VorlitPoller* p) noexcept {
  return p == nullptr ? 0 : p->rep.dropped_count();
}

VORLIT_EXPORT void vorlit_poller_free(VorlitPoller* p) noexcept {
  ffi_boundary_void([&] { delete p; });
}

VORLIT_EXPORT uint32_t vorlit_graph_observe(VorlitGraph* g, const char* port, vorlit_observer_fn fn,
                                            void* user_data) noexcept {
  return ffi_status([&] { return observe(g, port, false, fn, user_data); });
}

VORLIT_EXPORT uint32_t vorlit_graph_observe_ex(VorlitGraph* g, const char* port, bool observe_timestamp_bounds,
                                               vorlit_observer_fn fn, void* user_data) noexcept {
  return ffi_status([&] { return observe(g, port, observe_timestamp_bounds, fn, user_data); });
}

}  // extern "C"
