// CastKernel: converts a dense numeric buffer to another dtype, every
// element through a double.
#include <cstdint>

#include "buffer_map.hpp"
#include "output_buffer.hpp"
#include "vorlit/adapter.hpp"
#include "vorlit/bufutil.hpp"
#include "vorlit/kernel.hpp"

namespace {

// Open resolves the target dtype once, and Process uses it for each buffer: it checks the input,
// allocates an output of the same shape and converts element by element. A bad dtype name fails in
// Open, before any conversion.
class CastKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_type(contract, 0, VORLIT_TYPE_BUFFER);
    vorlit_contract_output_set_type(contract, 0, VORLIT_TYPE_BUFFER);
  }

  std::int32_t Open(vorlit::Context& cc) override {
    out_dt_ = vorlit_bufutil::parse_dtype(cc.OptionStr("dtype", "f32"));
    VORLIT_CHECK(cc, out_dt_ >= 0, "options.dtype unknown/unsupported (u8/i8/u16/i16/i32/i64/f16/f32/f64)");
    return VORLIT_OK;
  }

  std::int32_t Process(vorlit::Context& cc) override {
    VorlitBuffer in{};
    VORLIT_CHECK(cc, cc.Input(0).AsBuffer(&in), "input is not a buffer");
    VORLIT_CHECK(cc, vorlit_bufutil::is_math_dtype(in.dtype), "input dtype is not a supported numeric dtype");
    VORLIT_CHECK(cc, vorlit_bufutil::is_contiguous(in), "input buffer must be contiguous");
    VorlitBuffer out{};
    vorlit::Packet packet = vorlit_kernels::new_output_buffer(cc, in, out_dt_, &out);
    // new_output_buffer has already set the error text, so only the status is left to return.
    if (packet.IsEmpty()) return VORLIT_ERR_KERNEL_FAILED;
    // The identity function leaves just the load and store conversions. Going through double costs
    // precision in large i64 values, even for i64 to i64: 9007199254740993 becomes
    // 9007199254740992.
    vorlit_kernels::map_elements(in.data, static_cast<std::int32_t>(in.dtype), out.data, out_dt_,
                                 vorlit_bufutil::element_count(in), [](double x) { return x; });
    return cc.Emit(0, std::move(packet));
  }

 private:
  std::int32_t out_dt_ = 7;
};

}  // namespace

VORLIT_REGISTER_KERNEL(CastKernel)
