// Saturating and wrapping integer arithmetic. Signed wrapping is done in
// uint64_t so it never relies on signed overflow.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

namespace vorlit::inline engine::arith {

template <std::integral T>
constexpr T sat_add(T a, T b) noexcept {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  return std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T sat_sub(T a, T b) noexcept {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  return std::numeric_limits<T>::min();
}

template <std::integral T>
constexpr T sat_mul(T a, T b) noexcept {
  T r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  return std::numeric_limits<T>::max();
}

// Checked forms: none on overflow.
template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) noexcept {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) noexcept {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Two's complement wrapping for signed 64-bit values.
constexpr std::int64_t wrap_add(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
constexpr std::int64_t wrap_sub(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
constexpr std::int64_t wrap_mul(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// Float to integer with a range check first: none for NaN or out-of-range.
template <std::integral T>
constexpr std::optional<T> float_to_int(double v) noexcept {
  // 2^63 and 2^64 are exact doubles; compare against them, not against max().
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi_exclusive = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  if (!(v >= lo) || !(v < hi_exclusive)) return std::nullopt;
  return static_cast<T>(v);
}

// Saturating conversion of an unsigned value to int64.
constexpr std::int64_t sat_i64(std::uint64_t v) noexcept {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                  : static_cast<std::int64_t>(v);
}

}  // namespace vorlit::inline engine::arith
