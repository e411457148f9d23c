/*
 * Writes a YAML tree as compact JSON by walking it with an explicit stack and building an ordered
 * JSON value on the way. shell makes an empty container or a finished scalar for a node, and the
 * loop then fills the open containers from the innermost outwards. A node reached through several
 * parents is written out in full at each place.
 */
#include "yaml/json.hpp"

#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlit::inline engine::yaml {

std::optional<std::string> to_json(Node root) {
  using json = nlohmann::ordered_json;
  auto scalar_json = [](Node n) -> json {
    Scalar s = n.scalar();
    switch (s.type) {
      case Scalar::Type::Null: return json(nullptr);
      case Scalar::Type::Bool: return json(s.boolean);
      case Scalar::Type::Int: return json(s.int_value);
      case Scalar::Type::UInt: return json(s.uint_value);
      case Scalar::Type::Float: return json(s.float_value);
      case Scalar::Type::String: return json(std::string(s.text));
    }
    return json(nullptr);
  };
  auto shell = [&](Node n) -> json {
    if (n.is_sequence()) return json::array();
    if (n.is_mapping()) return json::object();
    return scalar_json(n);
  };

  // Depth-first with an explicit stack: only the innermost open container
  // grows, so the pointers held for its ancestors stay valid.
  struct Frame {
    Node node;
    json* target;
    std::size_t next = 0;
    std::unordered_set<std::string_view> seen;
  };
  json out = shell(root);
  std::vector<Frame> stack;
  if (!root.is_scalar()) stack.push_back(Frame{root, &out, 0, {}});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.node.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on first, so a skipped duplicate key is not visited again.
    std::size_t i = f.next++;
    Node child;
    json* slot = nullptr;
    if (f.node.is_sequence()) {
      child = f.node.item(i);
      slot = &f.target->emplace_back(shell(child));
    } else {
      Node key = f.node.key(i);
      if (!key.is_scalar()) return std::nullopt;
      // Keys are compared by text alone, so `1` and `"1"` collide, while `16` and `0x10` stay two
      // keys.
      if (!f.seen.insert(key.text()).second) continue;  // the first entry wins
      child = f.node.value(i);
      // Keys are unique by construction here; append without the object's
      // own linear search.
      auto& entries = static_cast<json::object_t::Container&>(f.target->get_ref<json::object_t&>());
      slot = &entries.emplace_back(std::string(key.text()), shell(child)).second;
    }
    // push_back may move the frames and leave f dangling, so it is the last step of the round.
    if (!child.is_scalar()) stack.push_back(Frame{child, slot, 0, {}});
  }
  try {
    // dump throws on strings that are not valid UTF-8.
    return out.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace vorlit::inline engine::yaml
