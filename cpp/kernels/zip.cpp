// ZipKernel: the sum of the integers on the ports tagged A and B (inputs 0
// and 1 when untagged), only when both hold one.
#include <cstddef>
#include <cstdint>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

class ZipKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_type(contract, 0, VORLIT_TYPE_I64);
    vorlit_contract_input_set_type(contract, 1, VORLIT_TYPE_I64);
    vorlit_contract_output_set_type(contract, 0, VORLIT_TYPE_I64);
  }

  std::int32_t Open(vorlit::Context& cc) override {
    const std::size_t a = cc.InputId("A", 0);
    const std::size_t b = cc.InputId("B", 0);
    port_a_ = a == SIZE_MAX ? 0 : a;
    port_b_ = b == SIZE_MAX ? 1 : b;
    return VORLIT_OK;
  }

  std::int32_t Process(vorlit::Context& cc) override {
    std::int64_t x = 0;
    if (!cc.Input(port_a_).AsI64(&x)) return VORLIT_OK;
    std::int64_t y = 0;
    if (!cc.Input(port_b_).AsI64(&y)) return VORLIT_OK;
    return cc.Emit(0, vorlit::Packet::FromI64(
                   static_cast<std::int64_t>(static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y))));
  }

 private:
  std::size_t port_a_ = 0;
  std::size_t port_b_ = 1;
};

}  // namespace

VORLIT_REGISTER_KERNEL(ZipKernel)
