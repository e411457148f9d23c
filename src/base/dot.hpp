// Graphviz DOT text: the header and label escaping shared by every DOT view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlit::inline engine::dot {

inline constexpr std::string_view kFont = "sans";

// Appends the opening lines of a digraph: the name as given (unescaped),
// left-to-right layout, the "sans" font for graph, nodes and edges, and the
// escaped label on top when one is given.
void write_header(std::string& out, std::string_view graph_name, std::optional<std::string_view> label);

// Backslashes doubled, then double quotes preceded by a backslash; nothing
// else changes (line breaks included). For text inside a quoted attribute.
std::string escape(std::string_view text);

}  // namespace vorlit::inline engine::dot
