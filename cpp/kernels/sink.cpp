// SinkKernel: consumes any packet, counting and logging it.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

// Each packet is counted twice, in the context's counter and in the instance's own packets_, which
// Close reports. Only the timestamp is read, not the payload, so the packet type does not matter.
class SinkKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract* contract) { vorlit_contract_input_set_any(contract, 0); }

  std::int32_t Process(vorlit::Context& cc) override {
    char line[64];
    // The longest timestamp has 20 characters, so the text needs at most 42 bytes with its NUL.
    std::snprintf(line, sizeof line, "received packet @ ts=%lld", static_cast<long long>(cc.InputTimestamp()));
    cc.Log(3, line);
    cc.CounterAdd("sink.packets", 1);
    // Relaxed order is enough, as no other data is published through this count.
    packets_.fetch_add(1, std::memory_order_relaxed);
    return VORLIT_OK;
  }

  // Counts every call since the instance was made, across runs.
  std::int32_t Close(vorlit::Context& cc) override {
    char line[64];
    std::snprintf(line, sizeof line, "processed %lld packets in total",
                  static_cast<long long>(packets_.load(std::memory_order_relaxed)));
    cc.Log(2, line);
    cc.CounterAdd("sink.closed", 1);
    return VORLIT_OK;
  }

 private:
  std::atomic<std::int64_t> packets_{0};
};

}  // namespace

VORLIT_REGISTER_KERNEL(SinkKernel)
