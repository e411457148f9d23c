// The options each built-in kernel reads, by path and kind. The kernels read
// their options through the SDK's lenient getters, which fall back to the
// default for a value of the wrong kind; the engine uses this table to
// refuse such a value when the kernel opens, and to warn at build about
// option names that the kernel never reads. The table must list exactly what
// the kernel sources in cpp/kernels read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"

namespace vorlit::inline engine::kernel {

enum class OptionKind { Integer, Number, Text, NumberList };

struct BuiltinOption {
  std::string_view path;  // dotted, as the kernel reads it
  OptionKind kind;
};

// The options a built-in kernel reads (possibly none), or nullopt for a
// name that is not a built-in kernel's.
std::optional<std::span<const BuiltinOption>> builtin_kernel_options(std::string_view kernel);

// The first option the kernel reads whose value is of another kind, as
// "option `{}` must be {kind}, got {value}"; nullopt when every value fits.
// A null value counts as not given (the kernel takes its default).
std::optional<std::string> builtin_option_fault(std::span<const BuiltinOption> read, const Options& options);

// One warning text per option name that the kernel does not read, naming
// the node and the closest option the kernel does read, in document order.
std::vector<std::string> builtin_option_warnings(std::string_view node, std::string_view kernel,
                                                 std::span<const BuiltinOption> read, const yaml::Node& options);

}  // namespace vorlit::inline engine::kernel
