/*
 * Drives KernelInstance with small C-style kernels that write what they receive into the global
 * calls, so a test can check which callbacks ran, how often and with which pointers. The fixture
 * registers the kernels and clears calls before each test body, since both the registry and the
 * recorder outlive a single test. Tests then go from a name to an instance or a filled contract,
 * call through it, and compare the results with the recorder. Instances whose destruction matters
 * live in an inner block, so the counts after the block include the destructor's work. The
 * recorder has no locking, so the callbacks must stay on the test's own thread.
 */
#include "kernel/instance.hpp"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/registry.hpp"
#include "base/log.hpp"
#include "support/failing_alloc.hpp"
#include "config/records.hpp"

namespace vorlit {
namespace {

// Kernel names are process-wide and permanent: every name here starts with
// "Instance" and is registered once, on first use.

// What the test kernels saw; reset by each test that reads it.
struct Calls {
  int create = 0;
  int open = 0;
  int process = 0;
  int close = 0;
  int destroy = 0;
  int contract = 0;
  std::vector<void*> states;  // the state each open/process/close received
  // Appended by create_state and get_contract_types, so a list with one entry shows that just one
  // of the two has run.
  std::vector<void*> user_data;
};
Calls calls;

// The two tokens serve purely as distinct addresses to compare; their values are never read.
int user_data_token = 0;
int state_token = 0;

void* create_state(void* ud) {
  ++calls.create;
  calls.user_data.push_back(ud);
  return &state_token;
}
// Counts the call, then gives null, which the instance must treat like a kernel with no create at
// all.
void* create_null(void*) {
  ++calls.create;
  return nullptr;
}
void* create_throws(void*) { throw std::runtime_error("no memory for you"); }
// Makes two changes through the opaque handle, which from_handle turns back into the Contract.
// Input port 0 is assumed to exist, so a test that uses this callback needs a contract with at
// least one input.
void get_contract_types(void* ud, VorlitContract* handle) {
  ++calls.contract;
  calls.user_data.push_back(ud);
  Contract* c = Contract::from_handle(handle);
  c->set_input_type(0, VORLIT_TYPE_I64);
  c->require_side_packet("calibration");
}
void get_contract_throws(void*, VorlitContract*) { throw std::logic_error("bad contract code"); }
// Returns 2, neither zero nor negative, so a status reduced to plain success or failure on its way
// back would show up.
std::int32_t open_two(void* state, VorlitContext*) {
  ++calls.open;
  calls.states.push_back(state);
  return 2;
}
std::int32_t process_count(void* state, VorlitContext*) {
  ++calls.process;
  calls.states.push_back(state);
  return 0;
}
std::int32_t process_throws(void*, VorlitContext*) { throw std::runtime_error("kernel bug"); }
std::int32_t close_minus_one(void* state, VorlitContext*) {
  ++calls.close;
  calls.states.push_back(state);
  return -1;
}
// Appends to the same states list as open, process and close. The counter rises before push_back,
// so the call is still counted if push_back throws because allocations are being refused.
void destroy_count(void* state) {
  ++calls.destroy;
  calls.states.push_back(state);
}
// Succeeds, then leaves the thread unable to allocate: whatever the engine
// still has to build after create returns fails.
void* create_then_exhaust_memory(void*) {
  ++calls.create;
  // Stays in force after this callback returns; the test has to end it with
  // stop_failing_allocations.
  testing::fail_allocations(1000);
  return &state_token;
}
// Throws an int, which a handler for std::exception alone would not catch.
void destroy_throws_int(void*) {
  ++calls.destroy;
  throw 7;
}

// SetUp runs before each test, and the registry refuses a name it already holds, so the lookup
// keeps later rounds from failing. ASSERT_TRUE needs a void function and leaves just this helper,
// not its caller.
void register_once(const char* name, vorlit_kernel_vtable vtable, void* user_data = nullptr,
                   std::uint32_t language = kernel::kLanguageC) {
  if (!kernel::lookup(name)) {
    ASSERT_TRUE(kernel::register_with_language(name, vtable, user_data, language));
  }
}

// The table entries stand in the order create, get_contract, open, process, close, destroy; a null
// means the kernel does not supply that callback.
void register_test_kernels() {
  register_once("InstanceProcessOnly", {nullptr, nullptr, nullptr, process_count, nullptr, nullptr});
  register_once("InstanceProcessAndDestroy", {nullptr, nullptr, nullptr, process_count, nullptr, destroy_count});
  // The one kernel here with user data and a language other than the default, so a test can tell
  // that both reach the instance.
  register_once("InstanceFull",
                {create_state, get_contract_types, open_two, process_count, close_minus_one, destroy_count},
                &user_data_token, kernel::kLanguageSdk);
  register_once("InstanceCreateNull", {create_null, nullptr, nullptr, process_count, nullptr, destroy_count});
  register_once("InstanceThrows", {nullptr, get_contract_throws, nullptr, process_throws, nullptr, nullptr});
  register_once("InstanceCreateThrows", {create_throws, nullptr, nullptr, process_count, nullptr, nullptr});
  register_once("InstanceCreateThenMemoryRunsOut",
                {create_then_exhaust_memory, nullptr, nullptr, process_count, nullptr, destroy_count});
  register_once("InstanceDestroyThrows", {create_state, nullptr, nullptr, process_count, nullptr, destroy_throws_int});
}

class KernelInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_test_kernels();
    calls = Calls{};
  }

