#include "base/dot.hpp"

#include <fmt/format.h>

namespace vorlit::inline engine::dot {

void write_header(std::string& out, std::string_view graph_name, std::optional<std::string_view> label) {
  out += fmt::format("digraph {} {{\n  rankdir=LR;\n  newrank=true;\n  graph [fontname=\"{}\", nodesep=0.35, "
                     "ranksep=0.65",
                     graph_name, kFont);
  if (label) out += fmt::format(", labelloc=t, label=\"{}\"", escape(*label));
  out += "];\n";
  out += fmt::format("  node [fontname=\"{}\", shape=box, style=\"rounded,filled\", fillcolor=white, ordering=out];\n",
                     kFont);
  out += fmt::format("  edge [fontname=\"{}\", fontsize=10];\n", kFont);
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vorlit::inline engine::dot
