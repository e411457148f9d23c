// The bytes as a kernel runner's options JSON: read into the options tree a
// kernel sees, then every typed getter on every path found in it, both the
// engine's and the C functions a kernel calls with its context. The runner
// is never opened, so one runner takes option after option.
//
// Beside the sanitizers, a few agreements are checked: a path that yields a
// value is present, array copies report the sequence's length and never
// write beyond their capacity, interned texts equal the text they were made
// from, and every C reader gives what the engine's getter gives.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "kernel/registry.hpp"
#include "kernel/runner.hpp"
#include "vorlit/vorlit.h"
#include "yaml/value.hpp"

using namespace vorlit;

namespace {

// A broken agreement is a finding: say which, then stop so libFuzzer keeps
// the input.
void require_at(bool condition, const char* what, int line) {
  if (condition) return;
  std::fprintf(stderr, "options_json:%d: expected %s\n", line, what);
  std::abort();
}
#define require(condition) require_at((condition), #condition, __LINE__)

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
  if (cstr) require(std::string_view(cstr) == (s->find('\0') == s->npos ? *s : ""));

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

bool same_f64(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The C readers against the engine's getters, for a path C can spell.
void read_through_c(VorlitContext* ctx, const Options& options, const std::string& path) {
  const char* p = path.c_str();
  require(vorlit_ctx_has_option(ctx, p) == options.has(path));
  require(vorlit_ctx_option_bool(ctx, p, false) == options.boolean(path).value_or(false));
  require(vorlit_ctx_option_bool(ctx, p, true) == options.boolean(path).value_or(true));
  require(vorlit_ctx_option_i64(ctx, p, -3) == options.i64(path).value_or(-3));
  require(same_f64(vorlit_ctx_option_f64(ctx, p, -0.5), options.f64(path).value_or(-0.5)));
  const char* fallback = "fallback";
  const char* str = vorlit_ctx_option_str(ctx, p, fallback);
  const auto s = options.str(path);
  // Interned texts cannot carry a NUL: such a text is handed out as "".
  require(s ? (str != fallback && std::string_view(str) == (s->find('\0') == s->npos ? *s : "")) : str == fallback);
  require(vorlit_ctx_option_count(ctx, p) == options.count(path));

  const std::size_t count = options.count(path);
  std::array<double, 4> f64s{};
  require(vorlit_ctx_option_f64_array(ctx, p, f64s.data(), f64s.size()) == count);
  require(vorlit_ctx_option_f64_array(ctx, p, nullptr, 0) == count);
  std::array<std::int64_t, 4> i64s{};
  require(vorlit_ctx_option_i64_array(ctx, p, i64s.data(), i64s.size()) == count);
  std::array<const char*, 4> strs{};
  require(vorlit_ctx_option_str_array(ctx, p, strs.data(), strs.size()) == count);
  for (std::size_t k = 0; k < std::min(count, strs.size()); ++k) require(strs[k] != nullptr);

  bool b = false;
  require((vorlit_ctx_require_option_bool(ctx, p, &b) == VORLIT_OK) == options.boolean(path).has_value());
  std::int64_t i = 0;
  require((vorlit_ctx_require_option_i64(ctx, p, &i) == VORLIT_OK) == options.i64(path).has_value());
  double f = 0;
  require((vorlit_ctx_require_option_f64(ctx, p, &f) == VORLIT_OK) == options.f64(path).has_value());
  const char* t = nullptr;
  require((vorlit_ctx_require_option_str(ctx, p, &t) == VORLIT_OK) == s.has_value());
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
  VorlitContext* ctx = r.context().handle();
  require(std::string_view(vorlit_ctx_options_json(ctx)) == options.json());
  for (const std::string& path : paths) {
    read_every_way(options, path);
    if (path.find('\0') == std::string::npos) read_through_c(ctx, options, path);
  }
  return 0;
}
