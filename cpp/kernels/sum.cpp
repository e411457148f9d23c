// SumKernel: the wrapping sum of a run's integers, emitted once at close.
#include <atomic>
#include <cstdint>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

class SumKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) {
    vorlit_contract_input_set_type(contract, 0, VORLIT_TYPE_I64);
    vorlit_contract_output_set_type(contract, 0, VORLIT_TYPE_I64);
  }

  std::int32_t Open(vorlit::Context&) override {
    total_.store(0, std::memory_order_relaxed);
    return VORLIT_OK;
  }

  // Several calls may run at once; the atomic add loses none of them.
  std::int32_t Process(vorlit::Context& cc) override {
    std::int64_t v = 0;
    if (cc.Input(0).AsI64(&v)) total_.fetch_add(static_cast<std::uint64_t>(v), std::memory_order_relaxed);
    return VORLIT_OK;
  }

  // The total is cleared as it is emitted: a graph reset does not reopen the
  // kernel, and the next run must sum afresh.
  std::int32_t Close(vorlit::Context& cc) override {
    vorlit::Packet total = vorlit::Packet::FromI64(static_cast<std::int64_t>(total_.exchange(0, std::memory_order_relaxed)));
    total.SetTimestamp(vorlit::kTimestampPostStream);
    return cc.Emit(0, std::move(total));
  }

 private:
  std::atomic<std::uint64_t> total_{0};
};

}  // namespace

VORLIT_REGISTER_KERNEL(SumKernel)
