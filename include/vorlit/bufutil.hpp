// Inline numeric helpers for kernels that compute on VorlitBuffer views:
// dtype checks and parsing, element counts, contiguity, and moving single
// elements between a buffer's bytes and a double with the rounding and
// saturation rules every buffer kernel follows.
//
// Elements are read and written through memcpy: adopted memory need not be
// aligned for its dtype. Nothing here allocates.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "vorlit/vorlit.h"

namespace vorlit_bufutil {

// Dtype ids 0 to 8 ("u8" ... "f64"); negative ids are never numeric.
inline bool is_math_dtype(std::int32_t dtype) noexcept { return static_cast<std::uint32_t>(dtype) <= 8u; }

// Dense in row-major order: the innermost stride is the element size and
// each outer stride the next inner stride times the next inner extent. The
// running product is kept unsigned: the last one may overflow and is never
// compared. Views of more dimensions than the record holds are refused.
inline bool is_contiguous(const VorlitBuffer& view) noexcept {
  const std::size_t size = vorlit_dtype_size(static_cast<std::uint32_t>(view.dtype));
  if (size == 0) return false;
  const std::int32_t ndim = view.ndim;
  if (ndim < 1 || ndim > 8) return false;
  std::uint64_t expected = size;
  for (std::int32_t i = ndim - 1; i >= 0; --i) {
    if (static_cast<std::uint64_t>(view.strides[i]) != expected) return false;
    expected *= static_cast<std::uint64_t>(view.shape[i]);
  }
  return true;
}

// The product of the first ndim extents; 1 when ndim is below 1.
inline std::int64_t element_count(const VorlitBuffer& view) noexcept {
  const std::int32_t ndim = view.ndim > 8 ? 8 : view.ndim;
  std::uint64_t count = 1;
  for (std::int32_t i = 0; i < ndim; ++i) count *= static_cast<std::uint64_t>(view.shape[i]);
  return static_cast<std::int64_t>(count);
}

// Exact, case-sensitive: 0 to 8, or -1 (null and the empty text included).
inline std::int32_t parse_dtype(const char* text) noexcept {
  if (text == nullptr) return -1;
  static constexpr const char* kNames[] = {"u8", "i8", "u16", "i16", "i32", "i64", "f16", "f32", "f64"};
  for (std::int32_t i = 0; i < 9; ++i) {
    if (std::strcmp(text, kNames[i]) == 0) return i;
  }
  return -1;
}

// Exact binary16 to binary32.
inline float half_to_float(std::uint16_t half) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  const std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 31) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  } else if (mantissa != 0) {
    // Subnormal: m * 2^-24, exact in binary32 (a product by a power of two,
    // so no library call in an element loop).
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return sign != 0 ? -magnitude : magnitude;
  } else {
    bits = sign;
  }
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// binary64 to binary16 in a single rounding step, to nearest with ties to
// even (never through binary32, which would round twice).
inline std::uint16_t double_to_half(double value) noexcept {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000u);
  const auto biased = static_cast<std::int32_t>((bits >> 52) & 0x7FFu);
  const std::uint64_t fraction = bits & 0xFFFFFFFFFFFFFull;
  if (biased == 0x7FF) return static_cast<std::uint16_t>(sign | (fraction != 0 ? 0x7E00u : 0x7C00u));
  if (biased == 0) return sign;  // zero and binary64 subnormals
  const std::int32_t exponent = biased - 1023;
  if (exponent > 15) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (exponent < -25) return sign;
  const std::uint64_t significand = fraction | (1ull << 52);
  // Normal results keep 11 significant bits (42 dropped); subnormal ones
  // shift the significand so its unit is 2^-24.
  const int shift = exponent >= -14 ? 42 : 28 - exponent;
  std::uint64_t kept = significand >> shift;
  const std::uint64_t dropped = significand & ((1ull << shift) - 1);
  const std::uint64_t half = 1ull << (shift - 1);
  if (dropped > half || (dropped == half && (kept & 1u) != 0)) ++kept;
  if (exponent >= -14) {
    // kept holds the hidden bit at 2^10; a carry to 2^11 raises the exponent,
    // and an exponent past 15 is infinity.
    std::uint32_t half_exponent = static_cast<std::uint32_t>(exponent + 15);
    if (kept >= (1ull << 11)) {
      kept >>= 1;
      ++half_exponent;
    }
    if (half_exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
    return static_cast<std::uint16_t>(sign | (half_exponent << 10) | (kept & 0x3FFu));
  }
  // Subnormal: kept is the mantissa; rounding up to 2^10 lands exactly on the
  // smallest normal, whose pattern is the same bits.
  return static_cast<std::uint16_t>(sign | kept);
}

