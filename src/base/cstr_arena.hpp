// Arenas of interned C strings: texts handed across the C edge that must
// outlive the call that returns them.
//
// Locks: each arena has its own "string pool lock", never held while taking
// any other engine lock.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/named_mutex.hpp"

namespace vorlit::inline engine::base {

// Maps texts to C strings that stay valid as long as the arena.
class CStrArena {
 public:
  CStrArena() = default;
  CStrArena(const CStrArena&) = delete;
  CStrArena& operator=(const CStrArena&) = delete;

  // The same text always gives the same pointer; a text with a NUL byte gets
  // "" under its own entry. A known text is found without allocating.
  const char* intern(std::string_view text);

 private:
  NamedMutex lock_{"string pool lock"};
  // guarded by lock_; map nodes never move, so the values' C strings are stable.
  std::map<std::string, std::string, std::less<>> entries_;
};

// Process-wide arenas, created on first use and never destroyed.
CStrArena& query_name_arena();     // names returned by the graph queries
CStrArena& contract_name_arena();  // contract port names
CStrArena& type_name_arena();      // type names

}  // namespace vorlit::inline engine::base
