// Exported kernel registration and contract functions.
//
// A VorlitContract* is the engine Contract's own address, lent to a kernel's
// get_contract for that call. The setters report only through the contract's
// error (the first one is kept); nothing here touches the last error except
// registration, which is a status function.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cstr_arena.hpp"
#include "core/ports.hpp"
#include "ffi/boundary.hpp"
#include "kernel/registry.hpp"
#include "vorlit/vorlit.h"

namespace {

using namespace vorlit::engine;
using namespace vorlit::engine::ffi;

// The answer of a lookup that found nothing. It lies past the end of any table, so port_name
// returns "" for it.
constexpr std::size_t kNoPort = SIZE_MAX;

// Callers test the handle for null before using the result; no test is made here.
Contract* of(VorlitContract* contract) noexcept { return Contract::from_handle(contract); }

// An engaged optional holding 0 is a match on the first port and stays 0.
std::size_t index_or_none(std::optional<std::size_t> found) noexcept { return found ? *found : kNoPort; }

const char* port_name(const PortTable& table, std::size_t port) {
  if (port >= table.size()) return "";
  // The name is interned in base::contract_name_arena, not in the contract, because the contract
  // is only lent for one call and the returned pointer should not depend on it.
  return base::contract_name_arena().intern(table.name(port));
}

// Checks run in a fixed order, language, name, then table, and the first failure decides the
// message. With a bad language and a null table, only the language is reported. Nothing reaches
// the registry until all three pass.
Status register_kernel(const char* name, const vorlit_kernel_vtable* vtable, void* user_data, std::uint32_t language) {
  // kLanguageMax itself is still accepted; the first id refused is one above it.
  if (language > kernel::kLanguageMax) {
    return unexpected(Error::invalid_argument(fmt::format("unknown kernel implementation language id {}", language)));
  }
  const std::optional<std::string_view> n = cstr_arg(name);
  if (!n) return unexpected(Error::invalid_argument("kernel name is empty or not UTF-8"));
  // Placed after the name check so that the message can quote the name.
  if (vtable == nullptr) return unexpected(Error::invalid_argument(fmt::format("kernel `{}` vtable is null", *n)));
  // The registry copies the table and the name; the caller's may go now.
  return kernel::register_with_language(*n, *vtable, user_data, language);
}

}  // namespace

