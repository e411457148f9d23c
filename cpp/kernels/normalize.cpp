// NormalizeKernel: forwards packets unchanged; reads, keeps and logs its
// calibration settings at open and reports how the run ended at close.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

// Open gathers the options into members and logs them as one line, Process passes each packet on,
// and Close logs one of two messages depending on the close reason. The settings feed the log line
// only; Process does not read them.
class NormalizeKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_any(contract, 0);
    vorlit_contract_output_set_any(contract, 0);
    vorlit_contract_require_side_packet(contract, "calibration");
  }

  std::int32_t Open(vorlit::Context& cc) override {
    // The one option without a default: if it is missing or has the wrong type, Open fails here,
    // before anything is logged.
    VORLIT_CHECK(cc, cc.RequireOption("scale", &scale_) == VORLIT_OK,
                 "options.scale missing or type mismatch (required option)");
    // The 4 is the capacity of mean_ and std_; change the arrays and these arguments together.
    mean_len_ = cc.OptionF64Array("mean", mean_, 4);
    std_len_ = cc.OptionF64Array("std", std_, 4);
    // Only the low 32 bits are kept.
    roi_x_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(cc.OptionI64("roi.x", 0)));
    roi_y_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(cc.OptionI64("roi.y", 0)));
    has_calibration_ = cc.HasSidePacket("calibration");
    // The scale in the form of %g, but independent of the process locale.
    char scale_text[32];
    // One byte is held back for the terminator written at end. Six significant digits turn 1.0 /
    // 255 into 0.00392157.
    const auto end = std::to_chars(scale_text, scale_text + sizeof scale_text - 1, scale_,
                                   std::chars_format::general, 6).ptr;
    *end = '\0';
    char line[160];
    // snprintf cuts a longer text to 159 characters and still terminates it.
    std::snprintf(line, sizeof line, "scale=%s mean=%zu std=%zu roi=(%d,%d) calib=%s", scale_text, mean_len_,
                  std_len_, static_cast<int>(roi_x_), static_cast<int>(roi_y_), has_calibration_ ? "yes" : "no");
    cc.Log(2, line);
    return VORLIT_OK;
  }

  std::int32_t Process(vorlit::Context& cc) override {
    return cc.Forward(0, 0);
  }

  std::int32_t Close(vorlit::Context& cc) override {
    // Either way Close returns OK; the reason changes only the log level and message.
    if (cc.CloseReason() == vorlit::kCloseNormal) {
      cc.Log(2, "finished normally, result is valid");
    } else {
      cc.Log(1, "abnormal termination, discarding result");
    }
    return VORLIT_OK;
  }

 private:
  double scale_ = 0.0;
  double mean_[4] = {};
  double std_[4] = {};
  std::size_t mean_len_ = 0;
  std::size_t std_len_ = 0;
  std::int32_t roi_x_ = 0;
  std::int32_t roi_y_ = 0;
  bool has_calibration_ = false;
};

}  // namespace

VORLIT_REGISTER_KERNEL(NormalizeKernel)
