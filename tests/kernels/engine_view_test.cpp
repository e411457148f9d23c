// Built-in kernels seen from the engine's side: their registrations, and the
// cases a single-slot runner cannot set up (batches, tagged ports, timestamp
// bounds, several calls in flight, graph-wide counters), driven through a
// KernelInstance over a hand-built Context.
//
// This file uses the engine's own types and never the kernel SDK's headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/context.hpp"
#include "kernel/graph_shared.hpp"
#include "kernel/instance.hpp"
#include "kernel/registry.hpp"
#include "kernel/runner.hpp"
#include "config/records.hpp"
#include "core/options.hpp"
#include "core/packet.hpp"
#include "core/ports.hpp"
#include "yaml/value.hpp"
#include "vorlit/vorlit.h"

namespace vorlit {
namespace {

// The order matters: the first test compares the registry with this list element by element, so a
// new built-in belongs at its registration position. Apart from AbiProbeKernel at the end, the
// names are alphabetical.
const std::vector<std::string> kBuiltins = {
    "AffineKernel",      "BatchSumKernel",    "CastKernel",    "ClampKernel",     "FeedbackAddKernel",
    "FilterKernel",      "InvertKernel",      "MuxKernel",     "NormalizeKernel", "PassThroughKernel",
    "RangeSourceKernel", "ReduceKernel",      "ScaleKernel",   "SinkKernel",      "SplitKernel",
    "StringifyKernel",   "SumKernel",         "ZipKernel",     "AbiProbeKernel",
};

// Entries are either bare names or TAG:name, as the Zip cases show. ASSERT_TRUE cannot be used in
// a function that returns a value, hence the EXPECT here and in the helpers below.
PortTableRef ports(std::vector<std::string> names) {
  auto table = PortTable::build("test ports", names);
  EXPECT_TRUE(table.has_value());
  return std::make_shared<const PortTable>(std::move(*table));
}

// The parsed options are shared and const, so several contexts can hold the same object, as the
// four range source contexts do below.
OptionsRef options(const char* yaml_text) {
  auto value = yaml::parse(yaml_text);
  EXPECT_TRUE(value.has_value());
  return std::make_shared<const Options>(std::move(*value));
}

GraphSharedRef new_shared() { return std::make_shared<GraphShared>(GraphConfig{}); }

// The default for shared is evaluated anew at each call, so two contexts have separate counters
// unless the caller passes one GraphSharedRef to both. A null opts stands for a node without
// options.
std::unique_ptr<Context> context(const char* kernel, std::vector<std::string> in, std::vector<std::string> out,
                                 OptionsRef opts = nullptr, GraphSharedRef shared = new_shared()) {
  return std::make_unique<Context>("node", kernel, ports(std::move(in)), ports(std::move(out)), std::move(opts),
                                   nullptr, std::move(shared));
}

KernelInstance instance(const char* kernel) {
  auto made = KernelInstance::create(kernel);
  EXPECT_TRUE(made.has_value()) << kernel;
  return std::move(*made);
}

// The integer a packet holds, or the minimum for any other packet.
std::int64_t i64_of(const Packet& p) {
  // An empty packet or one with a foreign payload ends this chain in null at some step, and the
  // fallback below then takes over.
  const Payload* payload = p.payload();
  const BuiltinPayload* builtin = payload != nullptr ? payload->builtin() : nullptr;
  const std::int64_t* v = builtin != nullptr ? builtin->as_i64() : nullptr;
  return v != nullptr ? *v : std::numeric_limits<std::int64_t>::min();
}

// Keeps the order of the staged packets and leaves them in place. A packet without an integer
// shows up as the minimum instead of being skipped, so the length still counts packets.
std::vector<std::int64_t> staged_i64(Context& ctx, std::size_t port) {
  std::vector<std::int64_t> values;
  for (const Packet& p : ctx.outputs(port)) values.push_back(i64_of(p));
  return values;
}

TEST(BuiltinKernels, RegisterAtLoadInTheirFixedOrderWithLanguage2AndNoUserData) {
  std::vector<std::string> order = kernel::names_in_registration_order();
  // Dropping other names first lets further kernels be registered in the same process without
  // disturbing the comparison. A built-in that is missing, registered twice or out of place still
  // fails it.
  std::erase_if(order, [](const std::string& name) {
    return std::find(kBuiltins.begin(), kBuiltins.end(), name) == kBuiltins.end();
  });
  EXPECT_EQ(order, kBuiltins);
  for (const std::string& name : kBuiltins) {
    SCOPED_TRACE(name);
    auto registration = kernel::lookup(name);
    ASSERT_TRUE(registration.has_value());
    EXPECT_EQ(registration->language, kernel::kLanguageSdk);
    EXPECT_EQ(registration->user_data, nullptr);
    const vorlit_kernel_vtable& t = registration->vtable;
    EXPECT_TRUE(t.create && t.get_contract && t.open && t.process && t.close && t.destroy);
  }
}

TEST(BuiltinKernels, NotRegisteredTextListsAllNineteen) {
  // The error text is copied into a string right after the failing call, before another library
  // call could replace it. The search below leaves the order and the wording around the names
  // open.
  EXPECT_EQ(vorlit_kernel_runner_new("NoSuchKernel", 0, 0), nullptr);
  const std::string text = vorlit_last_error();
  for (const std::string& name : kBuiltins) EXPECT_NE(text.find(name), std::string::npos) << name << " in " << text;
}

TEST(BuiltinKernels, BatchSumAddsTheIntegersOfABatch) {
  KernelInstance k = instance("BatchSumKernel");
  auto ctx = context("BatchSumKernel", {"in"}, {"out"});
  struct Case {
    const char* name;
    std::vector<Packet> batch;
    std::int64_t sum;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, 0});
  // cases.back() is the row just pushed, so a row's packets have to be added before the next
  // push_back.
  cases.push_back({"1 2 3", {}, 6});
  for (std::int64_t v : {1, 2, 3}) cases.back().batch.push_back(Packet::from_i64(v));
  // The string "7" is not parsed and the empty packet is skipped: 0 + 5 + 0 = 5.
  cases.push_back({"non-integers add nothing", {}, 5});
  cases.back().batch.push_back(Packet::from_string("7"));
  cases.back().batch.push_back(Packet::from_i64(5));
  cases.back().batch.push_back(Packet());
  // The largest value plus 1 wraps to the minimum, and plus 2 to the minimum + 1. That also
  // differs from the fallback of i64_of, so a non-integer result cannot pass for it.
  cases.push_back({"wrapping", {}, std::numeric_limits<std::int64_t>::min() + 1});
  cases.back().batch.push_back(Packet::from_i64(std::numeric_limits<std::int64_t>::max()));
  cases.back().batch.push_back(Packet::from_i64(2));
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One context serves all rows, and the check below expects exactly one staged value, so the
    // output of the row before has to be cleared.
    ctx->reset();
    ctx->set_input_timestamp(Timestamp(4));
    ctx->set_batch(0, std::move(c.batch));
    ASSERT_EQ(k.process(*ctx), VORLIT_OK);
    EXPECT_EQ(staged_i64(*ctx, 0), std::vector<std::int64_t>{c.sum});
    EXPECT_EQ(ctx->outputs(0).front().timestamp(), Timestamp(4));
  }
}

