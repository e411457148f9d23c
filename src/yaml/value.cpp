/*
 * Parses YAML text into a compact document of records and gives read access to it through Node and
 * Value. parse hands the text to a Builder, which turns libyaml events into records, gathers the
 * children of open collections in frames and moves them to one shared array when a collection
 * ends. An alias adds the index of the finished record again, so one record can have several
 * parents. The limits therefore count aliases in full, as a walk over the tree would meet them. A
 * Node is a document pointer with an index, while a Value also shares ownership of the document.
 */
#include "yaml/value.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace vorlit::inline engine::yaml {

namespace {

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

// A tag the core schema applies itself.
enum class CoreTag : std::uint8_t { None, NonSpecific, Str, Null, Bool, Int, Float, Seq, Map, Other };

// A name under the core prefix that is not listed, such as `tag:yaml.org,2002:binary`, is Other
// and is treated like an application tag.
CoreTag classify_tag(std::string_view tag) {
  if (tag.empty()) return CoreTag::None;
  if (tag == "!") return CoreTag::NonSpecific;
  if (!tag.starts_with(kCorePrefix)) return CoreTag::Other;
  std::string_view name = tag.substr(kCorePrefix.size());
  if (name == "str") return CoreTag::Str;
  if (name == "null") return CoreTag::Null;
  if (name == "bool") return CoreTag::Bool;
  if (name == "int") return CoreTag::Int;
  if (name == "float") return CoreTag::Float;
  if (name == "seq") return CoreTag::Seq;
  if (name == "map") return CoreTag::Map;
  return CoreTag::Other;
}

// `tag:yaml.org,2002:int` becomes `!!int`; a tag without the prefix is returned as it is.
std::string short_tag(std::string_view tag) {
  if (tag.starts_with(kCorePrefix)) return fmt::format("!!{}", tag.substr(kCorePrefix.size()));
  return std::string(tag);
}

// Line and column of a byte offset, counted the way the parser counts them
// (characters, line breaks \n, \r\n and \r).
Mark mark_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 0;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    // In a \r\n pair the \r is passed over and the \n counts, so the pair makes one line.
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      line_start = i + 1;
    }
  }
  std::string_view head = text.substr(line_start, offset - line_start);
  // The head may end inside a broken sequence: count its valid prefix.
  std::size_t valid = utf8::first_invalid(head).value_or(head.size());
  // Bytes after the valid prefix count as one column each. A two-byte character followed by one
  // stray byte gives 1 + 1, and the returned column is 3.
  std::size_t column = utf8::char_count(head.substr(0, valid)) + (head.size() - valid);
  auto clamp = [](std::size_t v) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(v, std::numeric_limits<std::uint32_t>::max() - 1));
  };
  return Mark{clamp(line) + 1, clamp(column) + 1};
}

// The parser counts lines and columns from 0, a Mark from 1.
Mark to_mark(const yaml_mark_t& m) {
  auto clamp = [](std::size_t v) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(v, std::numeric_limits<std::uint32_t>::max() - 1));
  };
  return Mark{clamp(m.line) + 1, clamp(m.column) + 1};
}

}  // namespace

Error located(std::string message, Mark mark) {
  message += position_text(mark);
  return Error::invalid_argument(std::move(message));
}

namespace {

// The dots appear when either the choice of shown or the character limit has dropped something
// from text. The sizes are compared before escaping, since escapes can make the output longer than
// its source.
std::string cut_for_message(std::string_view text, std::string_view shown, std::size_t max_chars) {
  const std::string_view head = utf8::prefix_chars(shown, max_chars);
  std::string out = utf8::escape_controls(head);
  if (head.size() < text.size()) out += "...";
  return out;
}

}  // namespace

std::string name_excerpt(std::string_view text, std::size_t max_chars) {
  return cut_for_message(text, text, max_chars);
}

std::string excerpt(std::string_view text, std::size_t max_chars) {
  // The smaller of the two positions is the first line break of either kind. With neither present
  // both are npos and the whole text is shown. `ab\r\ncd` comes out as `ab...`.
  return cut_for_message(text, text.substr(0, std::min(text.find('\n'), text.find('\r'))), max_chars);
}

