/*
 * Sets up and tears down a node's call context and carries out the less frequent or longer
 * operations on its ports. The constructor places one record per input and output port in a single
 * block, and the accessors index into it after checking the port. Writers set a flag for the group
 * of state they touch, and the clearing functions at the end reset that group and its flag; a
 * writer that left the flag unset would let old packets or bounds reach the next call.
 */
#include "kernel/context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <new>
#include <span>

#include "base/fault.hpp"

namespace vorlit::inline engine {

namespace {

// Lets the context dereference its table without null checks. The shared empty table is created on
// first use and deliberately not deleted, so it stays usable even while other statics are
// destroyed at exit. The two helpers below work the same way.
PortTableRef table_or_empty(PortTableRef table) {
  if (table) return table;
  static const PortTableRef* empty = new PortTableRef(std::make_shared<const PortTable>());
  return *empty;
}

OptionsRef options_or_empty(OptionsRef options) {
  if (options) return options;
  static const OptionsRef* empty = new OptionsRef(std::make_shared<const Options>());
  return *empty;
}

SidePacketsRef side_packets_or_empty(SidePacketsRef side_packets) {
  if (side_packets) return side_packets;
  static const SidePacketsRef* empty = new SidePacketsRef(std::make_shared<const SidePacketMap>());
  return *empty;
}

}  // namespace

Context::Context(std::string node_name, std::string kernel_name, PortTableRef inputs, PortTableRef outputs,
                 OptionsRef options, SidePacketsRef side_packets, GraphSharedRef shared)
    : node_name_(std::move(node_name)),
      kernel_name_(std::move(kernel_name)),
      inputs_table_(table_or_empty(std::move(inputs))),
      outputs_table_(table_or_empty(std::move(outputs))),
      options_(options_or_empty(std::move(options))),
      side_packets_(side_packets_or_empty(std::move(side_packets))),
      shared_(std::move(shared)) {
  VORLIT_INVARIANT(shared_ != nullptr);
  const std::size_t n_in = inputs_table_->size();
  const std::size_t n_out = outputs_table_->size();
  // The counts are kept in 32 bits; this makes the narrowing casts below lossless.
  VORLIT_INVARIANT(n_in <= UINT32_MAX && n_out <= UINT32_MAX);
  // Inputs first, then outputs, in the context's own storage when they fit
  // there; InputSlot's alignment covers OutputList's.
  static_assert(alignof(InputSlot) >= alignof(OutputList) && sizeof(InputSlot) % alignof(OutputList) == 0);
  std::byte* block = inline_ports_;
  // One port too many on either side moves both kinds out: two inputs and one output put all three
  // records in the allocated block.
  if (n_in > 1 || n_out > 1) {
    std::size_t in_bytes = 0, out_bytes = 0, bytes = 0;
    if (__builtin_mul_overflow(n_in, sizeof(InputSlot), &in_bytes) ||
        __builtin_mul_overflow(n_out, sizeof(OutputList), &out_bytes) ||
        __builtin_add_overflow(in_bytes, out_bytes, &bytes))
      throw std::bad_alloc();
    // Plain operator new promises no more than this alignment.
    static_assert(alignof(InputSlot) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    block = static_cast<std::byte*>(::operator new(bytes));
  }
  // Points at the block's start even with no inputs, which the destructor relies on to tell inline
  // storage from an allocated block.
  in_ = reinterpret_cast<InputSlot*>(block);
  out_ = reinterpret_cast<OutputList*>(block + n_in * sizeof(InputSlot));
  std::uninitialized_value_construct_n(in_, n_in);
  std::uninitialized_value_construct_n(out_, n_out);
  n_in_ = static_cast<std::uint32_t>(n_in);
  n_out_ = static_cast<std::uint32_t>(n_out);
}

// The records were constructed in raw storage, so they are destroyed by hand, and before their
// block is freed.
Context::~Context() {
  std::destroy_n(out_, n_out_);
  std::destroy_n(in_, n_in_);
  if (reinterpret_cast<std::byte*>(in_) != inline_ports_) ::operator delete(in_);
}

void Context::set_options(OptionsRef options) { options_ = options_or_empty(std::move(options)); }

const Packet* Context::side_packet(std::string_view name) const {
  auto it = side_packets_->find(name);
  return it == side_packets_->end() ? nullptr : &it->second;
}

void Context::set_side_packets(SidePacketsRef side_packets) {
  side_packets_ = side_packets_or_empty(std::move(side_packets));
}

void Context::set_side_packet(std::string_view name, Packet packet) {
  auto copy = std::make_shared<SidePacketMap>(*side_packets_);
  copy->insert_or_assign(std::string(name), std::move(packet));
  // Drops this context's hold on the old map. Other holders still see it unchanged, but a pointer
  // obtained earlier from side_packet may no longer be valid.
  side_packets_ = std::move(copy);
}

std::size_t Context::input_count(std::size_t port) const noexcept {
  if (port >= n_in_) return 0;
  if (!in_[port].batch.empty()) return in_[port].batch.size();
  return in_[port].packet ? 1 : 0;
}

const Packet* Context::input_at(std::size_t port, std::size_t i) const noexcept {
  if (port >= n_in_) return nullptr;
  const std::vector<Packet>& batch = in_[port].batch;
  if (!batch.empty()) return i < batch.size() ? &batch[i] : nullptr;
  return i == 0 && in_[port].packet ? &*in_[port].packet : nullptr;
}

Packet Context::take_input(std::size_t port) noexcept {
  if (port >= n_in_ || !in_[port].packet) return Packet();
  Packet p = std::move(*in_[port].packet);
  // Moving from the packet leaves the optional engaged; without the reset input_count would still
  // report 1.
  in_[port].packet.reset();
  return p;
}

void Context::set_batch(std::size_t port, std::vector<Packet> batch) {
  VORLIT_INVARIANT(port < n_in_);
  inputs_set_ = true;
  in_[port].batch = std::move(batch);
}

std::vector<Packet>& Context::batch(std::size_t port) {
  VORLIT_INVARIANT(port < n_in_);
  // Set before the reference is handed out, since later writes through it go unnoticed here. A
  // reference kept past clear_inputs would fill the batch without setting the flag again.
  inputs_set_ = true;
  return in_[port].batch;
}

const std::vector<Packet>& Context::batch(std::size_t port) const {
  VORLIT_INVARIANT(port < n_in_);
  return in_[port].batch;
}

Status Context::emit_out_of_range(std::size_t output_port) const {
  return unexpected(Error::invalid_argument(fmt::format("node `{}`: emit output port index {} out of range (of {} total)",
                                                        node_name_, output_port, n_out_)));
}

Status Context::forward_refused(std::size_t input_port) const {
  return unexpected(Error::invalid_argument(
      fmt::format("node `{}`: forward input port {} is empty or out of range", node_name_, input_port)));
}

void Context::set_next_ts_bound(std::size_t port, Timestamp ts) noexcept {
  if (port >= n_out_) return;
  // A bound alone counts as staging; otherwise discard_staging would return early and the bound
  // would outlive its call.
  staged_ = true;
  out_[port].bound = ts;
}

Error Context::take_error(std::int32_t status) {
  std::string text = error_ ? std::move(*error_) : fmt::format("returned status code {}", status);
  // Empties the slot so that the next failure without a text reports its status code.
  error_.reset();
  return Error::kernel_failed(fmt::format("[{}] {}", node_name_, text));
}

void Context::set_source_yield_ms(std::uint64_t ms) noexcept {
  // 2500 ms becomes 2 s and 500'000'000 ns. The remainder is at most 999, so the nanoseconds stay
  // below one second and fit 32 bits.
  source_yield_ = SourceYield{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

void Context::log(std::uint32_t level, std::string_view text) const {
  if (!base::log_enabled()) return;
  base::log(level, fmt::format("[{}] {}", node_name_, text));
}

void Context::clear_inputs_now() noexcept {
  // Cleared first: a packet released here may run host code that reads
  // this context.
  inputs_set_ = false;
  for (InputSlot& in : std::span(in_, n_in_)) {
    in.packet.reset();
    in.batch.clear();
  }
}

void Context::discard_staging_now() noexcept {
  staged_ = false;
  for (OutputList& out : std::span(out_, n_out_)) {
    out.packets.clear();
    out.bound.reset();
  }
}

void Context::clear_input_done_now() noexcept {
  // Only a true value raises this flag, so a port set to false needs no clearing.
  done_set_ = false;
  for (InputSlot& in : std::span(in_, n_in_)) in.done = false;
}

}  // namespace vorlit::inline engine
