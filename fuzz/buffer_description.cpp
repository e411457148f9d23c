// The bytes as a buffer description handed in through the C interface: the
// first 168 bytes are a VorlitBuffer record, the rest is the memory it may
// describe (copied into an allocation of exactly that size, so reading one
// byte outside it is an AddressSanitizer report). The record's data word
// chooses the address: 0 is null, a word with the top bit set is taken as it
// is (an address nothing is mapped at, for the range checks; nothing may be
// read through it), any other word w is offset (w - 1) into the memory,
// wrapped to its size.
//
// Through the functions that validate, adopt and copy a description: a
// description is adopted and released exactly once; one that validation
// accepts has an address range inside the address space; one that lies in
// the memory is copied, densely and in row-major order, element for element
// (checked against a walk of the harness's own); a read-only adopted buffer
// made writable lands on a dense copy with the same elements, a writable
// exclusive one stays where it is. A new buffer of
// the record's shape and dtype is fully writable through its view.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "vorlit/vorlit.h"

namespace {

using i128 = __int128;

// A broken expectation is a finding: say which, then stop so libFuzzer keeps
// the input.
void require_at(bool condition, const char* what, int line) {
  if (condition) return;
  std::fprintf(stderr, "buffer_description:%d: expected %s\n", line, what);
  std::abort();
}
#define require(condition) require_at((condition), #condition, __LINE__)

constexpr std::array<std::int64_t, 9> kElementSize{1, 1, 2, 2, 4, 8, 2, 4, 8};
// Bounds of the harness, not of the engine: what one input may make it copy
// and compare, so that every input stays fast.
constexpr i128 kMaxCompared = 1 << 16;
constexpr std::uint64_t kMaxNewBytes = 1 << 22;

// The described elements as the harness reads the record: element count and
// the offsets of the lowest and the last byte relative to `data`. False when
// the record's dimensions, dtype or shape are no description, or its reach
// leaves 128 bits: validation must refuse all of those.
struct Reach {
  i128 count = 1;
  i128 low = 0;
  i128 last = 0;
  std::int64_t element = 0;
};

bool reach_of(const VorlitBuffer& b, Reach& r) {
  if (b.ndim < 1 || b.ndim > 8 || b.dtype >= kElementSize.size()) return false;
  r.element = kElementSize[b.dtype];
  i128 high = 0;
  for (int k = 0; k < b.ndim; ++k) {
    if (b.shape[k] < 0) return false;
    r.count *= b.shape[k];
    if (r.count > static_cast<i128>(std::numeric_limits<std::uint64_t>::max())) return false;
    if (b.shape[k] == 0) continue;
    const i128 reach = static_cast<i128>(b.strides[k]) * (b.shape[k] - 1);
    i128& sum = reach < 0 ? r.low : high;
    if (__builtin_add_overflow(sum, reach, &sum)) return false;
  }
  return !__builtin_add_overflow(high, r.element - 1, &r.last);
}

// Walks every element in row-major order, calling f(offset from data).
template <class F>
void for_each_element(const VorlitBuffer& b, F&& f) {
  std::array<std::int64_t, 8> index{};
  const int n = b.ndim;
  for (;;) {
    std::int64_t offset = 0;
    for (int k = 0; k < n; ++k) offset += index[k] * b.strides[k];
    f(offset);
    int k = n - 1;
    while (k >= 0 && ++index[k] == b.shape[k]) index[k--] = 0;
    if (k < 0) return;
  }
}

int releases = 0;
void count_release(void*) { ++releases; }

bool dense_row_major(const VorlitBuffer& v, std::int64_t element) {
  std::int64_t expected = element;
  for (int k = v.ndim - 1; k >= 0; --k) {
    if (v.strides[k] != expected) return false;
    expected *= v.shape[k];
  }
  return true;
}

// Whether the engine can lay the shape out densely: the element count taken
// outermost first, and every dense stride, fit 64 signed bits. Either can
// fail for a shape with a 0 extent, which then describes no elements but is
// still refused a dense copy.
bool dense_layout_fits(const VorlitBuffer& b, std::int64_t element) {
  constexpr i128 kMax = std::numeric_limits<std::int64_t>::max();
  i128 count = 1;
  for (int k = 0; k < b.ndim; ++k) {
    count *= b.shape[k];
    if (count > kMax) return false;
  }
  i128 stride = element;
  for (int k = b.ndim - 1; k >= 0; --k) {
    stride *= b.shape[k];
    if (stride > kMax) return false;
  }
  return true;
}

// A packet's buffer holds exactly the elements `src` describes, densely.
void require_copy_of(const VorlitBuffer& src, const Reach& r, const VorlitBuffer& copy) {
  require(copy.ndim == src.ndim && copy.dtype == src.dtype);
  require(std::equal(src.shape, src.shape + 8, copy.shape));
  require(dense_row_major(copy, r.element));
  if (r.count == 0) return;
  const auto* from = static_cast<const unsigned char*>(src.data);
  const auto* to = static_cast<const unsigned char*>(copy.data);
  std::size_t at = 0;
  for_each_element(src, [&](std::int64_t offset) {
    require(std::memcmp(to + at, from + offset, static_cast<std::size_t>(r.element)) == 0);
    at += static_cast<std::size_t>(r.element);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  VorlitBuffer desc{};
  std::memcpy(&desc, bytes, std::min(size, sizeof desc));
  const std::size_t memory_size = size > sizeof desc ? size - sizeof desc : 0;
  std::unique_ptr<unsigned char[]> memory(new unsigned char[memory_size]);
  if (memory_size) std::memcpy(memory.get(), bytes + sizeof desc, memory_size);

  std::uint64_t word;
  std::memcpy(&word, &desc.data, sizeof word);
  if (word >> 63) {
    desc.data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(word));
  } else if (word != 0) {
    desc.data = memory.get() + ((word - 1) % (memory_size + 1));
  }
  const i128 base = static_cast<i128>(reinterpret_cast<std::uintptr_t>(desc.data));

  Reach r;
  const bool described = reach_of(desc, r);

  // Adoption validates without reading; its release runs once, after the
  // last reference, and never after a refusal.
  releases = 0;
  VorlitPacket adopted = vorlit_packet_adopt_buffer(&desc, 7, count_release, nullptr);
  const bool accepted = adopted.owner != nullptr;
  require(releases == 0);
  if (accepted) {
    require(described);
    require(r.count * r.element <= static_cast<i128>(std::numeric_limits<std::uint64_t>::max()));
    if (r.count > 0) {
      require(desc.data != nullptr);
      require(base + r.low >= 0);
      require(base + r.last <= static_cast<i128>(std::numeric_limits<std::uint64_t>::max()));
    }
    VorlitBuffer view{};
    require(vorlit_packet_as_buffer(&adopted, &view));
    require(view.data == desc.data && view.ndim == desc.ndim && view.dtype == desc.dtype);
    require((view.flags & VORLIT_BUFFER_READONLY) != 0);
  }

  // Copies read the memory: only for descriptions that lie inside it (or
  // describe nothing, whatever their address), and whose dense layout fits.
  const bool inside = accepted && (r.count == 0 || (word != 0 && !(word >> 63) && base + r.low >= 0 &&
                                                    base + r.low >= reinterpret_cast<std::uintptr_t>(memory.get()) &&
                                                    base + r.last < static_cast<i128>(reinterpret_cast<std::uintptr_t>(
                                                                        memory.get() + memory_size))));
  if (inside && r.count <= kMaxCompared && dense_layout_fits(desc, r.element)) {
    VorlitPacket copy = vorlit_packet_from_buffer(&desc, 9);
    require(copy.owner != nullptr);
    VorlitBuffer view{};
    require(vorlit_packet_as_buffer(&copy, &view));
    require_copy_of(desc, r, view);
    vorlit_packet_drop(&copy);

    // A read-only adopted buffer made writable is gathered into a dense copy
    // of its own; the adopted memory stays as it was.
    VorlitBuffer readonly = desc;
    readonly.flags |= VORLIT_BUFFER_READONLY;
    VorlitPacket held = vorlit_packet_adopt_buffer(&readonly, 3, count_release, nullptr);
    require(held.owner != nullptr);
    VorlitBuffer writable{};
    require(vorlit_packet_make_mutable_buffer(&held, &writable) == VORLIT_OK);
    require(writable.flags == 0);
    require_copy_of(desc, r, writable);
    vorlit_packet_drop(&held);
    require(releases == 1);
    releases = 0;
  }

  if (accepted) {
    // Exclusive and writable: made writable in place, nothing copied.
    if (!(desc.flags & VORLIT_BUFFER_READONLY)) {
      VorlitBuffer in_place{};
      require(vorlit_packet_make_mutable_buffer(&adopted, &in_place) == VORLIT_OK);
      require(in_place.data == desc.data && in_place.flags == 0);
      require(std::equal(desc.strides, desc.strides + 8, in_place.strides));
    }
    VorlitPacket second = vorlit_packet_clone(&adopted);
    vorlit_packet_drop(&adopted);
    require(releases == 0);
    vorlit_packet_drop(&second);
    require(releases == 1);
  }

  // A new buffer of the record's shape and dtype: dense, writable in full.
  if (described && r.count * r.element <= kMaxNewBytes && dense_layout_fits(desc, r.element)) {
    VorlitBuffer view{};
    const bool zeroed = desc.strides[0] & 1;
    VorlitPacket made = zeroed ? vorlit_packet_new_buffer(static_cast<std::uint32_t>(desc.ndim), desc.shape,
                                                          desc.dtype, 1, &view)
                               : vorlit_packet_new_buffer_uninit(static_cast<std::uint32_t>(desc.ndim), desc.shape,
                                                                 desc.dtype, 1, &view);
    require(made.owner != nullptr);
    require(view.flags == 0 && dense_row_major(view, r.element));
    const auto bytes_made = static_cast<std::size_t>(r.count * r.element);
    auto* p = static_cast<unsigned char*>(view.data);
    if (zeroed) require(std::all_of(p, p + bytes_made, [](unsigned char c) { return c == 0; }));
    std::memset(p, 0xA5, bytes_made);
    vorlit_packet_drop(&made);
  }
  return 0;
}
