/*
 * Looks up which options a built-in kernel reads and checks a node's options against that list
 * from both sides. A static table maps kernel names to spans of path and kind; the lookup hands
 * out such a span, and the other two functions take it as their input. The fault check walks the
 * listed options and stops at the first value of the wrong kind, while the warning pass walks the
 * given keys and collects those that match no listed path. Neither changes its input, so they can
 * run in either order.
 */
#include "kernel/builtin_options.hpp"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/suggest.hpp"
#include "yaml/value.hpp"

namespace vorlit::inline engine::kernel {

namespace {

using K = OptionKind;

constexpr std::array<BuiltinOption, 3> kAffine = {{{"scale", K::Number}, {"shift", K::Number}, {"dtype", K::Text}}};
constexpr std::array<BuiltinOption, 1> kCast = {{{"dtype", K::Text}}};
constexpr std::array<BuiltinOption, 2> kClamp = {{{"min", K::Number}, {"max", K::Number}}};
constexpr std::array<BuiltinOption, 1> kFilter = {{{"threshold", K::Integer}}};
// The dotted paths name keys inside a nested mapping. They are the reason both checks below have
// to look at a parent (`roi`) as well as at the full path.
constexpr std::array<BuiltinOption, 5> kNormalize = {{{"scale", K::Number},
                                                      {"mean", K::NumberList},
                                                      {"std", K::NumberList},
                                                      {"roi.x", K::Integer},
                                                      {"roi.y", K::Integer}}};
constexpr std::array<BuiltinOption, 1> kRangeSource = {{{"count", K::Integer}}};
constexpr std::array<BuiltinOption, 1> kReduce = {{{"op", K::Text}}};
constexpr std::array<BuiltinOption, 1> kScale = {{{"factor", K::Integer}}};

// Holds views only: the spans point at the static arrays above, so a span handed out by the lookup
// stays valid for the whole run.
struct Entry {
  std::string_view kernel;
  std::span<const BuiltinOption> options;
};

// Every built-in kernel, those that read no options included.
constexpr std::array<Entry, 19> kBuiltins = {{
    {"AffineKernel", kAffine},
    {"BatchSumKernel", {}},
    {"CastKernel", kCast},
    {"ClampKernel", kClamp},
    {"FeedbackAddKernel", {}},
    {"FilterKernel", kFilter},
    {"InvertKernel", {}},
    {"MuxKernel", {}},
    {"NormalizeKernel", kNormalize},
    {"PassThroughKernel", {}},
    {"RangeSourceKernel", kRangeSource},
    {"ReduceKernel", kReduce},
    {"ScaleKernel", kScale},
    {"SinkKernel", {}},
    {"SplitKernel", {}},
    {"StringifyKernel", {}},
    {"SumKernel", {}},
    {"ZipKernel", {}},
    {"AbiProbeKernel", {}},
}};

// The article is part of the text because fault_text puts it straight after "must be".
std::string_view kind_text(OptionKind kind) {
  switch (kind) {
    case K::Integer: return "an integer";
    case K::Number: return "a number";
    case K::Text: return "a string";
    case K::NumberList: return "a list of numbers";
  }
  // Reached only for a value outside the enumerators; a new kind needs its own case here and in
  // fits.
  return "a value";
}

// A scalar fits exactly when the typed getter for its kind yields a value, so this agrees with
// what a caller of the same getter would see.
bool fits(const Options& options, std::string_view path, OptionKind kind) {
  switch (kind) {
    case K::Integer: return options.i64(path).has_value();
    case K::Number: return options.f64(path).has_value();
    case K::Text: return options.str(path).has_value();
    // The sequence getter says nothing about the elements, so each one is checked: a single string
    // or nested list makes the whole value unfit. An empty list fits.
    case K::NumberList: {
      const auto items = options.seq(path);
      if (!items) return false;
      for (const yaml::Node& item : *items) {
        if (!item.is_scalar()) return false;
        const yaml::Scalar::Type t = item.scalar_type();
        if (t != yaml::Scalar::Type::Int && t != yaml::Scalar::Type::UInt && t != yaml::Scalar::Type::Float) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

std::string fault_text(std::string_view path, std::string_view expected, const yaml::Node& value) {
  return fmt::format("option `{}` must be {}, got {}", path, expected, value.describe());
}

// The read option nearest to `name` (ties to the first listed). Option
// names are short, so the distance costs time linear in `name`.
std::string_view closest(std::string_view name, std::span<const BuiltinOption> read) {
  // Stays empty when `read` is empty, which is why the warning text for a kernel without options
  // never calls this.
  std::string_view best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const BuiltinOption& option : read) {
    const std::size_t d = diagnostic::edit_distance(name, option.path);
    // Strictly less, so an equal distance later in the list does not replace the earlier option.
    if (d < best_distance) {
      best_distance = d;
      best = option.path;
    }
  }
  return best;
}

}  // namespace

std::optional<std::span<const BuiltinOption>> builtin_kernel_options(std::string_view kernel) {
  // A listed kernel without options yields an empty span, which is distinct from nullopt: the
  // first makes every given option unread, the second says the name is not in the table.
  for (const Entry& e : kBuiltins) {
    if (e.kernel == kernel) return e.options;
  }
  return std::nullopt;
}

std::optional<std::string> builtin_option_fault(std::span<const BuiltinOption> read, const Options& options) {
  for (const BuiltinOption& option : read) {
    // A dotted path whose parent is there but is no mapping would make the
    // getter miss the value silently.
    const std::size_t dot = option.path.rfind('.');
    // For `roi.x` the last dot is at 3, so the parent is `roi`. With `roi: 5` the fault names
    // `roi` and asks for a mapping, rather than treating `roi.x` as not given. A missing or null
    // parent passes.
    if (dot != std::string_view::npos) {
      const std::string_view parent = option.path.substr(0, dot);
      const std::optional<yaml::Node> up = options.get(parent);
      if (up && !up->is_null() && !up->is_mapping()) return fault_text(parent, "a mapping", *up);
    }
    const std::optional<yaml::Node> value = options.get(option.path);
    // Must come before fits, which cannot tell an absent value from one of the wrong kind and
    // would report both.
    if (!value || value->is_null()) continue;
    if (!fits(options, option.path, option.kind)) return fault_text(option.path, kind_text(option.kind), *value);
  }
  return std::nullopt;
}

std::vector<std::string> builtin_option_warnings(std::string_view node, std::string_view kernel,
                                                 std::span<const BuiltinOption> read, const yaml::Node& options) {
  std::vector<std::string> out;
  if (!options.is_mapping()) return out;
  auto warn = [&](std::string path) {
    // Only the displayed name is shortened; the closest option is searched with the full path.
    const std::string shown = yaml::name_excerpt(path, 80);
    if (read.empty()) {
      out.push_back(fmt::format("node `{}`: option `{}` is not read by {}, which reads no options",
                                yaml::name_excerpt(node), shown, kernel));
    } else {
      out.push_back(fmt::format("node `{}`: option `{}` is not read by {}; the closest option it reads is `{}`",
                                yaml::name_excerpt(node), shown, kernel, closest(path, read)));
    }
  };
  // Options nest at most one level (`roi.x`): a top-level key is read when
  // it is an option's path or the parent of one, and the keys below a read
  // parent are checked in turn.
  // A description is free to hold any number of keys: past a few, one line
  // says how many more there are rather than one line each.
  constexpr std::size_t kMaxWarnings = 8;
  std::size_t unread = 0;
  auto warn_capped = [&](std::string path) {
    // Counts past the cap as well, since the closing line needs the total, but skips building the
    // text and the distance search for those.
    if (++unread <= kMaxWarnings) warn(std::move(path));
  };
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::optional<std::string_view> key = yaml::as_text(options.key(i));
    const std::string name = key ? std::string(*key) : std::string(options.key(i).text());
    bool direct = false;
    bool parent = false;
    for (const BuiltinOption& option : read) {
      direct = direct || option.path == name;
      // The size test guards the index after it, and the dot test keeps mere prefixes out: `roi`
      // is a parent of `roi.x`, but `ro` is not, because the next character is `i`.
      parent = parent || (option.path.size() > name.size() && option.path.starts_with(name) &&
                          option.path[name.size()] == '.');
    }
    if (direct) continue;
    if (!parent) {
      warn_capped(name);
      continue;
    }
    const yaml::Node inner = options.value(i);
    // A parent whose value is not a mapping gives no warning here; builtin_option_fault reports it
    // unless it is null.
    for (std::size_t j = 0; j < inner.size() && inner.is_mapping(); ++j) {
      const std::string path = fmt::format("{}.{}", name, inner.key(j).text());
      bool known = false;
      for (const BuiltinOption& option : read) known = known || option.path == path;
      if (!known) warn_capped(path);
    }
  }
  // With 11 unread options the result has 8 single lines and one saying 3 more.
  if (unread > kMaxWarnings) {
    out.push_back(fmt::format("node `{}`: {} more options are not read by {}", yaml::name_excerpt(node),
                              unread - kMaxWarnings, kernel));
  }
  return out;
}

}  // namespace vorlit::inline engine::kernel
