/*
 * Drives single kernels through KernelRunner and checks what a call returns, what it queues and
 * what state it leaves behind. The small kernels at the top record their entry points in the
 * global `events` or count calls in `typed_calls`; the fixture registers them and resets both
 * globals before a test body runs. A test creates a runner, stages or passes inputs, calls
 * process, then looks at the returned packets, the output queue and the log. The order checked
 * throughout is contract, create, open, process, close, destroy, with open happening lazily on the
 * first process. Because the log is global, these tests cannot share a process in parallel.
 */
#include "kernel/runner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kernel/registry.hpp"
#include "kernel/api.hpp"
#include "config/records.hpp"

namespace vorlit {
namespace {

// Small C-table kernels. Registrations are process-wide and permanent, so
// every name starts with "Runner" and is registered once, on first use. The
// kernels reach the engine Context through the handle they are lent.

std::vector<std::string> events;  // entry points called, in order

// Per-instance state, allocated by probe_create and freed by probe_destroy. The count starts at 0
// and is incremented before use, so the first packet of a new instance holds 1.
struct ProbeState {
  int calls = 0;
};

// The returned pointer comes back as the `state` argument of process and destroy, which cast it to
// ProbeState; the three must agree on the type.
void* probe_create(void*) {
  events.push_back("create");
  return new ProbeState;
}
// Declares no port types, which is why the same output may carry an I64 from process and a text
// from close.
void probe_contract(void*, VorlitContract*) { events.push_back("contract"); }
// Fails while the option fail_open is true; the text names the attempt.
std::int32_t probe_open(void*, VorlitContext* handle) {
  events.push_back("open");
  KernelCtx kc(*Context::from_handle(handle));
  // Read again on each open, so a test can make one attempt fail and a later one succeed by
  // changing the options in between.
  if (kc.option_bool("fail_open", false)) {
    // The runner puts its own prefix in front of this text: callers see "kernel failed:
    // [kernel_runner] not ready".
    kc.set_error("not ready");
    return 1;
  }
  return 0;
}
// Emits the call number (Unset timestamp) on out0; status option_i64("status").
std::int32_t probe_process(void* state, VorlitContext* handle) {
  events.push_back("process");
  KernelCtx kc(*Context::from_handle(handle));
  auto* s = static_cast<ProbeState*>(state);
  (void)kc.emit(0, Packet::from_i64(++s->calls));
  // The status is returned after the emit on purpose: with status 9 there is already a staged
  // packet, and the runner has to drop it rather than queue it.
  return static_cast<std::int32_t>(kc.option_i64("status", 0));
}
// The packet has no timestamp of its own, so the close test can tell whether the runner stamps it.
// It expects that the runner does not.
std::int32_t probe_close(void*, VorlitContext* handle) {
  events.push_back("close");
  Context* ctx = Context::from_handle(handle);
  (void)ctx->emit(0, Packet::from_string("bye"));
  return 0;
}
// Logged before the delete, so that `events` shows destroy coming after close when a runner is
// dropped.
void probe_destroy(void* state) {
  events.push_back("destroy");
  delete static_cast<ProbeState*>(state);
}

// in0: F64, in1: any; out0: I64. Counts its calls; emits an I64 and then,
// when in1 holds the text "bad", a text on out0.
int typed_calls = 0;
// Input 1 is left undeclared, so packets of different types pass there; only input 0 and output 0
// are checked against a type.
void typed_contract(void*, VorlitContract* handle) {
  KernelContract kc(*Contract::from_handle(handle));
  kc.input_type(0, VORLIT_TYPE_F64);
  kc.output_type(0, VORLIT_TYPE_I64);
}
std::int32_t typed_process(void*, VorlitContext* handle) {
  // Counted before anything else, so a count of 0 proves that the runner refused the call without
  // entering the kernel.
  ++typed_calls;
  Context* ctx = Context::from_handle(handle);
  (void)ctx->emit(0, Packet::from_i64(1));
  // An absent input gives a null pointer, hence the test before it is read. The text is emitted
  // after the valid I64, so the failing call has both a good and a bad packet staged on the same
  // port.
  const Packet* second = ctx->input(1);
  if (second && second->as_str() == "bad") (void)ctx->emit(0, Packet::from_string("oops"));
  return 0;
}

// An empty side packet name is refused by the contract, which makes runner creation fail before
// create is reached.
void bad_contract(void*, VorlitContract* handle) {
  KernelContract kc(*Contract::from_handle(handle));
  kc.require_side_packet("");
}

// Requires the side packet "calibration" and emits it.
void side_contract(void*, VorlitContract* handle) { Contract::from_handle(handle)->require_side_packet("calibration"); }
// The side packet is dereferenced without a check because the contract requires it: the runner
// refuses to process until it has been set.
std::int32_t side_process(void*, VorlitContext* handle) {
  Context* ctx = Context::from_handle(handle);
  (void)ctx->emit(0, *ctx->side_packet("calibration"));
  return 0;
}

// Forwards in0 to out0 and fails with status 4 without a text when in0 is
// absent.
std::int32_t forward_process(void*, VorlitContext* handle) {
  Context* ctx = Context::from_handle(handle);
  // A failed forward becomes a bare status with no error text, so the runner has to make up the
  // message from the number.
  if (!ctx->forward(0, 0)) return 4;
  return 0;
}

// SetUp runs before every test while the registry lasts for the whole process, so the lookup keeps
// the second and later tests from registering a name twice. ASSERT_TRUE leaves only this helper,
// which must therefore return void.
void register_once(const char* name, vorlit_kernel_vtable vtable) {
  if (!kernel::lookup(name)) {
    ASSERT_TRUE(kernel::register_kernel(name, vtable, nullptr));
  }
}

// Shared by all tests here. It provides the registered kernels, empty logs and a helper that
// builds a runner.
class KernelRunnerTest : public ::testing::Test {
 protected:
  // The entries of each table are create, contract, open, process, close and destroy, in that
  // order; nullptr marks one the kernel does not supply.
  void SetUp() override {
    register_once("RunnerProbe", {probe_create, probe_contract, probe_open, probe_process, probe_close, probe_destroy});
    register_once("RunnerTyped", {nullptr, typed_contract, nullptr, typed_process, nullptr, nullptr});
    // Uses the logging create and destroy, so that a create that ran despite the refused contract
    // would show up in `events`.
    register_once("RunnerBadContract", {probe_create, bad_contract, nullptr, probe_process, nullptr, probe_destroy});
    register_once("RunnerSide", {nullptr, side_contract, nullptr, side_process, nullptr, nullptr});
    register_once("RunnerForward", {nullptr, nullptr, nullptr, forward_process, nullptr, nullptr});
    // Clearing comes last, so a test sees only the entry points its own runners cause. Runners of
    // an earlier test are locals and have been dropped by then.
    events.clear();
    typed_calls = 0;
  }

