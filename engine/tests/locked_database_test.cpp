// The engine's database write-locked by another program (a sqlite3 shell in a transaction)
// while the user works under `pellakin serve`: nothing the user is told as done lacks what it
// wrote, and the work goes on once the lock goes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/https_fake.hpp"

namespace pellakin::e2e::locked_database {
namespace {

using namespace pellakin::testing;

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

// A turn whose answer arrives while another program holds the write lock longer than the engine
// waits for it: the task is not told done without its answer. It stays running, says why, and
// once the lock goes the answer is stored, the chat says what happened and the next task runs.
TEST(LockedDatabase, AnAnswerArrivingUnderAnotherProgramsWriteLockIsStoredOnceItGoes) {
  TempDir side;
  const auto go = side / "go";
  const Json next = {{{"text", "next answer"}}, {{"done", Json::object()}}};
  const Json scenario = {
      {"runs",
       {{{"steps", {{{"text", "part one. "}}, {{"wait_file", go.string()}}, {{"text", "part two"}}, {{"done", Json::object()}}}}},
        {{"steps", next}}}}};
  ClaudeServe serve(json::write(scenario));
  ASSERT_TRUE(serve.ready()) << serve.why();
  const std::string agent = serve.add_agent("Ada");
  ASSERT_FALSE(agent.empty());
  const int64_t task = serve.send(agent, "first");
  ASSERT_GT(task, 0);
  ASSERT_TRUE(eventually(
      [&] { return serve.sql_value("SELECT COUNT(*) FROM messages WHERE content LIKE 'part one.%'") == 1; },
      std::chrono::seconds(60)));
  hold_the_write_lock_over(serve, task, go);
  if (HasFatalFailure()) return;
  EXPECT_EQ(serve.wait_task_end(task), "done");
  EXPECT_TRUE(serve.wait_for_err("its end is saved")) << serve.why();
  const std::string chat = main_chat(serve, agent);
  EXPECT_NE(chat.find("assistant: part two\n"), std::string::npos) << chat;
  EXPECT_NE(chat.find("system: This turn ended while its end could not be saved (database is locked);"),
            std::string::npos)
      << chat;
  const int64_t second = serve.send(agent, "second");
  ASSERT_GT(second, 0);
  EXPECT_EQ(serve.wait_task_end(second), "done");
}

// The same for an endpoint agent, whose answer is stored as the turn ends.
TEST(LockedDatabase, AnEndpointAnswerArrivingUnderAnotherProgramsWriteLockIsStoredOnceItGoes) {
  HttpsFake endpoint(std::string(PELLAKIN_FAKES_DIR) + "/fake_endpoint");
  ASSERT_TRUE(endpoint.started()) << "the fake endpoint did not start";
  const auto& files = endpoint.dir();
  std::ofstream(files / "hold").flush();
  ClaudeServe serve("{}", {{"CURL_CA_BUNDLE", endpoint.cert()}});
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
}

// The same for an agent-protocol agent: its answer, too, is stored as the turn ends.
TEST(LockedDatabase, AnAgentProtocolAnswerArrivingUnderAnotherProgramsWriteLockIsStoredOnceItGoes) {
  TempDir side;
  const auto held = side / "held", go = side / "go";
  const Json chunk = {{"jsonrpc", "2.0"},
                      {"method", "session/update"},
                      {"params",
                       {{"sessionId", "fake-1"},
                        {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "pong"}}}}}}}};
  const Json script = {
      {"session/prompt",
       Json::array({Json{{"shell", "touch '" + held.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done"}},
                    Json{{"send", chunk}}, Json{{"result", {{"stopReason", "end_turn"}}}}})}};
  ClaudeServe serve("{}");
  ASSERT_TRUE(serve.ready()) << serve.why();
  {
    auto db = serve.db();
    const Json args = Json::array({std::string(PELLAKIN_FAKES_DIR) + "/fake_acp_agent.py", json::write(script)});
    ASSERT_TRUE(db.execute("INSERT INTO custom_providers (id, label, kind, command, args_json, created_at) VALUES "
                           "('fake-acp', 'Fake', 'acp', 'python3', ?1, 1)",
                           json::write(args)));
  }
  auto made = serve.rpc("create_agent", Json{{"name", "Ace"},
                                             {"provider", "fake-acp"},
                                             {"workspace", serve.folder("ws-Ace").string()},
                                             {"access", "edit"}});
  ASSERT_TRUE(made && made->contains("id"));
  const std::string agent = (*made)["id"].get<std::string>();
  const int64_t task = serve.send(agent, "ping");
  ASSERT_GT(task, 0);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(held); }, std::chrono::seconds(60)))
      << serve.task_status(task) << "\n" << main_chat(serve, agent);
  hold_the_write_lock_over(serve, task, go);
  if (HasFatalFailure()) return;
  EXPECT_EQ(serve.wait_task_end(task), "done");
  const std::string chat = main_chat(serve, agent);
  EXPECT_NE(chat.find("assistant: pong\n"), std::string::npos) << chat;
}

}  // namespace
}  // namespace pellakin::e2e::locked_database
