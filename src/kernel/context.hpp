// What a kernel sees during one call of open, process or close: the packets
// of the current input set, the lists in which it stages its outputs, its
// node's names, port tables, options and side packets, the graph's shared run
// state, an error slot and the source controls.
//
// The C handle VorlitContext* is the address of a Context; the C context
// functions and the engine-side kernel interface read and write the same
// fields. A Context never moves (the handle and the interned names point into
// it), so it is neither copyable nor movable.
//
// Concurrency: one thread at a time uses a context, either the one running
// its slot's call or its owner between calls; the context takes no lock of
// its own apart from the arena's "string pool lock". The shared parts (port
// tables, options, side packets, the GraphShared) are safe for concurrent
// readers, and GraphShared locks for itself.
//
// Around each call the owner resets the context, fills inputs or batches,
// input_done, input_timestamp (and close_reason before a close), calls the
// kernel, reads error, outputs, bounds and the source controls, and then
// delivers or discards the outputs and clears the inputs. Clearing keeps the
// lists' capacity, so a steady stream of calls allocates nothing for staging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fault.hpp"
#include "kernel/graph_shared.hpp"
#include "core/options.hpp"
#include "core/packet.hpp"
#include "core/ports.hpp"
#include "base/log.hpp"
#include "base/cstr_arena.hpp"
#include "base/status.hpp"
#include "base/timestamp.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::inline engine {

// Side packets by name, in ascending byte order.
using SidePacketMap = std::map<std::string, Packet, std::less<>>;
using SidePacketsRef = std::shared_ptr<const SidePacketMap>;
using OptionsRef = std::shared_ptr<const Options>;

// A source kernel's request to be called again after a delay.
struct SourceYield {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const SourceYield&, const SourceYield&) = default;
};

// Aligned to a cache line (64 bytes), so what every call reads starts one.
class alignas(64) Context {
 public:
  // Empty inputs, batches and outputs, no bounds, every input_done false, no
  // error, no yield, input_timestamp Unset, close_reason 0. Null tables,
  // options or side packets are taken as empty ones; the shared state is
  // required.
  Context(std::string node_name, std::string kernel_name, PortTableRef inputs, PortTableRef outputs,
          OptionsRef options, SidePacketsRef side_packets, GraphSharedRef shared);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // The C handle lent to kernel entry points, and back.
  VorlitContext* handle() noexcept { return reinterpret_cast<VorlitContext*>(this); }
  static Context* from_handle(VorlitContext* handle) noexcept { return reinterpret_cast<Context*>(handle); }

  // ---- names, tables, options, side packets, shared state ----
  const std::string& node_name() const noexcept { return node_name_; }
  const std::string& kernel_name() const noexcept { return kernel_name_; }
  const PortTable& inputs_table() const noexcept { return *inputs_table_; }
  const PortTable& outputs_table() const noexcept { return *outputs_table_; }
  const PortTableRef& inputs_table_ref() const noexcept { return inputs_table_; }
  const PortTableRef& outputs_table_ref() const noexcept { return outputs_table_; }
  std::size_t num_inputs() const noexcept { return n_in_; }
  std::size_t num_outputs() const noexcept { return n_out_; }

  const Options& options() const noexcept { return *options_; }
  const OptionsRef& options_ref() const noexcept { return options_; }
  // Replaces the options whole (owner only, between calls); null means none.
  void set_options(OptionsRef options);

  const SidePacketMap& side_packets() const noexcept { return *side_packets_; }
  const SidePacketsRef& side_packets_ref() const noexcept { return side_packets_; }
  // The packet stored under exactly that name, or null.
  const Packet* side_packet(std::string_view name) const;
  bool has_side_packet(std::string_view name) const { return side_packet(name) != nullptr; }
  // Replaces the whole map (owner only, between calls); null means empty.
  void set_side_packets(SidePacketsRef side_packets);
  // Stores one side packet (owner only, between calls). The map may be shared
  // with other contexts, so it is copied first and the copy replaces it.
  void set_side_packet(std::string_view name, Packet packet);

  GraphShared& shared() const noexcept { return *shared_; }
  const GraphSharedRef& shared_ref() const noexcept { return shared_; }
  // Adds to the graph-wide named counter; nothing is kept in the context.
  void counter_add(std::string_view name, std::int64_t delta) const { shared_->counter_add(name, delta); }
  void counter_add_each(std::span<const std::string_view> names, std::int64_t delta) const {
    shared_->counter_add_each(names, delta);
  }

