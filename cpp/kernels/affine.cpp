// AffineKernel: y = x * scale + shift over a dense numeric buffer, with an
// optional change of dtype.
#include <cstdint>

#include "buffer_map.hpp"
#include "output_buffer.hpp"
#include "vorlit/adapter.hpp"
#include "vorlit/bufutil.hpp"
#include "vorlit/kernel.hpp"

namespace {

class AffineKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_type(contract, 0, VORLIT_TYPE_BUFFER);
    vorlit_contract_output_set_type(contract, 0, VORLIT_TYPE_BUFFER);
  }

  std::int32_t Open(vorlit::Context& cc) override {
    scale_ = cc.OptionF64("scale", 1.0);
    shift_ = cc.OptionF64("shift", 0.0);
    const char* dtype = cc.OptionStr("dtype", "");
    // An empty dtype means "the input's" on every open, also after an
    // earlier open that named one.
    out_dt_ = -1;
    if (dtype != nullptr && dtype[0] != '\0') {
      out_dt_ = vorlit_bufutil::parse_dtype(dtype);
      VORLIT_CHECK(cc, out_dt_ >= 0, "options.dtype unknown/unsupported");
    }
    return VORLIT_OK;
  }

  std::int32_t Process(vorlit::Context& cc) override {
    VorlitBuffer in{};
    VORLIT_CHECK(cc, cc.Input(0).AsBuffer(&in), "input is not a buffer");
    VORLIT_CHECK(cc, vorlit_bufutil::is_math_dtype(in.dtype), "input dtype is not a supported numeric dtype");
    VORLIT_CHECK(cc, vorlit_bufutil::is_contiguous(in), "input buffer must be contiguous");
    const auto in_dt = static_cast<std::int32_t>(in.dtype);
    const std::int32_t out_dt = out_dt_ >= 0 ? out_dt_ : in_dt;
    VorlitBuffer out{};
    vorlit::Packet packet = vorlit_kernels::new_output_buffer(cc, in, out_dt, &out);
    if (packet.IsEmpty()) return VORLIT_ERR_KERNEL_FAILED;
    const double scale = scale_;
    const double shift = shift_;
    // Two roundings: the product, then the sum (the kernels are built
    // without floating-point contraction, so no fused multiply-add).
    vorlit_kernels::map_elements(in.data, in_dt, out.data, out_dt, vorlit_bufutil::element_count(in),
                                 [scale, shift](double x) {
                                   double y = x * scale;
                                   y = y + shift;
                                   return y;
                                 });
    cc.Emit(0, std::move(packet));
    return VORLIT_OK;
  }

 private:
  double scale_ = 1.0;
  double shift_ = 0.0;
  std::int32_t out_dt_ = -1;
};

}  // namespace

VORLIT_REGISTER_KERNEL(AffineKernel)
