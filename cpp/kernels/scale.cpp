// ScaleKernel: multiplies integers by a fixed factor, wrapping on overflow.
#include <cstdint>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

// Open reads the factor once and Process applies it to each packet; without the option the factor
// is 1 and values pass unchanged.
class ScaleKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_type(contract, 0, VORLIT_TYPE_I64);
    vorlit_contract_output_set_type(contract, 0, VORLIT_TYPE_I64);
  }

  std::int32_t Open(vorlit::Context& cc) override {
    factor_ = cc.OptionI64("factor", 1);
    return VORLIT_OK;
  }

  std::int32_t Process(vorlit::Context& cc) override {
    std::int64_t v = 0;
    VORLIT_CHECK(cc, cc.Input(0).AsI64(&v), "input is not an integer packet");
    // Signed overflow is undefined, while unsigned products wrap modulo 2^64: -3 times 2 becomes
    // 2^64 - 6, which converts back to -6.
    const std::uint64_t product = static_cast<std::uint64_t>(v) * static_cast<std::uint64_t>(factor_);
    return cc.Emit(0, vorlit::Packet::FromI64(static_cast<std::int64_t>(product)));
  }

 private:
  std::int64_t factor_ = 1;
};

}  // namespace

VORLIT_REGISTER_KERNEL(ScaleKernel)
