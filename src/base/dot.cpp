/*
 * Builds DOT text in pieces: the header passes its label through the escaper and leaves the
 * digraph's brace open for the statements that follow.
 */
#include "base/dot.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorlit::inline engine::dot {

void write_header(std::string& out, std::string_view graph_name, std::optional<std::string_view> label) {
  out += fmt::format("digraph {} {{\n  rankdir=LR;\n  newrank=true;\n  graph [fontname=\"{}\", nodesep=0.35, "
                     "ranksep=0.65",
                     graph_name, kFont);
  // Has to precede the "];" that closes the graph's attribute list.
  if (label) out += fmt::format(", labelloc=t, label=\"{}\"", escape(*label));
  out += "];\n";
  out += fmt::format("  node [fontname=\"{}\", shape=box, style=\"rounded,filled\", fillcolor=white, ordering=out];\n",
                     kFont);
  out += fmt::format("  edge [fontname=\"{}\", fontsize=10];\n", kFont);
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxEscapedBytes));
  for (std::size_t i = 0; i < text.size();) {
    // One whole character at a time, so a cut never splits one.
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    // A sequence broken off at the end of the text takes only the bytes left.
    len = std::min(len, text.size() - i);
    const std::string_view c = text.substr(i, len);
    const std::string_view piece = c == "\\" ? "\\\\" : c == "\"" ? "\\\"" : c == "&" ? "&amp;" : c;
    // Room for the 3-byte mark is held back at every step, so the result never passes 4000 bytes;
    // a text that escapes to 3998 is already cut.
    if (out.size() + piece.size() > kMaxEscapedBytes - kCutMark.size()) {
      out += kCutMark;
      return out;
    }
    out += piece;
    i += len;
  }
  return out;
}

}  // namespace vorlit::inline engine::dot
