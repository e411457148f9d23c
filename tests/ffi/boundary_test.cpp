/*
 * Checks what crosses from C++ into the C interface: errors become status numbers, exceptions
 * become a fixed panic text plus a neutral value, and strings handed out live in slots. Nearly
 * every test makes a call and then reads vorlit_last_error on the same thread, so the text must be
 * read before another failing call replaces it. The later tests cover deadline arithmetic that
 * saturates and messages that quote names holding control characters, driven through graph
 * loading, kernel lookup and port lookup.
 */
#include "ffi/boundary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fault.hpp"
#include "vorlit/vorlit.h"

namespace vorlit::ffi {
namespace {

TEST(LastErrorExportTest, NewThreadReadsEmptyNeverNull) {
  // Filled in by the new thread, and after the join only compared with null. The pointed-to text
  // may have gone with its thread.
  const char* seen = nullptr;
  std::string text = "unset";
  std::thread([&] {
    seen = vorlit_last_error();
    // Copies the text while the thread still runs, so the check after the join does not depend on
    // the thread's own storage.
    text = seen ? seen : "(null)";
  }).join();
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(text, "");
}

TEST(StatusFromErrorTest, StoresTheFullTextAndReturnsKindPlusOne) {
  // Adding one keeps 0 free for success, so the first error kind, invalid argument, gives 1 and
  // closed gives 8. The stored text is the display form: a kind prefix, then the detail when there
  // is one.
  EXPECT_EQ(status_from_error(Error::invalid_argument("path is null")), 1u);
  EXPECT_STREQ(vorlit_last_error(), "invalid argument or config: path is null");
  EXPECT_EQ(status_from_error(Error::closed()), 8u);
  EXPECT_STREQ(vorlit_last_error(), "closed");
}

TEST(FfiStatusTest, SuccessLeavesTheLastErrorAsItWas) {
  // Only plants a message for the next step; the returned status does not matter here.
  status_from_error(Error::not_found("node `x`"));
  // A successful call returns 0 and does not clear the slot. A host must therefore decide by the
  // status and not by whether the text is empty.
  EXPECT_EQ(ffi_status([]() -> Status { return {}; }), 0u);
  EXPECT_STREQ(vorlit_last_error(), "not found: node `x`");
  EXPECT_EQ(ffi_status([]() -> Status { return unexpected(Error::timeout()); }), 6u);
  EXPECT_STREQ(vorlit_last_error(), "timeout");
}

TEST(FaultBarrierTest, FaultsBecomePanicStatusOrNeutralValue) {
  const char* panic = "internal engine panic (caught at the FFI boundary)";
  // The detail "broken" does not reach the host; the slot gets the same fixed text as for the
  // exceptions below, with status 4.
  EXPECT_EQ(ffi_status([]() -> Status { internal_fault("broken"); }), 4u);
  EXPECT_STREQ(vorlit_last_error(), panic);

  // The slot already holds the panic text from the step before. Another message is planted first,
  // so the check proves that this fault wrote the text again.
  set_message("earlier");
  const char* r = ffi_boundary<const char*>(nullptr, []() -> const char* { throw std::logic_error("x"); });
  EXPECT_EQ(r, nullptr);
  EXPECT_STREQ(vorlit_last_error(), panic);

  set_message("earlier");
  // An int is not a std::exception, so this case holds only while the barrier catches anything
  // thrown. The first argument is what the caller gets back, here SIZE_MAX instead of a size.
  EXPECT_EQ(ffi_boundary<std::size_t>(SIZE_MAX, []() -> std::size_t { throw 42; }), SIZE_MAX);
  EXPECT_STREQ(vorlit_last_error(), panic);

  set_message("earlier");
  int done = 0;
  // With no return value, the message is the only sign of a fault the caller gets.
  ffi_boundary_void([&] {
    done = 1;  // work before the fault stays done
    throw std::bad_alloc();
  });
  EXPECT_EQ(done, 1);
  EXPECT_STREQ(vorlit_last_error(), panic);
}

TEST(CstrArgTest, NullAndInvalidUtf8AreBothMissing) {
  EXPECT_EQ(cstr_arg(nullptr), std::nullopt);
  // The byte C3 opens a two-byte UTF-8 sequence that ends here without its second byte. Followed
  // by A9, as below, it is a complete character.
  EXPECT_EQ(cstr_arg("bad\xC3"), std::nullopt);
  // Empty text is a present argument, distinct from a missing one.
  EXPECT_EQ(cstr_arg(""), std::string_view(""));
  EXPECT_EQ(cstr_arg("caf\xC3\xA9"), std::string_view("caf\xC3\xA9"));
}

TEST(ReturnedSlotTest, SlotsArePerFunctionAndPerThread) {
  const char* a = returned_cstr_slot(ReturnedSlot::GraphDump, "dump one");
  // Goes into another slot, so the text behind a must survive it. A single shared slot would turn
  // a into "dot".
  const char* b = returned_cstr_slot(ReturnedSlot::GraphDotView, "dot");
  EXPECT_STREQ(a, "dump one");
  std::string other;
  std::thread([&] { other = returned_cstr_slot(ReturnedSlot::GraphDump, "other thread"); }).join();
  EXPECT_STREQ(a, "dump one");
  EXPECT_EQ(other, "other thread");
  // The explicit length 3 keeps the NUL inside the string, and such text comes back as "" and not
  // cut to "x". The call also refills the GraphDump slot, so a is not read after it.
  EXPECT_STREQ(returned_cstr_slot(ReturnedSlot::GraphDump, std::string("x\0y", 3)), "");
  EXPECT_STREQ(b, "dot");
}

// Pins the number, so changing the ABI version fails here until this expectation is changed as
// well.
TEST(AbiTest, VersionIsFour) { EXPECT_EQ(vorlit_abi_version(), 4u); }

}  // namespace
}  // namespace vorlit::ffi

