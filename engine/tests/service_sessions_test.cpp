// Service agents' sessions through the served engine and the scripted fake claude: a main chat
// whose prompt cache went cold with a large context goes on in a fresh session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/core/clock.hpp"
#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin {
namespace {

using testing::ClaudeServe;

// The text of every user message the fake read, in order, and whether each start resumed a session.
struct FakeInputs {
  std::vector<std::string> texts;
  std::vector<bool> resumed;
};
FakeInputs fake_inputs(const ClaudeServe& serve) {
  FakeInputs out;
  for (const auto& rec : serve.fake_log()) {
    if (rec.contains("args")) {
      bool resume = false;
      for (const auto& a : rec["args"]) resume |= a == "--resume";
      out.resumed.push_back(resume);
    }
    if (!rec.contains("stdin") || !rec["stdin"].is_string()) continue;
    auto line = json::parse(rec["stdin"].get<std::string>());
    if (!line || !line->contains("message")) continue;
    const Json& content = (*line)["message"]["content"];
    if (content.is_string()) out.texts.push_back(content.get<std::string>());
    else if (content.is_array() && !content.empty()) out.texts.push_back(content[0].value("text", ""));
  }
  return out;
}

void turn_trace_on(ClaudeServe& serve) {
  auto settings = serve.rpc("get_settings", Json::object());
  ASSERT_TRUE(settings);
  (*settings)["trace"] = true;
  ASSERT_TRUE(serve.rpc("set_settings", *settings));
}

// The details of the trace lines of that kind, oldest first.
std::vector<std::string> trace_details(const ClaudeServe& serve, const std::string& kind) {
  std::vector<std::string> out;
  std::ifstream trace(serve.data() / "trace.log");
  for (std::string line; std::getline(trace, line);) {
    auto j = json::parse(line);
    if (j && j->value("kind", "") == kind) out.push_back(j->value("detail", ""));
  }
  return out;
}

// A served engine whose fake answers "ok" each turn, with turn tracing on and the one agent "Svc".
class ServiceSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(serve.ready()) << serve.why();
    turn_trace_on(serve);
    agent = serve.add_agent("Svc");
    ASSERT_FALSE(agent.empty());
  }
  ClaudeServe serve{R"({"steps": [{"text": "ok"}, {"done": {"input_tokens": 1, "output_tokens": 1}}]})"};
  std::string agent;
};

TEST_F(ServiceSessions, AColdMainChatStartsAFreshSessionFromItsLastMessages) {
  auto set_up_idle_chat = [&](int64_t idle_ms, const std::string& session) {
    const int64_t at = now_unix_ms() - idle_ms;
    serve.sql_exec(fmt::format("UPDATE agents SET session_id = '{}', context_tokens = 50000 WHERE id = '{}'", session,
                               agent));
    serve.sql_exec(fmt::format("UPDATE run_costs SET ts = {0}, last_request_ms = {0}, cache_ttl = '5m'", at));
  };
  serve.sql_exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('r1', '" + agent +
                 "', 1, 1)");
  serve.sql_exec(fmt::format(
      "INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (9000, '{}', 'earlier', 'done', 1)", agent));
  serve.sql_exec(fmt::format("INSERT INTO messages (agent_id, role, content, created_at, task_id) VALUES ('{0}', "
                             "'user', 'earlier question', 1, 9000), ('{0}', 'assistant', 'earlier answer', 1, 9000)",
                             agent));
  serve.sql_exec(fmt::format(
      "INSERT INTO run_costs (task_id, agent_id, ts, kind, status) VALUES (9000, '{}', 1, 'run', 'done')", agent));

  set_up_idle_chat(6 * 60 * 1000, "old-session");
  int64_t task = serve.send(agent, "next question");
  ASSERT_EQ(serve.wait_task_end(task), "done") << serve.fake_log_text();
  EXPECT_EQ(serve.sql_value(fmt::format("SELECT COUNT(*) FROM summary_restarts WHERE task_id = {} AND "
                                        "old_session_id = 'old-session' AND context_tokens = 50000",
                                        task)),
            1);
  auto inputs = fake_inputs(serve);
  ASSERT_EQ(inputs.texts.size(), 1u) << serve.fake_log_text();
  EXPECT_TRUE(inputs.texts[0].starts_with("[Fresh session. The earlier conversation (about 50000 tokens)"))
      << inputs.texts[0];
  EXPECT_NE(inputs.texts[0].find("User: earlier question\n\nAssistant: earlier answer\n\n"), std::string::npos);
  EXPECT_EQ(inputs.resumed, std::vector<bool>{false});
  EXPECT_EQ(serve.sql_value("SELECT COUNT(*) FROM messages WHERE role = 'system' AND content LIKE 'Started a fresh "
                            "session: this conversation was idle past its cache lifetime%'"),
            1);
  EXPECT_EQ(trace_details(serve, "cold.restart"), std::vector<std::string>{fmt::format("task {} left a session of 50000 tokens", task)});
  // The run left its own cost row.
  EXPECT_EQ(serve.sql_value(fmt::format("SELECT COUNT(*) FROM run_costs WHERE task_id = {} AND status = 'done'", task)),
            1);

  // Four minutes idle: the cache is still warm and the session is resumed.
  set_up_idle_chat(4 * 60 * 1000, "warm-session");
  int64_t next = serve.send(agent, "one more");
  ASSERT_EQ(serve.wait_task_end(next), "done") << serve.fake_log_text();
  EXPECT_EQ(serve.sql_value("SELECT COUNT(*) FROM summary_restarts"), 1);
  inputs = fake_inputs(serve);
  ASSERT_EQ(inputs.texts.size(), 2u);
  EXPECT_FALSE(inputs.texts[1].starts_with("[Fresh session.")) << inputs.texts[1];
  EXPECT_EQ(inputs.resumed, (std::vector<bool>{false, true}));
}

TEST_F(ServiceSessions, ALearnTaskFoundAfterARestartIsDroppedUnlaunched) {
  serve.stop(SIGTERM);
  serve.sql_exec(fmt::format("INSERT INTO tasks (id, agent_id, prompt, status, created_at, source, queue_order) "
                             "VALUES (700, '{}', 'What did you learn?', 'queued', 1, 'learn', 0)",
                             agent));
  ASSERT_TRUE(serve.restart()) << serve.why();
  EXPECT_EQ(serve.wait_task_end(700), "cancelled");
  EXPECT_EQ(trace_details(serve, "learn.drop"), std::vector<std::string>{"task 700: not known here (the engine restarted)"});
  EXPECT_TRUE(serve.fake_log().empty()) << serve.fake_log_text();  // no program started
}

}  // namespace
}  // namespace pellakin
