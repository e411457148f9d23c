// The user documentation under docs/ checked against the engine: the YAML
// reference names every key the reader accepts, the kernel reference every
// registered kernel, and every YAML description in the pages loads (or, when
// marked `yaml invalid`, is refused with the text the page shows).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/plan.hpp"
#include "config/records.hpp"
#include "kernel/registry.hpp"
#include "vorlit/vorlit.h"
#include "yaml/value.hpp"

namespace vorlit {
namespace {

namespace fs = std::filesystem;

// VORLIT_TEST_DATA_DIR is tests/docs/data, which need not exist.
const fs::path kDocs = fs::path(VORLIT_TEST_DATA_DIR).parent_path().parent_path().parent_path() / "docs";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Block {
  std::string info;  // the fence's info string, e.g. "yaml" or "yaml invalid"
  std::string text;
  std::size_t line = 0;  // 1-based line of the opening fence
};

// Every fenced block of a page, in order.
std::vector<Block> blocks_of(const std::string& page) {
  std::vector<Block> out;
  std::vector<std::string> lines = lines_of(page);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("```", 0) != 0) continue;
    Block b;
    b.info = lines[i].substr(3);
    b.line = i + 1;
    for (++i; i < lines.size() && lines[i] != "```"; ++i) b.text += lines[i] + "\n";
    out.push_back(std::move(b));
  }
  return out;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The first-column keys of the table that follows each `<!-- keys: R -->`
// marker, by record name.
std::map<std::string, std::vector<std::string>> documented_keys(const std::string& page) {
  std::map<std::string, std::vector<std::string>> out;
  std::vector<std::string> lines = lines_of(page);
  const std::string marker = "<!-- keys: ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(marker, 0) != 0) continue;
    const std::string record = lines[i].substr(marker.size(), lines[i].find(" -->") - marker.size());
    EXPECT_FALSE(out.contains(record)) << "two key tables for " << record;
    std::vector<std::string>& keys = out[record];
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j].rfind('|', 0) != 0) ++j;
    for (j += 2; j < lines.size() && lines[j].rfind("| `", 0) == 0; ++j) {
      const std::size_t end = lines[j].find('`', 3);
      keys.push_back(lines[j].substr(3, end - 3));
    }
  }
  return out;
}

TEST(Docs, YamlReferenceListsEveryKeyTheReaderAcceptsInOrder) {
  const auto documented = documented_keys(read_file(kDocs / "yaml.md"));
  std::set<std::string> records;
  for (const config::RecordKeys& record : config::record_keys()) {
    const std::string name(record.record);
    records.insert(name);
    auto it = documented.find(name);
    ASSERT_NE(it, documented.end()) << "docs/yaml.md has no `<!-- keys: " << name << " -->` table";
    const std::vector<std::string> expected(record.keys.begin(), record.keys.end());
    EXPECT_EQ(it->second, expected) << "the key table of " << name << " in docs/yaml.md";
  }
  for (const auto& [name, keys] : documented) {
    EXPECT_TRUE(records.contains(name)) << "docs/yaml.md documents keys of " << name << ", which the reader lacks";
  }
}

TEST(Docs, KernelReferenceListsEveryRegisteredKernelInRegistrationOrder) {
  std::vector<std::string> documented;
  for (const std::string& line : lines_of(read_file(kDocs / "kernels.md"))) {
    if (line.rfind("### ", 0) == 0) documented.push_back(line.substr(4));
  }
  EXPECT_EQ(documented, kernel::names_in_registration_order());
}

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorlit-docs-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path write(const std::string& name, const std::string& text) const {
    const fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    return file;
  }

 private:
  fs::path path_;
};

// `yaml file=NAME`: the block is also the file NAME, for the pages' includes.
std::string file_name_of(const Block& b) {
  const std::string key = " file=";
  const std::size_t at = b.info.find(key);
  return at == std::string::npos ? std::string() : b.info.substr(at + key.size());
}

// `yaml node`: one node entry, placed in a graph whose inputs are the node's
// input streams and whose outputs are its output streams.
std::string graph_around_node(const std::string& entry) {
  auto parsed = GraphConfig::parse("nodes:\n  - " + entry);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
  if (!parsed || parsed->nodes.size() != 1) return "";
  auto streams = [](const std::vector<std::string>& declarations) {
    std::string out;
    for (const std::string& d : declarations) {
      auto spec = config::parse_port_spec(d);
      EXPECT_TRUE(spec.has_value()) << d;
      if (spec) out += (out.empty() ? "\"" : ", \"") + spec->name + "\"";
    }
    return "[" + out + "]";
  };
  const NodeConfig& node = parsed->nodes[0];
  return "input_ports: " + streams(node.input_ports) + "\noutput_ports: " + streams(node.output_ports) +
         "\nnodes:\n  - " + entry;
}

