// Checks a chrome-trace text for the shape trace viewers load: parsed by a
// strict JSON reader (malformed JSON and invalid UTF-8 fail), an object with a
// `traceEvents` array and `displayTimeUnit` "ms"; metadata events naming the
// process and each thread that has complete events; complete events with
// string name and cat, integer ts, pid 1, an integer tid, dur of at least 0
// and args holding kernel, phase and input_ts.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace vorlit::test {

inline nlohmann::json expect_chrome_trace_shape(const std::string& text) {
  using nlohmann::json;
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what();
    return json::object({{"traceEvents", json::array()}});
  }
  EXPECT_TRUE(doc.is_object());
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.value("displayTimeUnit", ""), "ms");
  EXPECT_TRUE(doc["traceEvents"].is_array());
  bool process_named = false;
  std::set<std::int64_t> named_threads, used_threads;
  const auto check = [&](const json& e) {
    SCOPED_TRACE(e.dump());
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["pid"], 1);
    if (e["ph"] == "M") {
      if (e["name"] == "process_name") {
        process_named = true;
        EXPECT_EQ(e["args"]["name"], "vorlit graph");
      } else {
        EXPECT_EQ(e["name"], "thread_name");
        ASSERT_TRUE(e["tid"].is_number_integer());
        EXPECT_TRUE(named_threads.insert(e["tid"].get<std::int64_t>()).second) << "thread named twice";
        EXPECT_TRUE(e["args"]["name"].is_string());
      }
      return;
    }
    EXPECT_EQ(e["ph"], "X");
    EXPECT_TRUE(e["name"].is_string());
    EXPECT_TRUE(e["cat"].is_string());
    EXPECT_TRUE(e["ts"].is_number_integer());
    ASSERT_TRUE(e["tid"].is_number_integer());
    used_threads.insert(e["tid"].get<std::int64_t>());
    ASSERT_TRUE(e["dur"].is_number_integer());
    EXPECT_GE(e["dur"].get<std::int64_t>(), 0);
    ASSERT_TRUE(e["args"].is_object());
    EXPECT_TRUE(e["args"]["kernel"].is_string());
    EXPECT_EQ(e["args"]["phase"], e["cat"]);
    EXPECT_TRUE(e["args"]["input_ts"].is_string() || e["args"]["input_ts"].is_number_integer());
  };
  for (const json& e : doc["traceEvents"]) check(e);
  EXPECT_EQ(process_named, !used_threads.empty());
  EXPECT_EQ(named_threads, used_threads);
  return doc;
}

}  // namespace vorlit::test
