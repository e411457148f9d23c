#include "config/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/check.hpp"
#include "config/plan.hpp"
#include "config/subgraph.hpp"
#include "yaml/value.hpp"

namespace vorlit::inline engine {

namespace config {

namespace {

std::string system_text(int err) { return std::system_category().message(err); }

// The parent directory, or "." for a path without one.
std::filesystem::path base_directory(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

}  // namespace

Result<std::string> read_text_file(const std::string& path, std::size_t max_bytes) {
  // The platform would stop at the first NUL and open some other file.
  if (path.find('\0') != std::string::npos) return unexpected(Error::invalid_argument(system_text(EINVAL)));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return unexpected(Error::invalid_argument(system_text(errno)));
  if (S_ISDIR(st.st_mode)) return unexpected(Error::invalid_argument(system_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) {
    return unexpected(Error::invalid_argument(fmt::format("`{}` is not a regular file", shown(path))));
  }
  auto too_large = [&] {
    return unexpected(Error::invalid_argument(fmt::format("file is larger than {} bytes", max_bytes)));
  };
  // Refused before a byte is read: a huge (or sparse) file would otherwise
  // be held in memory whole before anything looked at it.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  // O_NONBLOCK keeps the open from hanging should the path have been swapped
  // for a FIFO since the stat; the second check then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return unexpected(Error::invalid_argument(system_text(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return unexpected(Error::invalid_argument(system_text(errno)));
  if (!S_ISREG(st.st_mode)) {
    return unexpected(Error::invalid_argument(fmt::format("`{}` is not a regular file", shown(path))));
  }
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  // A file that grows while it is read is cut off one byte past the bound,
  // which is enough to refuse it.
  for (;;) {
    const std::size_t room = max_bytes + 1 - text.size();
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::invalid_argument(system_text(errno)));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > max_bytes) return too_large();
  }
  return text;
}

namespace {

// "`a.yaml` -> `b.yaml` -> ...", the files of an include chain as written,
// with its middle left out when it is long: the point is to show where the
// chain starts and where it runs away.
std::string chain_text(const std::vector<IncludeStep>& chain) {
  constexpr std::size_t kShownEnds = 4;
  std::string out;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain.size() > 2 * kShownEnds + 1 && i == kShownEnds) {
      fmt::format_to(std::back_inserter(out), " -> ... ({} more)", chain.size() - 2 * kShownEnds);
      i = chain.size() - kShownEnds - 1;
      continue;
    }
    if (i) out += " -> ";
    fmt::format_to(std::back_inserter(out), "`{}`", yaml::name_excerpt(chain[i].written, 80));
  }
  return out;
}

}  // namespace

Status merge_include_file(SubgraphMap& subgraphs, std::string_view entry, const std::filesystem::path& base,
                          VisitedFiles& visited, std::vector<IncludeStep>& chain) {
  // An entry of an included file names the file that lists it, so a fault
  // deep in a chain can be traced back; an entry of the root file is its own
  // context.
  const std::string label =
      chain.size() > 1 ? fmt::format("`{}` (included by `{}`)", shown(entry), shown(chain.back().canonical))
                       : fmt::format("`{}`", shown(entry));
  auto include_error = [&](const std::string& text) {
    return unexpected(Error::invalid_argument(fmt::format("include {}: {}", label, text)));
  };
  if (entry.find('\0') != std::string_view::npos) return include_error(system_text(EINVAL));
  const std::filesystem::path joined = base / std::filesystem::path(entry);
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(joined, ec);
  if (ec) return include_error(ec.message());
  const std::string key = canonical.string();
  if (!visited.contains(key) && chain.size() > kMaxIncludeDepth) {
    chain.push_back(IncludeStep{std::string(entry), key});
    std::string text = fmt::format("includes nested more than {} deep: {}", kMaxIncludeDepth, chain_text(chain));
    chain.pop_back();
    return include_error(text);
  }
  if (!visited.insert(key).second) return {};

  auto text = read_text_file(key);
  if (!text) return include_error(text.error().message());
  GraphConfig included =
      VORLIT_TRY(Error::with_context(GraphConfig::parse(*text), fmt::format("include file `{}`", shown(key))));

  // Nested includes merge first, against this file's own directory. The
  // depth is bounded above, so this recursion is too.
  const std::filesystem::path own_base = base_directory(canonical);
  chain.push_back(IncludeStep{std::string(entry), key});
  for (const std::string& nested : included.include) {
    Status merged = merge_include_file(subgraphs, nested, own_base, visited, chain);
    if (!merged) {
      chain.pop_back();
      return merged;
    }
  }
  chain.pop_back();
  for (auto& [name, subgraph] : included.subgraphs) {
    if (subgraphs.contains(name)) {
      return unexpected(Error::invalid_argument(
          fmt::format("subgraph `{}` defined more than once (via include {})", shown(name), label)));
    }
    subgraphs.emplace(name, std::move(subgraph));
  }
  return {};
}

Status resolve_includes(GraphConfig& config, std::string_view path) {
  VisitedFiles visited;
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (!ec) visited.insert(canonical.string());
  const std::filesystem::path base = base_directory(std::filesystem::path(path));
  std::vector<std::string> entries = std::move(config.include);
  config.include.clear();
  std::vector<IncludeStep> chain{IncludeStep{std::string(path), ec ? std::string(path) : canonical.string()}};
  for (const std::string& entry : entries) {
    VORLIT_TRY(merge_include_file(config.subgraphs, entry, base, visited, chain));
  }
  return {};
}

}  // namespace config

Result<GraphConfig> GraphConfig::from_yaml(std::string_view text) {
  GraphConfig config = VORLIT_TRY(parse(text));
  if (!config.include.empty()) {
    return unexpected(Error::invalid_argument(
        "`include` is only supported when loading from a file (from_yaml_file); relative paths cannot be resolved "
        "from a text string"));
  }
  config = VORLIT_TRY(expand_subgraphs(std::move(config)));
  VORLIT_TRY(validate(config));
  return config;
}

Result<GraphConfig> GraphConfig::from_yaml_file(std::string_view path) {
  const std::string path_text(path);
  auto text = config::read_text_file(path_text);
  if (!text) {
    return unexpected(
        Error::invalid_argument(fmt::format("failed to read `{}`: {}", config::shown(path_text),
                                            text.error().message())));
  }
  GraphConfig config =
      VORLIT_TRY(Error::with_context(parse(*text), fmt::format("file `{}`", config::shown(path_text))));
  VORLIT_TRY(config::resolve_includes(config, path_text));
  config = VORLIT_TRY(expand_subgraphs(std::move(config)));
  VORLIT_TRY(validate(config));
  return config;
}

Result<GraphConfig> GraphConfig::preflight_from_yaml(std::string_view text) {
  GraphConfig config = VORLIT_TRY(from_yaml(text));
  GraphPlan plan = VORLIT_TRY(GraphPlan::build(std::move(config)));
  return std::move(plan.config);
}

Result<GraphConfig> GraphConfig::preflight_from_yaml_file(std::string_view path) {
  GraphConfig config = VORLIT_TRY(from_yaml_file(path));
  GraphPlan plan = VORLIT_TRY(GraphPlan::build(std::move(config)));
  return std::move(plan.config);
}

}  // namespace vorlit::inline engine
