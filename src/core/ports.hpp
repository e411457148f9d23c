// Port declarations ("name", "TAG:name", "TAG:index:name"), the port table
// one side of a node becomes, and the contract in which a kernel declares the
// payload types of its ports and the side packets it needs.
//
// Port tables are immutable once built and shared by reference count between
// the node's contract, its contexts and the graph plan. A contract is filled
// by the one thread that builds a node or runner, before it is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "base/status.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::inline engine {

namespace config {

struct PortSpec {
  std::string tag;                   // empty when the declaration has no tag
  std::optional<std::size_t> index;  // only for TAG:index:name
  std::string name;                  // never empty

  friend bool operator==(const PortSpec&, const PortSpec&) = default;
};

// Parses one declaration exactly as written (no trimming). Errors are
// InvalidArgument and quote the declaration.
Result<PortSpec> parse_port_spec(std::string_view text);

}  // namespace config

class PortTable {
 public:
  // (tag, index) of one port.
  using TagIndex = std::pair<std::string, std::size_t>;

  PortTable() = default;

  // Numbers the declarations 0, 1, ... in order. The label prefixes the
  // table's own duplicate and contiguity messages; a parse error is returned
  // as the parser wrote it.
  static Result<PortTable> build(std::string_view label, std::span<const std::string> declarations);

  std::size_t size() const noexcept { return names_.size(); }
  bool empty() const noexcept { return names_.empty(); }
  const std::vector<std::string>& names() const noexcept { return names_; }
  const std::vector<TagIndex>& tags() const noexcept { return tags_; }
  const std::string& name(std::size_t port) const {
    VORLIT_INVARIANT(port < names_.size());
    return names_[port];
  }

  std::optional<std::size_t> index_by_name(std::string_view name) const;
  // The empty tag finds the untagged ports by their position among them.
  std::optional<std::size_t> id_by_tag(std::string_view tag, std::size_t index) const;

 private:
  // Orders (tag, index) by tag bytewise, then index; accepts views as keys so
  // that lookups do not allocate.
  struct TagLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::size_t>(a.first, a.second) <
             std::pair<std::string_view, std::size_t>(b.first, b.second);
    }
  };

  std::vector<std::string> names_;
  std::vector<TagIndex> tags_;
  std::map<std::string, std::size_t, std::less<>> by_name_;
  std::map<TagIndex, std::size_t, TagLess> by_tag_;
};

using PortTableRef = std::shared_ptr<const PortTable>;

// What one kernel declares for one node. Filling never fails the caller:
// problems are recorded in the error slot, which keeps only the first error;
// whoever builds with the contract refuses it when the slot is set.
class Contract {
 public:
  // Every type 0 (any), no required side packets, no error. Null tables are
  // taken as empty ones.
  Contract(PortTableRef inputs, PortTableRef outputs);

  // The C handle lent to get_contract is the contract's own address.
  VorlitContract* handle() noexcept { return reinterpret_cast<VorlitContract*>(this); }
  static Contract* from_handle(VorlitContract* handle) noexcept { return reinterpret_cast<Contract*>(handle); }

  const PortTable& inputs() const noexcept { return *inputs_; }
  const PortTable& outputs() const noexcept { return *outputs_; }
  const PortTableRef& inputs_ref() const noexcept { return inputs_; }
  const PortTableRef& outputs_ref() const noexcept { return outputs_; }
  std::size_t num_inputs() const noexcept { return input_types_.size(); }
  std::size_t num_outputs() const noexcept { return output_types_.size(); }

  const std::vector<std::uint64_t>& input_types() const noexcept { return input_types_; }
  const std::vector<std::uint64_t>& output_types() const noexcept { return output_types_; }
  const std::vector<std::string>& required_side_packets() const noexcept { return required_side_packets_; }
  const std::optional<std::string>& error() const noexcept { return error_; }

  void set_input_type(std::size_t port, std::uint64_t type_id);
  void set_output_type(std::size_t port, std::uint64_t type_id);
  void set_input_any(std::size_t port) { set_input_type(port, 0); }
  void set_output_any(std::size_t port) { set_output_type(port, 0); }
  // Appends the name as given (duplicates kept); an empty name is recorded
  // as an error instead.
  void require_side_packet(std::string_view name);
  // Stored only when no error is stored yet.
  void set_error(std::string text);

 private:
  PortTableRef inputs_;
  PortTableRef outputs_;
  std::vector<std::uint64_t> input_types_;
  std::vector<std::uint64_t> output_types_;
  std::vector<std::string> required_side_packets_;
  std::optional<std::string> error_;
};

}  // namespace vorlit::inline engine
