/*
 * Validates, decodes, counts, cuts and escapes UTF-8 text. Validation, decoding and escaping walk
 * the text with one strict parser that returns a sequence's length, or 0 for bad bytes; on 0 the
 * caller stops, or replaces or escapes one byte and resumes at the next. Counting and cutting skip
 * that parser and look only for non-continuation bytes, so they accept malformed input.
 */
#include "base/utf8.hpp"

namespace vorlit::inline engine::utf8 {
namespace {

// Length of the valid sequence at `i`, or 0 when the bytes there are invalid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t* out) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  unsigned char c = b(0);
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  }
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as invalid.
  auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. C3 A9 gives (3 << 6)
  // | 0x29 = U+00E9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    if (out) *out = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    if (out) *out = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    if (out)
      *out = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace

std::optional<std::size_t> first_invalid(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Fast path over ASCII runs.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = sequence_length(text, i, nullptr);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

bool is_valid(std::string_view text) noexcept { return !first_invalid(text).has_value(); }

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t n = sequence_length(text, i, &c);
    // One replacement per bad byte, not per broken sequence: a truncated E2 82 yields two U+FFFD.
    if (n == 0) {
      out.push_back(U'\uFFFD');
      ++i;
    } else {
      out.push_back(c);
      i += n;
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  // Nothing is validated: E2 82 AC counts as 1, a stray 82 as 0.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view prefix_chars(std::string_view text, std::size_t max_chars) noexcept {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cutting only where the next character starts keeps its predecessor's continuation bytes
      // whole. The result views the caller's storage.
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

void append_escaped_controls(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Control characters are valid UTF-8, so they are forced to 0 to share the escape path with
    // bad bytes: a newline becomes \x0A.
    const std::size_t n = c < 0x20 || c == 0x7F ? 0 : sequence_length(text, i, nullptr);
    if (n == 0) {
      out += '\\';
      out += 'x';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_controls(out, text);
  return out;
}

std::string sanitize(std::string_view text) {
  std::string out;
  // Only a starting size: each bad byte grows to three.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = sequence_length(text, i, nullptr);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace vorlit::inline engine::utf8
