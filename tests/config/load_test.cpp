#include "config/load.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vorlit {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorlit-load-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  std::string write(std::string_view name, std::string_view text) const {
    const fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    return file.string();
  }

 private:
  fs::path path_;
};

// Restores the working directory when it goes.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

GraphConfig load_file_ok(const std::string& path) {
  auto config = GraphConfig::from_yaml_file(path);
  EXPECT_TRUE(config.has_value()) << path << "\n-> " << (config ? "" : config.error().message());
  return config ? *config : GraphConfig{};
}

std::string load_file_error(const std::string& path) {
  auto config = GraphConfig::from_yaml_file(path);
  EXPECT_FALSE(config.has_value()) << path;
  if (config) return {};
  EXPECT_EQ(config.error().kind(), ErrorKind::InvalidArgument);
  return config.error().message();
}

Strings names(const GraphConfig& config) {
  Strings out;
  for (const auto& node : config.nodes) out.push_back(node.name);
  return out;
}

// A subgraph named `name` holding one node, and an instance of it.
std::string subgraph(std::string_view name) {
  return fmt::format("  {}: {{nodes: [{{name: n, kernel: K}}]}}\n", name);
}

TEST(ConfigLoadTest, NestedIncludesResolveAgainstTheIncludingFile) {
  GraphConfig c = load_file_ok(VORLIT_TEST_DATA_DIR "/includes/root.yaml");
  EXPECT_EQ(names(c), (Strings{"cam/scale", "cam/f/ClampKernel"}));
  EXPECT_EQ(c.nodes[1].input_ports, Strings{"cam/tmp"});
  EXPECT_EQ(c.nodes[1].output_ports, Strings{"clean"});
  EXPECT_TRUE(c.include.empty());
  EXPECT_TRUE(c.subgraphs.empty());
  // Nothing but subgraphs came from the included files.
  EXPECT_TRUE(c.executors.empty());
  EXPECT_EQ(c.input_ports, Strings{"raw"});
}

TEST(ConfigLoadTest, EachFileMergesOnce) {
  TempDir dir;
  // Includes itself.
  const std::string self = dir.write("self.yaml", "include: [self.yaml]\nsubgraphs:\n" + subgraph("s") +
                                                      "nodes: [{name: i, type: s}]\n");
  EXPECT_EQ(names(load_file_ok(self)), Strings{"i/n"});

  // Two files that include each other: the root is not merged into itself.
  dir.write("b.yaml", "include: [a.yaml]\nsubgraphs:\n" + subgraph("sb"));
  const std::string a = dir.write("a.yaml", "include: [b.yaml]\nsubgraphs:\n" + subgraph("sa") +
                                                "nodes: [{name: x, type: sa}, {name: y, type: sb}]\n");
  EXPECT_EQ(names(load_file_ok(a)), (Strings{"x/n", "y/n"}));

  // Two spellings of one file.
  dir.write("x.yaml", "subgraphs:\n" + subgraph("sx"));
  const std::string twice =
      dir.write("twice.yaml", "include: [x.yaml, ./x.yaml, sub/../x.yaml]\nnodes: [{type: sx}]\n");
  dir.write("sub/keep", "");
  EXPECT_EQ(names(load_file_ok(twice)), Strings{"sx/n"});
}

TEST(ConfigLoadTest, ClashesNameTheIncludeAsWritten) {
  TempDir dir;
  dir.write("y.yaml", "subgraphs:\n" + subgraph("s"));
  const std::string root = dir.write("root.yaml", "include: [./y.yaml]\nsubgraphs:\n" + subgraph("s"));
  EXPECT_EQ(load_file_error(root), "subgraph `s` defined more than once (via include `./y.yaml`)");

  // b.yaml (included by a.yaml) merges before a.yaml's own subgraphs, so the
  // clash is reported against a.yaml's entry in the root.
  dir.write("lib/b.yaml", "subgraphs:\n" + subgraph("t"));
  dir.write("lib/a.yaml", "include: [b.yaml]\nsubgraphs:\n" + subgraph("t"));
  const std::string nested = dir.write("nested.yaml", "include: [lib/a.yaml]\n");
  EXPECT_EQ(load_file_error(nested), "subgraph `t` defined more than once (via include `lib/a.yaml`)");

  // One file's subgraphs merge in name order.
  dir.write("za.yaml", "subgraphs:\n" + subgraph("z") + subgraph("a"));
  const std::string order = dir.write("order.yaml", "include: [za.yaml]\nsubgraphs:\n" + subgraph("z") + subgraph("a"));
  EXPECT_EQ(load_file_error(order), "subgraph `a` defined more than once (via include `za.yaml`)");
}