TEST(BuiltinKernels, ZipFindsItsPortsByTag) {
  KernelInstance k = instance("ZipKernel");
  // Port 0 holds the string "x", so the result reveals which ports were read. With A on port 2 and
  // B on port 1 the sum is 20 + 10 = 30. Untagged, ports 0 and 1 are read, and "x" is no integer,
  // so nothing comes out. With B on port 0 and A on port 1 the same pair is met again.
  struct Case {
    const char* name;
    std::vector<std::string> ports;
    std::vector<std::int64_t> expected;  // from inputs "x", 10, 20 on ports 0, 1, 2
  } cases[] = {
      {"tagged C, B, A", {"C:c", "B:b", "A:a"}, {30}},
      {"untagged uses inputs 0 and 1", {"c", "b", "a"}, {}},
      {"tagged B then A", {"B:b", "A:a", "c"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context("ZipKernel", c.ports, {"out"});
    // Each row has a new context with another port layout, so the shared instance is opened again
    // before it processes.
    ASSERT_EQ(k.open(*ctx), VORLIT_OK);
    ctx->set_input(0, Packet::from_string("x"));
    ctx->set_input(1, Packet::from_i64(10));
    ctx->set_input(2, Packet::from_i64(20));
    ASSERT_EQ(k.process(*ctx), VORLIT_OK);
    EXPECT_EQ(staged_i64(*ctx, 0), c.expected);
  }
  // Tags B then A on two integer ports: A + B whatever the order.
  auto ctx = context("ZipKernel", {"B:b", "A:a"}, {"out"});
  ASSERT_EQ(k.open(*ctx), VORLIT_OK);
  ctx->set_input(0, Packet::from_i64(1));
  ctx->set_input(1, Packet::from_i64(2));
  ASSERT_EQ(k.process(*ctx), VORLIT_OK);
  EXPECT_EQ(staged_i64(*ctx, 0), std::vector<std::int64_t>{3});
}

TEST(BuiltinKernels, FilterRaisesTheBoundOfWhatItDrops) {
  KernelInstance k = instance("FilterKernel");
  auto ctx = context("FilterKernel", {"in"}, {"out"}, options("threshold: 10"));
  ASSERT_EQ(k.open(*ctx), VORLIT_OK);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // A dropped packet raises the bound to its timestamp plus one: 5 gives 6, -3 gives -2. A
  // forwarded one sets no bound, which is the nullopt row; the threshold itself, 10, is forwarded.
  struct Case {
    std::int64_t ts;
    std::int64_t value;
    std::optional<std::int64_t> bound;
    std::size_t forwarded;
  } cases[] = {
      {5, 9, 6, 0},
      {5, 10, std::nullopt, 1},
      {-3, -100, -2, 0},
      {kMax, 0, kMax, 0},  // saturates: the largest timestamp has no successor
      {kMax - 3, 1, kMax - 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ts " << c.ts << " value " << c.value);
    // Without this, the bound 6 from the first row would still be there when the second row
    // expects none.
    ctx->reset();
    ctx->set_input_timestamp(Timestamp(c.ts));
    Packet in = Packet::from_i64(c.value);
    in.set_timestamp(Timestamp(c.ts));
    ctx->set_input(0, std::move(in));
    ASSERT_EQ(k.process(*ctx), VORLIT_OK);
    std::optional<Timestamp> bound = ctx->next_ts_bound(0);
    // Presence is compared first and the values only when both exist, so a mismatch is reported
    // without reading an empty optional.
    EXPECT_EQ(bound.has_value(), c.bound.has_value());
    if (bound && c.bound) {
      EXPECT_EQ(bound->value(), *c.bound);
    }
    EXPECT_EQ(ctx->outputs(0).size(), c.forwarded);
  }
}

TEST(BuiltinKernels, SinksShareTheGraphCounters) {
  GraphSharedRef shared = new_shared();
  KernelInstance first = instance("SinkKernel");
  KernelInstance second = instance("SinkKernel");
  auto a = context("SinkKernel", {"in"}, {}, nullptr, shared);
  auto b = context("SinkKernel", {"in"}, {}, nullptr, shared);
  // No input is set on either context: the sink counts process calls even when its slot is empty.
  // The two instances add 3 + 2 = 5 to one counter because their contexts hold the same shared
  // state.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(first.process(*a), VORLIT_OK);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(second.process(*b), VORLIT_OK);
  ASSERT_EQ(first.close(*a), VORLIT_OK);
  ASSERT_EQ(second.close(*b), VORLIT_OK);
  EXPECT_EQ(shared->counter_value("sink.packets"), 5);
  EXPECT_EQ(shared->counter_value("sink.closed"), 2);
}

TEST(BuiltinKernels, SinkCountsThroughTheRunnersSharedState) {
  auto runner = KernelRunner::create("SinkKernel", 1, 0);
  ASSERT_TRUE(runner.has_value());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE((*runner)->add_input(0, Packet::from_i64(i)));
    ASSERT_TRUE((*runner)->process_pending(Timestamp(i)));
  }
  GraphShared& shared = (*runner)->context().shared();
  EXPECT_EQ(shared.counter_value("sink.packets"), 5);
  // Before the first close the counter does not exist at all, which is different from holding 0.
  EXPECT_EQ(shared.counter_value("sink.closed"), std::nullopt);
  ASSERT_TRUE((*runner)->close());
  EXPECT_EQ(shared.counter_value("sink.closed"), 1);
}

// Several calls of one instance at once, each on a context of its own (a
// node with more than one call in flight): no value is lost or repeated.
TEST(BuiltinKernels, RangeSourceAndSumStaySoundWithCallsInFlight) {
  constexpr int kThreads = 4;
  // Has to agree with the count in the options text below.
  constexpr std::int64_t kCount = 2000;
  KernelInstance source = instance("RangeSourceKernel");
  KernelInstance sum = instance("SumKernel");
  GraphSharedRef shared = new_shared();
  OptionsRef opts = options("count: 2000");
  std::vector<std::unique_ptr<Context>> source_ctx;
  std::vector<std::unique_ptr<Context>> sum_ctx;
  for (int t = 0; t < kThreads; ++t) {
    source_ctx.push_back(context("RangeSourceKernel", {}, {"out"}, opts, shared));
    sum_ctx.push_back(context("SumKernel", {"in"}, {"out"}, nullptr, shared));
  }
  // Each instance is opened once, on the first context and before any thread starts, although the
  // threads then process on all four contexts.
  ASSERT_EQ(source.open(*source_ctx[0]), VORLIT_OK);
  ASSERT_EQ(sum.open(*sum_ctx[0]), VORLIT_OK);
  std::vector<std::vector<std::int64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The other captures are
    // references, valid because the threads are joined before this scope ends.
    threads.emplace_back([&, t] {
      Context& src = *source_ctx[t];
      Context& acc = *sum_ctx[t];
      while (true) {
        src.reset();
        // A failing call just ends the thread. It is not lost: values that were never produced
        // make the size check fail, and values never summed make the total wrong.
        if (source.process(src) != VORLIT_OK || src.source_done()) return;
        for (Packet& p : src.outputs(0)) {
          // Read before the packet is moved into the sum's input below.
          const std::int64_t v = i64_of(p);
          // No lock is needed: the outer vector has its full size before the threads start, and
          // thread t touches only its own element.
          seen[t].push_back(v);
          acc.reset();
          acc.set_input(0, std::move(p));
          if (sum.process(acc) != VORLIT_OK) return;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<std::int64_t> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kCount));
  // Together with the exact size, element i being i after sorting rules out both gaps and
  // duplicates.
  for (std::int64_t i = 0; i < kCount; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], i);
  Context& closing = *sum_ctx[0];
  closing.reset();
  ASSERT_EQ(sum.close(closing), VORLIT_OK);
  // Closing on one context emits the total of what was fed through all four, so the total belongs
  // to the instance: 2000 * 1999 / 2 = 1999000.
  EXPECT_EQ(staged_i64(closing, 0), std::vector<std::int64_t>{kCount * (kCount - 1) / 2});
}

}  // namespace
}  // namespace vorlit
