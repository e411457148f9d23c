// Element loops shared by the numeric buffer kernels: every element of a
// dense input goes through load_as_double, a per-kernel function and
// store_from_double into a dense output, with the dtype dispatch moved out
// of the loop (each pair of dtypes gets its own loop, so each element still
// gets exactly the value of the element-wise rule).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorlit/bufutil.hpp"

namespace vorlit_kernels {

inline constexpr std::size_t kDtypeSizes[9] = {1, 1, 2, 2, 4, 8, 2, 4, 8};

template <std::int32_t In, std::int32_t Out, class F>
void map_typed(const unsigned char* src, unsigned char* dst, std::int64_t n, const F& f) {
  constexpr std::size_t in_size = kDtypeSizes[In];
  constexpr std::size_t out_size = kDtypeSizes[Out];
  for (std::int64_t i = 0; i < n; ++i) {
    const double x = vorlit_bufutil::load_as_double(src + static_cast<std::size_t>(i) * in_size, In);
    vorlit_bufutil::store_from_double(dst + static_cast<std::size_t>(i) * out_size, Out, f(x));
  }
}

template <std::int32_t In, class F>
void map_to(std::int32_t out_dtype, const unsigned char* src, unsigned char* dst, std::int64_t n, const F& f) {
  switch (out_dtype) {
    case 0: return map_typed<In, 0>(src, dst, n, f);
    case 1: return map_typed<In, 1>(src, dst, n, f);
    case 2: return map_typed<In, 2>(src, dst, n, f);
    case 3: return map_typed<In, 3>(src, dst, n, f);
    case 4: return map_typed<In, 4>(src, dst, n, f);
    case 5: return map_typed<In, 5>(src, dst, n, f);
    case 6: return map_typed<In, 6>(src, dst, n, f);
    case 7: return map_typed<In, 7>(src, dst, n, f);
    case 8: return map_typed<In, 8>(src, dst, n, f);
    default: return;
  }
}

// dst[i] = store(out_dtype, f(load(in_dtype, src[i]))) for i in [0, n).
template <class F>
void map_elements(const void* src_data, std::int32_t in_dtype, void* dst_data, std::int32_t out_dtype,
                  std::int64_t n, const F& f) {
  const auto* src = static_cast<const unsigned char*>(src_data);
  auto* dst = static_cast<unsigned char*>(dst_data);
  switch (in_dtype) {
    case 0: return map_to<0>(out_dtype, src, dst, n, f);
    case 1: return map_to<1>(out_dtype, src, dst, n, f);
    case 2: return map_to<2>(out_dtype, src, dst, n, f);
    case 3: return map_to<3>(out_dtype, src, dst, n, f);
    case 4: return map_to<4>(out_dtype, src, dst, n, f);
    case 5: return map_to<5>(out_dtype, src, dst, n, f);
    case 6: return map_to<6>(out_dtype, src, dst, n, f);
    case 7: return map_to<7>(out_dtype, src, dst, n, f);
    case 8: return map_to<8>(out_dtype, src, dst, n, f);
    default: return;
  }
}

// Calls f(x) for every element, as a double, in element order.
template <std::int32_t In, class F>
void for_each_typed(const unsigned char* src, std::int64_t n, F& f) {
  constexpr std::size_t in_size = kDtypeSizes[In];
  for (std::int64_t i = 0; i < n; ++i) f(vorlit_bufutil::load_as_double(src + static_cast<std::size_t>(i) * in_size, In));
}

template <class F>
void for_each_element(const void* src_data, std::int32_t in_dtype, std::int64_t n, F& f) {
  const auto* src = static_cast<const unsigned char*>(src_data);
  switch (in_dtype) {
    case 0: return for_each_typed<0>(src, n, f);
    case 1: return for_each_typed<1>(src, n, f);
    case 2: return for_each_typed<2>(src, n, f);
    case 3: return for_each_typed<3>(src, n, f);
    case 4: return for_each_typed<4>(src, n, f);
    case 5: return for_each_typed<5>(src, n, f);
    case 6: return for_each_typed<6>(src, n, f);
    case 7: return for_each_typed<7>(src, n, f);
    case 8: return for_each_typed<8>(src, n, f);
    default: return;
  }
}

}  // namespace vorlit_kernels