// The root's includes resolve against the directory of the path as passed
// (here a link), an included file's against its own canonical directory.
TEST(ConfigLoadTest, BaseDirectories) {
  TempDir dir;
  dir.write("real/root.yaml", "include: [lib.yaml]\nnodes: [{type: s}]\n");
  dir.write("real/lib.yaml", "subgraphs:\n" + subgraph("wrong"));
  dir.write("links/keep", "");
  fs::create_symlink(dir.path() / "real/root.yaml", dir.path() / "links/root.yaml");
  dir.write("target/lib.yaml", "include: [more.yaml]\n");
  dir.write("target/more.yaml", "subgraphs:\n" + subgraph("s"));
  fs::create_symlink(dir.path() / "target/lib.yaml", dir.path() / "links/lib.yaml");
  EXPECT_EQ(names(load_file_ok(dir / "links/root.yaml")), Strings{"s/n"});

  // A bare name resolves against the working directory.
  dir.write("bare/inc.yaml", "subgraphs:\n" + subgraph("b"));
  dir.write("bare/root.yaml", "include: [inc.yaml]\nnodes: [{type: b}]\n");
  WorkingDirectory cwd(dir.path() / "bare");
  EXPECT_EQ(names(load_file_ok("root.yaml")), Strings{"b/n"});
}

TEST(ConfigLoadTest, FileFailures) {
  TempDir dir;
  const std::string bad_root = dir.write("bad.yaml", "nodes: [\n");
  EXPECT_TRUE(load_file_error(bad_root).starts_with("file `" + bad_root + "`: YAML parse failed: ")) << bad_root;

  dir.write("sub/broken.yaml", "subgraphs: {a: [}\n");
  const std::string includes_broken = dir.write("inc.yaml", "include: [sub/../sub/broken.yaml]\n");
  EXPECT_TRUE(load_file_error(includes_broken)
                  .starts_with("include file `" + (dir / "sub/broken.yaml") + "`: YAML parse failed: "));

  EXPECT_EQ(load_file_error(dir / "missing.yaml"),
            "failed to read `" + (dir / "missing.yaml") + "`: No such file or directory");
  EXPECT_EQ(load_file_error(dir.path().string()), "failed to read `" + dir.path().string() + "`: Is a directory");

  // An entry of an included file that fails names the file that lists it.
  dir.write("mid.yaml", "include: [nope.yaml]\n");
  EXPECT_EQ(load_file_error(dir.write("r1.yaml", "include: [mid.yaml]\n")),
            "include `nope.yaml` (included by `" + (dir / "mid.yaml") + "`): No such file or directory");
  EXPECT_EQ(load_file_error(dir.write("r2.yaml", "include: [sub]\n")), "include `sub`: Is a directory");

  // Neither a FIFO nor anything else that is not a regular file is opened.
  ASSERT_EQ(::mkfifo((dir / "pipe.yaml").c_str(), 0600), 0);
  EXPECT_EQ(load_file_error(dir / "pipe.yaml"),
            "failed to read `" + (dir / "pipe.yaml") + "`: `" + (dir / "pipe.yaml") + "` is not a regular file");
  EXPECT_EQ(load_file_error(dir.write("r3.yaml", "include: [pipe.yaml]\n")),
            "include `pipe.yaml`: `" + (dir / "pipe.yaml") + "` is not a regular file");
  EXPECT_EQ(load_file_error("/dev/null"), "failed to read `/dev/null`: `/dev/null` is not a regular file");

  // A NUL inside a path would cut it short and name another file; the
  // message shows it escaped (a message holding a NUL is lost at the C
  // interface), as it shows any other control character.
  using namespace std::string_literals;
  dir.write("cut.yaml", "subgraphs:\n" + subgraph("cut"));
  EXPECT_EQ(load_file_error(dir.write("r4.yaml", "include: [\"cut.yaml\\0.txt\"]\n")),
            "include `cut.yaml\\x00.txt`: Invalid argument");
  EXPECT_EQ(load_file_error((dir / "cut.yaml") + "\0x"s),
            "failed to read `" + (dir / "cut.yaml") + "\\x00x`: Invalid argument");
  EXPECT_EQ(load_file_error(dir.write("r5.yaml", "include: [\"no\\x1Bsuch.yaml\"]\n")),
            "include `no\\x1Bsuch.yaml`: No such file or directory");
}

