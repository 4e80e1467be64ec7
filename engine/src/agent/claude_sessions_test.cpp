#include "engine/src/agent/claude_sessions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/src/agent/claude_transcripts.hpp"
#include "engine/testing/admin_engine.hpp"

namespace pellakin::agent {
namespace {

namespace stdfs = std::filesystem;
using pellakin::testing::AdminEngine;
using pellakin::testing::TempDir;

constexpr const char* kIdA = "0b8e6a1c-2f4d-4a5b-9c7e-1d2f3a4b5c6d";
constexpr const char* kIdB = "1c9f7b2d-3a5e-4b6c-8d7f-2e3a4b5c6d7e";

Json user(const std::string& text, const std::string& ts, Json more = Json::object()) {
  Json r = {{"type", "user"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", text}}}};
  for (auto& [k, v] : more.items()) r[k] = v;
  return r;
}
Json assistant(Json content, const std::string& ts, const std::string& model = "claude-sonnet-4") {
  return {{"type", "assistant"}, {"timestamp", ts}, {"message", {{"model", model}, {"content", std::move(content)}}}};
}
std::string lines(const std::vector<Json>& records) {
  std::string out;
  for (const auto& r : records) out += json::write(r) + "\n";
  return out;
}
std::string fmt_uuid(int i) {
  char b[40];
  std::snprintf(b, sizeof b, "%08x-0000-4000-8000-000000000000", i);
  return b;
}
// Modification times one second apart, so the newest-first order is the test's own.
void set_mtime(const stdfs::path& p, int seconds_ago) {
  stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(ClaudeTranscripts, RecordTimes) {
  const int64_t base = 1748781296000;  // 2025-06-01T12:34:56Z
  const std::vector<std::pair<Json, std::optional<int64_t>>> cases = {
      {"2025-06-01T12:34:56Z", base},
      {"2025-06-01T12:34:56.5Z", base + 500},
      {"2025-06-01T12:34:56.12Z", base + 120},
      {"2025-06-01T12:34:56.123456Z", base + 123},
      {"2025-06-01T12:34:56+02:00", base},  // the zone is not read
      {"2025/06/01 12:34:56", base},        // the separators are not looked at
      {"2025-06-01T12:34:5", std::nullopt},
      {"2025-06-0xT12:34:56Z", std::nullopt},
      {"2025-06-01T12:34:\xc3\xa9Z", std::nullopt},
      {"1970-01-01T00:00:00Z", 0},
      {1748781296, std::nullopt},
  };
  for (const auto& [ts, want] : cases) {
    EXPECT_EQ(claude_record_time_ms(Json{{"timestamp", ts}}), want) << json::write(ts);
  }
  EXPECT_EQ(claude_record_time_ms(Json{{"type", "user"}}), std::nullopt);
}

TEST(ClaudeTranscripts, ContentTextLabelsAndIds) {
  const std::vector<std::pair<Json, std::optional<std::string>>> texts = {
      {"  plain  ", "plain"},
      {Json::parse(R"([{"type":"text","text":"one"},{"type":"tool_use","name":"Bash"},{"type":"text","text":"two"}])"),
       "one\ntwo"},
      {Json::parse(R"([{"type":"tool_result","content":"out"}])"), std::nullopt},
      {Json::parse(R"([{"type":"text","text":5}])"), std::nullopt},
      {" \n<command-name>/clear</command-name>", std::nullopt},
      {"Caveat: The messages below were generated", std::nullopt},
      {Json(), std::nullopt},
      {Json(7), std::nullopt},
  };
  for (const auto& [content, want] : texts) EXPECT_EQ(claude_content_text(content), want) << json::write(content);

  // Two-byte characters: the cut lands on a boundary, exactly at the limit or one byte short.
  std::string even;
  for (int i = 0; i < 40000; ++i) even += "\xc3\xa9";
  EXPECT_EQ(*claude_content_text(even), even.substr(0, 65536) + "\n[Truncated during import]");
  auto odd = *claude_content_text("x" + even);
  EXPECT_EQ(odd, ("x" + even).substr(0, 65535) + "\n[Truncated during import]");

  EXPECT_EQ(short_label("  Fix \n\t the   login  "), "Fix the login");
  EXPECT_EQ(short_label(std::string(300, 'a')), std::string(160, 'a'));
  EXPECT_EQ(short_label(Json(3)), "");
  EXPECT_EQ(claude_tool_lines(Json::parse(R"([{"type":"text","text":"t"},{"type":"tool_use","name":" Bash "},)"
                                          R"({"type":"tool_use"},{"type":"tool_result"}])")),
            (std::vector<std::string>{"Tool: Bash", "Tool: "}));
  EXPECT_TRUE(claude_tool_lines("text").empty());

  for (const char* ok : {"0b8e6a1c2f4d4a5b9c7e1d2f3a4b5c6d", "0B8E6A1C-2F4D-4A5B-9C7E-1D2F3A4B5C6D",
                         "{0b8e6a1c-2f4d-4a5b-9c7e-1d2f3a4b5c6d}", "URN:uuid:0b8e6a1c-2f4d-4a5b-9c7e-1d2f3a4b5c6d"})
    EXPECT_TRUE(is_uuid_text(ok)) << ok;
  for (const char* bad : {"notes", "a.b", "0b8e6a1c-2f4d-4a5b-9c7e-1d2f3a4b5c6", "0b8e6a1c_2f4d_4a5b_9c7e_1d2f3a4b5c6d",
                          "{0b8e6a1c-2f4d-4a5b-9c7e-1d2f3a4b5c6d", "0g8e6a1c2f4d4a5b9c7e1d2f3a4b5c6d"})
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
}

// A sessions folder with two sessions and every kind of file that must be passed over.
class ClaudeSessionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    projects = home / ".claude/projects";
    auto a = home.write(".claude/projects/-work-app/" + std::string(kIdA) + ".jsonl",
                        lines({
                            user("first prompt wins nothing", "2025-06-01T10:00:00Z", {{"cwd", "/work/app"}}),
                            Json{{"type", "custom-title"}, {"customTitle", "  Release   notes "}},
                            assistant("sure", "2025-06-01T10:00:05.250Z"),
                            assistant("more", "2025-06-01T09:00:00Z", "claude-opus-4"),
                            assistant("odd", "2025-06-01T10:00:06Z", "gpt-5"),
                            user("no time", "2025-06-0xT10:00:00Z"),
                        }) + "not json\n");
    auto b = home.write(".claude/projects/-work-app/" + std::string(kIdB) + ".jsonl",
                        lines({user("Fix the\nlogin page", "2025-05-01T08:00:00Z", {{"cwd", "/work/other"}})}));
    const std::string chat = lines({user("hidden", "2025-07-01T00:00:00Z")});
    auto notes = home.write(".claude/projects/-work-app/notes.jsonl", chat);
    auto top = home.write(".claude/projects/2c0a8c3e-4b6f-4c7d-9e8a-3f4b5c6d7e8f.jsonl", chat);
    auto nested = home.write(".claude/projects/-work-app/sub/3d1b9d4f-5c7a-4d8e-8f9b-4a5b6c7d8e9f.jsonl", chat);
    auto caps = home.write(".claude/projects/-work-app/4e2cae5a-6d8b-4e9f-9a0c-5b6c7d8e9fa0.JSONL", chat);
    auto quiet = home.write(".claude/projects/-other/5f3dbf6b-7e9c-4fa0-8b1d-6c7d8e9fa0b1.jsonl",
                            lines({user("<command-name>/help</command-name>", "2025-07-01T00:00:00Z"),
                                   user("meta", "2025-07-01T00:00:00Z", {{"isMeta", true}}),
                                   user("side", "2025-07-01T00:00:00Z", {{"isSidechain", true}}),
                                   assistant(Json::parse(R"([{"type":"tool_use","name":"Bash"}])"), "2025-07-01T00:00:00Z")}));
    stdfs::create_symlink(a, projects / "-work-app" / "6a4ec07c-8fad-4ab1-9c2e-7d8e9fa0b1c2.jsonl");
    int age = 0;
    for (const auto& p : {notes, top, nested, caps, quiet, a, b}) set_mtime(p, 100 - age++);
  }
  TempDir home;
  stdfs::path projects;
};

TEST_F(ClaudeSessionFiles, ListedNewestActivityFirstWithTheirSummaries) {
  AdminEngine engine;
  engine.core()->claude_projects_dir = projects;
  auto reply = engine.call("list_claude_sessions");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, std::string("[") +
                        R"({"sessionId":")" + kIdA + R"(","title":"Release notes","cwd":"/work/app","messages":5,)"
                        R"("createdAt":1748772000000,"updatedAt":1748772006000,"model":"claude-opus-4"},)"
                        R"({"sessionId":")" + kIdB + R"(","title":"Fix the","cwd":"/work/other","messages":1,)"
                        R"("createdAt":1746086400000,"updatedAt":1746086400000,"model":null}])");

  // No sessions folder at all: an empty list.
  engine.core()->claude_projects_dir = home / "nowhere";
  EXPECT_EQ(engine.call("list_claude_sessions").value(), "[]");
}

TEST_F(ClaudeSessionFiles, ATitleRecordWithoutItsFieldLeavesTheFirstPrompt) {
  auto path = home.write(".claude/projects/-t/" + std::string(kIdA) + ".jsonl",
                         lines({Json{{"type", "ai-title"}, {"aiTitle", "Named"}}, user("the prompt", "2025-06-01T10:00:00Z"),
                                Json{{"type", "custom-title"}}}));
  EXPECT_EQ(read_claude_session_summary(path)->title, "the prompt");
  auto untitled = home.write(".claude/projects/-t/" + std::string(kIdB) + ".jsonl",
                             lines({assistant("only the answer", "2025-06-01T10:00:00Z")}));
  EXPECT_EQ(read_claude_session_summary(untitled)->title, "Untitled conversation");
}

TEST(ClaudeTranscriptLines, ALineOfExactlyTheLimitIsReadAndOneByteMoreIsSkipped) {
  TempDir dir;
  auto record_of_length = [](std::size_t n, const std::string& tag) {
    std::string head = R"({"type":"user","message":{"content":")" + tag;
    std::string tail = R"("}})";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  std::string body = record_of_length(kTranscriptLineLimit, "fits") + "\n" +
                     record_of_length(kTranscriptLineLimit + 1, "over") + "\n{broken\n" +
                     json::write(user("after", "2025-06-01T10:00:00Z")) + "\r\n" + json::write(user("last", "x"));
  auto path = dir.write(std::string(kIdA) + ".jsonl", body);
  std::vector<std::string> starts;
  ClaudeTranscript transcript(path);
  while (auto record = transcript.next()) starts.push_back(claude_content_text(claude_message_content(*record))->substr(0, 5));
  EXPECT_EQ(starts, (std::vector<std::string>{"fitsx", "after", "last"}));
}

