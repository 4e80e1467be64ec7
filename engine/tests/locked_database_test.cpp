// The engine's database write-locked by another program (a sqlite3 shell in a transaction)
// while the user works under `pellakin serve`: nothing the user is told as done lacks what it
// wrote, and the work goes on once the lock goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/https_fake.hpp"

namespace pellakin::e2e::locked_database {
namespace {

using namespace pellakin::testing;

// The engine waits this long for another program's write lock, not its everyday 5 s: each row
// holds the lock past it many times over.
const std::map<std::string, std::optional<std::string>> short_busy_wait = {{"PELLAKIN_TEST_BUSY_WAIT_MS", "400"}};

// The chat's messages of the agent's main chat as "role: content" lines, oldest first.
std::string main_chat(ClaudeServe& serve, const std::string& agent) {
  auto db = serve.db();
  auto st = db.query("SELECT role, content FROM messages WHERE agent_id = ?1 AND thread_id IS NULL ORDER BY id", agent);
  std::string out;
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    out += st->text(0) + ": " + st->text(1) + "\n";
  }
  return out;
}

// An agent-protocol agent played by the scripted fake; its id, or empty.
std::string add_acp_agent(ClaudeServe& serve, const Json& script) {
  {
    auto db = serve.db();
    const Json args = Json::array({std::string(PELLAKIN_FAKES_DIR) + "/fake_acp_agent.py", json::write(script)});
    if (!db.execute("INSERT INTO custom_providers (id, label, kind, command, args_json, created_at) VALUES "
                    "('fake-acp', 'Fake', 'acp', 'python3', ?1, 1)",
                    json::write(args)))
      return {};
  }
  auto made = serve.rpc("create_agent", Json{{"name", "Ace"},
                                             {"provider", "fake-acp"},
                                             {"workspace", serve.folder("ws-Ace").string()},
                                             {"access", "edit"}});
  if (!made || !made->contains("id")) return {};
  return (*made)["id"].get<std::string>();
}

// Takes the database's write lock as another program would, lets the turn go on by making
// `go`, and keeps the lock until the engine says it cannot store the turn's end: the task is
// still running then.
void hold_the_write_lock_over(ClaudeServe& serve, int64_t task, const std::filesystem::path& go) {
  auto holder = serve.db();
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
  std::ofstream(go).flush();
  ASSERT_TRUE(serve.wait_for_err("could not be saved (database is locked)", std::chrono::seconds(300))) << serve.why();
  EXPECT_EQ(ClaudeServe::task_status(holder, task), "running");
  ASSERT_TRUE(holder.exec("ROLLBACK"));
}

// The first task of `agent`, whose program waits for `go` after "part one. ", run under the lock
// from then on; its id once it ended as done.
int64_t claude_turn_under_the_lock(ClaudeServe& serve, const std::string& agent, const std::filesystem::path& go) {
  const int64_t task = serve.send(agent, "first");
  if (task <= 0) {
    ADD_FAILURE() << "the task was not queued";
    return 0;
  }
  if (!eventually([&] { return serve.sql_value("SELECT COUNT(*) FROM messages WHERE content LIKE 'part one.%'") == 1; },
                  std::chrono::seconds(60))) {
    ADD_FAILURE() << "no first part";
    return 0;
  }
  hold_the_write_lock_over(serve, task, go);
  if (::testing::Test::HasFatalFailure()) return 0;
  EXPECT_EQ(serve.wait_task_end(task), "done");
  return task;
}

// What an agent-protocol turn under the lock left: the main chat and the task's tokens ("in/out").
struct AfterTheLock {
  std::string chat;
  std::string tokens;
};

// An agent-protocol turn whose `updates` come under the lock, then "pong" and its usage.
AfterTheLock agent_protocol_turn_under_the_lock(std::vector<Json> updates) {
  TempDir side;
  const auto held = side / "held", go = side / "go";
  auto update = [](Json body) {
    return Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "fake-1"}, {"update", body}}}};
  };
  updates.push_back({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "pong"}}}});
  Json prompt = Json::array(
      {Json{{"shell", "touch '" + held.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done"}}});
  for (auto& body : updates) prompt.push_back(Json{{"send", update(std::move(body))}});
  prompt.push_back(Json{{"result", {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 11}, {"outputTokens", 4}}}}}});
  ClaudeServe serve("{}", short_busy_wait);
  if (!serve.ready()) {
    ADD_FAILURE() << serve.why();
    return {};
  }
  const std::string agent = add_acp_agent(serve, Json{{"session/prompt", prompt}});
  const int64_t task = agent.empty() ? 0 : serve.send(agent, "ping");
  if (task <= 0) {
    ADD_FAILURE() << "no agent or no task";
    return {};
  }
  if (!eventually([&] { return std::filesystem::exists(held); }, std::chrono::seconds(60))) {
    ADD_FAILURE() << serve.task_status(task) << "\n" << main_chat(serve, agent);
    return {};
  }
  hold_the_write_lock_over(serve, task, go);
  if (::testing::Test::HasFatalFailure()) return {};
  EXPECT_EQ(serve.wait_task_end(task), "done");
  const std::string of_task = " FROM tasks WHERE id = " + std::to_string(task);
  return {main_chat(serve, agent), std::to_string(serve.sql_value("SELECT input_tokens" + of_task)) + "/" +
                                       std::to_string(serve.sql_value("SELECT output_tokens" + of_task))};
}

