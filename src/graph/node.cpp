#include "graph/node.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/fault.hpp"

namespace vorlit::inline engine::graph {

// ---- ReorderBuffer ----

void ReorderBuffer::insert(std::uint64_t seq, Entry e) {
  Item& it = items_[seq % items_.size()];
  VORLIT_INVARIANT(!it.present);
  it = Item{seq, e, true};
  ++count_;
}

std::optional<ReorderBuffer::Entry> ReorderBuffer::take(std::uint64_t seq) noexcept {
  if (count_ == 0) return std::nullopt;
  Item& it = items_[seq % items_.size()];
  if (!it.present || it.seq != seq) return std::nullopt;
  it.present = false;
  --count_;
  return it.entry;
}

void ReorderBuffer::clear() noexcept {
  for (Item& it : items_) it.present = false;
  count_ = 0;
}

// ---- NodeSchedState ----

NodeSchedState::NodeSchedState(std::size_t max_in_flight) : ready(max_in_flight), reorder(max_in_flight) {
  free_slots.reserve(max_in_flight);
  for (std::size_t i = 0; i < max_in_flight; ++i) free_slots.push_back(static_cast<std::uint32_t>(i));
}

void NodeSchedState::reset_run(std::size_t max_in_flight) {
  free_slots.clear();
  for (std::size_t i = 0; i < max_in_flight; ++i) free_slots.push_back(static_cast<std::uint32_t>(i));
  ready.clear();
  reorder.clear();
  pending_wake.reset();
  parked = Parked{};
  in_flight = next_seq = next_complete = 0;
  closing = closed = delivering = left_queued = false;
}

// ---- SlotContexts ----

std::optional<SlotContexts> SlotContexts::allocate(std::size_t n) noexcept {
  if (n == 0) n = 1;
  // Refuse what the machine cannot hold before asking for it: with memory
  // overcommit a huge block would be granted and the process would die
  // while the contexts are built one by one.
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(n, sizeof(Context), &bytes)) return std::nullopt;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    const auto physical = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
    if (bytes > physical / 4) return std::nullopt;
  }
  void* p = ::operator new(bytes, std::align_val_t{alignof(Context)}, std::nothrow);
  if (p == nullptr) return std::nullopt;
  SlotContexts s;
  s.storage_ = static_cast<std::byte*>(p);
  s.capacity_ = n;
  return s;
}

SlotContexts::~SlotContexts() {
  if (storage_ == nullptr) return;
  while (size_ > 0) {
    --size_;
    (*this)[size_].~Context();
  }
  ::operator delete(storage_, std::align_val_t{alignof(Context)});
}

// ---- Node ----

Node::Node(NodeInit init, KernelInstance kernel, SlotContexts contexts)
    : max_in_flight(init.max_in_flight == 0 ? 1 : init.max_in_flight),
      executor(init.executor),
      output_edges(init.output_edges),
      input_types(init.input_types),
      output_types(init.output_types),
      policy(std::move(init.policy)),
      rate_period(init.rate_period),
      on_error_skip(init.on_error_skip),
      num_inputs_(init.input_edges.size()),
      ports_(std::make_unique<InputPort[]>(num_inputs_)),
      contexts_(std::move(contexts)),
      kernel_(std::move(kernel)),
      sched_(max_in_flight),
      name(std::move(init.name)),
      kernel_name(std::move(init.kernel_name)),
      input_edges(std::move(init.input_edges)),
      input_table(std::move(init.input_table)),
      output_table(std::move(init.output_table)) {
  VORLIT_INVARIANT(contexts_.size() == max_in_flight);
  for (std::size_t p = 0; p < num_inputs_; ++p) {
    if (p < init.capacities.size()) ports_[p].capacity = init.capacities[p];
    if (p < init.back_edges.size()) ports_[p].back_edge = init.back_edges[p];
    all_ports_.push_back(p);
  }
  single_front_port_ = num_inputs_ == 1 && !ports_[0].back_edge && policy.kind != InputPolicy::Kind::SyncSet &&
                       policy.kind != InputPolicy::Kind::Batch;
  // Selection over several ports reads each port's front on every attempt
  // (one per delivery into any of them); the mirrors spare it the queue
  // locks. A batch reads whole queues and a single front port takes its
  // packet under the lock anyway.
  const bool mirrored = !single_front_port_ && policy.kind != InputPolicy::Kind::Batch;
  for (std::size_t p = 0; p < num_inputs_; ++p) ports_[p].mirror_front = mirrored;
}

std::optional<Timestamp> Node::input_front_timestamp(std::size_t p) {
  return with_queue(p, [](PacketQueue& q) -> std::optional<Timestamp> {
    if (q.empty()) return std::nullopt;
    return q.front().timestamp();
  });
}

