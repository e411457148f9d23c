// The bytes as a kernel runner's options JSON: read into the options tree a
// kernel sees, then every typed getter on every path found in it. The runner
// is never opened, so one runner takes option after option.
//
// Beside the sanitizers, a few agreements between getters are checked: a
// path that yields a value is present, array copies report the sequence's
// length and never write beyond their capacity, and interned texts equal the
// text they were made from.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "kernel/registry.hpp"
#include "kernel/runner.hpp"
#include "yaml/value.hpp"

using namespace vorlit;

namespace {

// A broken agreement is a finding: stop here so libFuzzer keeps the input.
void require(bool condition) {
  if (!condition) std::abort();
}

std::int32_t idle_process(void*, VorlitContext*) { return 0; }

KernelRunner& runner() {
  static KernelRunner* const instance = [] {
    const vorlit_kernel_vtable vtable{nullptr, nullptr, nullptr, idle_process, nullptr, nullptr};
    require(kernel::register_kernel("FuzzOptionsIdle", vtable, nullptr).has_value());
    auto made = KernelRunner::create("FuzzOptionsIdle", 0, 0);
    require(made.has_value());
    return made->release();
  }();
  return *instance;
}

// Dotted paths of every mapping entry reached through mappings, in document
// order, with the empty path's neighbours a lookup may stumble over. Bounded
// so that one input costs a bounded number of lookups.
constexpr std::size_t kMaxPaths = 256;

void collect_paths(yaml::Node node, const std::string& prefix, std::vector<std::string>& out) {
  if (!node.is_mapping()) return;
  for (std::size_t i = 0; i < node.size() && out.size() < kMaxPaths; ++i) {
    const yaml::Node key = node.key(i);
    if (!key.is_scalar()) continue;
    std::string path = prefix.empty() ? std::string(key.text()) : prefix + "." + std::string(key.text());
    out.push_back(path);
    collect_paths(node.value(i), path, out);
  }
}

void read_every_way(const Options& options, std::string_view path) {
  const auto node = options.get(path);
  require(options.has(path) == node.has_value());
  const auto f = options.f64(path);
  const auto i = options.i64(path);
  const auto b = options.boolean(path);
  const auto s = options.str(path);
  if (f || i || b || s) require(node.has_value());

  const char* cstr = options.str_cstr(path);
  require((cstr != nullptr) == s.has_value());
  if (cstr && s->find('\0') == std::string_view::npos) require(std::string_view(cstr) == *s);

  const auto items = options.seq(path);
  const std::size_t count = options.count(path);
  require(count == (items ? items->size() : 0));

  // Capacities below, at and above the length; one guard slot past the
  // capacity must stay untouched.
  for (const std::size_t capacity : {std::size_t{0}, std::min<std::size_t>(count, 8), std::size_t{8}}) {
    std::array<double, 9> f64s;
    f64s.fill(-1.5);
    require(options.f64_array(path, f64s.data(), capacity) == count);
    require(f64s[capacity] == -1.5);

    std::array<std::int64_t, 9> i64s;
    i64s.fill(-7);
    require(options.i64_array(path, i64s.data(), capacity) == count);
    require(i64s[capacity] == -7);

    std::array<const char*, 9> strs;
    strs.fill(nullptr);
    require(options.str_array(path, strs.data(), capacity) == count);
    require(strs[capacity] == nullptr);
    for (std::size_t k = 0; k < std::min(count, capacity); ++k) require(strs[k] != nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  KernelRunner& r = runner();
  Status set = r.set_options_json(text);
  if (!set) {
    (void)set.error().display();
    return 0;
  }
  const Options& options = r.context().options();
  require(options.json_cstr() != nullptr);

  std::vector<std::string> paths;
  collect_paths(options.value().node(), "", paths);
  // Paths no key spells: the empty path, a lone dot, a dangling dot.
  paths.emplace_back("");
  paths.emplace_back(".");
  if (!paths.front().empty()) paths.push_back(paths.front() + ".");
  for (const std::string& path : paths) read_every_way(options, path);
  return 0;
}
