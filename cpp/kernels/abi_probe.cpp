// AbiProbeKernel: accepts any packet and does nothing; a graph can name it to
// prove that built-in kernels are registered.
#include <cstdint>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

class AbiProbeKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) { vorlit_contract_input_set_any(contract, 0); }

  std::int32_t Process(vorlit::Context&) override { return VORLIT_OK; }
};

}  // namespace

VORLIT_REGISTER_KERNEL(AbiProbeKernel)
