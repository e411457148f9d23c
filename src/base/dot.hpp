// Graphviz DOT text: the header and label escaping shared by every DOT view.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorlit::inline engine::dot {

inline constexpr std::string_view kFont = "sans";

// Appends the opening lines of a digraph: the name as given (unescaped),
// left-to-right layout, the "sans" font for graph, nodes and edges, and the
// escaped label on top when one is given.
void write_header(std::string& out, std::string_view graph_name, std::optional<std::string_view> label);

// Graphviz refuses a quoted string over 16,384 bytes. An escaped text is cut
// to this many bytes, at a character boundary and ending in kCutMark, so a
// label or tooltip built of a few of them still renders.
inline constexpr std::size_t kMaxEscapedBytes = 4000;
inline constexpr std::string_view kCutMark = "\u2026";

// Backslashes doubled, double quotes preceded by a backslash and `&` written
// as "&amp;" (Graphviz reads entities in quoted strings); nothing else
// changes (line breaks included). For text inside a quoted attribute; cut
// to kMaxEscapedBytes.
std::string escape(std::string_view text);

}  // namespace vorlit::inline engine::dot
