/*
 * Turns port declaration strings into a checked table of names and (tag, index) pairs, and
 * collects what a kernel declares about those ports. PortTable::build parses the declarations in
 * order, gives an index to those that state none, refuses duplicates as it goes, and checks for
 * index gaps once all are in. A port's number is its position in the declarations, and both lookup
 * maps lead back to it. Contract holds one table per side and sizes its type lists from them once,
 * at construction. Building reports a problem through its Result, while the Contract setters
 * record it and return.
 */
#include "core/ports.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "yaml/value.hpp"

namespace vorlit::inline engine {

namespace {

// A declaration or a part of one as a message quotes it.
std::string shown(std::string_view text) { return yaml::name_excerpt(text); }

}  // namespace

namespace config {

namespace {

// A decimal that fits 64 bits, with at most one leading plus sign.
std::optional<std::size_t> parse_index(std::string_view piece) {
  // from_chars accepts no plus sign, so one is removed here: "+3" gives 3, while "++3" still
  // starts with a plus and fails. A minus fails as well, because the target type is unsigned.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 10);
  // Parsing stops quietly at the first non-digit, so the end check is what refuses "12x". A number
  // past 64 bits is reported through ec.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return static_cast<std::size_t>(value);
}

}  // namespace

Result<PortSpec> parse_port_spec(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Empty pieces are kept, so there is always at least one: "" gives a single empty piece and
  // fails on its name, and "A::x" gives "A", "" and "x" and fails on its index. The pieces are
  // views into text; the spec copies what it keeps.
  for (std::size_t start = 0;;) {
    std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }

  PortSpec spec;
  switch (pieces.size()) {
    case 1:
      spec.name = pieces[0];
      break;
    case 2:
      spec.tag = pieces[0];
      spec.name = pieces[1];
      break;
    case 3:
      spec.index = parse_index(pieces[1]);
      if (!spec.index) {
        return unexpected(Error::invalid_argument(
            fmt::format("port declaration `{}`: index `{}` is not a non-negative integer", shown(text),
                        shown(pieces[1]))));
      }
      spec.tag = pieces[0];
      spec.name = pieces[2];
      break;
    default:
      return unexpected(Error::invalid_argument(fmt::format(
          "port declaration `{}` has an invalid number of segments (expected name / TAG:name / TAG:index:name)",
          yaml::name_excerpt(text))));
  }
  // After the index check: "TAG::" reports its index, not its name.
  if (spec.name.empty()) {
    return unexpected(Error::invalid_argument(fmt::format("port declaration `{}` has an empty name", shown(text))));
  }
  return spec;
}

}  // namespace config

Result<PortTable> PortTable::build(std::string_view label, std::span<const std::string> declarations) {
  PortTable table;
  table.names_.reserve(declarations.size());
  table.tags_.reserve(declarations.size());
  // Per-tag counters of the declarations without an explicit index; explicit
  // indices do not advance them, so "A:0:x", "A:y" collide on (A, 0).
  std::map<std::string, std::size_t, std::less<>> implicit;

  for (std::size_t port = 0; port < declarations.size(); ++port) {
    const std::string& text = declarations[port];
    config::PortSpec spec = VORLIT_TRY(config::parse_port_spec(text));
    std::size_t index;
    if (spec.index) {
      index = *spec.index;
    } else {
      // try_emplace starts a tag at 0 and leaves an existing counter alone. "A:x", "A:y", "B:z"
      // become (A, 0), (A, 1), (B, 0); untagged ports count together under the empty tag.
      auto it = implicit.try_emplace(spec.tag, 0).first;
      index = it->second++;
    }
    TagIndex key(spec.tag, index);
    if (table.by_tag_.contains(key)) {
      return unexpected(Error::invalid_argument(
          fmt::format("{}: port `{}` (tag=`{}`, index={}) is a duplicate", label, shown(text), shown(spec.tag),
                      index)));
    }
    // Names must be unique across the whole table, even between different tags.
    if (table.by_name_.contains(spec.name)) {
      return unexpected(Error::invalid_argument(
          fmt::format("{}: port name `{}` is duplicated within the same kernel", label, shown(spec.name))));
    }
    // The maps copy the key and the name before the vectors take them by move; the other order
    // would file emptied strings.
    table.by_tag_.emplace(key, port);
    table.by_name_.emplace(spec.name, port);
    table.names_.push_back(std::move(spec.name));
    table.tags_.push_back(std::move(key));
  }

  // by_tag_ iterates tags in byte order (the empty tag first) and each tag's
  // indices ascending, so one pass checks every tag's contiguity in order.
  for (auto it = table.by_tag_.begin(); it != table.by_tag_.end();) {
    const std::string& tag = it->first.first;
    std::vector<std::size_t> indices;
    auto next = it;
    for (; next != table.by_tag_.end() && next->first.first == tag; ++next) indices.push_back(next->first.second);
    for (std::size_t i = 0; i < indices.size(); ++i) {
      // The map yields unique, ascending indices, so the first gap shows as a value that differs
      // from its position: {0, 2} fails at i = 1. Declaration order does not matter: "A:1:x",
      // "A:y" gives (A, 1) and (A, 0) and passes.
      if (indices[i] != i) {
        return unexpected(Error::invalid_argument(fmt::format("{}: tag `{}` index must be contiguous from 0, got [{}]",
                                                              label, shown(tag), fmt::join(indices, ", "))));
      }
    }
    it = next;
  }
  return table;
}

std::optional<std::size_t> PortTable::index_by_name(std::string_view name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

// Returns the port number, not the index within the tag: for "x", "A:y" the pair (A, 0) finds port
// 1.
std::optional<std::size_t> PortTable::id_by_tag(std::string_view tag, std::size_t index) const {
  auto it = by_tag_.find(std::pair<std::string_view, std::size_t>(tag, index));
  if (it == by_tag_.end()) return std::nullopt;
  return it->second;
}

namespace {

PortTableRef or_empty(PortTableRef table) {
  if (table) return table;
  // One empty table serves every null argument. It is never deleted, so it outlives any contract
  // destroyed during static destruction.
  static const PortTableRef* empty = new PortTableRef(std::make_shared<const PortTable>());
  return *empty;
}

}  // namespace

// The type lists read their sizes through the table pointers, so the tables must stay declared
// before them in the class and must already have been replaced if null.
Contract::Contract(PortTableRef inputs, PortTableRef outputs)
    : inputs_(or_empty(std::move(inputs))),
      outputs_(or_empty(std::move(outputs))),
      input_types_(inputs_->size(), 0),
      output_types_(outputs_->size(), 0) {}

void Contract::set_input_type(std::size_t port, std::uint64_t type_id) {
  // A bad port changes no type and becomes the contract's error, if none is stored yet. Setters do
  // not look at the error slot, so later valid calls still take effect.
  if (port >= input_types_.size()) {
    set_error(fmt::format("input port index {} is out of range (num_inputs={})", port, input_types_.size()));
    return;
  }
  input_types_[port] = type_id;
}

void Contract::set_output_type(std::size_t port, std::uint64_t type_id) {
  if (port >= output_types_.size()) {
    set_error(fmt::format("output port index {} is out of range (num_outputs={})", port, output_types_.size()));
    return;
  }
  output_types_[port] = type_id;
}

void Contract::require_side_packet(std::string_view name) {
  if (name.empty()) {
    set_error("required side packet name must not be empty");
    return;
  }
  required_side_packets_.emplace_back(name);
}

void Contract::set_error(std::string text) {
  if (!error_) error_ = std::move(text);
}

}  // namespace vorlit::inline engine
