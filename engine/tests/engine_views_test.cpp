// Engine-wide views and small edits through /rpc of a served engine: usage statistics over UTC
// days, search across the engine's data, and the owner's edits of queued tasks and reactions.
// Rows are written straight into the database file beside the engine, for agents whose run
// loop never starts, so queued tasks stay queued.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>

#include "base/core/clock.hpp"
#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

constexpr int64_t views_day_ms = 86'400'000;

struct ViewsServe {
  ClaudeServe road{R"({"steps": []})"};
  sqlite::Database conn = road.db();

  template <class... A>
  void sql(const std::string& text, const A&... args) {
    auto r = conn.execute(text, args...);
    ASSERT_TRUE(r) << r.error().message << " in " << text;
  }
  void agent(const std::string& id, const std::string& name, const std::string& provider = "claude",
             const std::optional<std::string>& model = std::nullopt) {
    sql("INSERT INTO agents (id, name, provider, model, workspace, full_access, status, created_at) "
        "VALUES (?1, ?2, ?3, ?4, '/nowhere', 0, 'idle', 1)",
        id, name, provider, model);
  }
  int64_t task(const std::string& agent_id, const std::string& prompt, const std::string& status, int64_t created,
               int64_t queue_order = 0) {
    sql("INSERT INTO tasks (agent_id, prompt, status, created_at, queue_order) VALUES (?1, ?2, ?3, ?4, ?5)", agent_id,
        prompt, status, created, queue_order);
    return conn.last_insert_rowid();
  }
  int64_t message(const std::string& agent_id, const std::string& role, const std::string& content,
                  std::optional<int64_t> thread = std::nullopt, std::optional<int64_t> task_id = std::nullopt) {
    sql("INSERT INTO messages (agent_id, role, content, created_at, thread_id, task_id) VALUES (?1, ?2, ?3, 1, ?4, ?5)",
        agent_id, role, content, thread, task_id);
    return conn.last_insert_rowid();
  }
  std::string value(const std::string& text, int64_t id) {
    auto v = conn.query_value<std::optional<std::string>>(text, id);
    return v && *v && **v ? ***v : std::string("<null>");
  }
};

std::string utc_date(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST(UsageStats, DaysAgentsAndTotalsOverTheUtcWindow) {
  ViewsServe s;
  ASSERT_TRUE(s.road.ready()) << s.road.why();
  const int64_t today = now_unix_ms() / views_day_ms;
  const int64_t first = (today - 29) * views_day_ms, end = (today + 1) * views_day_ms;
  s.agent("u1", "Sonnet user", "claude", "Claude-Sonnet-5-5[1m]");
  s.agent("u2", "Other", "codex", "gpt-5");
  const int64_t counted = s.task("u1", "a", "done", first);
  s.sql("UPDATE tasks SET cost_usd = 1.75, input_tokens = 100, output_tokens = 7, cache_read_tokens = 1000000, "
        "cache_write_tokens = 0 WHERE id = ?1",
        counted);
  const int64_t failed = s.task("u2", "b", "failed", today * views_day_ms);
  s.sql("UPDATE tasks SET cost_usd = 1.5 WHERE id = ?1", failed);
  s.task("u1", "at the window's end", "done", end);
  s.task("u1", "before the window", "done", first - 1);
  s.sql("INSERT INTO usage_extra (agent_id, ts, cost_usd, input_tokens, source) VALUES ('u2', ?1, 0.25, 5, 'side')",
        today * views_day_ms + 5);

  auto stats = s.road.rpc("usage_stats", Json::object());
  ASSERT_TRUE(stats) << s.road.rpc_error("usage_stats", Json::object());
  const Json& days = (*stats)["days"];
  ASSERT_EQ(days.size(), 30u);
  EXPECT_EQ(days.back()["day"], utc_date(now_unix_ms()));
  EXPECT_EQ(days.front()["day"], utc_date(first));
  EXPECT_EQ(json::write(days.front()),
            R"({"day":")" + utc_date(first) + R"(","costUsd":1.75,"inputTokens":100,"outputTokens":7,"runs":1,"failed":0})");
  EXPECT_EQ(days.back()["runs"], 1);
  EXPECT_EQ(days.back()["failed"], 1);
  EXPECT_DOUBLE_EQ(days.back()["costUsd"].get<double>(), 1.75);
  EXPECT_EQ(days[10]["runs"], 0);

  const Json& agents = (*stats)["agents"];
  ASSERT_EQ(agents.size(), 2u);
  // Equal cost (1.75, and 1.5 + 0.25 of which no run): by name.
  EXPECT_EQ(agents[0]["name"], "Other");
  EXPECT_EQ(agents[0]["runs"], 1);
  EXPECT_TRUE(agents[0]["estimatedCacheSavingsUsd"].is_null());
  EXPECT_EQ(agents[1]["agentId"], "u1");
  // Priced as sonnet: 0.95 of a million read tokens at 2 dollars per million.
  EXPECT_DOUBLE_EQ(agents[1]["estimatedCacheSavingsUsd"].get<double>(), 1.9);
  EXPECT_EQ((*stats)["totals"]["runs"], 2);
  EXPECT_DOUBLE_EQ((*stats)["totals"]["costUsd"].get<double>(), 3.5);

  EXPECT_EQ(s.road.rpc_error("usage_stats", Json{{"days", 366}}), "days must be between 1 and 365");
  EXPECT_EQ(s.road.rpc_error("usage_stats", Json{{"days", 0}}), "days must be between 1 and 365");
  auto one = s.road.rpc("usage_stats", Json{{"days", 1}});
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["days"].size(), 1u);
}

