// Runs one registered kernel outside any graph: the host names the kernel and
// its numbers of input and output ports, sets side packets and options,
// stages at most one packet per input port, asks for one process call at a
// time with a timestamp, and takes the kernel's outputs from per-port queues.
// The kernel goes through the same entry points, contract, context and type
// checks that a graph would use, but every call runs on the caller's thread:
// no threads, no input queues, no input policy, no scheduling.
//
// Ports are named "in{}" and "out{}" (untagged, so tag index == port index),
// the node name is "kernel_runner", and the context's shared state is the
// runner's own, made from a default graph configuration: counters the kernel
// adds are kept there.
//
// States: not open (after creation, after close, after a failed open) and
// open. Side packets and options change only while not open. The output
// queues are never cleared by the runner. Every error leaves the runner
// usable. One thread at a time; the runner takes no lock of its own.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/instance.hpp"
#include "core/packet.hpp"
#include "core/ports.hpp"
#include "base/status.hpp"
#include "base/timestamp.hpp"

namespace vorlit::inline engine {

class KernelRunner {
 public:
  // One list of packets per output port.
  using Outputs = std::vector<std::vector<Packet>>;

  inline static constexpr std::string_view kNodeName = "kernel_runner";

  // Builds the port tables and the contract, fills the contract (an unknown
  // kernel is the registry's NotFound error; a contract error is
  // InvalidArgument "kernel runner contract: {}", and create never runs),
  // then creates the kernel instance. Not open. On any error nothing is kept.
  static Result<std::unique_ptr<KernelRunner>> create(std::string_view kernel_name, std::size_t num_inputs,
                                                      std::size_t num_outputs);

  KernelRunner(const KernelRunner&) = delete;
  KernelRunner& operator=(const KernelRunner&) = delete;
  // Closes (result and error discarded), then destroys the kernel instance.
  ~KernelRunner();

  std::size_t num_inputs() const noexcept { return pending_inputs_.size(); }
  std::size_t num_outputs() const noexcept { return output_queues_.size(); }
  bool is_open() const noexcept { return opened_; }
  const Contract& contract() const noexcept { return contract_; }
  const KernelInstance& instance() const noexcept { return instance_; }
  Context& context() noexcept { return *context_; }

  // InvalidState "kernel runner side packets must be set before open" when
  // open (the packet is dropped); otherwise replaces any earlier packet of
  // that name.
  Status set_side_packet(std::string_view name, Packet packet);
  // InvalidState "kernel runner options must be set before open" when open;
  // InvalidArgument "kernel runner options: {}" with the JSON reader's
  // message for text that is not JSON; otherwise the options are replaced.
  Status set_options_json(std::string_view json);

  // Open already: nothing happens. Otherwise every required side packet
  // must be set ("kernel runner missing required side packet `{}`"), then
  // the open entry runs; a non-zero status leaves the runner not open.
  Status open();

  // Stages a packet for the next process call. InvalidArgument "input port
  // index {} is out of range"; InvalidState "kernel runner input port {}
  // already has a packet for the next process call" (the earlier packet
  // stays). On an error the new packet is dropped.
  Status add_input(std::size_t port, Packet packet);

  // process() on the staged packets, which are taken out first, so no packet
  // stays staged whatever the outcome.
  Result<Outputs> process_pending(Timestamp ts);

  // One process call with one optional packet per input port. In order:
  // implicit open; the input count ("kernel runner expected {} inputs, got
  // {}"); context reset; each present packet against a declared input type
  // other than 0 ("kernel runner input {} type mismatch: expected {}, got
  // {}", the kernel is not called); Unset timestamps take ts; the call; each
  // staged packet against a declared output type other than 0 (KernelFailed
  // "kernel runner output {} type mismatch: expected {}, got {}"); then the
  // staged packets are appended to the output queues and returned. A failed
  // call queues nothing. The given inputs are dropped in every case.
  Result<Outputs> process(std::vector<std::optional<Packet>> inputs, Timestamp ts);

  // Not open: one empty list per output port and nothing runs. Otherwise the
  // close entry runs with input timestamp Unset and close reason 0, and the
  // runner is not open afterwards whatever the status; outputs are checked
  // and queued as for process.
  Result<Outputs> close();

  // The oldest queued packet of the port, or none when its queue is empty;
  // InvalidArgument "output port index {} is out of range".
  Result<std::optional<Packet>> try_output(std::size_t port);

 private:
  KernelRunner(KernelInstance instance, Contract contract, std::unique_ptr<Context> context);

  // After a call that returned `status`: the error of a failed call, or the
  // output type check and the queueing of the staged packets.
  Result<Outputs> finish_call(std::int32_t status);

  KernelInstance instance_;
  Contract contract_;
  // The context's address is the kernel's handle, so it lives on the heap.
  std::unique_ptr<Context> context_;
  std::vector<std::optional<Packet>> pending_inputs_;
  std::vector<std::deque<Packet>> output_queues_;
  bool opened_ = false;
};

}  // namespace vorlit::inline engine
