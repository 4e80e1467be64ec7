// What a provider turn leaves beside its answer, end to end: `pellakin serve` with the scripted
// claude and codex, driven through /rpc with a device token. The todos, subagents, thinking and
// compaction of a claude stream; the plan windows of both programs and their restore at the next
// start; the claude sign-in renewed before a walled run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
using ::testing::HasSubstr;

int64_t in_hours(int hours) { return int64_t(std::time(nullptr)) + hours * 3600; }

// The stored setting as JSON, null when it is missing.
Json setting_json(ClaudeServe& serve, const std::string& key) {
  auto db = serve.db();
  auto value = db.query_value<std::string>("SELECT value FROM settings WHERE key = ?1", key);
  if (!value || !*value) return Json();
  auto parsed = json::parse(**value);
  return parsed ? *parsed : Json();
}

// The windows of one program in "plan_windows", by name.
std::map<std::string, Json> windows_of(const Json& stored, const std::string& program) {
  std::map<std::string, Json> out;
  if (!stored.is_object() || !stored.contains(program)) return out;
  for (const auto& w : stored[program]) out[w["window"].get<std::string>()] = w;
  return out;
}

Json rate_limit_line(const std::string& window, int64_t resets_at, double utilization) {
  return Json{{"line",
               {{"type", "rate_limit_event"},
                {"rate_limit_info",
                 {{"status", "allowed"}, {"rateLimitType", window}, {"resetsAt", resets_at}, {"utilization", utilization}}}}}};
}

Json done_step(const std::string& result) { return Json{{"done", {{"input_tokens", 5}, {"output_tokens", 7}, {"result", result}}}}; }

TEST(TurnWiring, AClaudeStreamLeavesItsTodosSubagentsThinkingAndCompaction) {
  Json steps = Json::array({
      Json{{"thinking", "First I read the failing test."}},
      Json{{"todos", Json::array({Json{{"content", "read the test"}, {"status", "completed"}},
                                  Json{{"content", "fix the parser"}, {"status", "in_progress"}},
                                  Json{{"content", "run the suite"}, {"status", "pending"}}})}},
      Json{{"tool", "Task"}, {"id", "toolu_sub"}, {"input", {{"description", "Search the tests\nfor parser cases"}}}},
      Json{{"tool", "Grep"}, {"id", "toolu_grep"}, {"parent", "toolu_sub"}, {"input", {{"pattern", "parse"}}}, {"result", "3 files"}},
      Json{{"line", {{"type", "user"},
                     {"message", {{"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "toolu_sub"},
                                                                {"content", "found 3 cases"}, {"is_error", false}}})}}}}}},
      Json{{"line", {{"type", "system"}, {"subtype", "compact_boundary"},
                     {"compact_metadata", {{"trigger", "auto"}, {"pre_tokens", 150000}, {"post_tokens", 20000}}}}}},
      Json{{"text", "The parser is fixed."}},
      done_step("The parser is fixed."),
  });
  ClaudeServe serve(json::write(Json{{"steps", steps}}));
  ASSERT_TRUE(serve.ready()) << serve.why();
  std::string agent = serve.add_agent("extras");
  ASSERT_FALSE(agent.empty());
  int64_t task = serve.send(agent, "fix the parser");
  ASSERT_GT(task, 0);
  ASSERT_EQ(serve.wait_task_end(task), "done") << serve.fake_log_text();

  auto todos = serve.rpc("get_todos", Json{{"taskId", task}});
  ASSERT_TRUE(todos);
  EXPECT_EQ(json::write(*todos), json::write(Json{{"taskId", task},
                                                  {"items", Json::array({Json{{"text", "read the test"}, {"state", "done"}},
                                                                         Json{{"text", "fix the parser"}, {"state", "active"}},
                                                                         Json{{"text", "run the suite"}, {"state", "pending"}}})}}));

  // The subagent: its first line as the title, one step of its own, completed by its result.
  auto subagents = serve.rpc("list_subagents", Json{{"taskId", task}});
  ASSERT_TRUE(subagents);
  ASSERT_EQ(subagents->size(), 1u) << subagents->dump();
  const Json& sub = (*subagents)[0];
  EXPECT_EQ(sub["id"], "toolu_sub");
  EXPECT_EQ(sub["title"], "Search the tests");
  EXPECT_EQ(sub["state"], "completed");
  EXPECT_EQ(sub["steps"], 1);
  EXPECT_TRUE(sub["durationMs"].is_number_integer());

  // The same lists are the task's row.
  auto db = serve.db();
  auto row = db.query("SELECT todos, subagents FROM task_extras WHERE task_id = ?1", task);
  ASSERT_TRUE(row && *row->step());
  EXPECT_EQ(json::parse(row->text(0)).value(), (*todos)["items"]);
  EXPECT_EQ(json::parse(row->text(1)).value(), *subagents);

  // The thinking as its own step message before the answer, and the compaction's figures on a
  // "Context compacted" note.
  auto thinking = db.query("SELECT content, step FROM messages WHERE role = 'tool' AND step LIKE '%\"thinking\"%'");
  ASSERT_TRUE(thinking && *thinking->step());
  EXPECT_EQ(thinking->text(0), "First I read the failing test.");
  auto step = json::parse(thinking->text(1)).value();
  EXPECT_EQ(step["name"], "Thinking");
  EXPECT_EQ(step["status"], "done");
  auto compacted = db.query_value<std::string>(
      "SELECT compaction FROM messages WHERE role = 'system' AND content = 'Context compacted'");
  ASSERT_TRUE(compacted && *compacted);
  EXPECT_EQ(json::parse(**compacted).value(), (Json{{"before", 150000}, {"after", 20000}}));

  // An unknown task has no lists; a missing argument is refused.
  EXPECT_EQ(serve.rpc("get_todos", Json{{"taskId", task + 100}}), Json());
  EXPECT_EQ(serve.rpc("list_subagents", Json{{"taskId", task + 100}}), Json::array());
  EXPECT_EQ(serve.rpc_reply("get_todos", Json::object()).value("ok", true), false);
}

