// UTF-8 helpers: validation, decoding into scalar values, character counts,
// and cutting a text to a number of characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlit::inline engine::utf8 {

bool is_valid(std::string_view text) noexcept;
// Byte offset of the first invalid sequence, or none when the text is valid.
std::optional<std::size_t> first_invalid(std::string_view text) noexcept;
// Decodes a valid text; invalid sequences decode as U+FFFD one byte at a time.
std::vector<char32_t> decode(std::string_view text);
// Number of characters (Unicode scalar values) of a valid text.
std::size_t char_count(std::string_view text) noexcept;
// The first `max_chars` characters of the text (whole characters only).
std::string_view prefix_chars(std::string_view text, std::size_t max_chars) noexcept;
// Replaces each invalid sequence with U+FFFD.
std::string sanitize(std::string_view text);
// Writes every C0 control character, DEL and byte of an invalid sequence as
// \xNN (upper-case hex), so the result holds no NUL, stays on one line and is
// valid UTF-8; everything else is copied as it is.
std::string escape_controls(std::string_view text);
void append_escaped_controls(std::string& out, std::string_view text);

}  // namespace vorlit::inline engine::utf8
