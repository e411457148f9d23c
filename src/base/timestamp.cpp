/*
 * Turns a timestamp into text: the three lowest and three highest 64-bit values print as sentinel
 * names, all others as decimal numbers.
 */
#include "base/timestamp.hpp"

#include "base/number_text.hpp"

namespace vorlit::inline engine {

std::string Timestamp::to_string() const {
  switch (value_) {
    case kMin: return "Unset";
    case kMin + 1: return "Unstarted";
    case kMin + 2: return "PreStream";
    case kMax - 2: return "PostStream";
    case kMax - 1: return "OneOverPostStream";
    case kMax: return "Done";
    default: return text::int_to_string(value_);
  }
}

}  // namespace vorlit::inline engine