// Builds the graph through the C interface when every kernel it names is
// registered (descriptions naming a kernel the page defines in Python or
// C++ stop at the plan). The text is "" on success, else the last error.
std::string build_if_kernels_known(const GraphConfig& config, const fs::path& file) {
  const std::vector<std::string> known = kernel::registered_names();
  for (const NodeConfig& node : config.nodes) {
    if (!node.kernel.empty() && std::find(known.begin(), known.end(), node.kernel) == known.end()) return "";
  }
  VorlitGraph* graph = vorlit_graph_new();
  std::string error;
  if (vorlit_graph_init_from_yaml_file(graph, file.c_str()) != VORLIT_OK) error = vorlit_last_error();
  vorlit_graph_free(graph);
  return error;
}

TEST(Docs, EveryYamlDescriptionInThePagesLoads) {
  std::size_t checked = 0;
  for (const auto& entry : fs::directory_iterator(kDocs)) {
    if (entry.path().extension() != ".md") continue;
    const std::string page = entry.path().filename().string();
    const std::vector<Block> blocks = blocks_of(read_file(entry.path()));
    TempDir dir;
    for (const Block& b : blocks) {
      if (b.info.rfind("yaml file=", 0) == 0) dir.write(file_name_of(b), b.text);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Block& b = blocks[i];
      const std::string where = page + ":" + std::to_string(b.line);
      if (b.info == "yaml invalid") {
        // Refused, with the text of the page's next block.
        ASSERT_TRUE(i + 1 < blocks.size() && blocks[i + 1].info == "text") << where << ": no text block follows";
        VorlitGraph* graph = vorlit_graph_new();
        const uint32_t status = vorlit_graph_init_from_yaml(graph, b.text.c_str());
        const std::string error = vorlit_last_error();
        vorlit_graph_free(graph);
        EXPECT_NE(status, VORLIT_OK) << where << ": the description loads";
        EXPECT_EQ(error, trimmed(blocks[i + 1].text)) << where;
        ++checked;
        continue;
      }
      fs::path file;
      if (b.info == "yaml") {
        file = dir.write("block-" + std::to_string(b.line) + ".yaml", b.text);
      } else if (b.info == "yaml node") {
        file = dir.write("block-" + std::to_string(b.line) + ".yaml", graph_around_node(b.text));
      } else if (b.info.rfind("yaml file=", 0) == 0) {
        file = dir.write(file_name_of(b), b.text);
      } else {
        continue;
      }
      auto config = GraphConfig::from_yaml_file(file.string());
      ASSERT_TRUE(config.has_value()) << where << ": " << config.error().message();
      auto plan = GraphPlan::build(*config);
      ASSERT_TRUE(plan.has_value()) << where << ": " << plan.error().message();
      EXPECT_EQ(build_if_kernels_known(*config, file), "") << where;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

// A page's text with every run of white space made one blank, so a quoted
// line may wrap in the page.
std::string flattened(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

void keep_line(void* lines, uint32_t level, const char* text) {
  static_cast<std::vector<std::pair<uint32_t, std::string>>*>(lines)->emplace_back(level, text);
}

// What a host sees in its log when it builds a plain graph is quoted in the
// YAML reference, with its level, so nobody has to wonder about it.
TEST(Docs, EveryLineAPlainBuildLogsIsQuotedInTheReference) {
  std::vector<std::pair<uint32_t, std::string>> lines;
  vorlit_set_log_callback(keep_line, &lines);
  VorlitGraph* graph = vorlit_graph_new();
  const uint32_t status = vorlit_graph_init_from_yaml(
      graph, "input_ports: [in]\noutput_ports: [out]\nnodes: [{kernel: PassThroughKernel, input_ports: [in], "
             "output_ports: [out]}]\n");
  vorlit_graph_free(graph);
  vorlit_set_log_callback(nullptr, nullptr);
  ASSERT_EQ(status, VORLIT_OK) << vorlit_last_error();
  ASSERT_FALSE(lines.empty());
  const std::string page = flattened(read_file(kDocs / "yaml.md"));
  for (const auto& [level, text] : lines) {
    EXPECT_NE(page.find("level " + std::to_string(level)), std::string::npos) << text;
    EXPECT_NE(page.find("`" + text + "`"), std::string::npos) << "yaml.md does not quote the log line: " << text;
  }
}

}  // namespace
}  // namespace vorlit
