// Exported kernel-runner functions: a handle owning one engine KernelRunner.
//
// The runner is not shared: one thread at a time per handle, and never from
// inside the runner's own kernel entries (the runner is in the middle of a
// call then). Packets passed by value are taken over before any check, so
// the caller gives them up whatever the result.
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "ffi/boundary.hpp"
#include "ffi/packet.hpp"
#include "kernel/runner.hpp"
#include "vorlit/vorlit.h"

struct VorlitKernelRunner {
  std::unique_ptr<vorlit::engine::KernelRunner> rep;
};

namespace {

using namespace vorlit::engine;
using namespace vorlit::engine::ffi;
using vorlit::engine::ffi::packet::own_packet;
using vorlit::engine::ffi::packet::take_packet;

Status null_handle() { return unexpected(Error::invalid_argument("kernel runner handle is null")); }

// A call's outputs are already queued; the copy the engine hands back is
// not needed here.
Status discard_outputs(Result<KernelRunner::Outputs> result) {
  if (!result) return unexpected(std::move(result).error());
  return {};
}

}  // namespace

extern "C" {

VORLIT_EXPORT VorlitKernelRunner* vorlit_kernel_runner_new(const char* kernel_name, size_t num_inputs,
                                                           size_t num_outputs) noexcept {
  // Port counts too large to build throw out of the engine; the barrier
  // turns that into NULL with its text, and nothing is kept.
  return ffi_boundary<VorlitKernelRunner*>(nullptr, [&]() -> VorlitKernelRunner* {
    const std::optional<std::string_view> name = cstr_arg(kernel_name);
    if (!name) {
      set_message("kernel name is null");
      return nullptr;
    }
    Result<std::unique_ptr<KernelRunner>> runner = KernelRunner::create(*name, num_inputs, num_outputs);
    if (!runner) {
      set_error_text(runner.error());
      return nullptr;
    }
    return new VorlitKernelRunner{std::move(*runner)};
  });
}

VORLIT_EXPORT uint32_t vorlit_kernel_runner_set_options_json(VorlitKernelRunner* runner, const char* json) noexcept {
  return ffi_status([&]() -> Status {
    if (runner == nullptr) return null_handle();
    const std::optional<std::string_view> text = cstr_arg(json);
    if (!text) return unexpected(Error::invalid_argument("options JSON is null or invalid UTF-8"));
    return runner->rep->set_options_json(*text);
  });
}

VORLIT_EXPORT uint32_t vorlit_kernel_runner_set_side_packet(VorlitKernelRunner* runner, const char* name,
                                                            VorlitPacket pkt) noexcept {
  return ffi_status([&]() -> Status {
    Packet p = take_packet(pkt);
    if (runner == nullptr) return null_handle();
    const std::optional<std::string_view> n = cstr_arg(name);
    if (!n) return unexpected(Error::invalid_argument("side packet name is null"));
    return runner->rep->set_side_packet(*n, std::move(p));
  });
}

VORLIT_EXPORT uint32_t vorlit_kernel_runner_start(VorlitKernelRunner* runner) noexcept {
  return ffi_status([&]() -> Status {
    if (runner == nullptr) return null_handle();
    return runner->rep->open();
  });
}

VORLIT_EXPORT uint32_t vorlit_kernel_runner_add_input(VorlitKernelRunner* runner, size_t port,
                                                      VorlitPacket pkt) noexcept {
  return ffi_status([&]() -> Status {
    Packet p = take_packet(pkt);
    if (runner == nullptr) return null_handle();
    return runner->rep->add_input(port, std::move(p));
  });
}

VORLIT_EXPORT uint32_t vorlit_kernel_runner_process(VorlitKernelRunner* runner, int64_t ts) noexcept {
  return ffi_status([&]() -> Status {
    if (runner == nullptr) return null_handle();
    return discard_outputs(runner->rep->process_pending(Timestamp(ts)));
  });
}

VORLIT_EXPORT uint32_t vorlit_kernel_runner_try_next(VorlitKernelRunner* runner, size_t port,
                                                     VorlitPacket* out) noexcept {
  return ffi_status([&]() -> std::uint32_t {
    if (runner == nullptr) return status_from_error(null_handle().error());
    Result<std::optional<Packet>> next = runner->rep->try_output(port);
    if (!next) return status_from_error(std::move(next).error());
    // An empty queue is an ordinary answer, not a failure: no text.
    if (!*next) return VORLIT_ERR_WOULD_BLOCK;
    if (out != nullptr) *out = own_packet(std::move(**next));
    return VORLIT_OK;
  });
}

VORLIT_EXPORT uint32_t vorlit_kernel_runner_close(VorlitKernelRunner* runner) noexcept {
  return ffi_status([&]() -> Status {
    if (runner == nullptr) return null_handle();
    return discard_outputs(runner->rep->close());
  });
}

VORLIT_EXPORT void vorlit_kernel_runner_free(VorlitKernelRunner* runner) noexcept {
  // The engine runner closes an open kernel (discarding its result) and
  // destroys the kernel state as it goes.
  ffi_boundary_void([&] { delete runner; });
}

}  // extern "C"