// A turn whose answer arrives while another program holds the write lock longer than the engine
// waits for it: the task is not told done without its answer. It stays running, says why, and
// once the lock goes the answer is stored with the turn's usage, context figures and timing
// marks, the chat says what happened and the next task runs.
TEST(LockedDatabase, AnAnswerArrivingUnderAnotherProgramsWriteLockIsStoredOnceItGoes) {
  TempDir side;
  const auto go = side / "go";
  const Json next = {{{"text", "next answer"}}, {{"done", Json::object()}}};
  const Json usage = {{"input_tokens", 30}, {"output_tokens", 7}, {"cost_usd", 0.25}, {"per_turn", true},
                      {"context_window", 1000000}};
  const Json scenario = {
      {"runs",
       {{{"steps", {{{"text", "part one. "}}, {{"wait_file", go.string()}}, {{"text", "part two"}}, {{"done", usage}}}}},
        {{"steps", next}}}}};
  ClaudeServe serve(json::write(scenario), short_busy_wait);
  ASSERT_TRUE(serve.ready()) << serve.why();
  const std::string agent = serve.add_agent("Ada");
  ASSERT_FALSE(agent.empty());
  ASSERT_GT(claude_turn_under_the_lock(serve, agent, go), 0);
  EXPECT_TRUE(serve.wait_for_err("its end is saved")) << serve.why();
  const std::string chat = main_chat(serve, agent);
  EXPECT_NE(chat.find("assistant: part two\n"), std::string::npos) << chat;
  EXPECT_NE(chat.find("system: This turn ended while its end could not be saved (database is locked);"),
            std::string::npos)
      << chat;
  EXPECT_EQ(serve.sql_value("SELECT COUNT(*) FROM tasks WHERE input_tokens = 30 AND output_tokens = 7 AND "
                            "cost_usd = 0.25"),
            1);
  EXPECT_EQ(serve.sql_value("SELECT runs FROM agents WHERE id = '" + agent + "'"), 1);
  EXPECT_EQ(serve.sql_value("SELECT context_window FROM agents WHERE id = '" + agent + "'"), 1000000);
  EXPECT_EQ(serve.sql_value("SELECT context_tokens FROM agents WHERE id = '" + agent + "'"), 30);
  EXPECT_EQ(serve.sql_value("SELECT COUNT(*) FROM task_timings WHERE spawn_at IS NOT NULL AND first_at IS NOT NULL "
                            "AND out_at IS NOT NULL"),
            1);
  const int64_t second = serve.send(agent, "second");
  ASSERT_GT(second, 0);
  EXPECT_EQ(serve.wait_task_end(second), "done");
}

// The program's session id arriving under the lock is saved once it goes: the next turn
// resumes that session instead of starting a new conversation.
TEST(LockedDatabase, ASessionIdArrivingUnderAnotherProgramsWriteLockIsSavedOnceItGoes) {
  TempDir side;
  const auto go = side / "go";
  const Json result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false},
                       {"session_id", "sess-later"}, {"result", "part two"}};
  const Json scenario = {
      {"runs",
       {{{"steps", {{{"text", "part one. "}}, {{"wait_file", go.string()}}, {{"text", "part two"}}, {{"line", result}}}}},
        {{"steps", {{{"text", "next answer"}}, {{"done", Json::object()}}}}}}}};
  ClaudeServe serve(json::write(scenario), short_busy_wait);
  ASSERT_TRUE(serve.ready()) << serve.why();
  const std::string agent = serve.add_agent("Ada");
  ASSERT_FALSE(agent.empty());
  ASSERT_GT(claude_turn_under_the_lock(serve, agent, go), 0);
  EXPECT_EQ(serve.sql_value("SELECT COUNT(*) FROM agents WHERE id = '" + agent + "' AND session_id = 'sess-later'"), 1);
  const int64_t second = serve.send(agent, "second");
  ASSERT_GT(second, 0);
  EXPECT_EQ(serve.wait_task_end(second), "done");
  std::vector<std::string> last_args;
  for (const auto& record : serve.fake_log()) {
    if (record.contains("args")) last_args = record["args"].get<std::vector<std::string>>();
  }
  const auto resume = std::find(last_args.begin(), last_args.end(), "--resume");
  ASSERT_NE(resume, last_args.end()) << serve.fake_log_text();
  ASSERT_NE(resume + 1, last_args.end());
  EXPECT_EQ(*(resume + 1), "sess-later");
}

