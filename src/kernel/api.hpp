// A typed interface for kernels written inside the engine: KernelCtx, a
// borrowed view of one Context for the length of one kernel call, and
// KernelContract, a borrowed view of one Contract for the length of one
// contract fill. They are the engine-side counterparts of the C context and
// contract functions, add no state of their own, and are used only on the
// thread making the call. Nothing else in the engine depends on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernel/context.hpp"
#include "core/ports.hpp"
#include "base/status.hpp"

namespace vorlit::inline engine {

class KernelCtx {
 public:
  explicit KernelCtx(Context& ctx) noexcept : ctx_(ctx) {}

  Context& context() const noexcept { return ctx_; }

  // Options by dotted path; a value of another kind gives the default.
  bool has_option(std::string_view path) const { return ctx_.options().has(path); }
  double option_f64(std::string_view path, double def) const { return ctx_.options().f64(path).value_or(def); }
  std::int64_t option_i64(std::string_view path, std::int64_t def) const {
    return ctx_.options().i64(path).value_or(def);
  }
  bool option_bool(std::string_view path, bool def) const { return ctx_.options().boolean(path).value_or(def); }
  // Borrowed either way: from the options, or the default as given.
  std::string_view option_str(std::string_view path, std::string_view def) const {
    return ctx_.options().str(path).value_or(def);
  }

  // Null when there is no side packet of that name.
  const Packet* side_packet(std::string_view name) const { return ctx_.side_packet(name); }
  bool has_side_packet(std::string_view name) const { return ctx_.has_side_packet(name); }

  const Packet* input(std::size_t port) const noexcept { return ctx_.input(port); }
  std::size_t input_count(std::size_t port) const noexcept { return ctx_.input_count(port); }
  // The i-th packet of the port's batch; without a batch the slot's packet
  // for i == 0 only; null in every other case.
  const Packet* input_at(std::size_t port, std::size_t i) const noexcept { return ctx_.input_at(port, i); }

  Status emit(std::size_t output_port, Packet packet) { return ctx_.emit(output_port, std::move(packet)); }
  Status forward(std::size_t input_port, std::size_t output_port) { return ctx_.forward(input_port, output_port); }

  void set_error(std::string text) { ctx_.set_error(std::move(text)); }
  // The KernelFailed error whose message is exactly the text (no node
  // prefix), for the kernel to return as its failure.
  Error fail(std::string text) const { return Error::kernel_failed(std::move(text)); }

  void log(std::uint32_t level, std::string_view text) const { ctx_.log(level, text); }
  bool log_enabled() const noexcept { return base::log_enabled(); }
  void counter_add(std::string_view name, std::int64_t delta) const { ctx_.counter_add(name, delta); }

 private:
  Context& ctx_;
};

// Contract declarations never fail the caller: a problem is recorded as the
// contract's error only when it has none yet, and makes the contract unusable
// for whoever builds with it. Type ids are stored as given and checked when
// the contract is used.
class KernelContract {
 public:
  explicit KernelContract(Contract& contract) noexcept : contract_(contract) {}

  Contract& contract() const noexcept { return contract_; }

  // Out of range: "input port index {} is out of range (num_inputs={})".
  void input_type(std::size_t port, std::uint64_t type_id) { contract_.set_input_type(port, type_id); }
  // Out of range: "output port index {} is out of range (num_outputs={})".
  void output_type(std::size_t port, std::uint64_t type_id) { contract_.set_output_type(port, type_id); }
  void input_any(std::size_t port) { contract_.set_input_any(port); }
  void output_any(std::size_t port) { contract_.set_output_any(port); }
  // Duplicates kept; the empty name records "required side packet name must
  // not be empty" instead.
  void require_side_packet(std::string_view name) { contract_.require_side_packet(name); }

 private:
  Contract& contract_;
};

}  // namespace vorlit::inline engine
