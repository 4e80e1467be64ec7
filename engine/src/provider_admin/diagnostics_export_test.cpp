#include "engine/src/provider_admin/diagnostics_export.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/test_engine.hpp"

namespace pellakin::provider_admin {
namespace {

using pellakin::testing::TestEngine;

TEST(ShortenPathWord, KeepsTheLastComponentOfAbsolutePathsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"(/Users/someone/work/app/notes.txt:12),", "(\xE2\x80\xA6/notes.txt:12),"},
      {"~/Library/Logs/engine.txt", "\xE2\x80\xA6/engine.txt"},
      {"C:\\Temp\\run.log", "\xE2\x80\xA6/run.log"},
      {"/tmp/", "\xE2\x80\xA6/"},
      {"docs/notes.txt", "docs/notes.txt"},
      {"https://example.test/a/b", "https://example.test/a/b"},
      {"\"[]\"", "\"[]\""},
      {"", ""},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(shorten_path_word(word), want) << word;
}

struct ErrorLog : ::testing::Test {
  testing::TempDir dir;
  void log(const std::string& text) { dir.write("error.log", text); }
};

TEST_F(ErrorLog, AbsentFileGivesNoLines) { EXPECT_TRUE(read_error_log_tail(dir.path()).empty()); }

TEST_F(ErrorLog, TheWindowIsTheLast8KiBAndItsCutFirstLineIsDropped) {
  const std::string second = "Bearer abc /home/x/app/notes.txt  two\r\n";
  std::string tail = second + "last line\n";
  // Exactly 8192 bytes: read whole, the first line stays.
  std::string whole = "first " + std::string(8192 - 6 - tail.size() - 1, 'x') + "\n" + tail;
  ASSERT_EQ(whole.size(), 8192u);
  log(whole);
  auto lines = read_error_log_tail(dir.path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("first x"));
  // One byte more: the window starts one byte in and its first line is dropped.
  log("z" + whole);
  lines = read_error_log_tail(dir.path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Bearer [REDACTED] \xE2\x80\xA6/notes.txt  two");
  EXPECT_EQ(lines[1], "last line");
}

TEST_F(ErrorLog, KeepsTheLast40LinesOldestFirst) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "line " + std::to_string(i) + "\n";
  log(text);
  auto lines = read_error_log_tail(dir.path());
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines.front(), "line 60");
  EXPECT_EQ(lines.back(), "line 99");
}

TEST(ExportDiagnostics, TheDocumentIsPrettyJsonWithItsKeysInByteOrder) {
  TestEngine engine;
  engine.core()->child_path.with([&](auto& p) { p = (engine.dir() / "nothing-here").string(); });
  const auto claude = engine.dir().write("bin/claude", "#!/bin/sh\necho '1.0 built in /opt/build'\n", 0755);
  engine.core()->claude_program = claude.string();
  engine.add_agent(testing::AgentSpec{.id = "a1", .name = "A", .provider = "codex"});
  engine.add_agent(testing::AgentSpec{.id = "a2", .name = "B", .provider = "claude"});
  engine.add_agent(testing::AgentSpec{.id = "a3", .name = "C", .provider = "codex"});
  // The test engine keeps its data in the temporary folder itself.
  engine.dir().write("error.log", "boom at /home/me/secret/place.cpp:3\n");

  auto reply = engine.call("export_diagnostics");
  ASSERT_TRUE(reply) << reply.error();
  auto outer = json::parse(*reply);
  ASSERT_TRUE(outer && outer->is_string()) << *reply;
  const std::string doc = outer->get<std::string>();
  EXPECT_TRUE(doc.starts_with("{\n  \"appVersion\": \"0.1.0\",\n  \"arch\": ")) << doc;
  EXPECT_FALSE(doc.ends_with("\n"));
  auto v = json::parse(doc);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "arch", "dbFileBytes", "errorLogTail", "lastExitUnclean",
                                            "os", "providers", "tables", "tools"}));
  EXPECT_EQ((*v)["os"], "linux");
  EXPECT_EQ((*v)["providers"], Json::parse(R"(["claude","codex"])"));
  EXPECT_EQ((*v)["tables"]["agents"], 3);
  std::vector<std::string> tables;
  for (auto it = (*v)["tables"].begin(); it != (*v)["tables"].end(); ++it) tables.push_back(it.key());
  EXPECT_EQ(tables, (std::vector<std::string>{"agents", "attachments", "custom_providers", "memories", "messages",
                                              "routines", "sections", "settings", "tasks", "threads"}));
  EXPECT_GT((*v)["dbFileBytes"].get<uint64_t>(), 0u);
  EXPECT_EQ((*v)["errorLogTail"], Json::parse("[\"boom at \xE2\x80\xA6/place.cpp:3\"]"));
  // A version naming a path is left out; no program path appears anywhere.
  EXPECT_EQ(json::write((*v)["tools"][0]), R"({"found":true,"name":"claude","version":null})");
  EXPECT_EQ(doc.find(claude.string()), std::string::npos);
  EXPECT_NE(doc.find("\"tools\": [\n    {\n      \"found\": true,"), std::string::npos) << doc;
}

}  // namespace
}  // namespace pellakin::provider_admin
