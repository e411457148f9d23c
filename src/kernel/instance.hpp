// One node's kernel: the object through which the engine calls a registered
// kernel's entry points with that node's kernel state, or runs the engine's
// own route kernel. Graph building makes one per node and the kernel runner
// one for itself; the owner calls open, process and close with a context.
//
// Building order, for every node or runner: Contract over the port tables,
// fill_contract, refuse a contract whose error is set, and only then create,
// so get_contract always runs before create.
//
// The instance does no bookkeeping around calls (timing, statistics, the
// buffer-pool scope, tracing and the meaning of a status belong to the
// caller) and keeps no open/closed flag. It holds no per-call state and no
// lock: process may run on several threads at once for one instance when
// its node allows more than one call in flight; create, get_contract and
// destroy run on one thread at a time (building and teardown).
//
// An exception escaping a kernel entry point is caught here and never passes
// further: open, process and close then fail with status -1 and an
// "internal panic: ..." text in the context's error slot, create fails with
// InternalPanic, get_contract records the text as the contract's error, and
// destroy logs it as a warning. A thread-cancellation unwind is let through
// everywhere but destroy, which is noexcept: a cancellation inside a
// kernel's destroy ends the process, so destroy entries must not be
// cancelled.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports.hpp"
#include "kernel/route_kernel.hpp"
#include "base/status.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::inline engine {

class Context;

class KernelInstance {
 public:
  // Looks the registration up (NotFound with suggestion and registered list
  // when absent) and calls its create entry, if any, with the registration's
  // user data on the calling thread; a null state is kept.
  static Result<KernelInstance> create(std::string_view kernel_name);
  // The route instance: name "__vorlit.route", language 1, null state, no
  // entry points. Never fails.
  static KernelInstance create_route(RouteConfig config);
  // Calls the registration's get_contract, if any, with its user data and
  // the contract's handle. The entry's own failures land in the contract;
  // only an unknown name fails the call.
  static Status fill_contract(std::string_view kernel_name, Contract& contract);

  KernelInstance(KernelInstance&& other) noexcept;
  KernelInstance& operator=(KernelInstance&& other) noexcept;
  KernelInstance(const KernelInstance&) = delete;
  KernelInstance& operator=(const KernelInstance&) = delete;
  // destroy().
  ~KernelInstance();

  // Entry-point statuses, returned untouched; a missing open or close
  // answers 0 without a call, as does every entry after destroy().
  std::int32_t open(Context& ctx);
  std::int32_t process(Context& ctx);
  std::int32_t close(Context& ctx);

  // Calls destroy(state) once when the entry exists and the state is not
  // null; afterwards the state is null and no entry point is ever called
  // again. Further calls do nothing.
  void destroy() noexcept;

  const std::string& name() const noexcept { return name_; }
  void* state() const noexcept { return state_; }
  const vorlit_kernel_vtable& vtable() const noexcept { return vtable_; }
  std::uint32_t language() const noexcept { return language_; }
  bool is_route() const noexcept { return route_ != nullptr; }

  // "KernelInstance{`name`}".
  std::string to_string() const;

  // None for a registered kernel's instance.
  std::optional<RouteStatsSnapshot> route_snapshot() const;
  // Ignored by a registered kernel's instance.
  void reset_route_counters() noexcept;

 private:
  KernelInstance(std::string name, vorlit_kernel_vtable vtable, std::uint32_t language, void* state,
                 std::unique_ptr<RouteKernel> route) noexcept;

  using Entry = std::int32_t (*)(void*, VorlitContext*);
  std::int32_t call(Entry entry, std::string_view entry_name, Context& ctx);
  // An exception out of process, as call reports it.
  [[gnu::cold, gnu::noinline]] std::int32_t raised_in_process(Context& ctx, std::string_view what);

  // The fields a Process call reads first; the name only for messages.
  void* state_ = nullptr;
  std::unique_ptr<RouteKernel> route_;
  vorlit_kernel_vtable vtable_{};
  std::uint32_t language_ = 0;
  std::string name_;
};

}  // namespace vorlit::inline engine