// The element at `address` of dtype `dtype` as a double (i64 rounds to
// nearest; the other dtypes convert exactly); 0.0 for an unknown dtype.
inline double load_as_double(const void* address, std::int32_t dtype) noexcept {
  switch (dtype) {
    case 0: {
      std::uint8_t v;
      std::memcpy(&v, address, sizeof v);
      return v;
    }
    case 1: {
      std::int8_t v;
      std::memcpy(&v, address, sizeof v);
      return v;
    }
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, address, sizeof v);
      return v;
    }
    case 3: {
      std::int16_t v;
      std::memcpy(&v, address, sizeof v);
      return v;
    }
    case 4: {
      std::int32_t v;
      std::memcpy(&v, address, sizeof v);
      return v;
    }
    case 5: {
      std::int64_t v;
      std::memcpy(&v, address, sizeof v);
      return static_cast<double>(v);
    }
    case 6: {
      std::uint16_t v;
      std::memcpy(&v, address, sizeof v);
      return half_to_float(v);
    }
    case 7: {
      float v;
      std::memcpy(&v, address, sizeof v);
      return v;
    }
    case 8: {
      double v;
      std::memcpy(&v, address, sizeof v);
      return v;
    }
    default:
      return 0.0;
  }
}

namespace detail {

// `value` rounded to an integer in the current rounding mode, as
// nearbyint() would, but inline and branch-free so element loops vectorise.
// Below 2^52 in magnitude, adding 2^52 with the value's sign leaves no
// fraction bits, so that one addition rounds in the current mode and the
// subtraction is exact; from 2^52 on every double is an integer already
// (infinities and NaN pass unchanged). The sign of a zero result may differ
// from nearbyint()'s, which no integer store can see.
inline double round_to_integer(double value) noexcept {
  constexpr double kTwoTo52 = 4503599627370496.0;
  const double offset = std::copysign(kTwoTo52, value);
  const double rounded = (value + offset) - offset;
  return std::fabs(value) < kTwoTo52 ? rounded : value;
}

// Rounds in the current rounding mode, then saturates to [lo, hi]; NaN gives
// `nan_value`. For types up to 32 bits the bounds are exact doubles and the
// value is saturated before it is rounded: rounding is monotone and keeps
// integers in place, so that gives the same result and leaves a value whose
// conversion is always defined, without a branch. The conversion happens
// only on values inside the range.
template <class T>
inline T round_saturate(double value, T nan_value) noexcept {
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  if constexpr (sizeof(T) <= 4) {
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    double v = std::isnan(value) ? static_cast<double>(nan_value) : value;
    v = v < lo ? lo : v;
    v = v > hi ? hi : v;
    return static_cast<T>(round_to_integer(v));
  } else {
    if (std::isnan(value)) return nan_value;
    const double r = round_to_integer(value);
    // For i64 the maximum is not a double: 2^63 is the first value above it.
    constexpr double above_hi = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
    if (r < lo) return std::numeric_limits<T>::min();
    if (r >= above_hi) return std::numeric_limits<T>::max();
    return static_cast<T>(r);
  }
}

template <class T>
inline void store(void* address, T value) noexcept {
  std::memcpy(address, &value, sizeof value);
}

}  // namespace detail

// Writes `value` into the element at `address` of dtype `dtype`. Integer
// dtypes round in the current rounding mode (half to even by default), then
// saturate; NaN stores 0 for u8 to i16 and the minimum for i32 and i64.
// f16 and f32 round to nearest even; an unknown dtype writes nothing.
inline void store_from_double(void* address, std::int32_t dtype, double value) noexcept {
  switch (dtype) {
    case 0:
      detail::store(address, detail::round_saturate<std::uint8_t>(value, 0));
      break;
    case 1:
      detail::store(address, detail::round_saturate<std::int8_t>(value, 0));
      break;
    case 2:
      detail::store(address, detail::round_saturate<std::uint16_t>(value, 0));
      break;
    case 3:
      detail::store(address, detail::round_saturate<std::int16_t>(value, 0));
      break;
    case 4:
      detail::store(address, detail::round_saturate<std::int32_t>(value, std::numeric_limits<std::int32_t>::min()));
      break;
    case 5:
      detail::store(address, detail::round_saturate<std::int64_t>(value, std::numeric_limits<std::int64_t>::min()));
      break;
    case 6:
      detail::store(address, double_to_half(value));
      break;
    case 7:
      detail::store(address, static_cast<float>(value));
      break;
    case 8:
      detail::store(address, value);
      break;
    default:
      break;
  }
}

}  // namespace vorlit_bufutil