TEST(Search, FindsVisibleMessagesAndTheOtherSources) {
  ViewsServe s;
  ASSERT_TRUE(s.road.ready()) << s.road.why();
  s.agent("s1", "Helper", "claude");
  s.sql("UPDATE agents SET description = 'Says HELLO to visitors' WHERE id = 's1'");
  s.sql("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES (501, 's1', 't', 'user', 1, 1)");
  s.sql("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at, hidden) VALUES (502, 's1', 'h', 'user', 1, 1, 1)");
  s.sql("PRAGMA foreign_keys = OFF");
  s.sql("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at, channel_id) VALUES (503, 's1', 'c', 'user', 1, 1, 77)");
  const int64_t main_hit = s.message("s1", "user", "well\nhello   there");
  const int64_t thread_hit = s.message("s1", "assistant", "Hello from a thread", 501);
  s.message("s1", "tool", "hello from a tool");
  s.message("s1", "user", "hello hidden", 502);
  s.message("s1", "user", "hello channel", 503);
  // Due far ahead: the running scheduler must not run it and add its prompt to the messages.
  s.sql("INSERT INTO routines (agent_id, prompt, every_minutes, enabled, next_run_at) "
        "VALUES ('s1', 'say hello daily', 60, 1, 4102444800000)");
  const std::string changes = R"({"files":[{"path":"src/hello.cpp","status":"modified"}]})";
  for (int i = 0; i < 3; ++i) {
    const int64_t t = s.task("s1", "p", "done", 1);
    s.sql("UPDATE tasks SET changes_json = ?2 WHERE id = ?1", t, changes);
  }
  s.sql("UPDATE tasks SET changes_json = 'not a record' WHERE id = (SELECT MIN(id) FROM tasks)");

  auto messages = s.road.rpc("search", Json{{"query", "HELLO"}, {"scope", "messages"}});
  ASSERT_TRUE(messages) << s.road.rpc_error("search", Json{{"query", "HELLO"}, {"scope", "messages"}});
  EXPECT_EQ(json::write(*messages),
            R"([{"kind":"message","agentId":"s1","id":")" + std::to_string(thread_hit) +
                R"(","title":"Helper","snippet":"Hello from a thread","messageId":)" + std::to_string(thread_hit) +
                R"(,"path":null,"threadId":501},)"
                R"({"kind":"message","agentId":"s1","id":")" + std::to_string(main_hit) +
                R"(","title":"Helper","snippet":"well hello there","messageId":)" + std::to_string(main_hit) +
                R"(,"path":null,"threadId":null}])");

  auto all = s.road.rpc("search", Json{{"query", "hello"}});
  ASSERT_TRUE(all);
  std::vector<std::string> kinds;
  for (const auto& hit : *all) kinds.push_back(hit["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"agent", "message", "message", "routine", "file"}));
  EXPECT_EQ(json::write((*all)[0]), R"({"kind":"agent","agentId":"s1","id":"s1","title":"Helper",)"
                                    R"("snippet":"Says HELLO to visitors","messageId":null,"path":null})");
  EXPECT_EQ(json::write(all->back()), R"({"kind":"file","agentId":"s1","id":"s1:src/hello.cpp","title":"src/hello.cpp",)"
                                      R"("snippet":"src/hello.cpp","messageId":null,"path":"src/hello.cpp"})");

  EXPECT_EQ(s.road.rpc_error("search", Json{{"query", "hello"}, {"scope", "Agents"}}), "Unknown search scope: Agents");
  EXPECT_EQ(s.road.rpc("search", Json{{"query", "   "}}), Json::array());
}

TEST(QueuedEdits, RewriteMoveAndReact) {
  ViewsServe s;
  ASSERT_TRUE(s.road.ready()) << s.road.why();
  s.agent("q1", "Queue");
  const int64_t a = s.task("q1", "old text", "queued", 1, 5);
  const int64_t b = s.task("q1", "b", "queued", 2, 9);
  const int64_t c = s.task("q1", "c", "queued", 3, 12);
  const int64_t running = s.task("q1", "r", "running", 4, 1);
  const int64_t asked = s.message("q1", "user", "old text", std::nullopt, a);
  const int64_t answer = s.message("q1", "assistant", "an earlier reply", std::nullopt, a);

  auto updated = s.road.rpc("update_queued", Json{{"taskId", a}, {"content", "  new text\n"}});
  ASSERT_TRUE(updated) << s.road.rpc_error("update_queued", Json{{"taskId", a}, {"content", "x"}});
  EXPECT_EQ((*updated)["id"], a);
  EXPECT_EQ((*updated)["prompt"], "new text");
  EXPECT_EQ(s.value("SELECT prompt FROM tasks WHERE id = ?1", a), "new text");
  EXPECT_EQ(s.value("SELECT content FROM messages WHERE id = ?1", asked), "new text");
  EXPECT_EQ(s.value("SELECT content FROM messages WHERE id = ?1", answer), "an earlier reply");
  EXPECT_EQ(s.road.rpc_error("update_queued", Json{{"taskId", running}, {"content", "x"}}), "Task is not queued");
  EXPECT_EQ(s.road.rpc_error("update_queued", Json{{"taskId", a}, {"content", " \n "}}), "Message is empty");

  ASSERT_TRUE(s.road.rpc("reorder_queued", Json{{"taskId", c}, {"beforeTaskId", a}}));
  auto order = [&](int64_t id) { return s.value("SELECT queue_order FROM tasks WHERE id = ?1", id); };
  EXPECT_EQ(order(c) + " " + order(a) + " " + order(b), "5 9 12");

  EXPECT_EQ(s.road.rpc_error("react_message", Json{{"messageId", answer}, {"emoji", "\xE2\x9D\xA4"}}), "Unknown reaction");
  auto reacted = s.road.rpc("react_message", Json{{"messageId", answer}, {"emoji", "\xE2\x9D\xA4\xEF\xB8\x8F"}});
  ASSERT_TRUE(reacted);
  EXPECT_EQ((*reacted)["reaction"], "\xE2\x9D\xA4\xEF\xB8\x8F");
  EXPECT_EQ((*reacted)["attachments"], Json::array());
  auto cleared = s.road.rpc("react_message", Json{{"messageId", answer}, {"emoji", nullptr}});
  ASSERT_TRUE(cleared);
  EXPECT_TRUE((*cleared)["reaction"].is_null());
  EXPECT_EQ(s.value("SELECT reaction FROM messages WHERE id = ?1", answer), "<null>");
  EXPECT_EQ(s.road.rpc_error("react_message", Json{{"messageId", 999999}}), "Message not found");
}

}  // namespace
}  // namespace pellakin::e2e
