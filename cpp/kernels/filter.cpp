// FilterKernel: forwards integers at or above a threshold; for the others it
// tells consumers that nothing earlier than the next timestamp will come.
#include <cstdint>
#include <limits>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

class FilterKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_type(contract, 0, VORLIT_TYPE_I64);
    vorlit_contract_output_set_type(contract, 0, VORLIT_TYPE_I64);
  }

  std::int32_t Open(vorlit::Context& cc) override {
    threshold_ = cc.OptionI64("threshold", 0);
    return VORLIT_OK;
  }

  std::int32_t Process(vorlit::Context& cc) override {
    std::int64_t v = 0;
    VORLIT_CHECK(cc, cc.Input(0).AsI64(&v), "input is not an integer packet");
    if (v < threshold_) {
      // The bound saturates: the largest timestamp has no successor.
      const std::int64_t ts = cc.InputTimestamp();
      cc.SetNextTimestampBound(0, ts == std::numeric_limits<std::int64_t>::max() ? ts : ts + 1);
      return VORLIT_OK;
    }
    return cc.Forward(0, 0);
  }

 private:
  std::int64_t threshold_ = 0;
};

}  // namespace

VORLIT_REGISTER_KERNEL(FilterKernel)