namespace vorlit::ffi {
namespace {

TEST(DeadlineTest, NegativeCountsAsZeroAndHugeTimeoutsSaturate) {
  using Clock = std::chrono::steady_clock;
  // One reading serves the whole table, which allows exact equality instead of a tolerance.
  const Clock::time_point now = Clock::now();
  struct Case {
    std::int64_t ms;
    Clock::time_point expected;
  };
  // The last two rows are too large to convert: on a nanosecond clock the count would be
  // multiplied by a million and overflow. The final row is a little below INT64_MAX, so a check
  // for that one value alone would not be enough.
  const Case cases[] = {
      {-5, now},
      {INT64_MIN, now},
      {0, now},
      {1500, now + std::chrono::milliseconds(1500)},
      {INT64_MAX, Clock::time_point::max()},
      {INT64_MAX / 1000 * 1000 - 1, Clock::time_point::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(deadline_after_ms(now, c.ms), c.expected) << c.ms;
  // Close to the clock's end even a modest timeout saturates instead of
  // wrapping into the past.
  const Clock::time_point late = Clock::time_point::max() - std::chrono::milliseconds(10);
  // Only 10 ms are left before the clock's end: 5 ms still fits and stays exact, while 11 ms and
  // 2000 ms give the maximum.
  EXPECT_EQ(deadline_after_ms(late, 5), late + std::chrono::milliseconds(5));
  EXPECT_EQ(deadline_after_ms(late, 11), Clock::time_point::max());
  EXPECT_EQ(deadline_after_ms(late, 2000), Clock::time_point::max());
  // The form without a time point reads the clock itself, later than now, so only a lower bound
  // can be checked.
  EXPECT_GE(deadline_after_ms(-5), now);
}

// A message that quotes a value holding NUL used to reach the C interface as
// "" (a text with NUL cannot become a C string). Every quoted value, at each
// stage of loading, is now written with its control characters escaped.
TEST(LastErrorExportTest, MessagesQuotingValuesWithControlCharactersKeepTheirText) {
  struct Case {
    // The raw strings pass the backslash on, and the YAML reader turns "\0" inside double quotes
    // into a real NUL. The C++ text itself holds no NUL, which would cut the argument short.
    const char* yaml;
    const char* quoted;
  };
  const Case cases[] = {
      // Reading.
      {R"("no\0des": [])", "unknown field `no\\x00des`"},
      {R"(stats: "fu\0ll")", "unknown variant `fu\\x00ll`"},
      // Expansion.
      {R"(nodes: [{name: s, type: "cam\0era"}])", "unknown subgraph `cam\\x00era`"},
      {"subgraphs: {\"c\\0\": {nodes: [{name: x}]}}\nnodes: [{name: s, type: \"c\\0\"}]",
       "subgraphs.c\\x00.nodes[0]: node `s/x` has neither"},
      {R"(nodes: [{kernel: K, input_ports: ["T:\0:a"]}])", "port declaration `T:\\x00:a`: index `\\x00`"},
      // Validation.
      {R"(nodes: [{name: n, kernel: "Sca\0leKernel"}])", "name `Sca\\x00leKernel`"},
      {R"(nodes: [{kernel: K, on_error: "sk\0ip"}])", "unknown on_error `sk\\x00ip`"},
      {R"(nodes: [{kernel: K, input_policy: {type: "sy\0nc"}}])", "unknown input_policy `sy\\x00nc`"},
      {R"(nodes: [{name: r, type: route, input_ports: [a], output_ports: [x], routes: [{to: "x\0", default: true}]}])",
       "unknown output port `x\\x00`"},
      {R"(nodes: [{name: r, type: route, input_ports: [a], output_ports: [x], unmatched: "x\0"}])", "got `x\\x00`"},
      {R"(nodes: [{name: n, kernel: K, input_ports: [a], input_queues: {ports: {"a\0": {packets: 1}}}}])",
       "nodes[0].input_queues.ports.a\\x00 (node `n`)"},
      {R"(nodes: [{kernel: K, input_ports: [a], back_edges: ["a\e"]}])", "back_edge `a\\x1B`"},
      {R"(executors: [{name: e, type: "Thread\0Pool"}])", "unknown executor type `Thread\\x00Pool`"},
      // The plan.
      {R"(input_ports: [a]
nodes: [{name: n, kernel: PassThroughKernel, input_ports: [a], executor: "e\0"}])",
       "undefined executor `e\\x00`"},
      {R"(input_ports: [a]
nodes: [{name: n, kernel: PassThroughKernel, input_ports: [a], input_policy: {type: sync_set, sets: [["a\n"]]}}])",
       "unknown input port `a\\x0A`"},
  };
  // The cast matters where char is signed: bytes of multi-byte UTF-8 text would be negative and
  // would wrongly count as below 0x20. A newline counts as a control character too.
  const auto holds_control = [](std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  };
  for (const Case& c : cases) {
    VorlitGraph* g = vorlit_graph_new();
    EXPECT_EQ(vorlit_graph_init_from_yaml(g, c.yaml), 1u) << c.yaml;
    const std::string text = vorlit_last_error();
    EXPECT_NE(text.find(c.quoted), std::string::npos) << c.yaml << "\n" << text;
    EXPECT_FALSE(holds_control(text)) << text;
    vorlit_graph_free(g);
  }

  // A kernel name from a host is quoted the same way.
  EXPECT_EQ(vorlit_kernel_runner_new("Sca\x1BleKernel", 1, 1), nullptr);
  const std::string text = vorlit_last_error();
  // The name differs from ScaleKernel by one extra byte, so the suggestion is still found although
  // the quoted name shows that byte escaped.
  EXPECT_TRUE(text.starts_with("not found: kernel `Sca\\x1BleKernel` not registered; did you mean `ScaleKernel`?"))
      << text;
  EXPECT_FALSE(holds_control(text)) << text;

  // So is a port name a host asks a built graph for.
  VorlitGraph* g = vorlit_graph_new();
  // No nodes are needed: the port is both input and output of the graph, so lookups in either
  // direction have a table with one known name.
  ASSERT_EQ(vorlit_graph_init_from_yaml(g, "input_ports: [a]\noutput_ports: [a]"), 0u) << vorlit_last_error();
  const vorlit_observer_fn observer = [](void*, VorlitPacket) {};
  // Wrapping each call in a bool hides the two ways of refusing: functions that return a pointer
  // give null, the others give status 2.
  const auto refusals = std::to_array<std::pair<std::function<bool()>, std::string>>({
      {[&] { return vorlit_graph_input(g, "a\n") == nullptr; }, "graph input port `a\\x0A` does not exist"},
      {[&] { return vorlit_graph_close_input(g, "a\x1B") == 2u; }, "graph input port `a\\x1B` does not exist"},
      {[&] { return vorlit_graph_add_packet(g, "a\r", vorlit_packet_from_i64(1, 1)) == 2u; },
       "graph input port `a\\x0D` does not exist"},
      {[&] { return vorlit_graph_add_poller(g, "a\t") == nullptr; }, "graph output port `a\\x09` does not exist"},
      {[&] { return vorlit_graph_observe(g, "a\n", observer, nullptr) == 2u; },
       "graph output port `a\\x0A` does not exist"},
  });
  for (const auto& [refused, quoted] : refusals) {
    EXPECT_TRUE(refused()) << quoted;
    const std::string port_text = vorlit_last_error();
    EXPECT_NE(port_text.find(quoted), std::string::npos) << port_text;
    EXPECT_FALSE(holds_control(port_text)) << port_text;
  }
  vorlit_graph_free(g);
}

}  // namespace
}  // namespace vorlit::ffi