  // ---- inputs ----
  // The current packet: the first of the batch when the batch is not empty,
  // else the slot's packet; null when there is none or the port is out of
  // range.
  const Packet* input(std::size_t port) const noexcept {
    if (port >= n_in_) return nullptr;
    const InputSlot& in = in_[port];
    if (!in.batch.empty()) return &in.batch.front();
    return in.packet ? &*in.packet : nullptr;
  }
  // The batch length when the batch is not empty, else 1 for a filled slot,
  // else 0 (also out of range).
  std::size_t input_count(std::size_t port) const noexcept;
  // With a batch: its i-th packet (null past the end); without one: the
  // slot's packet for i == 0 only. Null out of range.
  const Packet* input_at(std::size_t port, std::size_t i) const noexcept;
  // Takes the slot's packet out (the batch is not looked at); the empty
  // packet when the slot is empty or the port out of range.
  Packet take_input(std::size_t port) noexcept;
  // Owner-side filling; the port must be in range.
  [[gnu::always_inline]] void set_input(std::size_t port, Packet&& packet) {
    VORLIT_INVARIANT(port < n_in_);
    inputs_set_ = true;
    in_[port].packet = std::move(packet);
  }
  void set_input(std::size_t port, const Packet& packet) {
    VORLIT_INVARIANT(port < n_in_);
    inputs_set_ = true;
    in_[port].packet = packet;
  }
  void set_batch(std::size_t port, std::vector<Packet> batch);
  std::optional<Packet>& slot(std::size_t port) {
    VORLIT_INVARIANT(port < n_in_);
    inputs_set_ = true;
    return in_[port].packet;
  }
  std::vector<Packet>& batch(std::size_t port);
  const std::vector<Packet>& batch(std::size_t port) const;
  bool input_done(std::size_t port) const noexcept { return port < n_in_ && in_[port].done; }
  void set_input_done(std::size_t port, bool done) {
    VORLIT_INVARIANT(port < n_in_);
    in_[port].done = done;
    if (done) done_set_ = true;
  }

  Timestamp input_timestamp() const noexcept { return input_timestamp_; }
  void set_input_timestamp(Timestamp ts) noexcept { input_timestamp_ = ts; }

  // ---- outputs ----
  // Stages the packet on the port; an Unset timestamp takes input_timestamp.
  // Out of range: InvalidArgument "node `{}`: emit output port index {} out
  // of range (of {} total)", and the packet is dropped. Types are not
  // checked here; the caller checks them after the call.
  Status emit(std::size_t output_port, Packet packet) {
    if (output_port >= n_out_) [[unlikely]]
      return emit_out_of_range(output_port);
    if (packet.timestamp().is_unset()) packet.set_timestamp(input_timestamp_);
    staged_ = true;
    out_[output_port].packets.push_back(std::move(packet));
    return {};
  }
  // Emits a shared copy of the input slot's packet (never the batch's).
  // InvalidArgument "node `{}`: forward input port {} is empty or out of
  // range" when there is none.
  Status forward(std::size_t input_port, std::size_t output_port) {
    if (input_port >= n_in_ || !in_[input_port].packet) [[unlikely]]
      return forward_refused(input_port);
    return emit(output_port, *in_[input_port].packet);
  }
  // The packets staged on a port during the current call, in emit order.
  std::vector<Packet>& outputs(std::size_t port) {
    VORLIT_INVARIANT(port < n_out_);
    staged_ = true;
    return out_[port].packets;
  }
  const std::vector<Packet>& outputs(std::size_t port) const {
    VORLIT_INVARIANT(port < n_out_);
    return out_[port].packets;
  }

  // The kernel's promise that the port carries nothing earlier; none when
  // not set. Setting it on a port out of range is ignored.
  std::optional<Timestamp> next_ts_bound(std::size_t port) const noexcept {
    return port < n_out_ ? out_[port].bound : std::nullopt;
  }
  void set_next_ts_bound(std::size_t port, Timestamp ts) noexcept;

  // ---- error slot ----
  // Replaces any earlier text.
  void set_error(std::string text) { error_ = std::move(text); }
  const std::optional<std::string>& error() const noexcept { return error_; }
  // The KernelFailed error "[{node}] {text}", or "[{node}] returned status
  // code {status}" when no text is stored. The text is taken out.
  Error take_error(std::int32_t status);

