#include "config/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/check.hpp"
#include "config/plan.hpp"
#include "config/subgraph.hpp"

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

Result<std::string> read_text_file(const std::string& path) {
  // The platform would stop at the first NUL and open some other file.
  if (path.find('\0') != std::string::npos) return unexpected(Error::invalid_argument(system_text(EINVAL)));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return unexpected(Error::invalid_argument(system_text(errno)));
  if (S_ISDIR(st.st_mode)) return unexpected(Error::invalid_argument(system_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) {
    return unexpected(Error::invalid_argument(fmt::format("`{}` is not a regular file", shown(path))));
  }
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
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::invalid_argument(system_text(errno)));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

Status merge_include_file(SubgraphMap& subgraphs, std::string_view entry, const std::filesystem::path& base,
                          VisitedFiles& visited) {
  auto include_error = [&](const std::string& text) {
    return unexpected(Error::invalid_argument(fmt::format("include `{}`: {}", shown(entry), text)));
  };
  if (entry.find('\0') != std::string_view::npos) return include_error(system_text(EINVAL));
  const std::filesystem::path joined = base / std::filesystem::path(entry);
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(joined, ec);
  if (ec) return include_error(ec.message());
  const std::string key = canonical.string();
  if (!visited.insert(key).second) return {};

  auto text = read_text_file(key);
  if (!text) return include_error(text.error().message());
  GraphConfig included =
      VORLIT_TRY(Error::with_context(GraphConfig::parse(*text), fmt::format("include file `{}`", shown(key))));

  // Nested includes merge first, against this file's own directory, and
  // report their errors without naming this file.
  const std::filesystem::path own_base = base_directory(canonical);
  for (const std::string& nested : included.include) {
    VORLIT_TRY(merge_include_file(subgraphs, nested, own_base, visited));
  }
  for (auto& [name, subgraph] : included.subgraphs) {
    if (subgraphs.contains(name)) {
      return unexpected(Error::invalid_argument(
          fmt::format("subgraph `{}` defined more than once (via include `{}`)", shown(name), shown(entry))));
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
  for (const std::string& entry : entries) VORLIT_TRY(merge_include_file(config.subgraphs, entry, base, visited));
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