  // Uses EXPECT_TRUE because an ASSERT cannot be used in a function that returns a value. On
  // failure the error is recorded and the caller gets a null pointer.
  static std::unique_ptr<KernelRunner> make(const char* name, std::size_t n_in, std::size_t n_out) {
    auto runner = KernelRunner::create(name, n_in, n_out);
    EXPECT_TRUE(runner.has_value()) << (runner ? "" : runner.error().display());
    return runner ? std::move(*runner) : nullptr;
  }
};

// Dereferences every step without a check, so use it only on a packet known to hold a built-in
// I64.
std::int64_t i64_of(const Packet& p) { return *p.payload()->builtin()->as_i64(); }

TEST_F(KernelRunnerTest, BuildsPortsContextAndInstanceWithContractBeforeCreate) {
  auto runner = make("RunnerProbe", 2, 3);
  ASSERT_TRUE(runner);
  // Checked straight after creation: contract has run before create, and open has not run at all.
  EXPECT_EQ(events, (std::vector<std::string>{"contract", "create"}));
  Context& ctx = runner->context();
  EXPECT_EQ(ctx.node_name(), "kernel_runner");
  EXPECT_EQ(ctx.kernel_name(), "RunnerProbe");
  EXPECT_EQ(ctx.inputs_table().names(), (std::vector<std::string>{"in0", "in1"}));
  EXPECT_EQ(ctx.outputs_table().names(), (std::vector<std::string>{"out0", "out1", "out2"}));
  EXPECT_EQ(ctx.outputs_table().id_by_tag("", 2), 2u);
  EXPECT_EQ(ctx.options().json(), "{}");
  EXPECT_TRUE(ctx.side_packets().empty());
  EXPECT_EQ(ctx.shared().config(), GraphConfig{});
  EXPECT_FALSE(runner->is_open());
}

TEST_F(KernelRunnerTest, CreationFailuresKeepNothing) {
  // One letter more than a registered name, so the lookup has to match the whole name.
  auto unknown = KernelRunner::create("RunnerProbee", 0, 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kernel::not_registered_error("RunnerProbee"));

  auto contract = KernelRunner::create("RunnerBadContract", 0, 1);
  ASSERT_FALSE(contract);
  // The contract's own message is kept, with the runner's "kernel runner contract: " in front of
  // it.
  EXPECT_EQ(contract.error().display(),
            "invalid argument or config: kernel runner contract: required side packet name must not be empty");
  EXPECT_TRUE(events.empty()) << "create never runs for a refused contract";
}

// A process call hands back its own packets and also queues them. The second call, at timestamp
// 20, returns just the packet 2, while the queue then holds 1 and 2.
TEST_F(KernelRunnerTest, OutputsQueueInCallOrderAndEachCallReturnsItsOwn) {
  auto runner = make("RunnerProbe", 0, 1);
  for (std::int64_t ts = 1; ts <= 3; ++ts) {
    auto out = runner->process_pending(Timestamp(ts * 10));
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->size(), 1u);
    // The outer index is the output port and the inner one the packet on that port.
    ASSERT_EQ((*out)[0].size(), 1u);
    EXPECT_EQ(i64_of((*out)[0][0]), ts);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"contract", "create", "open", "process", "process", "process"}))
      << "the first process opens the kernel";
  for (std::int64_t n = 1; n <= 3; ++n) {
    auto p = runner->try_output(0);
    ASSERT_TRUE(p && p->has_value());
    EXPECT_EQ(i64_of(**p), n);
    EXPECT_EQ((*p)->timestamp(), Timestamp(n * 10)) << "an Unset emit takes the call's timestamp";
  }
  // A drained queue is a success without a value, while a port that does not exist is an error;
  // callers have to tell the two apart.
  auto none = runner->try_output(0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto out_of_range = runner->try_output(1);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(), "output port index 1 is out of range");
}

