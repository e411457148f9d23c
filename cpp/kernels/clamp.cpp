// ClampKernel: limits every element of a dense numeric buffer to [min, max].
#include <cstdint>
#include <limits>

#include "buffer_map.hpp"
#include "output_buffer.hpp"
#include "vorlit/adapter.hpp"
#include "vorlit/bufutil.hpp"
#include "vorlit/kernel.hpp"

namespace {

// Open reads the two bounds, and Process applies them to a new buffer with the input's shape and
// dtype, leaving the input as it was. Elements are compared as doubles, whatever the dtype, and
// the result is converted back when stored.
class ClampKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_type(contract, 0, VORLIT_TYPE_BUFFER);
    vorlit_contract_output_set_type(contract, 0, VORLIT_TYPE_BUFFER);
  }

  std::int32_t Open(vorlit::Context& cc) override {
    // An omitted bound becomes an infinity, which leaves that side unlimited.
    min_ = cc.OptionF64("min", -std::numeric_limits<double>::infinity());
    max_ = cc.OptionF64("max", std::numeric_limits<double>::infinity());
    return VORLIT_OK;
  }

  std::int32_t Process(vorlit::Context& cc) override {
    VorlitBuffer in{};
    VORLIT_CHECK(cc, cc.Input(0).AsBuffer(&in), "input is not a buffer");
    VORLIT_CHECK(cc, vorlit_bufutil::is_math_dtype(in.dtype), "input dtype is not a supported numeric dtype");
    VORLIT_CHECK(cc, vorlit_bufutil::is_contiguous(in), "input buffer must be contiguous");
    const auto dtype = static_cast<std::int32_t>(in.dtype);
    VorlitBuffer out{};
    vorlit::Packet packet = vorlit_kernels::new_output_buffer(cc, in, dtype, &out);
    // The error text was set by new_output_buffer; nothing may be written through the view here.
    if (packet.IsEmpty()) return VORLIT_ERR_KERNEL_FAILED;
    const double lo = min_;
    const double hi = max_;
    // Both comparisons are false against NaN: a NaN element passes, a NaN
    // bound has no effect, and min above max gives max.
    vorlit_kernels::map_elements(in.data, dtype, out.data, dtype, vorlit_bufutil::element_count(in),
                                 [lo, hi](double x) {
                                   // The lower bound goes first, so the upper one wins. With
                                   // bounds 0 and 1, -3 gives 0 and 5 gives 1; with min 4 and max
                                   // 2, 3 is raised to 4 and then cut to 2.
                                   const double t = lo > x ? lo : x;
                                   return hi < t ? hi : t;
                                 });
    return cc.Emit(0, std::move(packet));
  }

 private:
  double min_ = 0.0;
  double max_ = 0.0;
};

}  // namespace

VORLIT_REGISTER_KERNEL(ClampKernel)
