// SplitKernel: forwards input 0 to every output, in port order.
#include <cstddef>
#include <cstdint>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

// The number of outputs is asked for at run time, in GetContract and again in Process, so with no
// outputs a packet is accepted and goes nowhere.
class SplitKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_any(contract, 0);
    const std::size_t outputs = vorlit_contract_num_outputs(contract);
    for (std::size_t i = 0; i < outputs; ++i) vorlit_contract_output_set_any(contract, i);
  }

  std::int32_t Process(vorlit::Context& cc) override {
    const std::size_t outputs = cc.NumOutputs();
    for (std::size_t i = 0; i < outputs; ++i) {
      // The first failure ends the call: earlier ports were already forwarded to, later ones are
      // not tried.
      if (const std::int32_t status = cc.Forward(0, i); status != VORLIT_OK) return status;
    }
    return VORLIT_OK;
  }
};

}  // namespace

VORLIT_REGISTER_KERNEL(SplitKernel)