  // The test callbacks ignore their context, so null port tables are enough. GoogleTest builds a
  // new fixture object for each test, so an error stored here does not carry over.
  Context ctx{"n", "k", nullptr, nullptr, nullptr, nullptr, std::make_shared<GraphShared>(GraphConfig{})};
};

TEST_F(KernelInstanceTest, ProcessOnlyKernelHasNullStateAndAnswersZeroForOpenAndClose) {
  {
    // The inner block ends the instance's life before the destroy count below is read.
    auto instance = KernelInstance::create("InstanceProcessOnly");
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->state(), nullptr);
    EXPECT_EQ(instance->language(), kernel::kLanguageC);
    EXPECT_FALSE(instance->is_route());
    EXPECT_EQ(instance->open(ctx), 0);
    EXPECT_EQ(instance->process(ctx), 0);
    EXPECT_EQ(instance->close(ctx), 0);
    EXPECT_EQ(instance->to_string(), "KernelInstance{`InstanceProcessOnly`}");
    EXPECT_FALSE(instance->route_snapshot().has_value());
    instance->reset_route_counters();  // ignored
  }
  // Open and close have no callback in this table, so the zeros they gave above came from the
  // instance itself.
  EXPECT_EQ(calls.process, 1);
  EXPECT_EQ(calls.destroy, 0);

  // A destroy entry is never called for a null state, whether there is no
  // create or create returned null.
  for (const char* name : {"InstanceProcessAndDestroy", "InstanceCreateNull"}) {
    // SetUp cleared the recorder once for the whole test; without this reset the second kernel
    // would also see the first one's entries.
    calls = Calls{};
    {
      auto instance = KernelInstance::create(name);
      ASSERT_TRUE(instance);
      EXPECT_EQ(instance->process(ctx), 0);
    }
    // The braces build a list with one null element, not an empty list: process did run, and its
    // state was null.
    EXPECT_EQ(calls.states, std::vector<void*>{nullptr}) << name;
    EXPECT_EQ(calls.destroy, 0) << name;
  }
}