TEST_F(KernelRunnerTest, InputCountAndTypesAreCheckedBeforeTheKernelRuns) {
  auto runner = make("RunnerTyped", 2, 1);

  // The count must match the number of ports exactly. An input that is not there has to be passed
  // as nullopt, not left off the end.
  auto wrong_count = runner->process({Packet::from_f64(1.0)}, Timestamp(1));
  ASSERT_FALSE(wrong_count);
  EXPECT_EQ(wrong_count.error().display(), "invalid argument or config: kernel runner expected 2 inputs, got 1");

  struct Case {
    std::optional<Packet> in0;
    const char* error;  // null: the kernel runs
  };
  // The numbers are type codes: 3 is the declared F64, 2 is an I64 and 0 is an empty packet. An
  // empty packet is still a packet and fails the check, whereas nullopt skips it.
  const Case cases[] = {
      {Packet::from_i64(1), "kernel runner input 0 type mismatch: expected 3, got 2"},
      {Packet(), "kernel runner input 0 type mismatch: expected 3, got 0"},  // present, empty: checked
      {std::nullopt, nullptr},                                             // absent: not checked
      {Packet::from_f64(1.0), nullptr},
  };
  for (const Case& c : cases) {
    // The counter is global and outlives a call, so without this reset the second accepted case
    // would see 2.
    typed_calls = 0;
    auto out = runner->process({c.in0, Packet::from_string("any type")}, Timestamp(1));
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(out.error().message(), c.error);
      EXPECT_EQ(typed_calls, 0);
    } else {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(typed_calls, 1);
    }
  }
}