std::string position_text(Mark mark) {
  if (mark.line == 0) return {};
  return fmt::format(" at line {} column {}", mark.line, mark.column);
}

// ---------------------------------------------------------------------------
// Document storage

class Document {
 public:
  // One node of the tree. Text, tag and children are held as offsets into the document's shared
  // storage, because pool and children may move while the document is being built. The defaults
  // describe a plain, empty null scalar, which also serves for an absent node and an empty stream.
  struct Rec {
    Kind kind = Kind::Scalar;
    Style style = Style::Plain;
    Scalar::Type type = Scalar::Type::Null;
    bool integer_overflow = false;
    bool boolean = false;
    bool explicit_tag = false;  // any tag written, core ones included
    Mark mark;
    std::uint32_t child_begin = 0;
    std::uint32_t child_count = 0;  // a mapping holds key, value, key, value...
    std::uint32_t height = 0;       // collection nesting below and including this node
    std::uint64_t expanded = 1;     // nodes with aliases counted in full
    std::uint64_t expanded_bytes = 1;  // text bytes plus one per node, likewise
    std::int64_t int_value = 0;
    std::uint64_t uint_value = 0;
    double float_value = 0.0;
    std::size_t text_begin = 0;
    std::size_t text_size = 0;
    std::size_t tag_begin = 0;
    std::size_t tag_size = 0;
  };

  std::vector<Rec> recs;
  // Record indexes, with the children of one collection side by side. An index occurs more than
  // once when aliases refer to its record.
  std::vector<std::uint32_t> children;
  std::string pool;
  std::uint32_t root = 0;

  const Rec& rec(std::uint32_t i) const { return recs[i]; }
  Node node(std::uint32_t i) const { return Node(this, i); }
  // The result points into pool, so it must not be kept across a later append or beyond the
  // document's life.
  std::string_view view(std::size_t begin, std::size_t size) const {
    return std::string_view(pool).substr(begin, size);
  }
};

namespace {

// Stands in for the record of a Node without a document, so that such a node reads as an empty
// null scalar.
const Document::Rec& absent_rec() {
  static const Document::Rec rec;
  return rec;
}

}  // namespace

// ---------------------------------------------------------------------------
// Node

Kind Node::kind() const noexcept { return doc_ ? doc_->rec(index_).kind : Kind::Scalar; }

std::string_view Node::text() const noexcept {
  if (!doc_) return {};
  const auto& r = doc_->rec(index_);
  return doc_->view(r.text_begin, r.text_size);
}

Style Node::style() const noexcept { return doc_ ? doc_->rec(index_).style : Style::Plain; }

std::string_view Node::tag() const noexcept {
  if (!doc_) return {};
  const auto& r = doc_->rec(index_);
  return doc_->view(r.tag_begin, r.tag_size);
}

Mark Node::mark() const noexcept { return doc_ ? doc_->rec(index_).mark : Mark{}; }

Scalar Node::scalar() const noexcept {
  const auto& r = doc_ ? doc_->rec(index_) : absent_rec();
  Scalar s;
  // A collection yields the default Scalar: type Null and no text.
  if (r.kind != Kind::Scalar) return s;
  s.type = r.type;
  s.boolean = r.boolean;
  s.int_value = r.int_value;
  s.uint_value = r.uint_value;
  s.float_value = r.float_value;
  s.integer_overflow = r.integer_overflow;
  s.text = text();
  return s;
}

Scalar::Type Node::scalar_type() const noexcept {
  const auto& r = doc_ ? doc_->rec(index_) : absent_rec();
  return r.kind == Kind::Scalar ? r.type : Scalar::Type::Null;
}

bool Node::is_empty_value() const noexcept {
  const auto& r = doc_ ? doc_->rec(index_) : absent_rec();
  // True for `key:` with nothing after it and for an absent node, but not for `key: ~`, `key: ''`
  // or `key: !!null`, which have text, quotes or a tag.
  return r.kind == Kind::Scalar && r.style == Style::Plain && r.text_size == 0 && !r.explicit_tag;
}

std::size_t Node::size() const noexcept {
  if (!doc_) return 0;
  const auto& r = doc_->rec(index_);
  // A mapping with 6 stored children has 3 entries.
  if (r.kind == Kind::Mapping) return r.child_count / 2;
  if (r.kind == Kind::Sequence) return r.child_count;
  return 0;
}

