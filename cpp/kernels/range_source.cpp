// RangeSourceKernel: a source emitting 0, 1, ..., count - 1, one per call.
#include <atomic>
#include <cstdint>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

class RangeSourceKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) { vorlit_contract_output_set_type(contract, 0, VORLIT_TYPE_I64); }

  // next_ is not reset: an instance that was run through continues where it
  // stopped, so after a complete run it is done at once.
  std::int32_t Open(vorlit::Context& cc) override {
    count_.store(cc.OptionI64("count", 10), std::memory_order_relaxed);
    return VORLIT_OK;
  }

  // Several calls may run at once: each takes its value and advances next_
  // in one compare-and-swap, so every value is emitted once and next_ never
  // passes count_.
  std::int32_t Process(vorlit::Context& cc) override {
    const std::int64_t count = count_.load(std::memory_order_relaxed);
    std::int64_t value = next_.load(std::memory_order_relaxed);
    while (value < count) {
      if (next_.compare_exchange_weak(value, value + 1, std::memory_order_relaxed)) {
        return cc.Emit(0, vorlit::Packet::FromI64(value));
      }
    }
    cc.SourceDone();
    return VORLIT_OK;
  }

 private:
  std::atomic<std::int64_t> count_{10};
  std::atomic<std::int64_t> next_{0};
};

}  // namespace

VORLIT_REGISTER_KERNEL(RangeSourceKernel)
