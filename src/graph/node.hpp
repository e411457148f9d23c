// One node of a running graph: its immutable description (names, edges,
// declared types, policy, executor, slot contexts, kernel instance), its
// input ports with their queues and timestamp bounds, its scheduling state
// under the scheduler lock, its statistics and its source wake state.
//
// Locks of a node (see graph/graph.hpp for the whole graph's list and order):
//   "scheduler lock"  sched_           may be held while one queue lock or the
//                                      graph's blocked flush lock is taken
//   "queue lock"      one per port     a leaf
//   "last_fire lock"  last_fire_       a leaf
// A port's timestamp bound is an atomic that only grows (compare-and-swap
// maximum), so raising or reading it takes no lock at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/inline_list.hpp"
#include "base/named_lock.hpp"
#include "base/named_mutex.hpp"
#include "base/timestamp.hpp"
#include "core/packet.hpp"
#include "core/packet_queue.hpp"
#include "core/ports.hpp"
#include "kernel/context.hpp"
#include "kernel/instance.hpp"
#include "graph/stats.hpp"

namespace vorlit::inline engine::graph {

// The smallest timestamp a packet following one stamped T may carry:
// OneOverPostStream for PreStream and for everything from the signed maximum
// - 3 up, else max(T, PreStream) + 1.
constexpr Timestamp successor(Timestamp t) noexcept {
  const std::int64_t v = t.value();
  // A packet's own timestamp, every hop's case: one comparison.
  // v - (PreStream + 1) below the number of values from PreStream + 1 to
  // kMax - 4, in wrapping arithmetic.
  constexpr auto kFirst = static_cast<std::uint64_t>(Timestamp::PreStream().value()) + 1;
  constexpr auto kCount = static_cast<std::uint64_t>(Timestamp::kMax - 3) - kFirst;
  if (static_cast<std::uint64_t>(v) - kFirst < kCount) return Timestamp(v + 1);
  if (t == Timestamp::PreStream() || v >= Timestamp::kMax - 3) return Timestamp::OneOverPostStream();
  const std::int64_t base = v < Timestamp::PreStream().value() ? Timestamp::PreStream().value() : v;
  return Timestamp(base + 1);
}

struct InputPolicy {
  enum class Kind : std::uint8_t { Sync, Immediate, FixedSize, SyncSet, Batch };
  Kind kind = Kind::Sync;
  std::uint64_t n = 1;                          // FixedSize capacity, Batch size (at least 1)
  std::vector<std::vector<std::size_t>> groups;  // SyncSet port groups, configuration order

  static InputPolicy sync() { return {}; }
  static InputPolicy immediate() { return {Kind::Immediate, 1, {}}; }
  static InputPolicy fixed_size(std::uint64_t n) { return {Kind::FixedSize, n == 0 ? 1 : n, {}}; }
  static InputPolicy batch(std::uint64_t n) { return {Kind::Batch, n == 0 ? 1 : n, {}}; }
  static InputPolicy sync_set(std::vector<std::vector<std::size_t>> g) { return {Kind::SyncSet, 1, std::move(g)}; }
};

// A complete input set found by selection. For Batch the per-port counts are
// left in NodeSchedState::batch_counts (one entry per non-back-edge port, in
// port order), so a selection allocates nothing.
struct InputSelection {
  std::optional<std::size_t> group;  // SyncSet: index of the winning group
  bool batch = false;
  Timestamp t;     // the set's timestamp (a batch's first)
  Timestamp last;  // a batch's last timestamp
};

// One input port. Aligned so that producers delivering into different ports
// never write the same cache line. The fields a packet's queueing and taking
// write (the lock, the queue, its mirrors and byte count) fill the first
// line; what a delivery only reads, and what changes rarely, lies apart, so
// a push or a take does not pull those lines from the other side.
struct alignas(kCacheLine) InputPort {
  mutable NamedLock queue_lock{"queue lock"};
  PacketQueue queue;  // guarded by queue_lock; arrival order
  // queue.size() as of the last release of queue_lock (Node::with_queue),
  // readable without it.
  std::atomic<std::uint64_t> length{0};
  std::atomic<std::uint64_t> queued_bytes{0};
  // On ports of a node with several inputs (aligned or immediate
  // selection): the front packet's timestamp as of the last release of
  // queue_lock that left the queue non-empty, stored before `length`
  // (release). Read after `length` (acquire), under the node's scheduler
  // lock, see Node::front_timestamp_mirror.
  std::atomic<std::int64_t> front{0};

