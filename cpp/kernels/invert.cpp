// InvertKernel: the bitwise complement of every byte of an 8-bit image of 2
// to 8 dimensions, in place once the engine has made the buffer exclusive.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

// Complements `count` bytes that follow each other.
void invert_run(unsigned char* bytes, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(~bytes[i]);
}

// Whether every element of the view has a byte of its own. Sorted by
// stride magnitude, each dimension must step past everything the smaller
// dimensions reach; a zero stride over an extent above 1 fails at once.
// Dimensions of extent 1 never step and are left out.
bool elements_disjoint(const VorlitBuffer& view) {
  std::array<std::pair<std::uint64_t, std::uint64_t>, 8> dims{};  // (|stride|, extent)
  std::size_t used = 0;
  for (std::int32_t k = 0; k < view.ndim; ++k) {
    if (view.shape[k] <= 1) continue;
    const std::int64_t s = view.strides[k];
    const std::uint64_t magnitude = s < 0 ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
    dims[used++] = {magnitude, static_cast<std::uint64_t>(view.shape[k])};
  }
  // Insertion sort: at most eight entries.
  for (std::size_t i = 1; i < used; ++i) {
    for (std::size_t j = i; j > 0 && dims[j] < dims[j - 1]; --j) std::swap(dims[j], dims[j - 1]);
  }
  // reach: the largest byte offset spanned so far, plus one byte.
  std::uint64_t reach = 1;
  for (std::size_t i = 0; i < used; ++i) {
    const auto [stride, extent] = dims[i];
    if (stride < reach) return false;
    // The buffer's description was validated, so its span fits 64 bits.
    reach += stride * (extent - 1);
  }
  return true;
}

// Calls f(row start, last stride) once per innermost row of the view,
// visiting the outer indices in row-major order.
template <class F>
void for_each_row(unsigned char* base, const VorlitBuffer& view, F&& f) {
  const std::int32_t outer = view.ndim - 1;
  std::array<std::int64_t, 8> index{};
  while (true) {
    std::int64_t offset = 0;
    for (std::int32_t k = 0; k < outer; ++k) offset += index[k] * view.strides[k];
    f(base + offset);
    std::int32_t k = outer - 1;
    while (k >= 0 && ++index[k] == view.shape[k]) index[k--] = 0;
    if (k < 0) return;
  }
}

bool is_dense(const VorlitBuffer& view) {
  std::int64_t expected = 1;
  for (std::int32_t k = view.ndim - 1; k >= 0; --k) {
    if (view.strides[k] != expected) return false;
    expected *= view.shape[k];
  }
  return true;
}

std::int64_t element_count(const VorlitBuffer& view) {
  std::int64_t n = 1;
  for (std::int32_t k = 0; k < view.ndim; ++k) n *= view.shape[k];
  return n;
}

class InvertKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_any(contract, 0);
    vorlit_contract_output_set_any(contract, 0);
  }

  std::int32_t Process(vorlit::Context& cc) override {
    vorlit::Packet packet = cc.TakeInput(0);
    VorlitBuffer view{};
    const std::int32_t status = packet.MakeMutableBuffer(&view);
    if (status != VORLIT_OK) return status;
    if (view.dtype != 0 || view.ndim < 2 || view.ndim > 8) return VORLIT_ERR_INVALID_ARGUMENT;
    const std::int64_t n = element_count(view);
    if (n > 0) {
      auto* base = static_cast<unsigned char*>(const_cast<void*>(static_cast<const void*>(view.data)));
      const std::int64_t row = view.shape[view.ndim - 1];
      const std::int64_t step = view.strides[view.ndim - 1];
      if (is_dense(view)) {
        invert_run(base, n);
      } else if (elements_disjoint(view)) {
        for_each_row(base, view, [row, step](unsigned char* start) {
          if (step == 1) {
            invert_run(start, row);
          } else {
            for (std::int64_t j = 0; j < row; ++j) start[j * step] = static_cast<unsigned char>(~start[j * step]);
          }
        });
      } else {
        // Overlapping elements: complementing in place would flip shared
        // bytes more than once, so the complement goes to a dense copy.
        VorlitBuffer out{};
        vorlit::Packet copy = vorlit::Packet::NewBuffer(static_cast<std::uint32_t>(view.ndim), view.shape, 0, &out);
        if (copy.IsEmpty() || out.data == nullptr) {
          cc.SetError("cannot make the output buffer for an image whose elements overlap");
          return VORLIT_ERR_KERNEL_FAILED;
        }
        auto* dst = static_cast<unsigned char*>(const_cast<void*>(static_cast<const void*>(out.data)));
        for_each_row(base, view, [row, step, &dst](unsigned char* start) {
          for (std::int64_t j = 0; j < row; ++j) *dst++ = static_cast<unsigned char>(~start[j * step]);
        });
        copy.SetTimestamp(packet.Timestamp());
        packet = std::move(copy);
      }
    }
    return cc.Emit(0, std::move(packet));
  }
};

}  // namespace

VORLIT_REGISTER_KERNEL(InvertKernel)
