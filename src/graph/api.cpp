// The public handles: Graph and Input.
#include <fmt/format.h>

#include "core/type_registry.hpp"
#include "graph/graph.hpp"

namespace vorlit::inline engine::graph {

Graph::~Graph() {
  if (inner_) inner_->shutdown_pools();
}

Graph& Graph::operator=(Graph&& other) noexcept {
  if (this != &other) {
    if (inner_) inner_->shutdown_pools();
    inner_ = std::move(other.inner_);
  }
  return *this;
}

Status Graph::wait_done_timeout(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  // A timeout too large for the clock means no deadline.
  GraphInner::Deadline deadline;
  if (timeout < std::chrono::steady_clock::time_point::max() - now) deadline = now + timeout;
  return inner_->wait_done(deadline);
}

Result<Input> Graph::input(std::string_view port) {
  auto it = inner_->graph_input_by_name().find(port);
  if (it == inner_->graph_input_by_name().end())
    return unexpected(Error::not_found(fmt::format("graph input port `{}` does not exist", port)));
  return Input(inner_, it->second);
}

Status Graph::close_input(std::string_view port) {
  auto it = inner_->graph_input_by_name().find(port);
  if (it == inner_->graph_input_by_name().end())
    return unexpected(Error::not_found(fmt::format("graph input port `{}` does not exist", port)));
  inner_->close_edge(it->second);
  inner_->check_inputs_closed();
  return {};
}

void Graph::close_all_inputs() {
  for (std::size_t e : inner_->graph_input_edges()) inner_->close_edge(e);
  inner_->check_inputs_closed();
}

Status Graph::set_side_packet(std::string_view name, Packet packet) {
  if (inner_->state() != GraphState::Initialized)
    return unexpected(Error::invalid_state("side packets must be injected before start"));
  if (auto st = packet::validate_type_id(packet.type_id()); !st)
    return unexpected(
        Error::invalid_argument(fmt::format("side packet `{}` carries an invalid type: {}", name, st.error().display())));
  Packet previous = inner_->with_side_packets([&](SidePacketMap& sp) {
    Packet& slot = sp[std::string(name)];
    return std::exchange(slot, std::move(packet));
  });
  (void)previous;  // released here, after the side packet lock
  return {};
}

void Graph::set_wakeup_callback(std::function<void()> callback) {
  inner_->set_wakeup_callback(callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr);
}

void Input::close() {
  graph_->close_edge(edge_);
  graph_->check_inputs_closed();
}

}  // namespace vorlit::inline engine::graph
