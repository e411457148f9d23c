// vorlit::KernelAdapter and VORLIT_REGISTER_KERNEL: exceptions at the C
// boundary, null states and contexts, thread exit inside a kernel, defaults,
// destruction and duplicate names.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "../support/c_runner.hpp"
#include "vorlit/adapter.hpp"
#include "vorlit/kernel.hpp"

namespace {

using vorlit_test::CRunner;

// The tests share these counters, and kernels from other tests bump them too, so a test that
// checks a count zeroes it first.
int constructed = 0;
int destroyed = 0;
int process_calls = 0;

class SdkThrowingProcessKernel final : public vorlit::Kernel {
 public:
  std::int32_t Process(vorlit::Context&) override {
    // Counted before the throw, so the tally shows that the body was entered even though the call
    // never returns normally.
    ++process_calls;
    throw std::runtime_error("process went wrong");
  }
};

class SdkThrowingCloseKernel final : public vorlit::Kernel {
 public:
  std::int32_t Process(vorlit::Context&) override { return VORLIT_OK; }
  // An int carries no text of its own, so the message the test expects names only the method that
  // threw.
  std::int32_t Close(vorlit::Context&) override { throw 42; }
};

class SdkThrowingOpenKernel final : public vorlit::Kernel {
 public:
  // A thrown string literal is not a std::exception either: its characters do not show up in the
  // expected error.
  std::int32_t Open(vorlit::Context&) override { throw "no text"; }
  std::int32_t Process(vorlit::Context&) override { return VORLIT_OK; }
};

class SdkThrowingContractKernel final : public vorlit::Kernel {
 public:
  // Static, so it can fail before any kernel object exists; the error then surfaces when the
  // runner is created, not when it is started.
  static void GetContract(VorlitContract*) { throw std::invalid_argument("bad ports"); }
  std::int32_t Process(vorlit::Context&) override { return VORLIT_OK; }
};

class SdkOddContractKernel final : public vorlit::Kernel {
 public:
  static void GetContract(VorlitContract*) { throw 7; }
  std::int32_t Process(vorlit::Context&) override { return VORLIT_OK; }
};

class SdkThrowingConstructorKernel final : public vorlit::Kernel {
 public:
  // The create entry returns a pointer and no status, so this failure can only show up as a null
  // state in later calls.
  SdkThrowingConstructorKernel() { throw std::runtime_error("cannot construct"); }
  std::int32_t Process(vorlit::Context&) override { return VORLIT_OK; }
};

// Counts its lifetime; defines neither Open nor Close.
class SdkCountedKernel final : public vorlit::Kernel {
 public:
  SdkCountedKernel() { ++constructed; }
  ~SdkCountedKernel() override { ++destroyed; }
  std::int32_t Process(vorlit::Context& cc) override {
    // One value per call on output 0 lets a test count Process calls by draining that output.
    cc.Emit(0, vorlit::Packet::FromI64(1));
    return VORLIT_OK;
  }
};

// Ends its thread from inside Process; the guard's destructor proves that
// the unwinding ran through the kernel's frames.
bool unwound = false;
// Stays false unless control comes back from the process entry to the thread function.
bool returned_after_exit = false;
class SdkThreadExitKernel final : public vorlit::Kernel {
 public:
  std::int32_t Process(vorlit::Context&) override {
    struct Guard {
      ~Guard() { unwound = true; }
    } guard;
    // Needs no return statement after it, since pthread_exit does not come back.
    pthread_exit(nullptr);
  }
};

// Two classes of one name: the first registration stays in force.
namespace first {
class SdkDuplicateKernel final : public vorlit::Kernel {
 public:
  std::int32_t Process(vorlit::Context& cc) override {
    cc.Emit(0, vorlit::Packet::FromI64(1));
    return VORLIT_OK;
  }
};
// Must stay above the registration in namespace second: the test expects the value 1, which only
// this class emits.
VORLIT_REGISTER_KERNEL(SdkDuplicateKernel)
}  // namespace first
namespace second {
class SdkDuplicateKernel final : public vorlit::Kernel {
 public:
  std::int32_t Process(vorlit::Context& cc) override {
    // Emits 2 where the other class emits 1, so the output tells which of the two was run.
    cc.Emit(0, vorlit::Packet::FromI64(2));
    return VORLIT_OK;
  }
};
VORLIT_REGISTER_KERNEL(SdkDuplicateKernel)
}  // namespace second

}  // namespace