TEST_F(KernelInstanceTest, StatefulKernelGetsItsStateEverywhereAndIsDestroyedOnce) {
  {
    auto instance = KernelInstance::create("InstanceFull");
    ASSERT_TRUE(instance);
    EXPECT_EQ(calls.create, 1);
    // One entry means create received the user data and get_contract was not called along the way.
    EXPECT_EQ(calls.user_data, std::vector<void*>{&user_data_token});
    EXPECT_EQ(instance->state(), &state_token);
    EXPECT_EQ(instance->language(), kernel::kLanguageSdk);

    // Statuses come back untouched.
    EXPECT_EQ(instance->open(ctx), 2);
    EXPECT_EQ(instance->process(ctx), 0);
    EXPECT_EQ(instance->close(ctx), -1);

    // Moving hands the state over; the moved-from instance destroys nothing.
    KernelInstance moved = std::move(*instance);
    EXPECT_EQ(moved.state(), &state_token);
    // An explicit destroy on the moved-from object must do nothing, or moved would be left with a
    // state that is already gone.
    instance->destroy();
    EXPECT_EQ(calls.destroy, 0);

    moved.destroy();
    EXPECT_EQ(calls.destroy, 1);
    EXPECT_EQ(moved.state(), nullptr);
    // Nothing is called after destroy.
    EXPECT_EQ(moved.open(ctx), 0);
    EXPECT_EQ(moved.process(ctx), 0);
    // A second explicit call, followed by the destructor at the end of the block; neither may
    // raise the count above 1.
    moved.destroy();
  }
  EXPECT_EQ(calls.destroy, 1) << "dropping after destroy does not destroy again";
  EXPECT_EQ(calls.open, 1);
  EXPECT_EQ(calls.process, 1);
  EXPECT_EQ(calls.close, 1);
  // Four entries: open, process, close and destroy, each with the same pointer. The open and
  // process calls made after destroy add none.
  std::vector<void*> expected(4, &state_token);
  EXPECT_EQ(calls.states, expected);
}

TEST_F(KernelInstanceTest, FillContractCallsGetContractWithUserDataOrLeavesDefaults) {
  // A single input port gives the contract a single input type slot, which is why the lists
  // compared below have one element.
  auto table = std::make_shared<const PortTable>(*PortTable::build("in", std::vector<std::string>{"a"}));

  Contract declared(table, nullptr);
  ASSERT_TRUE(KernelInstance::fill_contract("InstanceFull", declared));
  EXPECT_EQ(calls.contract, 1);
  EXPECT_EQ(calls.create, 0) << "filling a contract creates nothing";
  EXPECT_EQ(calls.user_data, std::vector<void*>{&user_data_token});
  EXPECT_EQ(declared.input_types(), std::vector<std::uint64_t>{VORLIT_TYPE_I64});
  EXPECT_EQ(declared.required_side_packets(), std::vector<std::string>{"calibration"});

  Contract defaults(table, nullptr);
  ASSERT_TRUE(KernelInstance::fill_contract("InstanceProcessOnly", defaults));
  // Without a get_contract callback the port's type keeps its initial 0, and the call still
  // succeeds.
  EXPECT_EQ(defaults.input_types(), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(defaults.required_side_packets().empty());
  EXPECT_FALSE(defaults.error().has_value());
}

// The name lacks one "s", close enough to a registered kernel for the registry to suggest it.
TEST_F(KernelInstanceTest, UnknownNamesGiveTheRegistryErrorWithSuggestion) {
  auto created = KernelInstance::create("InstanceProcesOnly");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), kernel::not_registered_error("InstanceProcesOnly"));
  EXPECT_NE(created.error().message().find("; did you mean `InstanceProcessOnly`?"), std::string::npos);

  Contract contract(nullptr, nullptr);
  Status filled = KernelInstance::fill_contract("InstanceProcesOnly", contract);
  ASSERT_FALSE(filled);
  EXPECT_EQ(filled.error().kind(), ErrorKind::NotFound);
}