TEST_F(KernelRunnerTest, AWrongOutputTypeFailsTheCallAndQueuesNothingOfIt) {
  auto runner = make("RunnerTyped", 2, 1);
  ASSERT_TRUE(runner->process({std::nullopt, std::nullopt}, Timestamp(1)));

  // The kernel emits its valid I64 first and then the text, so the type error (2 for I64, 5 for
  // text) comes from the second packet. The call must fail as a whole, not keep the first half.
  auto bad = runner->process({std::nullopt, Packet::from_string("bad")}, Timestamp(2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "kernel failed: kernel runner output 0 type mismatch: expected 2, got 5");
  EXPECT_TRUE(runner->context().outputs(0).empty()) << "staged outputs were discarded";

  // Only the first call's packet is queued; the good I64 of the failed call
  // is gone with the rest.
  auto first = runner->try_output(0);
  // Timestamp 1 identifies the packet as the first call's. The next read finds the queue empty, so
  // nothing stamped 2 got in.
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->timestamp(), Timestamp(1));
  EXPECT_FALSE(runner->try_output(0)->has_value());
}

TEST_F(KernelRunnerTest, KernelFailuresCarryTheNodeNameAndPendingInputsAreAlwaysEmptied) {
  auto runner = make("RunnerForward", 1, 1);
  ASSERT_TRUE(runner->add_input(0, Packet::from_i64(5)));

  // A slot holds one packet per call. The second add is refused instead of replacing the first, so
  // the later process must see 5 and not 6.
  Status twice = runner->add_input(0, Packet::from_i64(6));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(),
            "operation not allowed in current state: kernel runner input port 0 already has a packet for the next "
            "process call");
  Status out_of_range = runner->add_input(1, Packet::from_i64(6));
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(), "input port index 1 is out of range");

  auto ok = runner->process_pending(Timestamp(3));
  ASSERT_TRUE(ok);
  ASSERT_EQ((*ok)[0].size(), 1u);
  EXPECT_EQ(i64_of((*ok)[0][0]), 5) << "the first staged packet is the one processed";
  EXPECT_EQ((*ok)[0][0].timestamp(), Timestamp(3));

  // Nothing staged any more: the kernel finds no input and fails without a
  // text.
  auto failed = runner->process_pending(Timestamp(4));
  ASSERT_FALSE(failed);
  // With no text from the kernel, the message is built from the status. The context keeps no error
  // afterwards, so a later call cannot report a stale one.
  EXPECT_EQ(failed.error().display(), "kernel failed: [kernel_runner] returned status code 4");
  EXPECT_TRUE(runner->context().error() == std::nullopt);

  // A refused call also empties the pending slots.
  auto typed = make("RunnerTyped", 2, 1);
  // Staging accepts an I64 for an F64 port; the type check happens in process. That call fails and
  // drops the packet, so the next one finds the slot empty and succeeds.
  ASSERT_TRUE(typed->add_input(0, Packet::from_i64(1)));
  ASSERT_FALSE(typed->process_pending(Timestamp(1)));
  EXPECT_TRUE(typed->process_pending(Timestamp(2))) << "the rejected packet is not staged any more";
}

TEST_F(KernelRunnerTest, FailedOpenLeavesTheRunnerClosedAndTheNextProcessRetries) {
  auto runner = make("RunnerProbe", 0, 1);
  ASSERT_TRUE(runner->set_options_json(R"({"fail_open": true})"));
  // Two attempts show that a failure is not remembered: process tries open again each time and
  // gives the same error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto out = runner->process_pending(Timestamp(1));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "kernel failed: [kernel_runner] not ready");
    EXPECT_FALSE(runner->is_open());
  }
  ASSERT_TRUE(runner->set_options_json(R"({"fail_open": false})")) << "still not open, so options may change";
  ASSERT_TRUE(runner->process_pending(Timestamp(1)));
  EXPECT_TRUE(runner->is_open());
  // Two failed opens and one that worked. No close follows a failed open, and process runs only
  // after the success.
  EXPECT_EQ(events, (std::vector<std::string>{"contract", "create", "open", "open", "open", "process"}));
  ASSERT_TRUE(runner->open()) << "open when open does nothing";
  EXPECT_EQ(events.back(), "process");
}