// SdkThreadExitKernel is not in this list because its test calls the adapter table directly and
// needs no registered name.
VORLIT_REGISTER_KERNEL(SdkThrowingProcessKernel)
VORLIT_REGISTER_KERNEL(SdkThrowingCloseKernel)
VORLIT_REGISTER_KERNEL(SdkThrowingOpenKernel)
VORLIT_REGISTER_KERNEL(SdkThrowingContractKernel)
VORLIT_REGISTER_KERNEL(SdkOddContractKernel)
VORLIT_REGISTER_KERNEL(SdkThrowingConstructorKernel)
VORLIT_REGISTER_KERNEL(SdkCountedKernel)

namespace {

const std::string kFailed = "kernel failed: [kernel_runner] ";

TEST(SdkAdapter, ExceptionsBecomeStatus3WithTheirText) {
  {
    CRunner runner("SdkThrowingProcessKernel", 0, 0);
    ASSERT_TRUE(runner) << vorlit_test::last_error();
    // No start() comes first; the expected text is the one thrown by Process, so opening the
    // kernel did not fail.
    EXPECT_EQ(runner.process(1), VORLIT_ERR_KERNEL_FAILED);
    EXPECT_EQ(vorlit_test::last_error(), kFailed + "process went wrong");
  }
  {
    CRunner runner("SdkThrowingCloseKernel", 0, 0);
    ASSERT_TRUE(runner) << vorlit_test::last_error();
    // Asserted, so that the failing status below can come only from Close and not from an open
    // that went wrong.
    ASSERT_EQ(runner.start(), VORLIT_OK);
    EXPECT_EQ(runner.close(), VORLIT_ERR_KERNEL_FAILED);
    EXPECT_EQ(vorlit_test::last_error(), kFailed + "Close threw a non-std exception");
  }
  {
    CRunner runner("SdkThrowingOpenKernel", 0, 0);
    ASSERT_TRUE(runner) << vorlit_test::last_error();
    EXPECT_EQ(runner.start(), VORLIT_ERR_KERNEL_FAILED);
    EXPECT_EQ(vorlit_test::last_error(), kFailed + "Open threw a non-std exception");
  }
}

TEST(SdkAdapter, ThrowingGetContractFailsRunnerCreation) {
  // The temporary runner converts to false when creation fails, and the error text is read
  // straight afterwards, before another call can replace it.
  EXPECT_FALSE(CRunner("SdkThrowingContractKernel", 0, 0));
  EXPECT_EQ(vorlit_test::last_error(), "invalid argument or config: kernel runner contract: bad ports");
  EXPECT_FALSE(CRunner("SdkOddContractKernel", 0, 0));
  EXPECT_EQ(vorlit_test::last_error(),
            "invalid argument or config: kernel runner contract: C++ GetContract threw a non-standard exception");
}

// A kernel that cannot be constructed leaves a null state: every open fails
// with the engine's generic text.
TEST(SdkAdapter, ThrowingConstructorFailsEveryOpenWithoutText) {
  CRunner runner("SdkThrowingConstructorKernel", 0, 0);
  // Creation still succeeds here, as the constructor's failure is not noticed until the kernel is
  // opened.
  ASSERT_TRUE(runner) << vorlit_test::last_error();
  // The second round shows that a failed open leaves the runner giving the same status and text
  // again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(runner.start(), VORLIT_ERR_KERNEL_FAILED);
    EXPECT_EQ(vorlit_test::last_error(), kFailed + "returned status code 3");
  }
  EXPECT_EQ(runner.process(1), VORLIT_ERR_KERNEL_FAILED);
}