std::size_t Node::input_queue_len(std::size_t p) {
  return with_queue(p, [](PacketQueue& q) { return q.size(); });
}

// Only a selection over several ports (or batches) reads the bounds: a
// single-front port's selection is its queue's oldest packet. Its bound is
// left alone (raise_input_bound), which spares a compare-and-swap per packet
// on a line both the producer and the node's own dispatch would write.
void Node::raise_selected_input_bound(std::size_t p, Timestamp ts) noexcept {
  std::atomic<std::int64_t>& b = ports_[p].bound;
  std::int64_t cur = b.load(std::memory_order_relaxed);
  while (cur < ts.value() &&
         !b.compare_exchange_weak(cur, ts.value(), std::memory_order_release, std::memory_order_relaxed)) {
  }
}

bool Node::inputs_finished() {
  if (is_source()) return source_done.load(std::memory_order_acquire);
  for (std::size_t p = 0; p < num_inputs_; ++p) {
    if (ports_[p].back_edge) continue;
    if (!ports_[p].closed.load(std::memory_order_acquire)) return false;
    if (input_queue_len(p) != 0) return false;
  }
  return true;
}

std::vector<std::size_t> Node::non_back_edge_ports() const {
  std::vector<std::size_t> out;
  for (std::size_t p = 0; p < num_inputs_; ++p)
    if (!ports_[p].back_edge) out.push_back(p);
  return out;
}

std::vector<std::vector<Timestamp>> Node::snapshot_queue_timestamps(const std::vector<std::size_t>& ports) {
  std::vector<std::vector<Timestamp>> out;
  out.reserve(ports.size());
  for (std::size_t p : ports) {
    VORLIT_INVARIANT(p < num_inputs_);
    out.push_back(with_queue(p, [](PacketQueue& q) {
      std::vector<Timestamp> ts;
      ts.reserve(q.size());
      for (const Packet& pk : q) ts.push_back(pk.timestamp());
      return ts;
    }));
  }
  return out;
}

// ---- selection ----
//
// "No packet" is tracked apart from the timestamp values: a packet stamped
// Done (the largest value) is a packet like any other. An empty port whose
// stream has closed holds nothing back; its closed flag is read before its
// queue, so the queue read already holds every packet the stream will send.
//
// Fronts are read from the ports' mirrors, without the queue locks. Every
// hold of a queue lock ends by storing the front (when the queue is not
// empty) and then the length (release). A length that is not 0, loaded
// (acquire) from the end of hold H, is followed by a front stored by H or by
// a later hold. Every hold after H left the queue non-empty: packets leave a
// queue only through this node's dispatch, which runs under the scheduler
// lock the caller holds (so a removal before the caller took that lock is
// seen: H is no earlier than it), or through a drop of the oldest packet on
// arrival, which pushes the arriving packet in the same hold (reset empties
// the queues only while nothing runs). So the front
// read is the true front at the end of some hold no earlier than H: a state
// the queue was in, as a locked read taken a moment earlier would have
// returned, and later arrivals only append behind it.
//
// An empty open port holds a selection back at its bound, which must be
// read before the queue that was found empty. A delivery pushes its packets
// and only then raises the bound past them; a bound read after the queue
// may already pass packets pushed after that read, which the selection
// would then never have seen (a later front elsewhere would go ahead of
// them). Read first (acquire), the bound has every packet below it either
// in the queue read after it or taken by this node already.

std::optional<Timestamp> Node::selection_front(std::size_t p) {
  return ports_[p].mirror_front ? front_timestamp_mirror(p) : input_front_timestamp(p);
}

namespace {

struct Min {
  bool have = false;
  Timestamp v;
  void add(Timestamp t) noexcept {
    if (!have || t < v) v = t;
    have = true;
  }
};

}  // namespace

std::optional<InputSelection> Node::select_ready_inputs(NodeSchedState& sched) {
  if (is_source()) {
    if (source_done.load(std::memory_order_acquire) || wake_pending.load(std::memory_order_acquire))
      return std::nullopt;
    return InputSelection{std::nullopt, false, Timestamp::Unset(), Timestamp::Unset()};
  }
  switch (policy.kind) {
    case InputPolicy::Kind::Sync:
    case InputPolicy::Kind::FixedSize:
      return select_aligned(all_ports_.data(), all_ports_.size(), true);
    case InputPolicy::Kind::Immediate:
      return select_immediate();
    case InputPolicy::Kind::SyncSet:
      return select_sync_set();
    case InputPolicy::Kind::Batch:
      return select_batch(sched);
  }
  return std::nullopt;
}

