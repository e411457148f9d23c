// Intrusive atomic reference counting for values shared by packets (bodies,
// payloads, metadata maps). The count lives in the object, so a raw pointer
// converts to and from an owning reference in constant time, and exclusivity
// (count == 1, read with acquire ordering) is exact.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace vorlit::inline engine {

class RefCounted {
 public:
  RefCounted() noexcept = default;
  // A copy is a new object with its own count.
  RefCounted(const RefCounted&) noexcept : refs_(1) {}
  RefCounted& operator=(const RefCounted&) noexcept { return *this; }

  void add_ref() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // True when this call dropped the last reference. acq_rel rather than a
  // release decrement plus an acquire fence: the same instruction on x86-64,
  // and ThreadSanitizer does not model fences, so it would see the deleting
  // thread race with the other holders' last writes.
  bool release_ref() const noexcept { return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  std::uint64_t ref_count() const noexcept { return refs_.load(std::memory_order_acquire); }
  bool is_exclusive() const noexcept { return ref_count() == 1; }

 protected:
  ~RefCounted() = default;

 private:
  mutable std::atomic<std::uint64_t> refs_{1};
};

// An owning pointer to a RefCounted object of type T (T must derive from
// RefCounted and be deletable through T*).
template <class T>
class RefPtr {
 public:
  constexpr RefPtr() noexcept = default;
  constexpr RefPtr(std::nullptr_t) noexcept {}
  RefPtr(const RefPtr& o) noexcept : p_(o.p_) {
    if (p_) p_->add_ref();
  }
  RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  RefPtr(RefPtr<U> o) noexcept : p_(o.release()) {}
  ~RefPtr() { reset(); }
  RefPtr& operator=(RefPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Takes over one reference that the caller already holds.
  static RefPtr adopt(T* p) noexcept {
    RefPtr r;
    r.p_ = p;
    return r;
  }
  // Adds a reference to an object someone else holds.
  static RefPtr share(T* p) noexcept {
    if (p) p->add_ref();
    return adopt(p);
  }
  // Gives up ownership of the reference without dropping it.
  [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }

  // Small enough to inline wherever a reference is dropped (most drops find
  // it null or not the last); the deletion is the rare, large part.
  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr); p && p->release_ref()) destroy(p);
  }

  T* get() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool is_exclusive() const noexcept { return p_ && p_->is_exclusive(); }

  friend bool operator==(const RefPtr& a, const RefPtr& b) noexcept { return a.p_ == b.p_; }

 private:
  [[gnu::noinline]] static void destroy(T* p) noexcept { delete p; }
  T* p_ = nullptr;
};

template <class T, class... Args>
RefPtr<T> make_ref(Args&&... args) {
  return RefPtr<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace vorlit::inline engine
