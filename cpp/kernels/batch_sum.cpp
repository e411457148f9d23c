// BatchSumKernel: the wrapping sum of the 64-bit integers batched on input 0.
#include <cstddef>
#include <cstdint>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

// Adds up the batch on input 0 and emits one integer per Process call, 0 when the batch is empty.
class BatchSumKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_type(contract, 0, VORLIT_TYPE_I64);
    vorlit_contract_output_set_type(contract, 0, VORLIT_TYPE_I64);
  }

  std::int32_t Process(vorlit::Context& cc) override {
    const std::size_t n = cc.InputCount(0);
    // Unsigned, since signed overflow is undefined: INT64_MAX plus 1 comes out as INT64_MIN.
    std::uint64_t sum = 0;  // wraps
    for (std::size_t i = 0; i < n; ++i) {
      std::int64_t v = 0;
      // An entry that does not read as I64 adds nothing.
      if (cc.InputAt(0, i).AsI64(&v)) sum += static_cast<std::uint64_t>(v);
    }
    return cc.Emit(0, vorlit::Packet::FromI64(static_cast<std::int64_t>(sum)));
  }
};

}  // namespace

VORLIT_REGISTER_KERNEL(BatchSumKernel)
