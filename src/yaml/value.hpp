// The YAML value tree: one engine-owned, immutable tree per document, built
// from libyaml's event parser. Graph configurations, route rules, metadata
// predicates and node options are all read from it.
//
// A node keeps its kind, its text exactly as parsed, whether a scalar was
// plain or quoted, its tag and its position; mappings keep their entries in
// document order, duplicates included. Scalar resolution follows the YAML 1.2
// core schema and nothing else: no YAML 1.1 words (`yes`, `on`), no octal by
// leading zero.
//
// Storage is one flat array of node records per document, children referred
// to by index, so building, copying and destroying never recurse. Aliases
// share the anchored record; the size a document expands to (counting every
// alias as a full copy) and its nesting depth are bounded while it is built,
// so nothing that walks the tree later can be made to run away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.hpp"
#include "yaml/scalar.hpp"

namespace vorlit::inline engine::yaml {

// Bounds on what one document may expand to. The node bound leaves room for
// graphs of a few hundred thousand described nodes while stopping alias
// bombs long before they exhaust memory.
inline constexpr std::size_t kMaxNodes = 8'000'000;
// The text of one document, checked before anything reads it: past this a
// description is no longer something a person wrote, and the reader would
// otherwise hold the whole of it in memory first.
inline constexpr std::size_t kMaxDocumentBytes = 64u << 20;
inline constexpr std::size_t kMaxDepth = 512;
// The text a document expands to: every scalar's bytes plus one per node,
// aliases counted in full. Whatever writes a tree out whole (the JSON text
// of a node's options) stays within this.
inline constexpr std::uint64_t kMaxExpandedBytes = 64ull << 20;
// What aliases alone may add: everything that reads the tree into records
// copies an aliased value once per alias, so a few kilobytes of aliases
// must not stand for more than a description written out in full would
// sensibly hold.
inline constexpr std::uint64_t kMaxAliasedNodes = 500'000;
inline constexpr std::uint64_t kMaxAliasedBytes = 8ull << 20;

enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };
enum class Style : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// 1-based line and column (columns count characters); 0 when unknown.
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// " at line {} column {}", or "" for an unknown mark.
std::string position_text(Mark mark);
// An InvalidArgument error: the message followed by the position text.
Error located(std::string message, Mark mark);

// A value quoted in a message, cut: its first line, at most `max_chars`
// characters, "..." appended when anything was cut. Other control characters
// (and bytes that are not UTF-8, which a host's text may hold) are written as
// \xNN: a message holding a NUL could not cross the C interface at all, and
// one holding a line break would split a log line.
inline constexpr std::size_t kExcerptChars = 40;
std::string excerpt(std::string_view text, std::size_t max_chars = kExcerptChars);
// The same for a name or a path, shown longer and whole across line breaks,
// which are written as \x0A and \x0D like any other control character.
inline constexpr std::size_t kNameExcerptChars = 200;
std::string name_excerpt(std::string_view text, std::size_t max_chars = kNameExcerptChars);

class Document;

// A view of one node; valid while its document is alive (a Value or the
// record holding one keeps it alive). The default node is "absent" and reads
// like an empty plain scalar, i.e. null.
class Node {
 public:
  Node() = default;

  bool present() const noexcept { return doc_ != nullptr; }
  Kind kind() const noexcept;
  bool is_scalar() const noexcept { return kind() == Kind::Scalar; }
  bool is_sequence() const noexcept { return kind() == Kind::Sequence; }
  bool is_mapping() const noexcept { return kind() == Kind::Mapping; }

  // Scalar text after escapes and folding; "" for collections.
  std::string_view text() const noexcept;
  Style style() const noexcept;
  bool is_plain() const noexcept { return style() == Style::Plain; }
  // A tag other than the core schema's, in short form ("!point", "!!binary");
  // "" when the node has none. Core tags are applied while building instead.
  std::string_view tag() const noexcept;
  bool has_tag() const noexcept { return !tag().empty(); }
  Mark mark() const noexcept;

  // The core-schema reading of a scalar (looking through a custom tag);
  // collections read as Null and should be tested with kind() first.
  Scalar scalar() const noexcept;
  Scalar::Type scalar_type() const noexcept;
  bool is_null() const noexcept { return is_scalar() && scalar_type() == Scalar::Type::Null; }
  bool is_string() const noexcept { return is_scalar() && scalar_type() == Scalar::Type::String; }
  // Nothing written at all: a plain empty scalar without any tag (`key:`).
  bool is_empty_value() const noexcept;

  // Items of a sequence, entries of a mapping; 0 for scalars.
  std::size_t size() const noexcept;
  Node item(std::size_t i) const noexcept;
  Node key(std::size_t i) const noexcept;
  Node value(std::size_t i) const noexcept;
  // The value of the first entry whose key resolves to this string; absent
  // when there is none (also for anything that is not a mapping).
  Node find(std::string_view key) const noexcept;

  // The value's kind and a short excerpt, for "invalid type" messages:
  // "string `abc`", "integer `-1`", "null", "sequence", "tagged value `!x`".
  std::string describe() const;

  // Identity within the document (for memo tables).
  std::uint32_t index() const noexcept { return index_; }
  const Document* document() const noexcept { return doc_; }

 private:
  friend class Document;
  friend class Value;
  Node(const Document* doc, std::uint32_t index) noexcept : doc_(doc), index_(index) {}
  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

// An owning handle on a node: keeps the whole (immutable) document alive.
// Copies share the document, so copying a configuration never walks a tree.
// The default value is null.
class Value {
 public:
  Value() = default;
  Value(std::shared_ptr<const Document> doc, Node node);

  Node node() const noexcept { return Node(doc_.get(), index_); }
  bool present() const noexcept { return doc_ != nullptr; }
  // A value for another node of the same document (sharing it); the null
  // value for a node of any other document.
  Value share(Node other) const;
  // Null when absent or a null scalar.
  bool is_null() const noexcept { return node().is_null(); }

  // Structural equality: same kinds and tags, scalars equal as the core
  // schema reads them (`~` equals `null`, `'x'` equals `x`, `'5'` differs
  // from `5`), children equal in order; positions do not count.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::shared_ptr<const Document> doc_;
  std::uint32_t index_ = 0;
};

// Structural equality of two nodes (see Value); never recurses.
bool equal(Node a, Node b);

// Strict readings of buffered values, where a quoted or tagged word is not
// the thing it spells: text is a string scalar without a custom tag
// (quoted `"5"` is text, plain `5` is not); a boolean is one of the six
// unquoted words; an integer is a plain core-schema integer in i64 range.
std::optional<std::string_view> as_text(Node node) noexcept;
std::optional<bool> as_bool(Node node) noexcept;
std::optional<std::int64_t> as_i64(Node node) noexcept;

// Parses exactly one document (an empty stream is one empty document, whose
// root is an empty plain scalar). Fails with a located InvalidArgument
// message on a syntax error, invalid UTF-8, a second document, an unknown or
// recursive alias, a core tag that does not fit its value, or a document
// beyond kMaxNodes / kMaxDepth / kMaxExpandedBytes / kMaxAliasedNodes /
// kMaxAliasedBytes, or a text longer than kMaxDocumentBytes. A UTF-8
// byte-order mark at the start is skipped.
Result<Value> parse(std::string_view text);

}  // namespace vorlit::inline engine::yaml