TEST(ClaudeSessionListing, TheFileCapCountsFilesWithoutASummary) {
  TempDir home;
  auto projects = home / ".claude/projects";
  auto valid = home.write(".claude/projects/p/" + std::string(kIdA) + ".jsonl", lines({user("hi", "2025-06-01T10:00:00Z")}));
  set_mtime(valid, 1000);
  for (int i = 0; i < 199; ++i) {
    auto empty = home.write(".claude/projects/p/" + fmt_uuid(i) + ".jsonl", "{}\n");
    set_mtime(empty, 10);
  }
  EXPECT_EQ(collect_claude_sessions(projects).size(), 1u);
  set_mtime(home.write(".claude/projects/p/" + fmt_uuid(199) + ".jsonl", "{}\n"), 10);
  EXPECT_TRUE(collect_claude_sessions(projects).empty());
}

// A claude session worked in a real folder, imported through the command table.
class ImportClaudeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.core()->claude_projects_dir = home / ".claude/projects";
    stdfs::create_directories(work);
  }
  stdfs::path write_session(const std::string& id, const std::vector<Json>& records) {
    return home.write(".claude/projects/-p/" + id + ".jsonl", lines(records));
  }
  std::string import_args(const std::string& id, const std::string& more = "") {
    return R"({"sessionId":")" + id + "\"" + more + "}";
  }
  TempDir home;
  stdfs::path work = home / "app";
  AdminEngine engine;
};

