// PassThroughKernel: forwards input 0 to output 0, shared, not copied.
#include <cstdint>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

// The contract accepts any payload on both ports, and Process returns Forward's status as its own,
// so a failed forward fails the call.
class PassThroughKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_any(contract, 0);
    vorlit_contract_output_set_any(contract, 0);
  }

  std::int32_t Process(vorlit::Context& cc) override {
    return cc.Forward(0, 0);
  }
};

}  // namespace

VORLIT_REGISTER_KERNEL(PassThroughKernel)