TEST_F(KernelRunnerTest, AMissingRequiredSidePacketFailsEveryProcessUntilItIsSet) {
  auto runner = make("RunnerSide", 0, 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Runs twice to show that the refusal repeats and does not leave the runner open; setting the
    // side packet afterwards is still allowed.
    auto out = runner->process_pending(Timestamp(1));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(),
              "invalid argument or config: kernel runner missing required side packet `calibration`");
  }
  Packet calibration = Packet::from_f64(0.5);
  ASSERT_TRUE(runner->set_side_packet("calibration", calibration));
  auto out = runner->process_pending(Timestamp(1));
  ASSERT_TRUE(out) << out.error().display();
  // Only the bodies are compared, since the emitted packet can take the timestamp of the call.
  EXPECT_EQ((*out)[0][0].body(), calibration.body());

  Status late = runner->set_side_packet("calibration", Packet::from_f64(1.0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(),
            "operation not allowed in current state: kernel runner side packets must be set before open");
}

TEST_F(KernelRunnerTest, OptionsChangeOnlyWhileNotOpenAndReadBackFromJson) {
  auto runner = make("RunnerProbe", 0, 1);
  // The first literal holds real newlines and tabs, so whitespace between tokens is covered too.
  // The second is a raw string with a nested object, a null, the largest unsigned 64-bit number
  // and a negative one.
  ASSERT_TRUE(runner->set_options_json(
      "{\n\t\"scale\": 2.5, \"name\": \"a\\\"b\\u00e9\", \"list\": [1, \"x\", 2.5],\n"
      R"(  "roi": {"x": 4, "gone": null}, "big": 18446744073709551615, "neg": -3, "flag": true})"));
  const Options& o = runner->context().options();
  EXPECT_EQ(o.f64("scale"), 2.5);
  EXPECT_EQ(o.str("name"), "a\"b\xc3\xa9");
  EXPECT_EQ(o.count("list"), 3u);
  // A dot in the path steps into a nested object. A key whose value is null still counts as
  // present, as the next check shows.
  EXPECT_EQ(o.i64("roi.x"), 4);
  EXPECT_TRUE(o.has("roi.gone"));
  // 18446744073709551615 is 2^64 - 1, which reads as -1 in a signed 64-bit integer. The JSON text
  // below still prints the original digits.
  EXPECT_EQ(o.i64("big"), -1);
  EXPECT_EQ(o.i64("neg"), -3);
  EXPECT_EQ(o.boolean("flag"), true);
  EXPECT_EQ(o.json(), R"({"scale":2.5,"name":"a\"bé","list":[1,"x",2.5],"roi":{"x":4,"gone":null},)"
                      R"("big":18446744073709551615,"neg":-3,"flag":true})");

  // An unquoted key is valid YAML but not JSON, so this shows that the text is held to JSON rules.
  Status invalid = runner->set_options_json("{scale: 1}");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_TRUE(invalid.error().message().starts_with("kernel runner options: ")) << invalid.error().message();
  EXPECT_EQ(runner->context().options().f64("scale"), 2.5) << "a refused text changes nothing";

  ASSERT_TRUE(runner->process_pending(Timestamp(1)));
  Status late = runner->set_options_json("{}");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(),
            "operation not allowed in current state: kernel runner options must be set before open");

  // Close makes options changeable again. The next process opens the kernel a second time, hence
  // the two opens counted below.
  ASSERT_TRUE(runner->close());
  ASSERT_TRUE(runner->set_options_json(R"({"status": 0})"));
  ASSERT_TRUE(runner->process_pending(Timestamp(2))) << "process opens the kernel again";
  EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 2);
}