TEST(TurnWiring, ClaudeRateLimitWindowsAreStoredAndOutliveARestart) {
  const int64_t five_hour_reset = in_hours(3);
  const int64_t weekly_reset = in_hours(48);
  Json runs = Json::array({
      Json{{"steps", Json::array({rate_limit_line("five_hour", five_hour_reset, 42), Json{{"text", "one"}}, done_step("one")})}},
      Json{{"steps", Json::array({rate_limit_line("seven_day", weekly_reset, 10), Json{{"text", "two"}}, done_step("two")})}},
  });
  ClaudeServe serve(json::write(Json{{"runs", runs}}));
  ASSERT_TRUE(serve.ready()) << serve.why();
  std::string agent = serve.add_agent("windows");
  int64_t first = serve.send(agent, "first");
  ASSERT_EQ(serve.wait_task_end(first), "done") << serve.fake_log_text();

  auto claude = windows_of(setting_json(serve, "plan_windows"), "claude");
  ASSERT_EQ(claude.count("five_hour"), 1u) << setting_json(serve, "plan_windows").dump();
  EXPECT_EQ(claude["five_hour"]["resets_at_ms"], five_hour_reset * 1000);
  EXPECT_EQ(claude["five_hour"]["utilization"], 42.0);
  EXPECT_EQ(claude["five_hour"]["rejected"], false);
  const Json seen = claude["five_hour"]["seen_ms"];

  // After a restart the next report is added to the restored window: had the start not restored
  // it, the stored setting would now hold the new window alone.
  ASSERT_TRUE(serve.restart()) << serve.why();
  int64_t second = serve.send(agent, "second");
  ASSERT_EQ(serve.wait_task_end(second), "done") << serve.fake_log_text();
  claude = windows_of(setting_json(serve, "plan_windows"), "claude");
  ASSERT_EQ(claude.size(), 2u) << setting_json(serve, "plan_windows").dump();
  EXPECT_EQ(claude["five_hour"]["seen_ms"], seen);
  EXPECT_EQ(claude["seven_day"]["resets_at_ms"], weekly_reset * 1000);
}

