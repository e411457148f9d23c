/*
 * Answers typed questions about one YAML value. A typed lookup first walks the dotted path with
 * get, then hands the node found to a small converter that yields none for the wrong kind, so a
 * missing path and a mismatched type look alike to the caller. The array fillers share those
 * converters but put a default in place of none.
 */
#include "core/options.hpp"

#include <algorithm>

#include "yaml/json.hpp"

namespace vorlit::inline engine {

namespace {

using yaml::Node;
using yaml::Scalar;

std::optional<double> number_of(Node n) {
  if (!n.is_scalar()) return std::nullopt;
  Scalar s = n.scalar();
  switch (s.type) {
    case Scalar::Type::UInt: return static_cast<double>(s.uint_value);
    case Scalar::Type::Int: return static_cast<double>(s.int_value);
    case Scalar::Type::Float: return s.float_value;
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> integer_of(Node n) {
  if (!n.is_scalar()) return std::nullopt;
  Scalar s = n.scalar();
  if (s.type == Scalar::Type::Int) return s.int_value;
  // Above the i64 maximum: the same 64 bits read as signed.
  if (s.type == Scalar::Type::UInt) return static_cast<std::int64_t>(s.uint_value);
  return std::nullopt;
}

std::optional<std::string_view> string_of(Node n) {
  if (!n.is_string()) return std::nullopt;
  return n.text();
}

}  // namespace

Options::Options(yaml::Value value) : value_(std::move(value)) {
  // The parameter has been moved from by now, so the body reads value_. A rendered text of "null"
  // is replaced too, so json_ never holds a bare null.
  std::optional<std::string> text;
  if (!value_.is_null()) text = yaml::to_json(value_.node());
  json_ = text && *text != "null" ? std::move(*text) : std::string("{}");
}

std::optional<yaml::Node> Options::get(std::string_view path) const {
  Node current = value_.node();
  // For "roi.x" the first round takes "roi" and leaves "x"; the second finds no dot, takes the
  // whole rest and returns its node. The path "a." ends by looking up an empty key, and an empty
  // path looks up just that.
  for (;;) {
    std::size_t dot = path.find('.');
    std::string_view piece = path.substr(0, dot);
    // Checked on each round, so a path that runs on through a scalar or a sequence gives none.
    if (!current.is_mapping()) return std::nullopt;
    Node next = current.find(piece);
    if (!next.present()) return std::nullopt;
    current = next;
    if (dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

std::optional<double> Options::f64(std::string_view path) const {
  auto n = get(path);
  return n ? number_of(*n) : std::nullopt;
}

std::optional<std::int64_t> Options::i64(std::string_view path) const {
  auto n = get(path);
  return n ? integer_of(*n) : std::nullopt;
}

std::optional<bool> Options::boolean(std::string_view path) const {
  auto n = get(path);
  if (!n || !n->is_scalar() || n->scalar_type() != Scalar::Type::Bool) return std::nullopt;
  return n->scalar().boolean;
}

std::optional<std::string_view> Options::str(std::string_view path) const {
  auto n = get(path);
  return n ? string_of(*n) : std::nullopt;
}

std::optional<std::vector<yaml::Node>> Options::seq(std::string_view path) const {
  auto n = get(path);
  if (!n || !n->is_sequence()) return std::nullopt;
  std::vector<yaml::Node> items;
  items.reserve(n->size());
  for (std::size_t i = 0; i < n->size(); ++i) items.push_back(n->item(i));
  return items;
}

std::size_t Options::count(std::string_view path) const {
  auto n = get(path);
  return n && n->is_sequence() ? n->size() : 0;
}

const char* Options::str_cstr(std::string_view path) const {
  auto s = str(path);
  return s ? arena_.intern(*s) : nullptr;
}

const char* Options::json_cstr() const { return arena_.intern(json_); }

std::size_t Options::f64_array(std::string_view path, double* out, std::size_t capacity) const {
  auto n = get(path);
  if (!n || !n->is_sequence()) return 0;
  std::size_t len = n->size();
  // With 5 elements and capacity 3 this fills out[0] to out[2] and still returns 5, so the caller
  // can see the cut. With capacity 0, out is not touched.
  for (std::size_t i = 0; i < std::min(len, capacity); ++i) out[i] = number_of(n->item(i)).value_or(0.0);
  return len;
}

std::size_t Options::i64_array(std::string_view path, std::int64_t* out, std::size_t capacity) const {
  auto n = get(path);
  if (!n || !n->is_sequence()) return 0;
  std::size_t len = n->size();
  // A float such as 2.5 is stored as 0, not 2, because integer_of refuses floats.
  for (std::size_t i = 0; i < std::min(len, capacity); ++i) out[i] = integer_of(n->item(i)).value_or(0);
  return len;
}

std::size_t Options::str_array(std::string_view path, const char** out, std::size_t capacity) const {
  auto n = get(path);
  if (!n || !n->is_sequence()) return 0;
  std::size_t len = n->size();
  for (std::size_t i = 0; i < std::min(len, capacity); ++i) {
    // The stored pointers belong to the arena, so the caller must not free them.
    out[i] = arena_.intern(string_of(n->item(i)).value_or(std::string_view()));
  }
  return len;
}

}  // namespace vorlit::inline engine
