// The engine's one error type and the result alias every operation returns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "vorlit/vorlit.h"

namespace vorlit::inline engine {

// The kinds, their C status codes (index + 1) and display texts come from
// the status table of the public header. The order is part of the C
// interface: never reorder.
enum class ErrorKind : std::uint8_t {
#define VORLIT_X(code, name, kind, has_message, text) kind,
  VORLIT_STATUS_MAP(VORLIT_X)
#undef VORLIT_X
};

inline constexpr std::size_t kErrorKindCount = VORLIT_STATUS_LAST_;

// True for the seven kinds whose display text embeds a message.
bool kind_has_message(ErrorKind kind) noexcept;
// The kind's name as written in the kind list ("InvalidArgument", ...).
std::string_view kind_name(ErrorKind kind) noexcept;

class Error;
template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

class Error {
 public:
  // Kinds without a message drop whatever text is given.
  explicit Error(ErrorKind kind, std::string message = {});

  static Error invalid_argument(std::string message) { return Error(ErrorKind::InvalidArgument, std::move(message)); }
  static Error not_found(std::string message) { return Error(ErrorKind::NotFound, std::move(message)); }
  static Error kernel_failed(std::string message) { return Error(ErrorKind::KernelFailed, std::move(message)); }
  static Error internal_panic(std::string message) { return Error(ErrorKind::InternalPanic, std::move(message)); }
  static Error would_block() { return Error(ErrorKind::WouldBlock); }
  // A refusal that says why: displayed as the kind's text, ": " and `why`.
  static Error would_block(std::string why);
  static Error timeout() { return Error(ErrorKind::Timeout); }
  static Error cancelled() { return Error(ErrorKind::Cancelled); }
  static Error closed() { return Error(ErrorKind::Closed); }
  static Error abi_mismatch(std::string message) { return Error(ErrorKind::AbiMismatch, std::move(message)); }
  static Error unsupported(std::string message) { return Error(ErrorKind::Unsupported, std::move(message)); }
  static Error invalid_state(std::string message) { return Error(ErrorKind::InvalidState, std::move(message)); }

  ErrorKind kind() const noexcept { return kind_; }
  // The message of a message-carrying kind; for the others empty, or the
  // reason a refusal was made with.
  const std::string& message() const noexcept { return message_; }
  // C status code: kind index + 1.
  std::uint32_t status_code() const noexcept { return static_cast<std::uint32_t>(kind_) + 1; }
  // The kind's display text with the message in place.
  std::string display() const;

  // "{context}: {message}" for message-carrying kinds; others are unchanged.
  Error context(std::string context) &&;

  // Applied to a result: a success passes through, an error gets the context.
  template <class T>
  static Result<T> with_context(Result<T> result, std::string context) {
    if (result) return result;
    return std::unexpected(std::move(result).error().context(std::move(context)));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

inline auto unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace detail {
template <class T>
decltype(auto) take_result_value(std::expected<T, Error>&& r) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return T(std::move(*r));
  }
}
}  // namespace detail

}  // namespace vorlit::inline engine

// Propagates an error from a Result-returning expression, else yields its value:
//   auto x = VORLIT_TRY(parse(text));   VORLIT_TRY(check(x));
#define VORLIT_TRY(expr)                                                           \
  ({                                                                               \
    auto&& vorlit_try_result_ = (expr);                                            \
    if (!vorlit_try_result_) [[unlikely]]                                          \
      return ::std::unexpected<::vorlit::Error>(std::move(vorlit_try_result_).error()); \
    ::vorlit::detail::take_result_value(std::move(vorlit_try_result_));            \
  })
