// StringifyKernel: the decimal text of an integer as a string packet.
#include <charconv>
#include <cstdint>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

class StringifyKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_type(contract, 0, VORLIT_TYPE_I64);
    vorlit_contract_output_set_type(contract, 0, VORLIT_TYPE_STR);
  }

  std::int32_t Process(vorlit::Context& cc) override {
    std::int64_t v = 0;
    VORLIT_CHECK(cc, cc.Input(0).AsI64(&v), "input is not an integer packet");
    char text[24];  // sign, 19 digits, NUL
    const auto end = std::to_chars(text, text + sizeof text - 1, v).ptr;
    *end = '\0';
    return cc.Emit(0, vorlit::Packet::FromStr(text));
  }
};

}  // namespace

VORLIT_REGISTER_KERNEL(StringifyKernel)
