/*
 * Drives the logging state, which all threads share, through a replaceable callback: the tests
 * install a function with a user-data pointer, log lines and look at what reached a sink. Function
 * and pointer form one global pair, so the fixture clears it after each test, and a sink has to
 * outlive the last line logged to it. Further cases log from inside the callback, from four
 * threads during replacement, through throwing callbacks and from a static initialiser.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorlit::base {
namespace {

struct LogRecord {
  void* user_data;
  std::uint32_t level;
  std::string text;
};

struct LogSink {
  std::vector<LogRecord> records;
  static void callback(void* ud, std::uint32_t level, const char* text) {
    auto* self = static_cast<LogSink*>(ud);
    // Copies the text into a std::string, so the record does not depend on how long the callback's
    // pointer stays valid.
    self->records.push_back({ud, level, text});
  }
};

// Each test leaves logging uninstalled for the next.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { set_log_callback(nullptr, nullptr); }
};

TEST_F(LogTest, DeliversUserDataLevelAndTextUntilUninstalled) {
  LogSink sink;
  log_warn("dropped before install");
  EXPECT_FALSE(log_enabled());
  set_log_callback(&LogSink::callback, &sink);
  EXPECT_TRUE(log_enabled());
  log(0, "first error");
  log_warn("a warning");
  log_info("some info");
  // A text with a NUL inside is not delivered. Together with the lines logged before install and
  // after uninstall it leaves no record, hence the count of three below.
  log(3, std::string_view("nul\0inside", 10));
  // A null function uninstalls even when the user data is not null.
  set_log_callback(nullptr, &sink);
  EXPECT_FALSE(log_enabled());
  log_warn("after uninstall");
  ASSERT_EQ(sink.records.size(), 3u);
  const std::pair<std::uint32_t, const char*> expected[] = {{0, "first error"}, {1, "a warning"}, {2, "some info"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sink.records[i].user_data, &sink);
    EXPECT_EQ(sink.records[i].level, expected[i].first);
    EXPECT_EQ(sink.records[i].text, expected[i].second);
  }
}

struct Reentrant {
  int depth = 0;
  std::vector<std::string> texts;
  static void callback(void* ud, std::uint32_t, const char* text) {
    auto* self = static_cast<Reentrant*>(ud);
    self->texts.emplace_back(text);
    // Ends the recursion: "outer" finds depth 0 and logs "nested", whose own call finds depth 1
    // and stops. The text is stored before this test, which gives the order outer, nested.
    if (self->depth++ == 0) {
      // Logging and re-installing from inside the callback must not deadlock.
      log_info("nested");
      set_log_callback(&Reentrant::callback, ud);
    }
  }
};

TEST_F(LogTest, CallbackMayLogAndReinstallFromInside) {
  Reentrant r;
  set_log_callback(&Reentrant::callback, &r);
  log_warn("outer");
  EXPECT_EQ(r.texts, (std::vector<std::string>{"outer", "nested"}));
}

// Two different callbacks, each with its own sink as user data, swapped
// back and forth while four threads log distinct lines: every line reaches
// exactly one of them, and always with that callback's own user data (the
// pair is never torn).
struct SwapSink {
  std::mutex lock;
  std::vector<std::string> texts;  // guarded by lock
  std::atomic<int> foreign_user_data{0};
};
SwapSink g_sink_a;
SwapSink g_sink_b;

void record_into(SwapSink& own, void* ud, const char* text) {
  // Runs on the logging threads, so a mismatched pair is only counted here and checked after the
  // join.
  if (ud != &own) own.foreign_user_data.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard guard(own.lock);
  own.texts.emplace_back(text);
}
void callback_a(void* ud, std::uint32_t, const char* text) { record_into(g_sink_a, ud, text); }
void callback_b(void* ud, std::uint32_t, const char* text) { record_into(g_sink_b, ud, text); }

TEST_F(LogTest, ManyThreadsLogConcurrentlyWhileTheCallbackIsReplaced) {
  constexpr int kThreads = 4, kLines = 200;
  set_log_callback(&callback_a, &g_sink_a);
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &running] {
      for (int i = 0; i < kLines; ++i) log_info(std::to_string(t) + ":" + std::to_string(i));
      // Counted down after the thread's last line, so swapping goes on for as long as lines may
      // still be logged.
      running.fetch_sub(1, std::memory_order_release);
    });
  // Starts with b because a is already installed, so the first pass is a real change.
  for (bool use_b = true; running.load(std::memory_order_acquire) != 0; use_b = !use_b) {
    if (use_b) {
      set_log_callback(&callback_b, &g_sink_b);
    } else {
      set_log_callback(&callback_a, &g_sink_a);
    }
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(g_sink_a.foreign_user_data.load(), 0);
  EXPECT_EQ(g_sink_b.foreign_user_data.load(), 0);
  // The texts are read without their lock: after the join no other thread logs.
  std::multiset<std::string> seen(g_sink_a.texts.begin(), g_sink_a.texts.end());
  seen.insert(g_sink_b.texts.begin(), g_sink_b.texts.end());
  // A multiset keeps duplicates, so a line delivered twice would raise the size above 800 and its
  // own count to 2, while a lost one would lower both.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string text = std::to_string(t) + ":" + std::to_string(i);
      EXPECT_EQ(seen.count(text), 1u) << text;
    }
  }
}

// What the host's callback throws stays in the logging call: logging is used
// on error paths and from destructors.
TEST_F(LogTest, ExceptionsFromTheCallbackAreDropped) {
  // Static because a lambda that converts to a plain function pointer cannot capture a local.
  static int calls = 0;
  calls = 0;
  set_log_callback(
      [](void*, std::uint32_t, const char*) {
        ++calls;
        throw std::runtime_error("sink down");
      },
      nullptr);
  EXPECT_NO_THROW(log_warn("first"));
  set_log_callback(
      [](void*, std::uint32_t, const char*) {
        ++calls;
        // Not derived from std::exception, so a handler for that type alone would let it through.
        throw 42;
      },
      nullptr);
  EXPECT_NO_THROW(log_info("second"));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vorlit::base

namespace vorlit::base {
namespace {

// Logging works from static initialisers: the log state is constant-initialised.
struct StaticInitLogger {
  std::string received;
  static void callback(void* ud, std::uint32_t, const char* text) { static_cast<StaticInitLogger*>(ud)->received = text; }
  StaticInitLogger() {
    set_log_callback(&StaticInitLogger::callback, this);
    log_info("from a static initialiser");
    // Uninstalls before the constructor ends, so the tests that run later start without a
    // callback.
    set_log_callback(nullptr, nullptr);
  }
};
StaticInitLogger g_static_init_logger;

TEST(LogStaticInitTest, LogStateIsReadyBeforeStaticInitialisers) {
  EXPECT_EQ(g_static_init_logger.received, "from a static initialiser");
}

}  // namespace
}  // namespace vorlit::base