Node Node::item(std::size_t i) const noexcept {
  // A wrong kind or an index past the end gives an absent Node, so lookups can be chained without
  // a check after each step.
  if (!is_sequence() || i >= size()) return {};
  return Node(doc_, doc_->children[doc_->rec(index_).child_begin + i]);
}

Node Node::key(std::size_t i) const noexcept {
  if (!is_mapping() || i >= size()) return {};
  // Entry 1 has its key at offset 2 and its value at offset 3 from child_begin.
  return Node(doc_, doc_->children[doc_->rec(index_).child_begin + 2 * i]);
}

Node Node::value(std::size_t i) const noexcept {
  if (!is_mapping() || i >= size()) return {};
  return Node(doc_, doc_->children[doc_->rec(index_).child_begin + 2 * i + 1]);
}

Node Node::find(std::string_view k) const noexcept {
  // A node that is not a mapping gets a count of 0 and falls through to the absent result. The
  // search is linear and returns the first matching entry, in line with the rule that the first of
  // repeated keys wins.
  std::size_t n = is_mapping() ? size() : 0;
  for (std::size_t i = 0; i < n; ++i) {
    Node key_node = key(i);
    if (key_node.is_string() && key_node.text() == k) return value(i);
  }
  return {};
}

std::string Node::describe() const {
  // The tag is tested first, so a tagged node is described by its tag whatever its kind or value.
  if (has_tag()) return fmt::format("tagged value `{}`", excerpt(tag()));
  switch (kind()) {
    case Kind::Sequence: return "sequence";
    case Kind::Mapping: return "mapping";
    case Kind::Scalar: break;
  }
  Scalar s = scalar();
  switch (s.type) {
    case Scalar::Type::Null: return s.text.empty() ? "null" : fmt::format("null `{}`", excerpt(s.text));
    case Scalar::Type::Bool: return fmt::format("boolean `{}`", s.text);
    case Scalar::Type::Int:
    case Scalar::Type::UInt: return fmt::format("integer `{}`", excerpt(s.text));
    case Scalar::Type::Float:
      // An integer beyond 64 bits is stored as Float, but messages still call it an integer, as it
      // was written.
      return fmt::format("{} `{}`", s.integer_overflow ? "integer" : "floating point", excerpt(s.text));
    case Scalar::Type::String: return fmt::format("string `{}`", excerpt(s.text));
  }
  return "value";
}

// ---------------------------------------------------------------------------
// Value

Value::Value(std::shared_ptr<const Document> doc, Node node) : doc_(std::move(doc)), index_(node.index_) {}

// Gives a subtree its own handle without copying: the new Value keeps the whole document alive. A
// node from another document would have an index that means nothing here, so it gives an empty
// Value.
Value Value::share(Node other) const {
  if (!doc_ || other.document() != doc_.get()) return Value();
  return Value(doc_, other);
}

bool operator==(const Value& a, const Value& b) { return equal(a.node(), b.node()); }

std::optional<std::string_view> as_text(Node node) noexcept {
  if (!node.is_string() || node.has_tag()) return std::nullopt;
  return node.text();
}

std::optional<bool> as_bool(Node node) noexcept {
  // The tag test keeps a value with an application tag from passing as a plain boolean, although
  // its text was resolved as one.
  if (!node.is_scalar() || node.has_tag() || node.scalar_type() != Scalar::Type::Bool) return std::nullopt;
  return node.scalar().boolean;
}

std::optional<std::int64_t> as_i64(Node node) noexcept {
  if (!node.is_scalar() || node.has_tag()) return std::nullopt;
  Scalar s = node.scalar();
  if (s.type == Scalar::Type::Int) return s.int_value;
  // Non-negative integers are stored as UInt, so the upper bound has to be checked:
  // 9223372036854775807 converts and 9223372036854775808 gives none. Floats are not converted, not
  // even `1.0`.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (s.type == Scalar::Type::UInt && s.uint_value <= kMax) {
    return static_cast<std::int64_t>(s.uint_value);
  }
  return std::nullopt;
}