TEST_F(KernelInstanceTest, ExceptionsFromKernelCodeStopAtTheInstance) {
  auto instance = KernelInstance::create("InstanceThrows");
  ASSERT_TRUE(instance);
  // Process can only return a number, so the exception becomes -1 and its text is left in the
  // context.
  EXPECT_EQ(instance->process(ctx), -1);
  ASSERT_TRUE(ctx.error().has_value());
  EXPECT_EQ(*ctx.error(), "internal panic: kernel `InstanceThrows` process raised an exception: kernel bug");

  Contract contract(nullptr, nullptr);
  // The call succeeds even though the callback threw. The failure is kept in the contract, so a
  // caller must look at contract.error() as well as the returned status.
  ASSERT_TRUE(KernelInstance::fill_contract("InstanceThrows", contract));
  EXPECT_EQ(contract.error(), "kernel `InstanceThrows` get_contract raised an exception: bad contract code");

  // Create has neither a context nor a contract to hold the text, so the error comes back in the
  // Result.
  auto failed = KernelInstance::create("InstanceCreateThrows");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "internal panic: kernel `InstanceCreateThrows` create raised an exception: no memory for you");
}

// Once create has returned a state, every way out of KernelInstance::create
// (a result or an exception) leaves that state owned or destroyed.
TEST_F(KernelInstanceTest, StateMadeBeforeAFailureIsDestroyedNotLeaked) {
  {
    // Declared outside the try so that a returned instance lives until the block ends, by which
    // time allocations work again.
    std::optional<Result<KernelInstance>> made;
    try {
      made = KernelInstance::create("InstanceCreateThenMemoryRunsOut");
    } catch (const std::bad_alloc&) {
    }
    // Reached whether create returned or threw bad_alloc, and placed ahead of the assertions,
    // which may need memory themselves.
    testing::stop_failing_allocations();
  }
  EXPECT_EQ(calls.create, 1);
  EXPECT_EQ(calls.destroy, 1);
}

// A destroy entry that throws is reported through the log; a log callback
// that throws as well must not end the process from this destructor path.
TEST_F(KernelInstanceTest, ThrowingDestroyIsSurvivedEvenWhenTheLogCallbackThrows) {
  // Static because the callback is passed as a plain function pointer, and a lambda that captures
  // cannot convert to one. The assignment below restarts the count if the test is repeated in one
  // process.
  static int warnings = 0;
  warnings = 0;
  base::set_log_callback(
      [](void*, std::uint32_t, const char*) {
        ++warnings;
        throw 13;
      },
      nullptr);
  {
    auto instance = KernelInstance::create("InstanceDestroyThrows");
    ASSERT_TRUE(instance);
  }
  // The callback is global, so it is removed before anything else can log and run into its throw.
  base::set_log_callback(nullptr, nullptr);
  EXPECT_EQ(calls.destroy, 1);
  // Shows that the exception from destroy was reported once rather than silently dropped.
  EXPECT_EQ(warnings, 1);
}

TEST_F(KernelInstanceTest, RouteInstanceHasNoEntryPointsAndAZeroedSnapshot) {
  RouteConfig config;
  config.routes.push_back(RouteRule{"out0", std::nullopt, true});
  // Takes the configuration directly instead of a registered name and returns an instance, not a
  // Result. The output "out0" is not checked here, as no port table is involved yet.
  KernelInstance route = KernelInstance::create_route(config);
  EXPECT_EQ(route.name(), "__vorlit.route");
  EXPECT_EQ(route.language(), 1u);
  EXPECT_EQ(route.state(), nullptr);
  EXPECT_TRUE(route.is_route());
  EXPECT_EQ(route.open(ctx), 0);
  EXPECT_EQ(route.close(ctx), 0);
  auto snapshot = route.route_snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->config, config);
  // One zeroed entry for the one configured rule, present before any packet has been processed.
  EXPECT_EQ(snapshot->rules, std::vector<RouteRuleCounts>(1));
  EXPECT_EQ(snapshot->unmatched, 0u);
}

}  // namespace
}  // namespace vorlit
