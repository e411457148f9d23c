/*
 * Looks each text up under the arena's lock and inserts it on a miss; entries are never erased or
 * changed, so returned pointers outlive the guard.
 */
#include "base/cstr_arena.hpp"

namespace vorlit::inline engine::base {

const char* CStrArena::intern(std::string_view text) {
  auto guard = lock_.lock();
  auto it = entries_.find(text);
  if (it == entries_.end()) {
    // A C reader would stop at the NUL and take "a\0b" for "a".
    std::string value = text.find('\0') == std::string_view::npos ? std::string(text) : std::string();
    it = entries_.emplace(std::string(text), std::move(value)).first;
  }
  return it->second.c_str();
}

CStrArena& query_name_arena() {
  static CStrArena* arena = new CStrArena;
  return *arena;
}
CStrArena& contract_name_arena() {
  static CStrArena* arena = new CStrArena;
  return *arena;
}
CStrArena& type_name_arena() {
  static CStrArena* arena = new CStrArena;
  return *arena;
}

}  // namespace vorlit::inline engine::base