extern "C" {

// The shorter form for kernels written in C: it fixes the language and otherwise shares every
// check with the function below.
VORLIT_EXPORT uint32_t vorlit_register_kernel(const char* name, const vorlit_kernel_vtable* vtable,
                                              void* user_data) noexcept {
  return ffi_status([&] { return register_kernel(name, vtable, user_data, kernel::kLanguageC); });
}

VORLIT_EXPORT uint32_t vorlit_register_kernel_with_language(const char* name, const vorlit_kernel_vtable* vtable,
                                                            void* user_data, uint32_t language) noexcept {
  return ffi_status([&] { return register_kernel(name, vtable, user_data, language); });
}

// A null contract has 0 ports, so a loop over the ports simply does not run.
VORLIT_EXPORT size_t vorlit_contract_num_inputs(VorlitContract* contract) noexcept {
  return contract != nullptr ? of(contract)->num_inputs() : 0;
}

VORLIT_EXPORT size_t vorlit_contract_num_outputs(VorlitContract* contract) noexcept {
  return contract != nullptr ? of(contract)->num_outputs() : 0;
}

VORLIT_EXPORT const char* vorlit_contract_input_name(VorlitContract* contract, size_t port) noexcept {
  // A null contract, a port out of range and a caught exception all give "", so the answer alone
  // does not tell them apart.
  return ffi_boundary<const char*>("", [&] { return contract != nullptr ? port_name(of(contract)->inputs(), port) : ""; });
}

VORLIT_EXPORT const char* vorlit_contract_output_name(VorlitContract* contract, size_t port) noexcept {
  return ffi_boundary<const char*>("",
                                   [&] { return contract != nullptr ? port_name(of(contract)->outputs(), port) : ""; });
}

VORLIT_EXPORT size_t vorlit_contract_input_index(VorlitContract* contract, const char* name) noexcept {
  return ffi_boundary(kNoPort, [&] {
    if (contract == nullptr) return kNoPort;
    // A null name turns into the empty name and is still looked up; only a null contract skips the
    // table.
    return index_or_none(of(contract)->inputs().index_by_name(cstr_arg(name).value_or("")));
  });
}

VORLIT_EXPORT size_t vorlit_contract_output_index(VorlitContract* contract, const char* name) noexcept {
  return ffi_boundary(kNoPort, [&] {
    if (contract == nullptr) return kNoPort;
    return index_or_none(of(contract)->outputs().index_by_name(cstr_arg(name).value_or("")));
  });
}

VORLIT_EXPORT size_t vorlit_contract_input_id(VorlitContract* contract, const char* tag, size_t index) noexcept {
  return ffi_boundary(kNoPort, [&] {
    if (contract == nullptr) return kNoPort;
    // index counts within the tag, while the result numbers the port among all inputs, so the two
    // need not be equal.
    return index_or_none(of(contract)->inputs().id_by_tag(cstr_arg(tag).value_or(""), index));
  });
}

VORLIT_EXPORT size_t vorlit_contract_output_id(VorlitContract* contract, const char* tag, size_t index) noexcept {
  return ffi_boundary(kNoPort, [&] {
    if (contract == nullptr) return kNoPort;
    return index_or_none(of(contract)->outputs().id_by_tag(cstr_arg(tag).value_or(""), index));
  });
}

// Port and type id go to the contract unchecked at this level. The function returns nothing, so a
// kernel gets no direct sign that a setting was refused.
VORLIT_EXPORT void vorlit_contract_input_set_type(VorlitContract* contract, size_t port, uint64_t type_id) noexcept {
  ffi_boundary_void([&] {
    if (contract != nullptr) of(contract)->set_input_type(port, type_id);
  });
}

VORLIT_EXPORT void vorlit_contract_output_set_type(VorlitContract* contract, size_t port, uint64_t type_id) noexcept {
  ffi_boundary_void([&] {
    if (contract != nullptr) of(contract)->set_output_type(port, type_id);
  });
}

VORLIT_EXPORT void vorlit_contract_input_set_any(VorlitContract* contract, size_t port) noexcept {
  ffi_boundary_void([&] {
    if (contract != nullptr) of(contract)->set_input_any(port);
  });
}

VORLIT_EXPORT void vorlit_contract_output_set_any(VorlitContract* contract, size_t port) noexcept {
  ffi_boundary_void([&] {
    if (contract != nullptr) of(contract)->set_output_any(port);
  });
}

VORLIT_EXPORT void vorlit_contract_require_side_packet(VorlitContract* contract, const char* name) noexcept {
  ffi_boundary_void([&] {
    // Tested before the name, because a refused name has to be recorded on a contract.
    if (contract == nullptr) return;
    const std::optional<std::string_view> n = cstr_arg(name);
    // Refused here with the C interface's own text, before the engine's
    // empty-name check could record its different one.
    if (!n || n->empty()) {
      of(contract)->set_error("required side packet name must not be empty or invalid UTF-8");
      return;
    }
    of(contract)->require_side_packet(*n);
  });
}

VORLIT_EXPORT void vorlit_contract_set_error(VorlitContract* contract, const char* text) noexcept {
  ffi_boundary_void([&] {
    if (contract == nullptr) return;
    const std::optional<std::string_view> t = cstr_arg(text);
    // Missing text must still leave an error behind. If it were ignored, as vorlit_ctx_set_error
    // does, a kernel reporting a failure without a usable message would leave its contract with no
    // error from this call.
    if (!t || t->empty()) {
      of(contract)->set_error("GetContract failed without a valid UTF-8 error message");
      return;
    }
    // The text is copied into a string, so the kernel may free its buffer afterwards. As the first
    // error is kept, calling this with "a" and then "b" leaves "a".
    of(contract)->set_error(std::string(*t));
  });
}

}  // extern "C"