  alignas(kCacheLine) std::optional<std::uint64_t> capacity;  // none: unbounded
  bool mirror_front = false;
  bool back_edge = false;
  // Set (release) after the producing stream's last packet was queued, so
  // reading it (acquire) before the queue proves the queue read complete.
  std::atomic<bool> closed{false};
  // The batch size of this port's producer while it is parked waiting for
  // room here; 0 when it is not (set before the producer's last look at the
  // queue, cleared by whoever claims the retry).
  std::atomic<std::uint64_t> parked_incoming{0};

  alignas(kCacheLine) std::atomic<std::uint64_t> reserved{0};
  // Lowest timestamp that may still arrive; only grows within a run.
  std::atomic<std::int64_t> bound{Timestamp::PreStream().value()};
  QueueMeter meter;
};
static_assert(offsetof(InputPort, front) + sizeof(InputPort::front) <= kCacheLine,
              "a push and a take write one line of their port");

// A fixed-capacity first-in first-out ring; never allocates after
// construction. A ring of one item (the ready ring of a node with one slot)
// keeps it in itself.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), heap_(capacity_ > 1 ? std::make_unique<T[]>(capacity_) : nullptr),
        items_(heap_ ? heap_.get() : &one_) {}
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  // Indices wrap by comparison: a division per push and pop would cost more
  // than the rest of the operation.
  bool push_back(T v) noexcept {
    if (size_ == capacity_) return false;
    // A one-slot node's ring, the common case: its head never moves.
    if (capacity_ == 1) {
      one_ = v;
      size_ = 1;
      return true;
    }
    items_[wrap(head_ + size_)] = v;
    ++size_;
    return true;
  }
  std::optional<T> pop_front() noexcept {
    if (size_ == 0) return std::nullopt;
    if (capacity_ == 1) {
      size_ = 0;
      return one_;
    }
    T v = items_[head_];
    head_ = wrap(head_ + 1);
    --size_;
    return v;
  }
  const T& at(std::size_t i) const noexcept { return items_[(head_ + i) % capacity_]; }
  void clear() noexcept { head_ = size_ = 0; }

 private:
  // i below twice the capacity.
  std::size_t wrap(std::size_t i) const noexcept { return i >= capacity_ ? i - capacity_ : i; }
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t capacity_;
  T one_{};
  std::unique_ptr<T[]> heap_;
  T* items_;
};

// Finished activations waiting for earlier ones. Sequence numbers in flight
// always lie in [next_complete, next_complete + max_in_flight), so seq modulo
// the slot count indexes a fixed array.
class ReorderBuffer {
 public:
  struct Entry {
    std::uint32_t slot = 0;
    bool success = false;
  };
  explicit ReorderBuffer(std::size_t capacity) : items_(capacity) {}
  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }
  void insert(std::uint64_t seq, Entry e);
  std::optional<Entry> take(std::uint64_t seq) noexcept;
  void clear() noexcept;

 private:
  struct Item {
    std::uint64_t seq = 0;
    Entry entry;
    bool present = false;
  };
  std::vector<Item> items_;
  std::size_t count_ = 0;
};

struct ReadyEntry {
  std::uint32_t slot = 0;
  std::uint64_t seq = 0;
};

// Delivery state of a producer whose outputs wait for room downstream.
struct Parked {
  enum class Kind : std::uint8_t { None, Invocation, Close };
  Kind kind = Kind::None;
  std::uint32_t slot = 0;
  bool success = false;
  bool none() const noexcept { return kind == Kind::None; }
};

// A source's requested pause before its next activation.
struct PendingWake {
  enum class Kind : std::uint8_t { Rate = 0, Yield = 1, Both = 2 };
  std::chrono::nanoseconds delay{0};
  Kind kind = Kind::Rate;
};

// Everything behind the scheduler lock. Invariant: in_flight +
// free_slots.size() == max_in_flight; a node with one slot keeps its slot in
// its in-flight hint instead and leaves both at their start values.
struct NodeSchedState {
  explicit NodeSchedState(std::size_t max_in_flight);

  std::vector<std::uint32_t> free_slots;  // a stack: pop the last entry
  Ring<ReadyEntry> ready;
  std::optional<PendingWake> pending_wake;
  Parked parked;
  std::uint64_t in_flight = 0;
  std::uint64_t next_seq = 0;
  std::uint64_t next_complete = 0;
  ReorderBuffer reorder;
  bool opened = false;
  bool closing = false;
  bool closed = false;
  bool delivering = false;
  // A one-slot node with a single front port: whether its queue still held
  // packets when the activation holding the slot took its input (the
  // slot's holder alone takes, so they are still there when it completes,
  // but for a drop at cancel). Written and read by the slot's holder.
  bool left_queued = false;

