#include "base/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
  log(3, std::string_view("nul\0inside", 10));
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

TEST_F(LogTest, ManyThreadsLogConcurrentlyWhileTheCallbackIsReplaced) {
  static std::atomic<int> delivered{0};
  delivered = 0;
  auto count = [](void*, std::uint32_t, const char*) { delivered.fetch_add(1, std::memory_order_relaxed); };
  set_log_callback(count, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) log_info("line");
    });
  for (int i = 0; i < 50; ++i) set_log_callback(count, nullptr);
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered.load(), 800);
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
    set_log_callback(nullptr, nullptr);
  }
};
StaticInitLogger g_static_init_logger;

TEST(LogStaticInitTest, LogStateIsReadyBeforeStaticInitialisers) {
  EXPECT_EQ(g_static_init_logger.received, "from a static initialiser");
}

}  // namespace
}  // namespace vorlit::base