namespace {

// Scalars are equal by what they read as: `~` equals `null`, `0x10` equals
// `16`. NaN equals NaN here, so that every tree equals itself.
bool same_scalar(const Scalar& a, const Scalar& b) {
  // Types are not mixed: `1` is a UInt and `1.0` a Float, so they differ.
  if (a.type != b.type) return false;
  switch (a.type) {
    case Scalar::Type::Null: return true;
    case Scalar::Type::Bool: return a.boolean == b.boolean;
    case Scalar::Type::Int: return a.int_value == b.int_value;
    case Scalar::Type::UInt: return a.uint_value == b.uint_value;
    case Scalar::Type::Float:
      return a.float_value == b.float_value || (std::isnan(a.float_value) && std::isnan(b.float_value));
    case Scalar::Type::String: return a.text == b.text;
  }
  return false;
}

}  // namespace

// Compares two trees pair by pair with an explicit stack, so nesting does not use up the call
// stack. Kind, tag and value count; style and position do not. Mapping entries are compared in
// their written order, so `{a: 1, b: 2}` differs from `{b: 2, a: 1}`.
bool equal(Node a, Node b) {
  std::vector<std::pair<Node, Node>> stack;
  stack.emplace_back(a, b);
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (x.kind() != y.kind() || x.tag() != y.tag()) return false;
    if (x.is_scalar()) {
      if (!same_scalar(x.scalar(), y.scalar())) return false;
      continue;
    }
    if (x.size() != y.size()) return false;
    // Shared records (aliases, or copies of one value) are equal as a whole.
    if (x.document() == y.document() && x.index() == y.index()) continue;
    // Pushing from the last child to the first, and the value before its key, makes the pairs come
    // off the stack in document order.
    for (std::size_t i = x.size(); i-- > 0;) {
      if (x.is_mapping()) {
        stack.emplace_back(x.value(i), y.value(i));
        stack.emplace_back(x.key(i), y.key(i));
      } else {
        stack.emplace_back(x.item(i), y.item(i));
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Building

namespace {

// Ties the parser's memory to a scope, so each early return in run frees it. Copying is disabled
// because two copies would delete the same parser.
struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

// Owns at most one parser event. live tells whether event holds something to delete, which makes
// reset harmless when called twice.
struct EventHandle {
  yaml_event_t event{};
  bool live = false;
  ~EventHandle() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

// Builds one document from one text. It borrows the text, which must outlive run, and run moves
// the document out at the end, so a Builder serves for a single run.
class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text), doc_(std::make_shared<Document>()) {}

  Result<Value> run();

 private:
  // A collection that has started but not ended. Its child indexes wait here because nested
  // collections end first and write their own children to the shared array.
  struct Frame {
    // An index rather than a pointer, since recs may move as nodes are added.
    std::uint32_t rec;
    std::vector<std::uint32_t> children;
    std::string anchor;
    std::uint64_t anchor_generation = 0;
    // Starts at 1 for the collection itself; add_child adds the children.
    std::uint64_t expanded = 1;
    std::uint32_t height = 1;
    std::uint64_t expanded_bytes = 1;
  };
  // An alias names the most recent node with that anchor; a collection's
  // anchor is defined when it starts but usable only once it has ended.
  struct Anchor {
    std::uint32_t rec = 0;
    // Tells this definition of a name from a later one that replaced it.
    std::uint64_t generation = 0;
    bool open = false;
  };

  Error parser_error(const yaml_parser_t& p) const;
  Status on_scalar(const yaml_event_t& e);
  Status on_start(const yaml_event_t& e, Kind kind);
  Status on_end();
  Status on_alias(const yaml_event_t& e);
  Status count(std::uint64_t nodes, std::uint64_t bytes, Mark mark);
  Status take_tag(const char* raw, Kind kind, Document::Rec& rec, std::string_view text_for_message);
  void add_child(std::uint32_t index);
  // Returns the offset where the text begins; the caller keeps the length.
  std::size_t store(std::string_view s) {
    std::size_t at = doc_->pool.size();
    doc_->pool.append(s);
    return at;
  }

  std::string_view text_;
  std::shared_ptr<Document> doc_;
  std::vector<Frame> frames_;
  std::unordered_map<std::string, Anchor> anchors_;
  // Raised before each use, so 0 remains the mark of a frame without an anchor.
  std::uint64_t generation_ = 0;
  // Sizes of the tree with aliases written out. The aliased counters hold the part that came from
  // aliases and have their own, separate limits.
  std::uint64_t total_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t aliased_ = 0;
  std::uint64_t aliased_bytes_ = 0;
  bool have_root_ = false;
};

// The parser leaves optional strings null, and constructing a view from a null pointer is
// undefined, hence the test.
std::string_view as_view(const yaml_char_t* p) {
  return p ? std::string_view(reinterpret_cast<const char*>(p)) : std::string_view();
}

Error Builder::parser_error(const yaml_parser_t& p) const {
  std::string problem = p.problem ? p.problem : "invalid YAML";
  if (p.error == YAML_MEMORY_ERROR) return Error::invalid_argument("out of memory while parsing YAML");
  // A reader error comes with a byte offset instead of a mark, so line and column are counted from
  // the text.
  Mark at = p.error == YAML_READER_ERROR ? mark_at(text_, p.problem_offset) : to_mark(p.problem_mark);
  if (p.error == YAML_READER_ERROR && p.problem_value >= 0 && problem.find("UTF-8") == std::string::npos) {
    // The offending value is shown in hexadecimal: 7 is added as ` (#x7)`.
    problem += fmt::format(" (#x{:X})", static_cast<unsigned>(p.problem_value));
  }
  std::string message;
  // The context gets its own position, so a message can name both where a construct began and
  // where it went wrong.
  if (p.context) message = fmt::format("{}{}: ", p.context, position_text(to_mark(p.context_mark)));
  message += problem;
  return located(std::move(message), at);
}

Status Builder::count(std::uint64_t nodes, std::uint64_t bytes, Mark mark) {
  // The handlers call this before they add the node. The size of an alias target was itself
  // counted here earlier, so one alias can at most double the sum before the limit is tested.
  total_ += nodes;
  if (total_ > kMaxNodes) {
    return unexpected(located(
        fmt::format("document too large: it expands to more than {} nodes (aliases counted in full)", kMaxNodes),
        mark));
  }
  // Few nodes can still stand for a great deal of text (an alias of a long
  // string, repeated), and whoever writes the tree out in full pays for it.
  total_bytes_ += bytes;
  if (total_bytes_ > kMaxExpandedBytes) {
    return unexpected(located(fmt::format("document too large: it expands to more than {} bytes of text (aliases "
                                          "counted in full)",
                                          kMaxExpandedBytes),
                              mark));
  }
  return {};
}

// Copies the reading but not the text, which the record refers to through its offsets.
void set_scalar(Document::Rec& rec, const Scalar& s) {
  rec.type = s.type;
  rec.boolean = s.boolean;
  rec.int_value = s.int_value;
  rec.uint_value = s.uint_value;
  rec.float_value = s.float_value;
  rec.integer_overflow = s.integer_overflow;
}

// Applies a tag to a record. For a scalar, rec must already have its style, mark and stored text,
// since the text is read back from the pool. A core tag is checked and used up here, leaving the
// record's tag empty, while other tags are stored with the node.
Status Builder::take_tag(const char* raw, Kind kind, Document::Rec& rec, std::string_view shown) {
  std::string_view tag = raw ? std::string_view(raw) : std::string_view();
  CoreTag core = classify_tag(tag);
  rec.explicit_tag = core != CoreTag::None;
  auto misfit = [&]() {
    return unexpected(located(fmt::format("tag `{}` does not fit {}", excerpt(short_tag(tag)), shown), rec.mark));
  };
  if (kind != Kind::Scalar) {
    switch (core) {
      case CoreTag::None:
      case CoreTag::NonSpecific: return {};
      case CoreTag::Seq: return kind == Kind::Sequence ? Status{} : misfit();
      case CoreTag::Map: return kind == Kind::Mapping ? Status{} : misfit();
      case CoreTag::Other: break;
      // What is left are the core scalar tags, so `!!str [a]` is an error.
      default: return misfit();
    }
  } else {
    std::string_view text = doc_->view(rec.text_begin, rec.text_size);
    Scalar s;
    // String is the starting point, so quoted and block scalars keep this reading unless a core
    // tag asks for another.
    s.type = Scalar::Type::String;
    switch (core) {
      case CoreTag::None:
      case CoreTag::Other:
        // Untagged, or a tag of the application's own: only plain scalars
        // resolve; the tag stays on the node.
        if (rec.style == Style::Plain) s = resolve_plain(text);
        set_scalar(rec, s);
        if (core == CoreTag::None) return {};
        break;
      case CoreTag::NonSpecific:
      // `!!str 12` and `! 12` are both the string `12`.
      case CoreTag::Str: set_scalar(rec, s); return {};
      case CoreTag::Null:
      case CoreTag::Bool:
      case CoreTag::Int:
      case CoreTag::Float: {
        // An explicit core tag reads the text by that type's pattern,
        // whatever the quoting. (Integers past 64 bits resolve as Float.)
        s = resolve_plain(text);
        bool integer = s.type == Scalar::Type::Int || s.type == Scalar::Type::UInt;
        // `!!float 3` is accepted and `!!int 1.5` is not. An integer past 64 bits has resolved as
        // Float, so it fits `!!float` but not `!!int`.
        bool fits = core == CoreTag::Null   ? s.type == Scalar::Type::Null
                    : core == CoreTag::Bool ? s.type == Scalar::Type::Bool
                    : core == CoreTag::Int  ? integer
                                            : integer || s.type == Scalar::Type::Float;
        if (!fits) return misfit();
        if (core == CoreTag::Float) {
          if (integer) {
            s.float_value = s.type == Scalar::Type::Int ? static_cast<double>(s.int_value)
                                                        : static_cast<double>(s.uint_value);
          }
          s.type = Scalar::Type::Float;
          // The tag makes this a true float, so it must no longer be described as an integer.
          s.integer_overflow = false;
        }
        set_scalar(rec, s);
        return {};
      }
      case CoreTag::Seq:
      case CoreTag::Map: return misfit();
    }
  }
  // Only tags of class Other get this far; the remaining cases have returned.
  std::string shorter = short_tag(tag);
  // The input was checked as a whole, but this is the tag as the parser delivers it, with escapes
  // decoded.
  if (!utf8::is_valid(shorter)) return unexpected(located("invalid UTF-8 in a tag", rec.mark));
  rec.tag_begin = store(shorter);
  rec.tag_size = shorter.size();
  return {};
}

// Attaches a finished node to the innermost open collection, or makes it the root when none is
// open. The record's totals must be final, since they are added to the parent here. In `[&a [1,
// 2], *a]` the inner sequence counts 3, so the outer one counts 1 + 3 + 3 = 7 from only 4 records.
void Builder::add_child(std::uint32_t index) {
  const auto& r = doc_->recs[index];
  if (frames_.empty()) {
    doc_->root = index;
    have_root_ = true;
    return;
  }
  Frame& f = frames_.back();
  f.children.push_back(index);
  f.expanded += r.expanded;
  f.expanded_bytes += r.expanded_bytes;
  // A scalar has height 0, so `[1]` has height 1 and `[[1]]` height 2.
  f.height = std::max(f.height, r.height + 1);
}

Status Builder::on_scalar(const yaml_event_t& e) {
  Mark mark = to_mark(e.start_mark);
  // The extra 1 is the per-node share of the byte count and matches the expanded_bytes set below;
  // the two must agree for aliases to be charged correctly.
  VORLIT_TRY(count(1, 1 + e.data.scalar.length, mark));
  std::string_view value(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
  if (!utf8::is_valid(value)) return unexpected(located("invalid UTF-8 in a scalar", mark));
  Document::Rec rec;
  rec.kind = Kind::Scalar;
  rec.mark = mark;
  switch (e.data.scalar.style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: rec.style = Style::SingleQuoted; break;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: rec.style = Style::DoubleQuoted; break;
    case YAML_LITERAL_SCALAR_STYLE: rec.style = Style::Literal; break;
    case YAML_FOLDED_SCALAR_STYLE: rec.style = Style::Folded; break;
    default: rec.style = Style::Plain; break;
  }
  // The text goes into the pool before take_tag, which resolves it from there.
  rec.text_begin = store(value);
  rec.text_size = value.size();
  rec.expanded_bytes = 1 + value.size();
  rec.height = 0;
  VORLIT_TRY(take_tag(reinterpret_cast<const char*>(e.data.scalar.tag), Kind::Scalar, rec,
                      fmt::format("the scalar `{}`", excerpt(value))));
  auto index = static_cast<std::uint32_t>(doc_->recs.size());
  doc_->recs.push_back(rec);
  if (e.data.scalar.anchor) {
    // A scalar is complete at once, so its anchor is usable straight away. An earlier node of the
    // same name is replaced for later aliases, while aliases already added keep their index.
    anchors_[std::string(as_view(e.data.scalar.anchor))] = Anchor{index, ++generation_, false};
  }
  add_child(index);
  return {};
}

Status Builder::on_start(const yaml_event_t& e, Kind kind) {
  Mark mark = to_mark(e.start_mark);
  VORLIT_TRY(count(1, 1, mark));
  // frames_ holds the collections open around this one, so exactly kMaxDepth levels can be open at
  // a time.
  if (frames_.size() >= kMaxDepth) {
    return unexpected(located(fmt::format("nesting too deep: more than {} levels", kMaxDepth), mark));
  }
  Document::Rec rec;
  rec.kind = kind;
  rec.mark = mark;
  rec.style = Style::Plain;
  const yaml_char_t* tag = kind == Kind::Sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag;
  const yaml_char_t* anchor = kind == Kind::Sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
  VORLIT_TRY(take_tag(reinterpret_cast<const char*>(tag), kind, rec,
                      kind == Kind::Sequence ? "a sequence" : "a mapping"));
  auto index = static_cast<std::uint32_t>(doc_->recs.size());
  // The record is added at the start, so a parent has a lower index than the nodes written inside
  // it. Its children and totals are filled in by on_end.
  doc_->recs.push_back(rec);
  Frame frame{index, {}, std::string(as_view(anchor)), 0, 1, 1};
  if (!frame.anchor.empty()) {
    frame.anchor_generation = ++generation_;
    // The name is taken at once and marked open, so an alias to it from inside the collection is
    // found and refused rather than resolved to an older node.
    anchors_[frame.anchor] = Anchor{index, frame.anchor_generation, true};
  }
  frames_.push_back(std::move(frame));
  return {};
}

Status Builder::on_end() {
  Frame f = std::move(frames_.back());
  // The frame comes off before add_child runs, so that the back of the stack is then the parent.
  frames_.pop_back();
  auto& rec = doc_->recs[f.rec];
  // Offsets and counts are 32 bits wide, so the array's length after this insertion must still
  // fit.
  if (doc_->children.size() + f.children.size() > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(located("document too large", rec.mark));
  }
  rec.child_begin = static_cast<std::uint32_t>(doc_->children.size());
  rec.child_count = static_cast<std::uint32_t>(f.children.size());
  rec.expanded = f.expanded;
  rec.expanded_bytes = f.expanded_bytes;
  rec.height = f.height;
  // Inner collections have written theirs already, so each block stays in one piece. For `[[1, 2],
  // 3]` the inner sequence takes slots 0 and 1, and the outer one starts at slot 2.
  doc_->children.insert(doc_->children.end(), f.children.begin(), f.children.end());
  if (!f.anchor.empty()) {
    // Unless a node inside redefined the name, the anchor now stands.
    Anchor& a = anchors_[f.anchor];
    if (a.generation == f.anchor_generation) a.open = false;
  }
  // Comes last because the parent adds up the totals just written to the record.
  add_child(f.rec);
  return {};
}

Status Builder::on_alias(const yaml_event_t& e) {
  Mark mark = to_mark(e.start_mark);
  std::string_view name = as_view(e.data.alias.anchor);
  auto it = anchors_.find(std::string(name));
  if (it == anchors_.end()) return unexpected(located(fmt::format("unknown alias `*{}`", excerpt(name)), mark));
  // The node it names is still open: the tree would contain itself.
  if (it->second.open) return unexpected(located(fmt::format("recursive alias `*{}`", excerpt(name)), mark));
  const std::uint32_t target_index = it->second.rec;
  const auto& target = doc_->recs[target_index];
  // The target is charged at its full expanded size, since a reader of the tree walks all of it
  // again here.
  VORLIT_TRY(count(target.expanded, target.expanded_bytes, mark));
  aliased_ += target.expanded;
  if (aliased_ > kMaxAliasedNodes) {
    return unexpected(located(
        fmt::format("document too large: its aliases stand for more than {} nodes", kMaxAliasedNodes), mark));
  }
  aliased_bytes_ += target.expanded_bytes;
  if (aliased_bytes_ > kMaxAliasedBytes) {
    return unexpected(located(
        fmt::format("document too large: its aliases stand for more than {} bytes of text", kMaxAliasedBytes), mark));
  }
  // The target brings its own levels: with 3 collections open, a target of height 2 reaches level
  // 5. A scalar adds none.
  if (frames_.size() + target.height > kMaxDepth) {
    return unexpected(located(fmt::format("nesting too deep: more than {} levels", kMaxDepth), mark));
  }
  // No record is made for the alias, so its Node reports the mark and style of the anchored node.
  add_child(target_index);
  return {};
}

Result<Value> Builder::run() {
  // Checking before the parser starts lets the error carry a position counted from the raw bytes.
  if (auto bad = utf8::first_invalid(text_)) return unexpected(located("invalid UTF-8", mark_at(text_, *bad)));

  ParserHandle handle;
  static const unsigned char kEmpty[] = "";
  // An empty view may have a null data pointer, which the parser's input function does not accept.
  const unsigned char* input = text_.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text_.data());
  // The parser keeps the pointer and makes no copy of the text, so the text must stay in place
  // until the loop ends.
  yaml_parser_set_input_string(&handle.parser, input, text_.size());
  yaml_parser_set_encoding(&handle.parser, YAML_UTF8_ENCODING);

  int documents = 0;
  EventHandle ev;
  for (;;) {
    // Frees the previous event before its storage is reused. If the parse call then fails, live is
    // still false and nothing is deleted.
    ev.reset();
    if (!yaml_parser_parse(&handle.parser, &ev.event)) return unexpected(parser_error(handle.parser));
    ev.live = true;
    const yaml_event_t& e = ev.event;
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT: break;
      case YAML_DOCUMENT_START_EVENT:
        // The second document is refused as soon as it starts, before its nodes could replace the
        // root.
        if (++documents > 1) {
          return unexpected(located("a stream with more than one document is not supported", to_mark(e.start_mark)));
        }
        break;
      case YAML_SCALAR_EVENT: VORLIT_TRY(on_scalar(e)); break;
      case YAML_SEQUENCE_START_EVENT: VORLIT_TRY(on_start(e, Kind::Sequence)); break;
      case YAML_MAPPING_START_EVENT: VORLIT_TRY(on_start(e, Kind::Mapping)); break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: VORLIT_TRY(on_end()); break;
      case YAML_ALIAS_EVENT: VORLIT_TRY(on_alias(e)); break;
      case YAML_STREAM_END_EVENT: {
        if (!have_root_) {
          // An empty stream is one empty document.
          Document::Rec rec;
          // The record's other defaults already describe an empty null scalar; the mark makes it
          // point at the start of the text.
          rec.height = 0;
          rec.mark = Mark{1, 1};
          doc_->root = static_cast<std::uint32_t>(doc_->recs.size());
          doc_->recs.push_back(rec);
        }
        // Nothing is added after this point, so the spare capacity is given back for the life of
        // the document.
        doc_->recs.shrink_to_fit();
        doc_->children.shrink_to_fit();
        doc_->pool.shrink_to_fit();
        std::shared_ptr<const Document> doc = std::move(doc_);
        // The root is taken while doc still owns the document, because the next line moves doc
        // away.
        Node root = doc->node(doc->root);
        return Value(std::move(doc), root);
      }
      case YAML_NO_EVENT: break;
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // The size is tested on the text as given, so a byte-order mark counts towards the limit.
  if (text.size() > kMaxDocumentBytes) {
    return unexpected(
        Error::invalid_argument(fmt::format("document too large: more than {} bytes of text", kMaxDocumentBytes)));
  }
  // The parser is told the encoding, so it would read a byte-order mark as
  // content; YAML allows one at the start of a stream. Positions count from
  // after it, as an editor that hides it shows them.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // Scalar text and tags are copied into the document's pool, so the result does not depend on the
  // caller's buffer.
  return Builder(text).run();
}

}  // namespace vorlit::inline engine::yaml
