// MuxKernel: forwards data input k + 1, where k is the selector on input 0.
#include <cstdint>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

class MuxKernel final : public vorlit::Kernel {
 public:
  // The data inputs stay undeclared: any payload, any number of them.
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_type(contract, 0, VORLIT_TYPE_I64);
    vorlit_contract_output_set_any(contract, 0);
  }

  std::int32_t Process(vorlit::Context& cc) override {
    std::int64_t k = 0;
    VORLIT_CHECK(cc, cc.Input(0).AsI64(&k), "mux control port (input 0) must be an I64 selector");
    const auto ndata = static_cast<std::int64_t>(cc.NumInputs()) - 1;
    VORLIT_CHECK(cc, k >= 0 && k < ndata, "mux selector out of range (not enough data ports)");
    // A data port with nothing in this input set is an orderly skip (the
    // forward's own text stays in the context); a forward that fails while
    // the port holds packets, say filled through a batch, would lose them
    // and fails the call.
    const std::size_t port = static_cast<std::size_t>(k) + 1;
    const std::int32_t status = cc.Forward(port, 0);
    return cc.InputCount(port) == 0 ? VORLIT_OK : status;
  }
};

}  // namespace

VORLIT_REGISTER_KERNEL(MuxKernel)
