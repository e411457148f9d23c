// Makes the library carry the kernel SDK's out-of-line pieces that kernels
// built outside it link against: vorlit::Kernel::Open and Close (the
// defaults), vorlit::Packet::reset and vorlit::Kernel's type information.
// They are inline, so something here must use them for the compiler to emit
// them; the version script exports exactly these, as weak symbols.
//
// This file sees only the SDK's headers: the engine's own Packet and Context
// must never meet the SDK's in one translation unit.
#include <cstdint>
#include <typeinfo>

#include "vorlit/kernel.hpp"

namespace {

// Its vtable refers to the base's Open and Close and its type information
// to the base's.
class KernelDefaults final : public vorlit::Kernel {
 public:
  std::int32_t Process(vorlit::Context&) override { return VORLIT_OK; }
};

[[gnu::used]] vorlit::Kernel* make_kernel_defaults() { return new KernelDefaults; }
[[gnu::used]] void (vorlit::Packet::*const packet_reset)() noexcept = &vorlit::Packet::reset;
[[gnu::used]] const std::type_info* const kernel_type_info = &typeid(vorlit::Kernel);

}  // namespace
