// ReduceKernel: one 64-bit float (sum, mean, min or max) from a whole dense
// numeric buffer.
#include <cstdint>
#include <cstring>
#include <limits>

#include "buffer_map.hpp"
#include "vorlit/adapter.hpp"
#include "vorlit/bufutil.hpp"
#include "vorlit/kernel.hpp"

namespace {

// Open turns the op name into an index, and Process gathers sum, lowest and highest in one pass
// before that index picks the one to emit. Process only reads the index, and its running values
// are local to the call.
class ReduceKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_type(contract, 0, VORLIT_TYPE_BUFFER);
    vorlit_contract_output_set_type(contract, 0, VORLIT_TYPE_F64);
  }

  std::int32_t Open(vorlit::Context& cc) override {
    const char* op = cc.OptionStr("op", "mean");
    static constexpr const char* kOps[] = {"sum", "mean", "min", "max"};
    // The position in kOps becomes op_, so the order must match the cases in Process: "min" is at
    // 2, and case 2 takes acc.lo.
    for (std::int32_t i = 0; i < 4; ++i) {
      if (op != nullptr && std::strcmp(op, kOps[i]) == 0) {
        op_ = i;
        return VORLIT_OK;
      }
    }
    cc.SetError("options.op must be one of sum/mean/min/max");
    return VORLIT_ERR_KERNEL_FAILED;
  }

  std::int32_t Process(vorlit::Context& cc) override {
    VorlitBuffer in{};
    VORLIT_CHECK(cc, cc.Input(0).AsBuffer(&in), "input is not a buffer");
    VORLIT_CHECK(cc, vorlit_bufutil::is_math_dtype(in.dtype), "input dtype is not a supported numeric dtype");
    // The element walk gets only a pointer and a count, no strides, so gaps between elements could
    // not be skipped.
    VORLIT_CHECK(cc, vorlit_bufutil::is_contiguous(in), "input buffer must be contiguous");
    const std::int64_t n = vorlit_bufutil::element_count(in);
    double result = 0.0;
    // An empty buffer emits 0.0 for every op, which keeps mean from dividing by zero and min from
    // yielding infinity.
    if (n >= 1) {
      struct Acc {
        double sum = 0.0;
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        void operator()(double x) {
          sum = sum + x;
          // Comparisons with NaN are false, so a NaN element leaves hi and lo alone but turns the
          // sum and mean into NaN.
          if (x > hi) hi = x;
          if (x < lo) lo = x;
        }
      } acc;
      vorlit_kernels::for_each_element(in.data, static_cast<std::int32_t>(in.dtype), n, acc);
      switch (op_) {
        case 0: result = acc.sum; break;
        case 1: result = acc.sum / static_cast<double>(n); break;
        case 2: result = acc.lo; break;
        case 3: result = acc.hi; break;
        default: result = 0.0; break;
      }
    }
    return cc.Emit(0, vorlit::Packet::FromF64(result));
  }

 private:
  std::int32_t op_ = 1;
};

}  // namespace

VORLIT_REGISTER_KERNEL(ReduceKernel)