// Runs `body` in a forked child and returns what it wrote to its pipe, or a
// line saying how it ended when it crashed or ran past `deadline` (it is
// then killed). A crash or a hang fails only the case that caused it.
template <class Body>
std::string in_child(std::chrono::seconds deadline, Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out) return "timed out";
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return out;
}

// Peak resident memory of this process so far, in bytes.
std::size_t peak_rss() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// A chain of files each including the next: past the bound it is refused,
// naming the chain's ends, and a chain thousands of files long is refused
// just as fast, without running out of stack.
TEST(ConfigLoadTest, IncludeChainsDeeperThanTheBoundAreRefusedWithTheChain) {
  TempDir dir;
  constexpr std::size_t kLong = 10'000;
  for (std::size_t i = 0; i < kLong; ++i) {
    dir.write(fmt::format("c{}.yaml", i), fmt::format("include: [c{}.yaml]\n", i + 1));
  }
  dir.write(fmt::format("c{}.yaml", kLong), "subgraphs:\n" + subgraph("leaf"));
  const std::string root = dir.write("root.yaml", "include: [c0.yaml]\n");
  const std::string message = in_child(std::chrono::seconds(60), [&] {
    auto config = GraphConfig::from_yaml_file(root);
    return config ? std::string("loaded") : config.error().message();
  });
  EXPECT_EQ(message, fmt::format("include `c64.yaml` (included by `{}`): includes nested more than 64 deep: "
                                 "`{}` -> `c0.yaml` -> `c1.yaml` -> `c2.yaml` -> ... (58 more) -> `c61.yaml` -> "
                                 "`c62.yaml` -> `c63.yaml` -> `c64.yaml`",
                                 dir / "c63.yaml", root));

  // Exactly as deep as the bound allows: loads.
  dir.write("d64.yaml", "subgraphs:\n" + subgraph("leaf"));
  for (std::size_t i = 1; i < config::kMaxIncludeDepth; ++i) {
    dir.write(fmt::format("d{}.yaml", i), fmt::format("include: [d{}.yaml]\n", i + 1));
  }
  const std::string deepest = dir.write("d.yaml", "include: [d1.yaml]\nnodes: [{name: i, type: leaf}]\n");
  EXPECT_EQ(names(load_file_ok(deepest)), Strings{"i/n"});
}

