// A short immutable list kept inside its owner.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace vorlit::inline engine::base {

// An immutable list that holds up to N items in itself and more in one
// allocation of its own. Lists read on every packet's way through a graph
// (a node's edges and declared types, a stream's consumers) mostly have one
// item: it then lies on its owner's own lines rather than in a block
// elsewhere.
template <class T, std::size_t N>
class InlineList {
  static_assert(std::is_trivially_destructible_v<T> && N > 0);

 public:
  explicit InlineList(const std::vector<T>& items)
      : size_(items.size()), heap_(size_ > N ? std::make_unique<T[]>(size_) : nullptr),
        data_(heap_ ? heap_.get() : inline_) {
    std::copy(items.begin(), items.end(), data_);
  }
  InlineList(const InlineList&) = delete;
  InlineList& operator=(const InlineList&) = delete;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size_; }
  const T& front() const noexcept { return data()[0]; }
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

 private:
  const T* data() const noexcept { return data_; }
  std::size_t size_;
  T inline_[N]{};
  std::unique_ptr<T[]> heap_;
  // The items, wherever they are: one load per look rather than a choice.
  // The list never moves (it cannot be copied or moved), so pointing into
  // itself is safe.
  T* const data_;
};

}  // namespace vorlit::inline engine::base
