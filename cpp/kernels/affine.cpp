// AffineKernel: y = x * scale + shift over a dense numeric buffer, with an
// optional change of dtype.
#include <cstdint>
#include <cstring>

#include "buffer_map.hpp"
#include "output_buffer.hpp"
#include "vorlit/adapter.hpp"
#include "vorlit/bufutil.hpp"
#include "vorlit/kernel.hpp"

namespace {

// The equal-dtype floating loops, the common case, also built for AVX2 and
// picked at load time when the processor has it (twice the doubles per
// instruction). Each element is widened to double, multiplied, then added,
// and narrowed once, every step rounded on its own: AVX2 alone brings no
// fused multiply-add and the kernels are built without contraction.
// Elements go through memcpy since adopted memory need not be aligned.
// The AVX2 clones are picked by an ifunc resolver that the dynamic loader runs
// while relocating the library; under ThreadSanitizer that happens before the
// sanitizer runtime is up and crashes every instrumented program at load.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VORLIT_AFFINE_CLONES
#else
#define VORLIT_AFFINE_CLONES __attribute__((target_clones("avx2", "default")))
#endif

template <class T>
inline void affine_same(const unsigned char* src, unsigned char* dst, std::int64_t n, double scale, double shift) {
  for (std::int64_t i = 0; i < n; ++i) {
    T x;
    std::memcpy(&x, src + static_cast<std::size_t>(i) * sizeof(T), sizeof(T));
    double y = static_cast<double>(x) * scale;
    y = y + shift;
    const T out = static_cast<T>(y);
    std::memcpy(dst + static_cast<std::size_t>(i) * sizeof(T), &out, sizeof(T));
  }
}

VORLIT_AFFINE_CLONES void affine_f32(const unsigned char* src, unsigned char* dst,
                                                                  std::int64_t n, double scale, double shift) {
  affine_same<float>(src, dst, n, scale, shift);
}

VORLIT_AFFINE_CLONES void affine_f64(const unsigned char* src, unsigned char* dst,
                                                                  std::int64_t n, double scale, double shift) {
  affine_same<double>(src, dst, n, scale, shift);
}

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
    const std::int64_t n = vorlit_bufutil::element_count(in);
    const auto* src = static_cast<const unsigned char*>(in.data);
    auto* dst = static_cast<unsigned char*>(out.data);
    if (in_dt == out_dt && in_dt == static_cast<std::int32_t>(VORLIT_DTYPE_F32)) {
      affine_f32(src, dst, n, scale, shift);
    } else if (in_dt == out_dt && in_dt == static_cast<std::int32_t>(VORLIT_DTYPE_F64)) {
      affine_f64(src, dst, n, scale, shift);
    } else {
      // Two roundings: the product, then the sum (the kernels are built
      // without floating-point contraction, so no fused multiply-add).
      vorlit_kernels::map_elements(src, in_dt, dst, out_dt, n, [scale, shift](double x) {
        double y = x * scale;
        y = y + shift;
        return y;
      });
    }
    return cc.Emit(0, std::move(packet));
  }

 private:
  double scale_ = 1.0;
  double shift_ = 0.0;
  std::int32_t out_dt_ = -1;
};

}  // namespace

VORLIT_REGISTER_KERNEL(AffineKernel)
