// A first-in first-out queue of packets in one growable ring.
//
// It exists for its size: 24 bytes, against 80 for a std::deque, whose two
// ends lie 32 bytes apart. A queue that one thread pushes into and another
// takes from (a node's input port fed by a host, a poller drained by one)
// keeps its lock, its ends and its owner's mirrors on one cache line, so a
// packet passed across moves that line and its slot, not two lines of
// bookkeeping written by both sides.
//
// Not thread-safe: the owner guards it with its own lock. Capacity is a
// power of two that doubles when full; a queue that drains empty with more
// than kKeepSlots slots gives them back, so a burst does not pin its peak
// memory for the rest of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/packet.hpp"

namespace vorlit::inline engine {

class PacketQueue {
  static_assert(std::is_nothrow_move_constructible_v<Packet>);

 public:
  // Slots a drained queue keeps for its next packets.
  static constexpr std::size_t kKeepSlots = 1024;
  // The largest capacity: the indices are 32-bit.
  static constexpr std::size_t kMaxSlots = std::size_t{1} << 32;

  PacketQueue() noexcept = default;
  PacketQueue(PacketQueue&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)), mask_(std::exchange(other.mask_, 0)),
        head_(std::exchange(other.head_, 0)), size_(std::exchange(other.size_, 0)) {}
  PacketQueue& operator=(PacketQueue&& other) noexcept {
    if (this != &other) {
      PacketQueue gone(std::move(*this));
      slots_ = std::exchange(other.slots_, nullptr);
      mask_ = std::exchange(other.mask_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;
  ~PacketQueue() {
    destroy_all();
    release_slots();
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return slots_ ? std::size_t{mask_} + 1 : 0; }

  // The oldest packet; the queue must not be empty.
  Packet& front() noexcept { return slots_[head_]; }
  const Packet& front() const noexcept { return slots_[head_]; }
  // The i-th oldest packet, i < size().
  Packet& operator[](std::size_t i) noexcept { return slots_[slot(i)]; }
  const Packet& operator[](std::size_t i) const noexcept { return slots_[slot(i)]; }

  // Throws std::bad_alloc, or std::length_error past kMaxSlots, when it
  // must grow and cannot; the queue is then unchanged.
  void push_back(Packet packet) {
    if (size_ == capacity()) grow();
    ::new (static_cast<void*>(slots_ + slot(size_))) Packet(std::move(packet));
    ++size_;
  }

  // Drops the oldest packet; the queue must not be empty.
  void pop_front() noexcept {
    slots_[head_].~Packet();
    head_ = (head_ + 1) & mask_;
    if (--size_ == 0) drained();
  }

  void clear() noexcept {
    destroy_all();
    drained();
  }

  template <bool Const>
  class Iterator {
    using Queue = std::conditional_t<Const, const PacketQueue, PacketQueue>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Packet;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const Packet*, Packet*>;
    using reference = std::conditional_t<Const, const Packet&, Packet&>;

    Iterator() noexcept = default;
    Iterator(Queue* queue, std::size_t index) noexcept : queue_(queue), index_(index) {}
    reference operator*() const noexcept { return (*queue_)[index_]; }
    pointer operator->() const noexcept { return &(*queue_)[index_]; }
    Iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.index_ == b.index_; }

   private:
    Queue* queue_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  iterator begin() noexcept { return {this, 0}; }
  iterator end() noexcept { return {this, size_}; }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size_}; }

 private:
  std::size_t slot(std::size_t i) const noexcept { return (head_ + i) & mask_; }

  void destroy_all() noexcept {
    for (std::size_t i = 0; i < size_; ++i) slots_[slot(i)].~Packet();
    size_ = 0;
    head_ = 0;
  }

  // Called with size_ == 0.
  void drained() noexcept {
    head_ = 0;
    if (capacity() > kKeepSlots) release_slots();
  }

  void release_slots() noexcept {
    ::operator delete(static_cast<void*>(slots_));
    slots_ = nullptr;
    mask_ = 0;
  }

  void grow() {
    const std::size_t old = capacity();
    const std::size_t wanted = old == 0 ? kFirstSlots : old * 2;
    if (wanted > kMaxSlots) throw std::length_error("packet queue too long");
    auto* fresh = static_cast<Packet*>(::operator new(wanted * sizeof(Packet)));
    for (std::size_t i = 0; i < size_; ++i) {
      Packet& from = slots_[slot(i)];
      ::new (static_cast<void*>(fresh + i)) Packet(std::move(from));
      from.~Packet();
    }
    ::operator delete(static_cast<void*>(slots_));
    slots_ = fresh;
    mask_ = static_cast<std::uint32_t>(wanted - 1);
    head_ = 0;
  }

  static constexpr std::size_t kFirstSlots = 8;

  Packet* slots_ = nullptr;
  std::uint32_t mask_ = 0;  // capacity - 1 while slots_ is set
  std::uint32_t head_ = 0;  // slot of the oldest packet
  std::size_t size_ = 0;
};

static_assert(sizeof(PacketQueue) == 24);

}  // namespace vorlit::inline engine