  // ---- source controls and close ----
  bool source_done() const noexcept { return source_done_; }
  void set_source_done() noexcept { source_done_ = true; }
  const std::optional<SourceYield>& source_yield() const noexcept { return source_yield_; }
  // m milliseconds as m / 1000 seconds and (m mod 1000) * 1'000'000 ns;
  // 0 is a set delay of zero. Replaces an earlier value.
  void set_source_yield_ms(std::uint64_t ms) noexcept;
  std::uint32_t close_reason() const noexcept { return close_reason_; }
  void set_close_reason(std::uint32_t reason) noexcept { close_reason_ = reason; }

  // ---- logging and C strings ----
  // "[{node}] {text}" at the level; nothing is formatted when no log
  // callback is installed.
  void log(std::uint32_t level, std::string_view text) const;
  // Interned in this context's arena: valid, and the same pointer for the
  // same text, as long as the context.
  const char* intern(std::string_view text) { return arena_.intern(text); }
  const char* node_name_cstr() { return arena_.intern(node_name_); }
  const char* kernel_name_cstr() { return arena_.intern(kernel_name_); }

  // ---- between calls ----
  // Every slot to none and every batch emptied.
  // A node with one port of each kind (most of a pipeline's) clears it here,
  // without a call.
  void clear_inputs() noexcept {
    if (!inputs_set_) return;
    if (n_in_ == 1 && in_[0].batch.empty()) {
      // Cleared first: a packet released here may run host code that reads
      // this context.
      inputs_set_ = false;
      in_[0].packet.reset();
      return;
    }
    clear_inputs_now();
  }
  // Every output list emptied and every bound back to none.
  void discard_staging() noexcept {
    if (!staged_) return;
    if (n_out_ == 1 && out_[0].packets.empty()) {
      staged_ = false;
      out_[0].bound.reset();
      return;
    }
    discard_staging_now();
  }
  // clear_inputs and discard_staging, then input_timestamp Unset, no error,
  // source_done false, no yield, every input_done false, close_reason 0.
  void reset() noexcept {
    clear_inputs();
    discard_staging();
    input_timestamp_ = Timestamp::Unset();
    if (error_) error_.reset();
    source_done_ = false;
    source_yield_.reset();
    if (done_set_) clear_input_done_now();
    close_reason_ = CLOSE_NORMAL;
  }

 private:
  void clear_inputs_now() noexcept;
  void clear_input_done_now() noexcept;
  void discard_staging_now() noexcept;
  // The refusals of emit and forward, kept out of their per-packet paths.
  Status emit_out_of_range(std::size_t output_port) const;
  Status forward_refused(std::size_t input_port) const;

  // What one input port holds during a call, and what one output port
  // stages; kept together per port, so a call of a node with one input and
  // one output reads and clears two small records rather than one entry of
  // each of five separate arrays.
  struct InputSlot {
    std::optional<Packet> packet;
    std::vector<Packet> batch;
    bool done = false;
  };
  struct OutputList {
    std::vector<Packet> packets;
    std::optional<Timestamp> bound;
  };

  // What every call reads and clears comes first, on the context's first
  // lines, followed by the port records of a node with at most one input
  // and one output (the common node of a pipeline); other nodes keep their
  // records in one block of their own. The names, tables, options and the
  // arena lie behind, read only when a kernel asks for them.
  //
  // The port counts are fixed at construction: the per-call checks read
  // them instead of dividing a span by its element size.
  std::uint32_t n_in_ = 0;
  std::uint32_t n_out_ = 0;
  InputSlot* in_ = nullptr;    // n_in_ records
  OutputList* out_ = nullptr;  // n_out_ records
  Timestamp input_timestamp_ = Timestamp::Unset();
  std::uint32_t close_reason_ = CLOSE_NORMAL;
  bool source_done_ = false;
  // Whether anything may have been put into the slots and batches, the
  // output lists and bounds, or input_done since they were last cleared.
  // Every activation clears them more than once (at its claim, after its
  // call, after its delivery): the flags make the clears that find nothing
  // to do cost a load. Every writer and every writable accessor sets them.
  bool inputs_set_ = false;
  bool staged_ = false;
  bool done_set_ = false;
  std::optional<SourceYield> source_yield_;
  alignas(InputSlot) std::byte inline_ports_[sizeof(InputSlot) + sizeof(OutputList)];
  std::optional<std::string> error_;

  std::string node_name_;
  std::string kernel_name_;
  PortTableRef inputs_table_;
  PortTableRef outputs_table_;
  OptionsRef options_;
  SidePacketsRef side_packets_;
  GraphSharedRef shared_;
  base::CStrArena arena_;
};

}  // namespace vorlit::inline engine
