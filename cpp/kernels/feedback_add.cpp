// FeedbackAddKernel: input 0 plus input 1 (0 when input 1 holds no integer),
// for a loop whose back edge feeds input 1.
#include <cstdint>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

class FeedbackAddKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_type(contract, 0, VORLIT_TYPE_I64);
    vorlit_contract_input_set_type(contract, 1, VORLIT_TYPE_I64);
    vorlit_contract_output_set_type(contract, 0, VORLIT_TYPE_I64);
  }

  std::int32_t Process(vorlit::Context& cc) override {
    std::int64_t a = 0;
    if (!cc.Input(0).AsI64(&a)) return VORLIT_OK;
    std::int64_t b = 0;
    if (!cc.Input(1).AsI64(&b)) b = 0;
    return cc.Emit(0, vorlit::Packet::FromI64(
                   static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b))));
  }
};

}  // namespace

VORLIT_REGISTER_KERNEL(FeedbackAddKernel)