// From claude's usage report to the gate in front of a service coding agent's next run: the
// report is in percent, the gate waits only for a window that is (nearly) used up, and its note
// gives the percent the report gave.
TEST(TurnWiring, ClaudesUsageReportReachesThePlanWindowGateOnOneScale) {
  const int64_t reset = in_hours(3);
  struct Case {
    double utilization;
    std::string note;  // the gate's note; empty: the next run goes on
  } cases[] = {{12, ""}, {99.5, "Plan window five_hour at 99%: long work waits until "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utilization);
    Json runs = Json::array({
        Json{{"steps", Json::array({rate_limit_line("five_hour", reset, c.utilization), Json{{"text", "one"}}, done_step("one")})}},
        Json{{"steps", Json::array({Json{{"text", "two"}}, done_step("two")})}},
    });
    ClaudeServe serve(json::write(Json{{"runs", runs}}));
    ASSERT_TRUE(serve.ready()) << serve.why();
    std::string agent = serve.add_agent("service");
    int64_t first = serve.send(agent, "first");
    ASSERT_EQ(serve.wait_task_end(first), "done") << serve.fake_log_text();
    serve.sql_exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) VALUES ('r1', '" +
                   agent + "', 1, 1, 'coding')");
    int64_t second = serve.send(agent, "second");
    ASSERT_GT(second, 0);
    if (c.note.empty()) {
      EXPECT_EQ(serve.wait_task_end(second), "done") << serve.fake_log_text();
      continue;
    }
    // Parked: the task stays queued behind the note (a guard, no time asserted).
    std::string note;
    auto db = serve.db();
    for (int i = 0; i < 3000 && note.empty(); ++i) {
      auto found = db.query_value<std::string>(
          "SELECT content FROM messages WHERE agent_id = ?1 AND role = 'system' AND content LIKE 'Plan window%'", agent);
      if (found && *found) note = **found;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(note.starts_with(c.note)) << note;
    // The note is posted before the task is handed back to its queue.
    EXPECT_TRUE(pellakin::testing::eventually([&] { return ClaudeServe::task_status(db, second) == "queued"; }))
        << ClaudeServe::task_status(db, second);
  }
}

TEST(TurnWiring, ACodexTurnReadsItsRateLimitsFromItsSessionLog) {
  TempDir codex_home;
  const int64_t primary_reset = in_hours(2);
  const int64_t weekly_reset = in_hours(72);
  Json rate_limits = {{"primary", {{"used_percent", 25.0}, {"window_minutes", 300}, {"resets_at", primary_reset}}},
                      {"secondary", {{"used_percent", 100}, {"window_minutes", 10080}, {"resets_at", weekly_reset}}}};
  Json steps = Json::array({Json{{"rate_limits", rate_limits}}, Json{{"text", "done here"}}, done_step("done here")});
  ClaudeServe serve(json::write(Json{{"steps", steps}}),
                    {{"PELLAKIN_CODEX_BIN", std::string(PELLAKIN_FAKES_DIR) + "/fake_codex"},
                     {"CODEX_HOME", codex_home.path().string()}});
  ASSERT_TRUE(serve.ready()) << serve.why();
  auto created = serve.rpc("create_agent", Json{{"name", "codex-agent"}, {"provider", "codex"}, {"access", "edit"},
                                                {"workspace", serve.folder("ws-codex").string()}});
  ASSERT_TRUE(created && created->contains("id"));
  int64_t task = serve.send((*created)["id"].get<std::string>(), "go");
  ASSERT_EQ(serve.wait_task_end(task), "done") << serve.fake_log_text();

  auto codex = windows_of(setting_json(serve, "plan_windows"), "codex");
  ASSERT_EQ(codex.size(), 2u) << setting_json(serve, "plan_windows").dump();
  EXPECT_EQ(codex["five_hour"]["utilization"], 25.0);  // percent, as claude's windows
  EXPECT_EQ(codex["five_hour"]["resets_at_ms"], primary_reset * 1000);
  EXPECT_EQ(codex["five_hour"]["rejected"], false);
  EXPECT_EQ(codex["weekly"]["rejected"], true);
  EXPECT_EQ(codex["weekly"]["resets_at_ms"], weekly_reset * 1000);
}

