#include "kernel/instance.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <exception>
#include <utility>

#include "kernel/builtin_options.hpp"
#include "kernel/context.hpp"
#include "kernel/registry.hpp"
#include "base/log.hpp"

namespace vorlit::inline engine {

namespace {

// Runs one call into kernel code. An exception escaping it comes back as its
// description; a thread-cancellation unwind is let through, since it must
// finish unwinding the thread.
template <class F>
std::optional<std::string> run_guarded(F&& body) {
  try {
    std::forward<F>(body)();
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

std::string raised_text(std::string_view kernel, std::string_view entry, std::string_view what) {
  return fmt::format("kernel `{}` {} raised an exception: {}", kernel, entry, what);
}

}  // namespace

KernelInstance::KernelInstance(std::string name, vorlit_kernel_vtable vtable, std::uint32_t language, void* state,
                               std::unique_ptr<RouteKernel> route) noexcept
    : state_(state), route_(std::move(route)), vtable_(vtable), language_(language), name_(std::move(name)) {}

Result<KernelInstance> KernelInstance::create(std::string_view kernel_name) {
  std::optional<kernel::KernelRegistration> reg = kernel::lookup(kernel_name);
  if (!reg) return unexpected(kernel::not_registered_error(kernel_name));
  // Everything that can fail is made before the kernel's state exists, and
  // the state is owned by the instance from the moment create returns it.
  std::string name(kernel_name);
  KernelInstance instance(std::move(name), reg->vtable, reg->language, nullptr, nullptr);
  if (reg->vtable.create != nullptr) {
    void* state = nullptr;
    std::optional<std::string> raised = run_guarded([&] { state = reg->vtable.create(reg->user_data); });
    // A create that threw returned no state: `state` is still null.
    instance.state_ = state;
    if (raised) return unexpected(Error::internal_panic(raised_text(kernel_name, "create", *raised)));
  }
  return instance;
}

KernelInstance KernelInstance::create_route(RouteConfig config) {
  return KernelInstance(std::string(kRouteKernelName), vorlit_kernel_vtable{}, kernel::kLanguageRoute, nullptr,
                        std::make_unique<RouteKernel>(std::move(config)));
}

Status KernelInstance::fill_contract(std::string_view kernel_name, Contract& contract) {
  std::optional<kernel::KernelRegistration> reg = kernel::lookup(kernel_name);
  if (!reg) return unexpected(kernel::not_registered_error(kernel_name));
  if (reg->vtable.get_contract != nullptr) {
    std::optional<std::string> raised =
        run_guarded([&] { reg->vtable.get_contract(reg->user_data, contract.handle()); });
    if (raised) contract.set_error(raised_text(kernel_name, "get_contract", *raised));
  }
  return {};
}

KernelInstance::KernelInstance(KernelInstance&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      route_(std::move(other.route_)),
      vtable_(std::exchange(other.vtable_, vorlit_kernel_vtable{})),
      language_(other.language_),
      name_(std::move(other.name_)) {}

KernelInstance& KernelInstance::operator=(KernelInstance&& other) noexcept {
  if (this != &other) {
    destroy();
    name_ = std::move(other.name_);
    vtable_ = std::exchange(other.vtable_, vorlit_kernel_vtable{});
    language_ = other.language_;
    state_ = std::exchange(other.state_, nullptr);
    route_ = std::move(other.route_);
  }
  return *this;
}

KernelInstance::~KernelInstance() { destroy(); }

std::int32_t KernelInstance::call(Entry entry, std::string_view entry_name, Context& ctx) {
  if (entry == nullptr) return 0;
  std::int32_t status = 0;
  std::optional<std::string> raised = run_guarded([&] { status = entry(state_, ctx.handle()); });
  if (!raised) return status;
  ctx.set_error(Error::internal_panic(raised_text(name_, entry_name, *raised)).display());
  return -1;
}

std::int32_t KernelInstance::open(Context& ctx) {
  // A built-in kernel reads its options with getters that fall back to the
  // default on a value of the wrong kind; such a value is a mistake in the
  // description, refused here rather than run with the default.
  if (language_ == kernel::kLanguageSdk) {
    if (auto read = kernel::builtin_kernel_options(name_)) {
      if (auto fault = kernel::builtin_option_fault(*read, ctx.options())) {
        ctx.set_error(*fault);
        return VORLIT_ERR_KERNEL_FAILED;
      }
    }
  }
  return call(vtable_.open, "open", ctx);
}

std::int32_t KernelInstance::process(Context& ctx) {
  if (route_) return route_->process(ctx);
  // call's guard, written out: every activation comes through here, and
  // the guard's returned text would be made and looked at on each.
  if (vtable_.process == nullptr) return 0;
  try {
    return vtable_.process(state_, ctx.handle());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    return raised_in_process(ctx, e.what());
  } catch (...) {
    return raised_in_process(ctx, "unknown exception");
  }
}

std::int32_t KernelInstance::raised_in_process(Context& ctx, std::string_view what) {
  ctx.set_error(Error::internal_panic(raised_text(name_, "process", what)).display());
  return -1;
}

std::int32_t KernelInstance::close(Context& ctx) { return call(vtable_.close, "close", ctx); }

void KernelInstance::destroy() noexcept {
  void (*destroy_entry)(void*) = vtable_.destroy;
  void* state = std::exchange(state_, nullptr);
  // Nothing may be called once destroy has run (or was due and skipped).
  vtable_ = vorlit_kernel_vtable{};
  if (destroy_entry == nullptr || state == nullptr) return;
  std::optional<std::string> raised = run_guarded([&] { destroy_entry(state); });
  if (!raised) return;
  try {
    base::log_warn(raised_text(name_, "destroy", *raised));
  } catch (...) {
    // The warning could not be made or delivered; the state is gone anyway.
    // Nothing may leave: this runs from destructors.
  }
}

std::string KernelInstance::to_string() const { return fmt::format("KernelInstance{{`{}`}}", name_); }

std::optional<RouteStatsSnapshot> KernelInstance::route_snapshot() const {
  if (!route_) return std::nullopt;
  return route_->snapshot();
}

void KernelInstance::reset_route_counters() noexcept {
  if (route_) route_->reset_counters();
}

}  // namespace vorlit::inline engine
