#include "kernel/context.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/fault.hpp"

namespace vorlit::inline engine {

namespace {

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
  n_in_ = n_in;
  n_out_ = n_out;
  slots_.resize(n_in);
  batches_.resize(n_in);
  input_done_.assign(n_in, 0);
  outputs_.resize(n_out);
  next_ts_bounds_.resize(n_out);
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
  side_packets_ = std::move(copy);
}

std::size_t Context::input_count(std::size_t port) const noexcept {
  if (port >= n_in_) return 0;
  if (!batches_[port].empty()) return batches_[port].size();
  return slots_[port] ? 1 : 0;
}

const Packet* Context::input_at(std::size_t port, std::size_t i) const noexcept {
  if (port >= n_in_) return nullptr;
  const std::vector<Packet>& batch = batches_[port];
  if (!batch.empty()) return i < batch.size() ? &batch[i] : nullptr;
  return i == 0 && slots_[port] ? &*slots_[port] : nullptr;
}

Packet Context::take_input(std::size_t port) noexcept {
  if (port >= n_in_ || !slots_[port]) return Packet();
  Packet p = std::move(*slots_[port]);
  slots_[port].reset();
  return p;
}

void Context::set_batch(std::size_t port, std::vector<Packet> batch) {
  VORLIT_INVARIANT(port < n_in_);
  inputs_set_ = true;
  batches_[port] = std::move(batch);
}

std::vector<Packet>& Context::batch(std::size_t port) {
  VORLIT_INVARIANT(port < n_in_);
  inputs_set_ = true;
  return batches_[port];
}

const std::vector<Packet>& Context::batch(std::size_t port) const {
  VORLIT_INVARIANT(port < n_in_);
  return batches_[port];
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
  staged_ = true;
  next_ts_bounds_[port] = ts;
}

Error Context::take_error(std::int32_t status) {
  std::string text = error_ ? std::move(*error_) : fmt::format("returned status code {}", status);
  error_.reset();
  return Error::kernel_failed(fmt::format("[{}] {}", node_name_, text));
}

void Context::set_source_yield_ms(std::uint64_t ms) noexcept {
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
  for (auto& s : slots_) s.reset();
  for (auto& b : batches_) b.clear();
}

void Context::discard_staging_now() noexcept {
  staged_ = false;
  for (auto& o : outputs_) o.clear();
  for (auto& b : next_ts_bounds_) b.reset();
}

void Context::reset() noexcept {
  clear_inputs();
  discard_staging();
  input_timestamp_ = Timestamp::Unset();
  error_.reset();
  source_done_ = false;
  source_yield_.reset();
  if (done_set_) {
    done_set_ = false;
    std::fill(input_done_.begin(), input_done_.end(), std::uint8_t{0});
  }
  close_reason_ = CLOSE_NORMAL;
}

}  // namespace vorlit::inline engine