// The program's sign-in file holds an expired sign-in; the fake claude renews it when it is run
// for the one-word answer, as the program does on Linux.
class ClaudeSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_ / ".claude");
    store_ = home_ / ".claude" / ".credentials.json";
    expire();
  }
  void expire() {
    const int64_t expired = (int64_t(std::time(nullptr)) - 60) * 1000;
    Json creds = {{"claudeAiOauth", {{"accessToken", "old-token"}, {"expiresAt", expired}}}};
    home_.write(".claude/.credentials.json", json::write(creds), 0600);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home_.path().string()}, {"FAKE_SECURITY_STORE", std::nullopt}};
  }
  int64_t stored_expiry() const {
    std::ifstream in(store_);
    Json creds = Json::parse(in);
    return creds["claudeAiOauth"]["expiresAt"].get<int64_t>();
  }

  TempDir home_;
  std::filesystem::path store_;
};

TEST_F(ClaudeSignInTest, AWalledRunRenewsAnExpiredSignInBeforeItStarts) {
  Json runs = Json::array({
      Json{{"match", Json::array({"--no-session-persistence"})}, {"steps", Json::array({Json{{"renew_sign_in", {{"hours", 1}}}}})}},
      Json{{"steps", Json::array({Json{{"text", "signed in"}}, done_step("signed in")})}},
  });
  ClaudeServe serve(json::write(Json{{"runs", runs}}), env());
  ASSERT_TRUE(serve.ready()) << serve.why();
  std::string agent = serve.add_agent("service");
  ASSERT_FALSE(agent.empty());
  // A service agent: its claude runs walled.
  {
    auto db = serve.db();
    ASSERT_TRUE(db.execute("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('r1', ?1, 1, 1)",
                           agent));
  }
  int64_t task = serve.send(agent, "hello");
  ASSERT_EQ(serve.wait_task_end(task), "done") << serve.fake_log_text();

  // Two starts of claude: the renewal first, then the turn itself.
  std::vector<Json> starts;
  for (const auto& rec : serve.fake_log()) {
    if (rec.contains("args")) starts.push_back(rec["args"]);
  }
  ASSERT_EQ(starts.size(), 2u) << serve.fake_log_text();
  EXPECT_EQ(starts[0], (Json::array({"-p", "Reply with the single word OK", "--model", "claude-haiku-5-5", "--max-turns",
                                     "1", "--tools", "", "--setting-sources", "", "--strict-mcp-config",
                                     "--disable-slash-commands", "--no-session-persistence"})));
  EXPECT_THAT(starts[1].dump(), HasSubstr("stream-json"));
  EXPECT_GT(stored_expiry(), int64_t(std::time(nullptr)) * 1000);

  // A local agent's claude renews its sign-in itself: no renewal run.
  expire();
  std::string local = serve.add_agent("local");
  int64_t second = serve.send(local, "hello again");
  ASSERT_EQ(serve.wait_task_end(second), "done") << serve.fake_log_text();
  int renewals = 0;
  for (const auto& rec : serve.fake_log()) renewals += rec.contains("renewed_sign_in");
  EXPECT_EQ(renewals, 1);
}

}  // namespace
}  // namespace pellakin::e2e