// Calls the table entries directly, without a runner, to pin what they do with null arguments. A
// null state must give the failure status before any kernel code runs.
TEST(SdkAdapter, NullStateAndNullContext) {
  using Adapter = vorlit::KernelAdapter<SdkThrowingProcessKernel>;
  process_calls = 0;
  EXPECT_EQ(Adapter::kTable.open(nullptr, nullptr), VORLIT_ERR_KERNEL_FAILED);
  EXPECT_EQ(Adapter::kTable.process(nullptr, nullptr), VORLIT_ERR_KERNEL_FAILED);
  EXPECT_EQ(Adapter::kTable.close(nullptr, nullptr), VORLIT_ERR_KERNEL_FAILED);
  EXPECT_EQ(process_calls, 0);
  // Has no result to check: the test passes this point if the call returns.
  Adapter::kTable.destroy(nullptr);

  // A throwing kernel with a null context: status 3 and nothing stored.
  void* state = Adapter::kTable.create(nullptr);
  ASSERT_NE(state, nullptr);
  // With a live state the kernel does run and throw, but there is no context to keep its text, so
  // the status is all the caller gets.
  EXPECT_EQ(Adapter::kTable.process(state, nullptr), VORLIT_ERR_KERNEL_FAILED);
  EXPECT_EQ(process_calls, 1);
  Adapter::kTable.destroy(state);
}

TEST(SdkAdapter, TableIsFullyFilledAndDefaultsReturnZero) {
  using Adapter = vorlit::KernelAdapter<SdkCountedKernel>;
  const vorlit_kernel_vtable& t = Adapter::kTable;
  EXPECT_TRUE(t.create && t.get_contract && t.open && t.process && t.close && t.destroy);
  constructed = 0;
  destroyed = 0;
  void* state = t.create(nullptr);
  ASSERT_NE(state, nullptr);
  // The kernel overrides neither method, so both zero results come from the inherited defaults,
  // which also have to cope with a null context here.
  EXPECT_EQ(t.open(state, nullptr), VORLIT_OK);
  EXPECT_EQ(t.close(state, nullptr), VORLIT_OK);
  t.destroy(state);
  EXPECT_EQ(constructed, 1);
  EXPECT_EQ(destroyed, 1);
}

TEST(SdkAdapter, RunnerDestroysTheKernelOnce) {
  constructed = 0;
  destroyed = 0;
  {
    CRunner runner("SdkCountedKernel", 0, 1);
    ASSERT_TRUE(runner) << vorlit_test::last_error();
    ASSERT_EQ(runner.process(1), VORLIT_OK);
    ASSERT_EQ(runner.close(), VORLIT_OK);
    ASSERT_EQ(runner.process(2), VORLIT_OK);  // reopens the same instance
    // Two values of 1 mean that both Process calls ran, one before and one after the close.
    EXPECT_EQ(runner.drain_i64(0), (std::vector<std::int64_t>{1, 1}));
  }
  // Checked after the inner block, because the runner must be gone before the destructor count is
  // final.
  EXPECT_EQ(constructed, 1);
  EXPECT_EQ(destroyed, 1);
}

// Has the signature pthread_create asks for; the argument is the kernel state. The null context
// does no harm, as this kernel never touches its context.
void* call_exiting_kernel(void* state) {
  vorlit::KernelAdapter<SdkThreadExitKernel>::kTable.process(state, nullptr);
  returned_after_exit = true;
  return nullptr;
}

// pthread_exit unwinds through the adapter, which must let it pass: a
// swallowed thread-exit unwind aborts the process.
TEST(SdkAdapter, ThreadExitInsideProcessEndsOnlyThatThread) {
  using Adapter = vorlit::KernelAdapter<SdkThreadExitKernel>;
  void* state = Adapter::kTable.create(nullptr);
  ASSERT_NE(state, nullptr);
  unwound = false;
  returned_after_exit = false;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, &call_exiting_kernel, state), 0);
  // Joining first orders the thread's writes before the reads below, which is why the two flags
  // can be plain bools.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(returned_after_exit);
  // Only the thread ended, not the kernel object, so the state is still owned here and has to be
  // destroyed.
  Adapter::kTable.destroy(state);
}

TEST(SdkRegistration, TakenNameKeepsTheFirstRegistration) {
  CRunner runner("SdkDuplicateKernel", 0, 1);
  ASSERT_TRUE(runner) << vorlit_test::last_error();
  ASSERT_EQ(runner.process(1), VORLIT_OK);
  EXPECT_EQ(runner.drain_i64(0), std::vector<std::int64_t>{1});
  // The refusal is the registry's, reported only to a caller that asks.
  EXPECT_EQ(vorlit::KernelAdapter<second::SdkDuplicateKernel>::Register("SdkDuplicateKernel"),
            static_cast<std::uint32_t>(VORLIT_ERR_INVALID_ARGUMENT));
}

}  // namespace
