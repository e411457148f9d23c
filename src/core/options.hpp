// A node's options: the YAML value given under its `options` key, handed to
// its kernel uninterpreted. Lookups go by dotted path (`roi.x` is key roi,
// then key x); C strings handed out live in the object's own arena, so they
// stay valid, and unchanged, as long as the object.
//
// Read-only after construction apart from the arena, whose lock serialises
// interning; any number of threads may read at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cstr_arena.hpp"
#include "yaml/value.hpp"

namespace vorlit::inline engine {

class Options {
 public:
  // Null (the default) when the node has no options. The JSON text is fixed
  // here: compact, "{}" for null and for what JSON cannot hold.
  explicit Options(yaml::Value value = {});
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  const yaml::Value& value() const noexcept { return value_; }
  const std::string& json() const noexcept { return json_; }

  // The path is split at every "." (empty pieces kept); each piece selects
  // the first mapping entry whose key is that string. No sequence indexing:
  // a piece of digits still names a string key. Tags are looked through.
  std::optional<yaml::Node> get(std::string_view path) const;
  // A null value found counts as present.
  bool has(std::string_view path) const { return get(path).has_value(); }

  // Any number, integers converted to the nearest double.
  std::optional<double> f64(std::string_view path) const;
  // Integers only; unsigned values above the i64 maximum are reinterpreted
  // as two's complement (18446744073709551615 gives -1). Floats give none.
  std::optional<std::int64_t> i64(std::string_view path) const;
  std::optional<bool> boolean(std::string_view path) const;
  // Strings only; numbers are not turned into text.
  std::optional<std::string_view> str(std::string_view path) const;
  std::optional<std::vector<yaml::Node>> seq(std::string_view path) const;
  // Elements of a sequence; 0 when the path fails or finds no sequence.
  std::size_t count(std::string_view path) const;

  // Interned; null when str() gives none.
  const char* str_cstr(std::string_view path) const;
  const char* json_cstr() const;

  // Copy min(length, capacity) elements and return the sequence's full
  // length (0, writing nothing, when the path finds no sequence). Elements
  // of the wrong kind are written as 0.0, 0 or "".
  std::size_t f64_array(std::string_view path, double* out, std::size_t capacity) const;
  std::size_t i64_array(std::string_view path, std::int64_t* out, std::size_t capacity) const;
  std::size_t str_array(std::string_view path, const char** out, std::size_t capacity) const;

 private:
  yaml::Value value_;
  std::string json_;
  mutable base::CStrArena arena_;
};

}  // namespace vorlit::inline engine