std::optional<InputSelection> Node::select_aligned(const std::size_t* ports, std::size_t count,
                                                   bool skip_back_edges) {
  Min front, bound;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t p = ports[i];
    if (p >= num_inputs_) internal_fault("sync_set group names an input port out of range");
    InputPort& ip = ports_[p];
    if (skip_back_edges && ip.back_edge) continue;
    const bool closed = ip.closed.load(std::memory_order_acquire);
    std::optional<Timestamp> f = selection_front(p);
    if (!f && !closed) {
      // Found empty: the bound, then the queue again (see above). Ports with
      // a front, nearly all of them, read no bound.
      const Timestamp b = input_bound(p);
      f = selection_front(p);
      if (!f) bound.add(b);
    }
    if (f) front.add(*f);
  }
  if (!front.have || (bound.have && !(front.v < bound.v))) return std::nullopt;
  return InputSelection{std::nullopt, false, front.v, front.v};
}

std::optional<InputSelection> Node::select_immediate() {
  Min front;
  for (std::size_t p = 0; p < num_inputs_; ++p) {
    if (ports_[p].back_edge) continue;
    if (auto f = selection_front(p)) front.add(*f);
  }
  if (!front.have) return std::nullopt;
  return InputSelection{std::nullopt, false, front.v, front.v};
}

std::optional<InputSelection> Node::select_sync_set() {
  std::optional<InputSelection> best;
  for (std::size_t g = 0; g < policy.groups.size(); ++g) {
    const auto& group = policy.groups[g];
    if (group.empty()) continue;
    auto sel = select_aligned(group.data(), group.size(), false);
    if (sel && (!best || sel->t < best->t)) {
      best = sel;
      best->group = g;
    }
  }
  return best;
}

std::optional<InputSelection> Node::select_batch(NodeSchedState& sched) {
  const std::uint64_t n = policy.n == 0 ? 1 : policy.n;
  auto& counts = sched.batch_counts;
  auto& snap = sched.batch_snapshot;
  auto& offsets = sched.batch_offsets;  // per port: start in snap; one extra end entry
  auto& bounds = sched.batch_bounds;    // per port, read before its queue (see above)
  counts.clear();
  snap.clear();
  offsets.clear();
  bounds.clear();
  bool all_closed = true;
  // Until the final counts are written, counts[i].second holds port i's
  // closed flag (read before its queue).
  for (std::size_t p = 0; p < num_inputs_; ++p) {
    if (ports_[p].back_edge) continue;
    const bool closed = ports_[p].closed.load(std::memory_order_acquire);
    all_closed = all_closed && closed;
    bounds.push_back(input_bound(p));
    offsets.push_back(snap.size());
    // At most n packets of one port can be taken, so longer queues are read
    // only up to n entries: a selection stays linear in n, not in backlog.
    with_queue(p, [&](PacketQueue& q) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(q.size(), n));
      for (std::size_t i = 0; i < take; ++i) snap.push_back(q[i].timestamp());
    });
    counts.emplace_back(p, closed ? 1 : 0);
  }
  if (counts.empty()) return std::nullopt;
  offsets.push_back(snap.size());
  const std::size_t np = counts.size();
  // Cursors live in a second region of offsets (reused scratch).
  const std::size_t cursor_base = offsets.size();
  for (std::size_t i = 0; i < np; ++i) offsets.push_back(0);
  auto len = [&](std::size_t i) { return offsets[i + 1] - offsets[i]; };

  std::uint64_t taken = 0;
  Timestamp first, last;
  while (taken < n) {
    Min t, b;
    for (std::size_t i = 0; i < np; ++i) {
      const std::size_t cur = offsets[cursor_base + i];
      if (cur < len(i)) {
        t.add(snap[offsets[i] + cur]);
      } else if (counts[i].second == 0) {  // exhausted and open
        b.add(bounds[i]);
      }
    }
    if (!t.have || (b.have && !(t.v < b.v))) break;
    for (std::size_t i = 0; i < np; ++i) {
      std::size_t& cur = offsets[cursor_base + i];
      if (cur < len(i) && snap[offsets[i] + cur] == t.v) ++cur;
    }
    if (taken == 0) first = t.v;
    last = t.v;
    ++taken;
  }
  if (taken == 0) return std::nullopt;
  // A short batch is flushed only at the end of every stream.
  if (taken < n && !all_closed) return std::nullopt;
  for (std::size_t i = 0; i < np; ++i) counts[i].second = offsets[cursor_base + i];
  return InputSelection{std::nullopt, true, first, last};
}

}  // namespace vorlit::inline engine::graph