TEST_F(KernelRunnerTest, EveryJsonTextIsReadBackExactlyEvenWhereYamlRefusesItRaw) {
  auto runner = make("RunnerProbe", 0, 1);
  struct Case {
    const char* json_escape;
    // A std::string and not a char pointer, because the last case contains a NUL byte that would
    // end a C string.
    std::string bytes;
  };
  const Case cases[] = {
      {R"(\u007f)", "\x7f"},                                     // DEL
      {R"(\u0080\u0085\u009f)", "\xc2\x80\xc2\x85\xc2\x9f"},     // C1 controls, NEL among them
      {R"(\uffff\ufffe)", "\xef\xbf\xbf\xef\xbf\xbe"},           // noncharacters
      {R"(a\u2028b\u2029c)", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c"},
      {R"(\ud83d\ude00 \"q\" \\ \t\n)", "\xf0\x9f\x98\x80 \"q\" \\ \t\n"},
      {R"(\u0000x)", std::string("\0x", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_escape);
    // The same escape serves as key and as value, giving {"X": "X"}, so both paths through the
    // reader are covered.
    std::string json = std::string(R"({")") + c.json_escape + R"(": ")" + c.json_escape + R"("})";
    Status s = runner->set_options_json(json);
    ASSERT_TRUE(s) << s.error().display();
    const yaml::Node root = runner->context().options().value().node();
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root.key(0).text(), c.bytes);
    EXPECT_EQ(root.value(0).text(), c.bytes);
  }
}

// Keys keep their order; a repeated key, at any depth, is refused. An object
// of 300,000 keys reads in a moment; a reader whose insert searches the keys
// so far would take many minutes on it.
TEST_F(KernelRunnerTest, OptionsKeepKeyOrderRefuseRepeatedKeysAndReadManyKeysInLinearTime) {
  auto runner = make("RunnerProbe", 0, 1);
  ASSERT_TRUE(runner->set_options_json(R"({"b": {"c": 3}, "a": 2, "d": [5]})"));
  EXPECT_EQ(runner->context().options().json(), R"({"b":{"c":3},"a":2,"d":[5]})");
  // Repeats at the top level, inside a nested object and inside an object within an array. The
  // last has equal values, which does not excuse it.
  for (const char* repeated : {R"({"b": 1, "a": 2, "b": 3})", R"({"b": {"c": 3, "c": 4}})", R"([{"x": 1, "x": 1}])"}) {
    Status s = runner->set_options_json(repeated);
    ASSERT_FALSE(s) << repeated;
    EXPECT_TRUE(s.error().message().starts_with("kernel runner options: duplicate key `")) << s.error().message();
  }
  // Three refusals later, the options are still those of the last accepted text.
  EXPECT_EQ(runner->context().options().json(), R"({"b":{"c":3},"a":2,"d":[5]})");

  constexpr std::size_t kKeys = 300'000;
  std::string json = "{";
  // Keys count down while values count up: the first pair is k300000 with 0, the last k1 with
  // 299999. A reader that sorted its keys would fail the order checks below.
  for (std::size_t i = 0; i < kKeys; ++i) json += fmt::format("{}\"k{}\": {}", i ? ", " : "", kKeys - i, i);
  json += "}";
  Status s = runner->set_options_json(json);
  ASSERT_TRUE(s) << s.error().display();
  const yaml::Node root = runner->context().options().value().node();
  ASSERT_EQ(root.size(), kKeys);
  EXPECT_EQ(root.key(0).text(), fmt::format("k{}", kKeys));
  EXPECT_EQ(root.key(kKeys - 1).text(), "k1");
  EXPECT_EQ(runner->context().options().i64("k1"), static_cast<std::int64_t>(kKeys - 1));
}

TEST_F(KernelRunnerTest, DeeplyNestedOptionsAreRefusedWithoutExhaustingTheStack) {
  auto runner = make("RunnerProbe", 0, 1);
  // The brackets balance, so the text is well-formed and depth is the one reason to refuse it.
  std::string deep(100'000, '[');
  deep.append(100'000, ']');
  Status s = runner->set_options_json(deep);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "kernel runner options: nesting too deep: more than 512 levels");
}

// Every JSON text within the bounds a graph description has reads: long
// keys, nesting as deep as a description may nest, a byte-order mark; a text
// past the document size is refused before it is parsed.
TEST_F(KernelRunnerTest, OptionsTextsWithinTheDocumentBoundsRead) {
  auto runner = make("RunnerProbe", 0, 1);
  // Wraps `inside` in the given number of arrays: nested(2, "1") gives [[1]].
  auto nested = [](std::size_t levels, std::string_view inside = "") {
    std::string out(levels, '[');
    out += inside;
    out.append(levels, ']');
    return out;
  };
  const std::string long_key(100'000, 'k');
  struct Case {
    const char* what;
    std::string json;
    bool reads;
  };
  // The limit is 512 levels and an object counts as one: an object around 511 arrays still reads,
  // while 513 arrays do not.
  const Case cases[] = {
      {"a key of 1,023 bytes", "{\"" + std::string(1023, 'k') + "\": 1}", true},
      {"a key of 100,000 bytes", "{\"" + long_key + "\": {\"" + long_key + "x\": [1]}}", true},
      {"511 nested arrays", nested(511), true},
      {"512 nested arrays", nested(512), true},
      {"512 nested arrays around a number", nested(512, "1"), true},
      {"an object around 511 nested arrays around a text", "{\"a\": " + nested(511, "\"x\"") + "}", true},
      {"513 nested arrays", nested(513), false},
      {"513 nested arrays around a number", nested(513, "1"), false},
      {"a byte-order mark", "\xEF\xBB\xBF{\"a\": 1}", true},
  };
  for (const Case& c : cases) {
    Status s = runner->set_options_json(c.json);
    EXPECT_EQ(static_cast<bool>(s), c.reads) << c.what << ": " << (s ? "" : s.error().message());
  }
  ASSERT_TRUE(runner->set_options_json("{\"" + long_key + "\": 7}"));
  EXPECT_EQ(runner->context().options().i64(long_key), 7);

  std::string huge = "\"";
  // 200 << 20 is 209,715,200 bytes, about three times the limit of 67,108,864. The text is one
  // valid JSON string, so size alone refuses it.
  huge.append(200u << 20, 'x');
  huge += '"';
  const auto start = std::chrono::steady_clock::now();
  Status s = runner->set_options_json(huge);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "kernel runner options: options text too large: more than 67108864 bytes");
  // The time limit guards the order of the checks: the size has to be tested before the text is
  // parsed.
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(KernelRunnerTest, CloseRunsOnceLeavesUnsetUnstampedAndQueuesItsOutputs) {
  auto runner = make("RunnerProbe", 0, 1);
  // Closing a runner that was never opened succeeds and skips the kernel's close. The result still
  // has one entry per output port, here an empty one.
  auto never_opened = runner->close();
  ASSERT_TRUE(never_opened);
  EXPECT_EQ(never_opened->size(), 1u);
  EXPECT_TRUE((*never_opened)[0].empty());

  ASSERT_TRUE(runner->process_pending(Timestamp(7)));
  auto closed = runner->close();
  ASSERT_TRUE(closed);
  ASSERT_EQ((*closed)[0].size(), 1u);
  EXPECT_EQ((*closed)[0][0].timestamp(), Timestamp::Unset()) << "the runner's close has no input timestamp";
  EXPECT_FALSE(runner->is_open());

  auto again = runner->close();
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)[0].empty());
  EXPECT_EQ(std::count(events.begin(), events.end(), "close"), 1);

  // The queue keeps what process and close emitted, across the close.
  EXPECT_EQ((*runner->try_output(0))->timestamp(), Timestamp(7));
  // The packet from close comes after the one from process in the same queue, and close neither
  // drains nor clears what was waiting.
  EXPECT_EQ((*runner->try_output(0))->as_str(), "bye");
}

TEST_F(KernelRunnerTest, AFailedProcessLeavesTheRunnerOpenAndTheQueuesAsTheyWere) {
  auto runner = make("RunnerProbe", 0, 1);
  // The probe emits and then returns 9, so this covers a failure with output already staged. The
  // runner stays open, unlike after a failed open.
  ASSERT_TRUE(runner->set_options_json(R"({"status": 9})"));
  auto out = runner->process_pending(Timestamp(1));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "[kernel_runner] returned status code 9");
  EXPECT_TRUE(runner->is_open());
  EXPECT_FALSE(runner->try_output(0)->has_value());
}

TEST_F(KernelRunnerTest, DroppingTheRunnerClosesThenDestroys) {
  {
    // The inner scope ends the runner's life before the log is compared. Its destructor has to run
    // close and then destroy, since close may still use the state.
    auto runner = make("RunnerProbe", 0, 1);
    ASSERT_TRUE(runner->open());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"contract", "create", "open", "close", "destroy"}));

  events.clear();
  { auto runner = make("RunnerProbe", 0, 1); }
  EXPECT_EQ(events, (std::vector<std::string>{"contract", "create", "destroy"})) << "never opened: no close";
}

}  // namespace
}  // namespace vorlit