// A file larger than a document may be is refused before it is read, as
// the root and as an include; a byte-order mark at the start is allowed.
TEST(ConfigLoadTest, FilesPastTheDocumentSizeAreRefusedBeforeTheyAreRead) {
  TempDir dir;
  struct Case {
    const char* what;
    off_t size;
  };
  const Case cases[] = {{"2 GB sparse", off_t{2} << 30}, {"one byte past", off_t{64} << 20 | 1}};
  for (const Case& c : cases) {
    const std::string big = dir / "big.yaml";
    const int fd = ::open(big.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    ::close(fd);
    const std::string includer = dir.write("inc.yaml", "include: [big.yaml]\n");
    const std::string result = in_child(std::chrono::seconds(20), [&] {
      const std::size_t before = peak_rss();
      const auto start = std::chrono::steady_clock::now();
      auto root = GraphConfig::from_yaml_file(big);
      auto included = GraphConfig::from_yaml_file(includer);
      const auto took = std::chrono::steady_clock::now() - start;
      const std::size_t grew = peak_rss() - before;
      return fmt::format("{} | {} | fast={} small={}", root ? "loaded" : root.error().message(),
                         included ? "loaded" : included.error().message(), took < std::chrono::seconds(2),
                         grew < (std::size_t{32} << 20));
    });
    EXPECT_EQ(result, fmt::format("failed to read `{}`: file is larger than 67108864 bytes | include `big.yaml`: file "
                                  "is larger than 67108864 bytes | fast=true small=true",
                                  big))
        << c.what;
  }

  const std::string bom = dir.write("bom.yaml", "\xEF\xBB\xBFinput_ports: [a]\nnodes: [{name: n, kernel: K, "
                                                "input_ports: [a]}]\n");
  EXPECT_EQ(names(load_file_ok(bom)), Strings{"n"});
  dir.write("lib.yaml", "\xEF\xBB\xBFsubgraphs:\n" + subgraph("s"));
  EXPECT_EQ(names(load_file_ok(dir.write("uses.yaml", "include: [lib.yaml]\nnodes: [{name: i, type: s}]\n"))),
            Strings{"i/n"});
  auto text = GraphConfig::from_yaml("\xEF\xBB\xBFnodes: [{name: t, kernel: K}]\n");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(names(*text), Strings{"t"});
}

TEST(ConfigLoadTest, TextLoadingRefusesIncludes) {
  EXPECT_TRUE(GraphConfig::from_yaml("include: []\nnodes: [{kernel: K}]").has_value());
  // Refused before expansion or validation could speak.
  auto config = GraphConfig::from_yaml("include: [a.yaml]\nnodes: [{type: missing}]");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(),
            "`include` is only supported when loading from a file (from_yaml_file); relative paths cannot be resolved "
            "from a text string");
  config = GraphConfig::from_yaml("nodes: [");
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(config.error().message().starts_with("YAML parse failed: ")) << config.error().message();
}

// The preflight loaders return what the plain ones do, and also fail on what
// only the plan checks.
TEST(ConfigLoadTest, PreflightRunsThePlanChecks) {
  TempDir dir;
  const std::string good = "input_ports: [a]\nnodes: [{name: n, kernel: K, input_ports: [a], output_ports: [b]}]\n";
  auto plain = GraphConfig::from_yaml(good);
  auto checked = GraphConfig::preflight_from_yaml(good);
  ASSERT_TRUE(plain && checked);
  EXPECT_EQ(*plain, *checked);
  auto from_file = GraphConfig::preflight_from_yaml_file(dir.write("good.yaml", good));
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(*from_file, *plain);

  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"nodes: [{kernel: K, executor: gpu}]", "nodes[0].executor: undefined executor `gpu`"},
      {"nodes: [{name: a, kernel: K, input_ports: [y], output_ports: [x]},\n"
       "        {name: b, kernel: K, input_ports: [x], output_ports: [y]}]",
       "topology cycle: node `a` -> ... -> `b`; mark a feedback input with `back_edges`"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(GraphConfig::from_yaml(c.yaml).has_value()) << c.yaml;
    auto text = GraphConfig::preflight_from_yaml(c.yaml);
    ASSERT_FALSE(text.has_value()) << c.yaml;
    EXPECT_EQ(text.error().message(), c.message);
    const std::string path = dir.write("plan.yaml", c.yaml);
    EXPECT_TRUE(GraphConfig::from_yaml_file(path).has_value()) << c.yaml;
    auto file = GraphConfig::preflight_from_yaml_file(path);
    ASSERT_FALSE(file.has_value()) << c.yaml;
    EXPECT_EQ(file.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vorlit
