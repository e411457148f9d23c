// Graphviz as the judge of a DOT text: `dot -Tsvg` must accept it silently,
// and the picture must hold exactly as many nodes and edges as the text
// writes statements for.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace vorlit::testing {

inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Statements of a DOT text written one per line: edges hold " -> ", nodes
// are "<id> [" other than the graph, node and edge defaults.
struct DotStatementCounts {
  std::size_t nodes = 0;
  std::size_t edges = 0;
};
inline DotStatementCounts count_statements(std::string_view dot) {
  DotStatementCounts c;
  std::istringstream in{std::string(dot)};
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const std::string_view l = std::string_view(line).substr(first);
    if (l.find(" -> ") != std::string_view::npos) {
      ++c.edges;
      continue;
    }
    const std::size_t bracket = l.find(" [");
    if (bracket == std::string_view::npos) continue;
    const std::string_view id = l.substr(0, bracket);
    if (id == "graph" || id == "node" || id == "edge" || id.find(' ') != std::string_view::npos) continue;
    ++c.nodes;
  }
  return c;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Renders the text and checks the exit status, standard error and the
// picture's node and edge groups against the statements written.
inline void expect_graphviz_renders(std::string_view dot) {
  char dir_template[] = "/tmp/vorlit-dot-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  ASSERT_NE(dir, nullptr);
  const std::string base(dir);
  const std::string in = base + "/in.dot", svg = base + "/out.svg", err = base + "/err.txt";
  {
    std::ofstream f(in, std::ios::binary);
    f << dot;
  }
  // Every path is one this helper made; nothing from the text reaches the
  // command line.
  const std::string command = std::string("'") + VORLIT_DOT_PROGRAM + "' -Tsvg '" + in + "' >'" + svg + "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  const std::string picture = read_file(svg);
  const std::string errors = read_file(err);
  std::remove(in.c_str());
  std::remove(svg.c_str());
  std::remove(err.c_str());
  ::rmdir(dir);
  EXPECT_EQ(status, 0) << errors << "\n" << dot;
  EXPECT_EQ(errors, "") << dot;
  const DotStatementCounts written = count_statements(dot);
  EXPECT_EQ(count_of(picture, "class=\"node\""), written.nodes) << dot;
  EXPECT_EQ(count_of(picture, "class=\"edge\""), written.edges) << dot;
}

}  // namespace vorlit::testing
