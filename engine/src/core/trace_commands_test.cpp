#include "engine/src/core/trace_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/src/core/trace_log.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::core {
namespace {

using pellakin::testing::TestEngine;

std::string line(int64_t at, const char* kind) {
  return core::trace_line_json({.at = at, .kind = kind, .agent_id = std::nullopt, .detail = "d"}) + "\n";
}

TEST(TraceCommands, ReadNewestFirstAndClearEveryFile) {
  TestEngine engine;
  EXPECT_EQ(engine.call("read_trace").value(), "[]");
  EXPECT_EQ(engine.call("clear_trace", "null").value(), "null");

  engine.dir().write("trace.log", line(3, "c") + line(4, "d"));
  engine.dir().write("trace.log.1", line(1, "a") + line(2, "b"));
  engine.dir().write("trace.log.3", line(0, "old"));
  auto read = engine.call("read_trace", R"({"limit":3})");
  ASSERT_TRUE(read) << read.error();
  auto lines = *json::parse(*read);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["kind"], "d");
  EXPECT_EQ(lines[2]["kind"], "b");
  auto bad = engine.call("read_trace", R"({"limit":"3"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `limit` for command `read_trace`: invalid type: string \"3\", expected i64");

  // trace.log.2 is missing; the walk goes on to trace.log.3.
  EXPECT_EQ(engine.call("clear_trace").value(), "null");
  for (const char* name : {"trace.log", "trace.log.1", "trace.log.3"})
    EXPECT_FALSE(std::filesystem::exists(engine.dir() / name)) << name;
}

TEST(TraceCommands, ClearStopsAtAFileItCannotRemove) {
  TestEngine engine;
  engine.dir().write("trace.log.1/inside", "x");  // a folder in place of the first copy
  engine.dir().write("trace.log.2", line(1, "a"));
  auto r = engine.call("clear_trace");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(std::filesystem::exists(engine.dir() / "trace.log.2"));
}

}  // namespace
}  // namespace pellakin::core
