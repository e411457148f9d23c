#include "base/status.hpp"

#include <array>

namespace vorlit::inline engine {
namespace {

struct KindInfo {
  std::string_view name;
  bool has_message;
  std::string_view text;
};

constexpr std::array<KindInfo, kErrorKindCount> kKinds{{
#define VORLIT_X(code, name, kind, has_message, text) {#kind, has_message != 0, text},
    VORLIT_STATUS_MAP(VORLIT_X)
#undef VORLIT_X
}};

const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

#define VORLIT_X(code, name, kind, has_message, text) \
  static_assert(static_cast<int>(ErrorKind::kind) + 1 == code, "status table out of order");
VORLIT_STATUS_MAP(VORLIT_X)
#undef VORLIT_X
// Rows in order from code 1 and as many rows as the last code: the codes are
// exactly 1 to VORLIT_STATUS_LAST_.
#define VORLIT_X(code, name, kind, has_message, text) \
  static_assert(code <= VORLIT_STATUS_LAST_, "status code past the row count");
VORLIT_STATUS_MAP(VORLIT_X)
#undef VORLIT_X

}  // namespace

bool kind_has_message(ErrorKind kind) noexcept { return info(kind).has_message; }
std::string_view kind_name(ErrorKind kind) noexcept { return info(kind).name; }

Error::Error(ErrorKind kind, std::string message) : kind_(kind) {
  if (kind_has_message(kind)) message_ = std::move(message);
}

Error Error::would_block(std::string why) {
  Error e(ErrorKind::WouldBlock);
  e.message_ = std::move(why);
  return e;
}

std::string Error::display() const {
  const KindInfo& k = info(kind_);
  std::string out;
  out.reserve(k.text.size() + message_.size() + 2);
  out.append(k.text);
  // Only a refusal made with a reason carries a message in a kind without one.
  if (!k.has_message && !message_.empty()) out.append(": ");
  out.append(message_);
  return out;
}

Error Error::context(std::string context) && {
  if (kind_has_message(kind_)) {
    context.append(": ");
    context.append(message_);
    message_ = std::move(context);
  }
  return std::move(*this);
}

}  // namespace vorlit::inline engine
