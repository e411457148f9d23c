// A set of small indices, one bit each.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlit::inline engine::base {

// A set of indices kept as a bitmap, listed in ascending order. Insert and
// erase allocate nothing once the set has grown past its largest index, so
// a set that is entered and left over and over (the graph's parked nodes,
// once per blocked delivery) costs a few instructions each time instead of
// a tree node's allocation and rebalancing.
class IndexSet {
 public:
  // True when `i` was not in the set.
  bool insert(std::size_t i) {
    const std::size_t w = i / 64;
    if (w >= words_.size()) words_.resize(w + 1, 0);
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if ((words_[w] & bit) != 0) return false;
    words_[w] |= bit;
    ++size_;
    return true;
  }
  // True when `i` was in the set.
  bool erase(std::size_t i) noexcept {
    const std::size_t w = i / 64;
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if (w >= words_.size() || (words_[w] & bit) == 0) return false;
    words_[w] &= ~bit;
    --size_;
    return true;
  }
  bool contains(std::size_t i) const noexcept {
    const std::size_t w = i / 64;
    return w < words_.size() && (words_[w] >> (i % 64) & 1) != 0;
  }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  void clear() noexcept {
    for (std::uint64_t& w : words_) w = 0;
    size_ = 0;
  }
  // The members, ascending.
  std::vector<std::size_t> to_vector() const {
    std::vector<std::size_t> out;
    out.reserve(size_);
    for (std::size_t w = 0; w < words_.size(); ++w)
      for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
        out.push_back(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
    return out;
  }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_ = 0;
};

}  // namespace vorlit::inline engine::base
