// The public handles: Graph and Input.
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/type_registry.hpp"
#include "graph/graph.hpp"

namespace vorlit::inline engine::graph {

// Implements the public handles as thin layers over one GraphInner: port names are resolved to
// edge indices, and the inner does the work on those edges. Side packets and pollers are accepted
// only while the state is Initialized, so they must come before start. Input and Poller are built
// from the same inner as their Graph. A Graph therefore shuts the pools down itself when it is
// destroyed or overwritten, and a moved-from Graph, whose inner is null, skips that.
Graph::~Graph() {
  if (inner_) inner_->shutdown_pools();
}

Graph& Graph::operator=(Graph&& other) noexcept {
  // Without this test a self-move would shut down the pools of the graph it is meant to keep.
  if (this != &other) {
    // Must precede the move: afterwards this handle no longer reaches the old inner to stop its
    // pools.
    if (inner_) inner_->shutdown_pools();
    inner_ = std::move(other.inner_);
  }
  return *this;
}

Status Graph::wait_done_timeout(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  // A timeout too large for the clock means no deadline.
  GraphInner::Deadline deadline;
  // Compares against the room left on the clock because now + timeout itself could overflow. With
  // now at 100 and a maximum of 1000, a timeout of 899 gives deadline 999, while 900 leaves it
  // unset.
  if (timeout < std::chrono::steady_clock::time_point::max() - now) deadline = now + timeout;
  return inner_->wait_done(deadline);
}

Result<Input> Graph::input(std::string_view port) {
  auto it = inner_->graph_input_by_name().find(port);
  if (it == inner_->graph_input_by_name().end())
    return unexpected(Error::not_found(fmt::format("graph input port `{}` does not exist",
                                                   utf8::escape_controls(port))));
  // The Input keeps the edge index, so its later calls need no name lookup.
  return Input(inner_, it->second);
}

Status Graph::close_input(std::string_view port) {
  auto it = inner_->graph_input_by_name().find(port);
  if (it == inner_->graph_input_by_name().end())
    return unexpected(Error::not_found(fmt::format("graph input port `{}` does not exist",
                                                   utf8::escape_controls(port))));
  inner_->close_edge_pub(it->second);
  return {};
}

// One run scope covers all the closes, and the check for closed inputs is made once, after the
// last edge.
void Graph::close_all_inputs() {
  const RunScope scope(*inner_);
  for (std::size_t e : inner_->graph_input_edges()) inner_->close_edge(e);
  inner_->check_inputs_closed();
}

Status Graph::set_side_packet(std::string_view name, Packet packet) {
  if (inner_->state() != GraphState::Initialized)
    return unexpected(Error::invalid_state("side packets must be injected before start"));
  // Checked before the map is touched, so a refused packet leaves any earlier one under that name
  // in place.
  if (auto st = packet::validate_type_id(packet.type_id()); !st)
    return unexpected(
        Error::invalid_argument(fmt::format("side packet `{}` carries an invalid type: {}", name, st.error().display())));
  Packet previous = inner_->with_side_packets([&](SidePacketMap& sp) {
    // A new name creates an empty slot; a known name has its packet replaced, so the last
    // injection wins. The old packet is moved out because dropping a last reference can run a
    // host's release callback, which must not happen under the lock.
    Packet& slot = sp[std::string(name)];
    return std::exchange(slot, std::move(packet));
  });
  (void)previous;  // released here, after the side packet lock
  return {};
}

void Graph::set_wakeup_callback(std::function<void()> callback) {
  // An empty function is passed on as a null pointer, not wrapped in an object whose call would
  // throw.
  inner_->set_wakeup_callback(callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr);
}

Result<Graph> Graph::from_yaml(std::string_view text) {
  return from_config(VORLIT_TRY(GraphConfig::from_yaml(text)));
}

Result<Graph> Graph::from_yaml_file(std::string_view path) {
  return from_config(VORLIT_TRY(GraphConfig::from_yaml_file(path)));
}

Result<Poller> Graph::add_poller(std::string_view port) { return attach_poller(port, std::nullopt, false); }

Result<Poller> Graph::add_poller_with_timestamp_bounds(std::string_view port) {
  return attach_poller(port, std::nullopt, true);
}

Result<Poller> Graph::add_poller_with_options(std::string_view port, const PollerOptions& options) {
  if (options.capacity == 0) return unexpected(Error::invalid_argument("poller capacity must be at least 1"));
  // Capacity 0 is already refused above, so with Latest only exactly 1 passes.
  if (options.overflow == PollerOverflow::Latest && options.capacity != 1)
    return unexpected(Error::invalid_argument("poller overflow=latest requires capacity 1"));
  return attach_poller(port, options, false);
}

// Adds a poller to the output edge's list and returns a handle sharing it. A null `options` means
// that the caller chose none.
Result<Poller> Graph::attach_poller(std::string_view port, const std::optional<PollerOptions>& options,
                                    bool observe_bounds) {
  const GraphState st = inner_->state();
  if (st != GraphState::Initialized)
    return unexpected(Error::invalid_state(
        fmt::format("add_poller must be called before start (current state {})", state_name(st))));
  auto it = inner_->graph_output_by_name().find(port);
  if (it == inner_->graph_output_by_name().end())
    return unexpected(Error::not_found(fmt::format("graph output port `{}` does not exist",
                                                   utf8::escape_controls(port))));
  Edge& e = inner_->edge(it->second);
  auto poller = std::make_shared<PollerInner>(std::string(port), it->second, options, observe_bounds);
  // Raised before the poller is in the list, so whoever finds the poller there under the lock also
  // sees this flag.
  if (observe_bounds) e.has_bound_observers.store(true, std::memory_order_release);
  e.pollers_lock.run_locked([&] {
    // The list is copied, extended and swapped in, not edited in place, so a holder of the old
    // pointer keeps an unchanged list. The first poller finds no list and starts an empty one.
    auto next = e.pollers ? std::make_shared<std::vector<std::shared_ptr<PollerInner>>>(*e.pollers)
                          : std::make_shared<std::vector<std::shared_ptr<PollerInner>>>();
    next->push_back(poller);
    e.pollers = std::move(next);
  });
  // Stored with release after the list is in place: a thread that reads true with acquire can rely
  // on the list being there.
  e.has_pollers.store(true, std::memory_order_release);
  return Poller(inner_, std::move(poller));
}

// The views refer to names held by the edges, so they must not outlive the inner.
std::vector<std::string_view> Graph::input_port_names() const {
  std::vector<std::string_view> out;
  for (std::size_t e : inner_->graph_input_edges()) out.push_back(inner_->edge(e).name);
  return out;
}

std::vector<std::string_view> Graph::output_port_names() const {
  std::vector<std::string_view> out;
  for (std::size_t e : inner_->graph_output_edges()) out.push_back(inner_->edge(e).name);
  return out;
}

// Returns the steps made, at most n. With n = 5, three queued tasks bring `made` to 3; if none is
// queued then, one successful pump_step makes it 4, and a pump_step that finds nothing to do ends
// the loop with 4.
std::size_t Graph::pump_steps(std::size_t n) {
  // One place in the run gate for all the steps: each step inside it then
  // finds the thread already inside.
  const RunScope scope(*inner_);
  std::size_t made = 0;
  while (made < n) {
    // Queued tasks are run in one go, each counting as one step that made
    // progress; a step of its own is taken only when none is queued (it
    // closes nodes, ends the run and re-arms the wake-up).
    if (const std::size_t ran = inner_->run_main_tasks(n - made); ran != 0) {
      made += ran;
      continue;
    }
    if (!inner_->pump_step()) break;
    ++made;
  }
  return made;
}

Status Graph::wait_until_idle_timeout(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  GraphInner::Deadline deadline;
  // Same overflow guard as in wait_done_timeout: the largest possible timeout waits without a
  // deadline instead of wrapping into the past.
  if (timeout < std::chrono::steady_clock::time_point::max() - now) deadline = now + timeout;
  return inner_->wait_until_idle(deadline);
}

std::string Graph::debug_string() const {
  // Ports a and b give ["a", "b"]; no ports give [].
  auto list = [](const std::vector<std::string_view>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) out += ", ";
      out += '"';
      out += names[i];
      out += '"';
    }
    return out + "]";
  };
  return fmt::format("Graph{{state:{}, nodes:{}, inputs:{}, outputs:{}}}", state_name(inner_->state()),
                     inner_->num_nodes(), list(input_port_names()), list(output_port_names()));
}

// Mixes two scopes: `limit` and `queued` are graph-wide, while the waiters, events and blocked
// times belong to this port's edge. The edge's figures come from one snapshot; `queued` is read
// after it and may reflect a later moment.
InputBackpressureStats Input::backpressure_stats() const {
  const Edge& e = graph_->edge(edge_);
  const BlockedMeter::Snapshot m = e.watermark.snapshot(graph_->now_us());
  InputBackpressureStats s;
  s.port = e.name;
  s.limit = graph_->shared().config().max_queued_packets;
  s.queued = graph_->shared().total_queued();
  s.waiters = m.waiters;
  s.current_blocked_us = m.current_us;
  s.events = m.events;
  s.total_blocked_us = m.total_us;
  s.blocked = m.blocked;
  return s;
}

std::string Input::debug_string() const { return fmt::format("Input{{port:`{}`}}", graph_->edge(edge_).name); }

// Takes the same path as Graph::close_input, but with the edge already resolved there is no
// unknown port to report.
void Input::close() { graph_->close_edge_pub(edge_); }

}  // namespace vorlit::inline engine::graph