// Tool lines and their results under the lock wait with the answer: a call made before the lock
// and answered under it ends as done, and one made and answered under it is stored, done, in its
// place.
TEST(LockedDatabase, ToolStepsUnderAnotherProgramsWriteLockAreStoredInOrderOnceItGoes) {
  TempDir side;
  const auto go = side / "go";
  const Json answered = {{"type", "user"},
                         {"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_a"}, {"content", "a.txt"}}}}}}};
  const Json steps = {{{"tool", "Bash"}, {"id", "toolu_a"}, {"input", {{"command", "ls"}}}},
                      {{"text", "part one. "}},
                      {{"wait_file", go.string()}},
                      {{"line", answered}},
                      {{"tool", "Read"}, {"id", "toolu_b"}, {"input", {{"file_path", "a.txt"}}}, {"result", "text"}},
                      {{"text", "part two"}},
                      {{"done", Json::object()}}};
  ClaudeServe serve(json::write(Json{{"runs", {{{"steps", steps}}}}}), short_busy_wait);
  ASSERT_TRUE(serve.ready()) << serve.why();
  const std::string agent = serve.add_agent("Ada");
  ASSERT_FALSE(agent.empty());
  ASSERT_GT(claude_turn_under_the_lock(serve, agent, go), 0);
  auto db = serve.db();
  auto st = db.query("SELECT role, COALESCE(json_extract(step, '$.name') || ' ' || json_extract(step, '$.status'), "
                     "content) FROM messages WHERE agent_id = ?1 AND role IN ('tool', 'assistant') ORDER BY id",
                     agent);
  ASSERT_TRUE(st);
  std::string lines;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    lines += st->text(0) + ": " + st->text(1) + "\n";
  }
  EXPECT_EQ(lines,
            "tool: Bash done\nassistant: part one. \ntool: \u21b3 a.txt\ntool: Read done\ntool: \u21b3 text\n"
            "assistant: part two\n");
}

// The same for an endpoint agent, whose answer is stored as the turn ends.
TEST(LockedDatabase, AnEndpointAnswerArrivingUnderAnotherProgramsWriteLockIsStoredOnceItGoes) {
  HttpsFake endpoint(std::string(PELLAKIN_FAKES_DIR) + "/fake_endpoint");
  ASSERT_TRUE(endpoint.started()) << "the fake endpoint did not start";
  const auto& files = endpoint.dir();
  std::ofstream(files / "hold").flush();
  auto env = short_busy_wait;
  env["CURL_CA_BUNDLE"] = endpoint.cert();
  ClaudeServe serve("{}", env);
  ASSERT_TRUE(serve.ready()) << serve.why();
  serve.sql_exec("INSERT INTO custom_providers (id, label, kind, base_url, env_json, created_at) VALUES ('my-llm', "
                 "'My LLM', 'endpoint', '" + endpoint.url() + "/v1', '{\"API_KEY\":\"sk-e2e-1\"}', 1)");
  auto made = serve.rpc("create_agent", Json{{"name", "Eve"},
                                             {"provider", "my-llm"},
                                             {"workspace", serve.folder("ws-Eve").string()},
                                             {"access", "edit"}});
  ASSERT_TRUE(made && made->contains("id"));
  const std::string agent = (*made)["id"].get<std::string>();
  const int64_t task = serve.send(agent, "ping");
  ASSERT_GT(task, 0);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(files / "held"); }, std::chrono::seconds(60)));
  hold_the_write_lock_over(serve, task, files / "go");
  if (HasFatalFailure()) return;
  EXPECT_EQ(serve.wait_task_end(task), "done");
  const std::string chat = main_chat(serve, agent);
  EXPECT_NE(chat.find("assistant: pong\n"), std::string::npos) << chat;
  EXPECT_NE(chat.find("system: This turn ended while its end could not be saved (database is locked);"),
            std::string::npos)
      << chat;
  EXPECT_EQ(serve.sql_value("SELECT COUNT(*) FROM tasks WHERE id = " + std::to_string(task) +
                            " AND input_tokens = 7 AND output_tokens = 1"),
            1);
}

// The same for an agent-protocol agent: its answer, too, is stored as the turn ends, and its usage.
TEST(LockedDatabase, AnAgentProtocolAnswerArrivingUnderAnotherProgramsWriteLockIsStoredOnceItGoes) {
  const auto after = agent_protocol_turn_under_the_lock({});
  EXPECT_NE(after.chat.find("assistant: pong\n"), std::string::npos) << after.chat;
  EXPECT_EQ(after.tokens, "11/4");
}

// An agent-protocol tool line under the lock is stored, before the answer after it.
TEST(LockedDatabase, AnAgentProtocolToolLineUnderAnotherProgramsWriteLockIsStoredOnceItGoes) {
  const std::string chat = agent_protocol_turn_under_the_lock(
      {{{"sessionUpdate", "tool_call"}, {"toolCallId", "call_1"}, {"title", "Run ls"}, {"status", "completed"}}}).chat;
  EXPECT_NE(chat.find("tool: Run ls\nassistant: pong\n"), std::string::npos) << chat;
}

}  // namespace
}  // namespace pellakin::e2e::locked_database