TEST_F(ImportClaudeSession, TheConversationBecomesTheMainChatOfANewClaudeAgent) {
  write_session(kIdA, {
                          user("Run the tests, key sk-abcdEFGH1234_x", "2025-06-01T10:00:00Z", {{"cwd", work.string()}}),
                          assistant(Json::parse(R"([{"type":"text","text":"On it"},{"type":"tool_use","name":"Bash"},)"
                                                R"({"type":"thinking","thinking":"hm"},{"type":"tool_use","name":"Read"}])"),
                                    "2025-06-01T10:00:01Z"),
                          user("", "2025-06-01T10:00:02Z"),  // a tool result: no message, but the time moves on
                          Json{{"type", "assistant"}, {"message", {{"content", Json::parse(R"([{"type":"tool_use","name":"Edit"}])")}}}},
                          user("<command-name>/clear</command-name>", "2025-06-01T10:00:03Z"),
                          assistant("Done", "bad"),
                      });
  Json a = engine.ok("import_claude_session", import_args(kIdA));
  const std::string id = a["id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(a["provider"], "claude");
  EXPECT_EQ(a["model"], "claude-sonnet-4");
  EXPECT_EQ(a["workspace"], work.string());
  EXPECT_EQ(a["sessionId"], kIdA);
  EXPECT_EQ(a["name"], "Run the tests, key [REDACTED]");
  EXPECT_EQ(a["status"], "idle");
  EXPECT_TRUE(engine.core()->run_loop_notifiers.snapshot().contains(id)) << "the run queue was not started";

  auto rows = engine.locked([&](sqlite::Database& db) {
    std::vector<std::string> out;
    auto st = db.query("SELECT role, content, created_at, thread_id IS NULL AND task_id IS NULL FROM messages "
                       "WHERE agent_id = ?1 ORDER BY id", id).value();
    while (st.step().value()) out.push_back(st.text(0) + "|" + st.text(1) + "|" + std::to_string(st.int64(2)) + "|" + st.text(3));
    return out;
  });
  // Every chat record's readable time moves the clock, even one that gives no message.
  const std::string t0 = "1748772000000", t1 = "1748772001000", t2 = "1748772002000", t3 = "1748772003000";
  EXPECT_EQ(rows, (std::vector<std::string>{"user|Run the tests, key [REDACTED]|" + t0 + "|1", "assistant|On it|" + t1 + "|1",
                                            "tool|Tool: Bash|" + t1 + "|1", "tool|Tool: Read|" + t1 + "|1",
                                            "tool|Tool: Edit|" + t2 + "|1", "assistant|Done|" + t3 + "|1"}));
  EXPECT_EQ(engine.value<int64_t>("SELECT count(*) FROM threads WHERE agent_id = ?1", id), 0);
  EXPECT_EQ(engine.value<int64_t>("SELECT count(*) FROM tasks WHERE agent_id = ?1", id), 0);

  EXPECT_EQ(engine.error("import_claude_session", import_args(kIdA)), "this session is already imported");
  EXPECT_EQ(engine.value<int64_t>("SELECT count(*) FROM agents"), 1);
  std::string upper = kIdA;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(engine.error("import_claude_session", import_args(upper)), "session not found");
  // The transcript is only read.
  EXPECT_TRUE(stdfs::exists(home / ".claude/projects/-p" / (std::string(kIdA) + ".jsonl")));
}

TEST_F(ImportClaudeSession, RefusedFoldersArgumentsAndSessionsHeldElsewhere) {
  struct Case {
    std::string cwd, want;
  } cases[] = {
      {(home / "moved").string(), "session folder not found: " + (home / "moved").string()},
      {"", "session folder not found: "},
      {"/", "workspace must not be the root or a system folder"},
      {engine.dir().path().string(), "workspace must not hold or lie inside Pellakin's data"},
  };
  for (const auto& c : cases) {
    Json first = user("hello", "2025-06-01T10:00:00Z");
    if (!c.cwd.empty()) first["cwd"] = c.cwd;
    write_session(kIdB, {first});
    EXPECT_EQ(engine.error("import_claude_session", import_args(kIdB)), c.want) << c.cwd;
  }
  EXPECT_EQ(engine.value<int64_t>("SELECT count(*) FROM agents"), 0);
  EXPECT_EQ(engine.error("import_claude_session", "{}"),
            "invalid args `sessionId` for command `import_claude_session`: command import_claude_session missing "
            "required key sessionId");
  EXPECT_NE(engine.error("import_claude_session", import_args(kIdB, R"(,"name":5)")).find("invalid args `name`"),
            std::string::npos);

  // A session that another agent keeps in one of its chats is not handed to a second one.
  write_session(kIdB, {user("hello", "2025-06-01T10:00:00Z", {{"cwd", work.string()}})});
  engine.add_agent("other");
  engine.exec_args("INSERT INTO provider_sessions (agent_id, thread_id, provider, session_id) VALUES ('other', 3, 'claude', ?1)",
                   std::string(kIdB));
  EXPECT_EQ(engine.error("import_claude_session", import_args(kIdB)), "this session is already imported");
}

TEST_F(ImportClaudeSession, TheNameArgumentAndTheLastThousandMessages) {
  std::vector<Json> records;
  for (int i = 0; i < 1200; ++i) records.push_back(user("m" + std::to_string(i), "2025-06-01T10:00:00Z", {{"cwd", work.string()}}));
  write_session(kIdA, records);
  Json a = engine.ok("import_claude_session", import_args(kIdA, R"(,"name":"  Mine  ")"));
  EXPECT_EQ(a["name"], "Mine");
  EXPECT_EQ(a["model"], nullptr);
  std::string id = a["id"].get<std::string>();
  EXPECT_EQ(engine.value<int64_t>("SELECT count(*) FROM messages WHERE agent_id = ?1", id), 1000);
  EXPECT_EQ(engine.value<std::string>("SELECT content FROM messages WHERE agent_id = ?1 ORDER BY id LIMIT 1", id), "m200");

  write_session(kIdB, {user("Whole title", "2025-06-01T10:00:00Z", {{"cwd", work.string()}})});
  EXPECT_EQ(engine.ok("import_claude_session", import_args(kIdB, R"(,"name":"   ")"))["name"], "Whole title");
}

}  // namespace
}  // namespace pellakin::agent