  // Selection scratch, kept so that a selection allocates nothing once warm.
  std::vector<std::pair<std::size_t, std::size_t>> batch_counts;  // (port, count)
  std::vector<Timestamp> batch_snapshot;
  std::vector<std::size_t> batch_offsets;
  std::vector<Timestamp> batch_bounds;

  // Back to the state after build; `opened` stays.
  void reset_run(std::size_t max_in_flight);
};

// One context per slot, in one block allocated up front. Contexts never move,
// so the block is built in place and destroyed in reverse.
class SlotContexts {
 public:
  SlotContexts() = default;
  // Raw storage for n contexts; none when it cannot be had.
  static std::optional<SlotContexts> allocate(std::size_t n) noexcept;
  SlotContexts(SlotContexts&& o) noexcept
      : storage_(std::exchange(o.storage_, nullptr)), capacity_(std::exchange(o.capacity_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  SlotContexts& operator=(SlotContexts&&) = delete;
  ~SlotContexts();

  template <class... Args>
  Context& emplace(Args&&... args) {
    VORLIT_INVARIANT(size_ < capacity_);
    Context* c = new (storage_ + size_ * sizeof(Context)) Context(std::forward<Args>(args)...);
    ++size_;
    return *c;
  }
  std::size_t size() const noexcept { return size_; }
  Context& operator[](std::size_t i) noexcept { return *std::launder(reinterpret_cast<Context*>(storage_ + i * sizeof(Context))); }
  const Context& operator[](std::size_t i) const noexcept {
    return *std::launder(reinterpret_cast<const Context*>(storage_ + i * sizeof(Context)));
  }

 private:
  std::byte* storage_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

struct NodeInit {
  std::string name;
  std::string kernel_name;
  std::vector<std::size_t> input_edges;
  std::vector<std::size_t> output_edges;
  std::vector<std::uint64_t> input_types;
  std::vector<std::uint64_t> output_types;
  PortTableRef input_table;
  PortTableRef output_table;
  std::size_t executor = 0;
  std::size_t max_in_flight = 1;
  InputPolicy policy;
  std::optional<std::chrono::nanoseconds> rate_period;
  bool on_error_skip = false;
  std::vector<std::optional<std::uint64_t>> capacities;  // per input port
  std::vector<bool> back_edges;                          // per input port
};

class Node {
 public:
  // The contexts must number max_in_flight.
  Node(NodeInit init, KernelInstance kernel, SlotContexts contexts);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // ---- immutable description ----
  // What every activation reads comes first, with the kernel, the slot
  // contexts, the ports and the scheduling state below it, so that a hop
  // through the node touches few lines of it; names and tables follow.
  const std::size_t max_in_flight;
  const std::size_t executor;
  const base::InlineList<std::size_t, 1> output_edges;
  const base::InlineList<std::uint64_t, 1> input_types;
  const base::InlineList<std::uint64_t, 1> output_types;
  const InputPolicy policy;
  const std::optional<std::chrono::nanoseconds> rate_period;
  const bool on_error_skip;

 private:
  // raise_input_bound on a port that a selection reads.
  void raise_selected_input_bound(std::size_t p, Timestamp ts) noexcept;
  bool single_front_port_ = false;
  const std::size_t num_inputs_;
  std::unique_ptr<InputPort[]> ports_;
  SlotContexts contexts_;
  KernelInstance kernel_;
  NamedLock sched_lock_{"scheduler lock"};
  NodeSchedState sched_;  // guarded by sched_lock_
  std::vector<std::size_t> all_ports_;  // 0..num_inputs-1

 public:
  const std::string name;
  const std::string kernel_name;
  const std::vector<std::size_t> input_edges;
  const PortTableRef input_table;
  const PortTableRef output_table;

  KernelInstance& kernel() noexcept { return kernel_; }
  Context& context(std::size_t slot) noexcept { return contexts_[slot]; }
  std::size_t num_contexts() const noexcept { return contexts_.size(); }
  std::size_t num_inputs() const noexcept { return num_inputs_; }
  bool is_source() const noexcept { return num_inputs_ == 0; }
  // One input port, not a back edge, under a policy whose selection is that
  // port's oldest packet (sync, fixed_size, immediate).
  bool single_front_port() const noexcept { return single_front_port_; }
  // Whether a producer may hand a packet straight into a claimed activation
  // of this node (hand_over): a single front port whose activation takes one
  // packet (not a fixed_size window).
  bool takes_handed_packets() const noexcept {
    return single_front_port_ && policy.kind != InputPolicy::Kind::FixedSize;
  }
  // Whether a packet queued on port p behind others leaves the node's
  // selection as it was: the selection reads only the front of each port
  // that holds packets (and the bound of each empty one), so a port that
  // stays non-empty with the same front changes nothing. True for every
  // policy but Batch (which counts queued timestamps) on ports that are not
  // back edges; the caller excludes ports that drop their oldest packet.
  bool selection_ignores_behind(std::size_t p) const noexcept {
    return policy.kind != InputPolicy::Kind::Batch && !ports_[p].back_edge;
  }
  InputPort& port(std::size_t p) noexcept { return ports_[p]; }
  const InputPort& port(std::size_t p) const noexcept { return ports_[p]; }
  // Whether port p's queue bounds a delivery: a producer must find room for
  // its whole batch there (back edges and fixed_size ports drop instead).
  bool bounded_for_delivery(std::size_t p) const noexcept {
    const InputPort& ip = ports_[p];
    return !ip.back_edge && policy.kind != InputPolicy::Kind::FixedSize && ip.capacity.has_value();
  }

  // ---- scheduler lock ----
  template <class F>
  decltype(auto) with_sched(F&& f) {
    return sched_lock_.run_locked([&]() -> decltype(auto) { return std::forward<F>(f)(sched_); });
  }
  NamedLock& sched_lock() noexcept { return sched_lock_; }

  // ---- the slot of a node with one slot ----
  // A node with one slot keeps its slot in the in-flight hint instead of in
  // the state under the scheduler lock (whose in_flight and free_slots it
  // leaves alone): 0 free, kSlotClaimed claimed, kSlotClosing closing (set
  // by a close attempt that found the slot free, and kept for the rest of
  // the run). A claim takes the slot with a read-modify-write, with the
  // scheduler lock or without it (a producer handing a packet straight to
  // an idle consumer); the activation frees it with another when it has
  // completed. Every claim and release is a read-modify-write of the hint,
  // as the confirming read of a dispatch that found it full is (see
  // GraphInner::dispatch_ready): whichever comes later in the hint's order
  // sees what the earlier one did, so a packet queued by a thread that
  // found the slot taken is seen by the thread that frees it.
  static constexpr std::uint64_t kSlotClaimed = 1;
  static constexpr std::uint64_t kSlotClosing = 2;
  // Takes the slot when it is free. A refused claim leaves the hint as it
  // was, but for a closing one, whose stray claim bit nothing reads.
  bool claim_single_slot() noexcept {
    VORLIT_INVARIANT(max_in_flight == 1);
    return in_flight_hint.fetch_or(kSlotClaimed, std::memory_order_acq_rel) == 0;
  }
  // Frees the slot of the activation that holds it, once it has completed
  // (delivered or dropped its outputs, cleared its inputs).
  void free_single_slot() noexcept {
    VORLIT_INVARIANT(max_in_flight == 1);
    in_flight_hint.exchange(0, std::memory_order_acq_rel);
  }
  // The state under the scheduler lock as the holder of a one-slot node's
  // slot may use it without the lock: claim_activation touches only the
  // ready ring of such a node (a source's claims, which count its
  // activations, take the lock), and the ring belongs to the slot's holder.
  NodeSchedState& unlocked_sched() noexcept {
    VORLIT_INVARIANT(max_in_flight == 1);
    return sched_;
  }
  // Whether an activation holds the slot.
  bool single_slot_claimed() const noexcept {
    return in_flight_hint.load(std::memory_order_acquire) == kSlotClaimed;
  }
  // Makes the free slot the close's: no claim succeeds after it.
  bool close_single_slot() noexcept {
    std::uint64_t expected = 0;
    return in_flight_hint.compare_exchange_strong(expected, kSlotClosing, std::memory_order_acq_rel,
                                                  std::memory_order_acquire);
  }

  // The claimed activation a task of this node runs, for a node with one
  // slot, without the scheduler lock: the claim pushed it before the task
  // was handed to the executor (which orders the two), and no claim can
  // push another until this activation frees the slot. The ready ring of
  // such a node belongs to whoever holds the slot.
  std::optional<ReadyEntry> take_ready_of_single_slot() {
    VORLIT_INVARIANT(max_in_flight == 1);
    return sched_.ready.pop_front();
  }

  // ---- queue lock of one port ----
  template <class F>
  decltype(auto) with_queue(std::size_t p, F&& f) {
    InputPort& ip = ports_[p];
    return ip.queue_lock.run_locked([&]() -> decltype(auto) {
      // The length mirror is written on the way out of every hold, so it
      // follows each change of the queue under the same lock.
      struct Mirror {
        InputPort& ip;
        ~Mirror() {
          if (ip.mirror_front && !ip.queue.empty())
            ip.front.store(ip.queue.front().timestamp().value(), std::memory_order_relaxed);
          ip.length.store(ip.queue.size(), std::memory_order_release);
        }
      } mirror{ip};
      return std::forward<F>(f)(ip.queue);
    });
  }

  // ---- input selection (scheduler lock held by the caller) ----
  std::optional<InputSelection> select_ready_inputs(NodeSchedState& sched);
  // Oldest queued timestamp, none for an empty queue.
  std::optional<Timestamp> input_front_timestamp(std::size_t p);
  // The same read from the port's mirrors, without its queue lock; only on
  // a port with `mirror_front` and with the scheduler lock held (see
  // node.cpp for why the pair read is a state the queue was in).
  std::optional<Timestamp> front_timestamp_mirror(std::size_t p) const noexcept {
    const InputPort& ip = ports_[p];
    if (ip.length.load(std::memory_order_acquire) == 0) return std::nullopt;
    return Timestamp(ip.front.load(std::memory_order_relaxed));
  }
  std::size_t input_queue_len(std::size_t p);
  Timestamp input_bound(std::size_t p) const noexcept {
    return Timestamp(ports_[p].bound.load(std::memory_order_acquire));
  }
  // bound = max(bound, ts); a single-front port's bound, which no
  // selection reads, stays where the run started it.
  void raise_input_bound(std::size_t p, Timestamp ts) noexcept {
    if (!single_front_port_) raise_selected_input_bound(p, ts);
  }
  // Sources: source_done. Others: every non-back-edge port closed and empty.
  bool inputs_finished();
  // False when inputs_finished would be: a source not done, or a
  // non-back-edge port still open. Reads atomics only.
  bool inputs_may_be_finished() const noexcept {
    if (is_source()) return source_done.load(std::memory_order_acquire);
    for (std::size_t p = 0; p < num_inputs_; ++p)
      if (!ports_[p].back_edge && !ports_[p].closed.load(std::memory_order_acquire)) return false;
    return true;
  }
  std::vector<std::size_t> non_back_edge_ports() const;
  // Each listed port's queued timestamps, oldest first, one queue lock at a
  // time.
  std::vector<std::vector<Timestamp>> snapshot_queue_timestamps(const std::vector<std::size_t>& ports);

  // Mirrors of sched.in_flight and sched.closing/closed, written under the
  // scheduler lock and read without it, so a dispatch that cannot claim and
  // a close attempt that cannot close decide without locking. A stale read
  // only ever skips work that the thread changing the value reschedules
  // itself (every slot release is followed by a dispatch and a close
  // attempt). A node with one slot keeps its slot here (see
  // claim_single_slot).
  // On a line of their own: a producer reads them per delivery, and the
  // description above is read by every call of the node.
  alignas(kCacheLine) std::atomic<std::uint64_t> in_flight_hint{0};
  std::atomic<bool> closing_hint{false};

  // ---- statistics and source state ----
  NodeStats stats;
  std::atomic<std::uint64_t> yields{0};
  std::atomic<bool> source_done{false};
  std::atomic<bool> wake_pending{false};
  std::atomic<std::uint8_t> wake_reason{0};  // 0 none, 1 rate, 2 yield, 3 both
  std::atomic<std::uint64_t> wake_due_us{0};  // due time + 1; 0 when none
  std::atomic<std::uint64_t> wake_generation{0};

  // ---- last fire (rate pacing) ----
  template <class F>
  decltype(auto) with_last_fire(F&& f) {
    return last_fire_lock_.run_locked([&]() -> decltype(auto) { return std::forward<F>(f)(last_fire_); });
  }
  NamedMutex& last_fire_lock() noexcept { return last_fire_lock_; }

 private:
  std::optional<InputSelection> select_aligned(const std::size_t* ports, std::size_t count,
                                               bool skip_back_edges);
  std::optional<InputSelection> select_immediate();
  // A port's front for selection: from its mirrors when it has them.
  std::optional<Timestamp> selection_front(std::size_t p);
  std::optional<InputSelection> select_sync_set();
  std::optional<InputSelection> select_batch(NodeSchedState& sched);

  NamedMutex last_fire_lock_{"last_fire lock"};
  std::optional<std::chrono::steady_clock::time_point> last_fire_;  // guarded by last_fire_lock_
};

}  // namespace vorlit::inline engine::graph
