#include "engine/src/task_run/delete_history_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.hpp"
#include "engine/testing/chat_engine.hpp"

namespace pellakin::task_run {
namespace {

using pellakin::testing::ChatEngine;
namespace stdfs = std::filesystem;

// Agent "a1" with a full main chat and a thread (7) with history of its own, and agent "b2".
class DeleteHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.add_agent("a1");
    engine.add_agent("b2");
    engine.add_thread(7, "a1", ", session_id", ", 'thread-session'");
    engine.add_thread(8, "b2");
    engine.add_thread(9, "a1", ", hidden", ", 1");
    engine.exec(
        "UPDATE agents SET session_id = 'main-session', context_tokens = 5000 WHERE id = 'a1';"
        "INSERT INTO messages (agent_id, role, content, created_at, thread_id) VALUES "
        "('a1', 'user', 'main question', 1, NULL), ('a1', 'assistant', 'main answer', 2, NULL), "
        "('a1', 'user', 'thread question', 3, 7);"
        "INSERT INTO provider_sessions (agent_id, thread_id, provider, session_id) VALUES "
        "('a1', 0, 'claude', 'm'), ('a1', 7, 'claude', 't');"
        "INSERT INTO ttl_pin (agent_id, thread_key, ttl, task_id) VALUES ('a1', 0, '1h', 1), ('a1', 7, '1h', 1);"
        "INSERT INTO chat_reads (agent_id, thread_key, last_read_id, unread) VALUES ('a1', 0, 2, 1), ('a1', 7, 3, 0);"
        "INSERT INTO saver_state (agent_id, thread_key, level, sent_count) VALUES ('a1', 0, 'brief', 3), ('a1', 7, 'brief', 1);"
        "INSERT INTO route_state (agent_id, thread_key, tier, model, ts) VALUES ('a1', 0, 'fast', 'm', 1), ('a1', 7, 'fast', 'm', 1);"
        "INSERT INTO conversation_summaries (agent_id, summary, upto_message_id, updated_at) VALUES ('a1', 'so far', 2, 1);"
        "INSERT INTO approvals (agent_id, thread_id, kind, title, detail, created_at) VALUES "
        "('a1', NULL, 'command', 'rm', 'rm -rf x', 1), ('a1', 7, 'command', 'ls', 'ls', 1);"
        "INSERT INTO goals (agent_id, thread_id, condition, mode, check_kind, status, max_turns, max_wall_ms, "
        "stall_after, iteration_ms, created_at, resumed_at) VALUES ('a1', NULL, 'c', 'm', 'none', 'running', 5, 1000, 3, "
        "10, 1, 1)");
    done_main = engine.add_task("a1", std::nullopt, "done");
    queued_a = engine.add_task("a1", std::nullopt, "queued");
    queued_b = engine.add_task("a1", std::nullopt, "queued");
    thread_task = engine.add_task("a1", 7, "done");
    attached = attachment("shot.png");
    staged = attachment("later.txt");
    engine.exec_args("UPDATE attachments SET message_id = (SELECT MIN(id) FROM messages) WHERE id = ?1", attached);
    engine.clear_events();
  }
  int64_t attachment(const std::string& name) {
    Json args{{"agentId", "a1"}, {"name", name}, {"mime", "text/plain"}, {"dataBase64", crypto::base64_encode("bytes")}};
    auto reply = engine.call("stage_attachment", json::write(args));
    if (!reply) throw std::runtime_error(reply.error());
    return json::parse(*reply).value()["id"].get<int64_t>();
  }
  stdfs::path file_of(int64_t id) {
    return engine.core().data_dir / "attachments" / "a1" / engine.scalar("SELECT id || '-' || name FROM attachments WHERE id = ?1", id);
  }
  int64_t count(const std::string& sql) { return engine.value(sql); }
  // Every row the main chat of "a1" keeps across the chat tables.
  std::string main_chat_state() {
    return engine.scalar(
        "SELECT (SELECT COUNT(*) FROM messages WHERE agent_id = 'a1' AND thread_id IS NULL) || '|' || "
        "(SELECT COUNT(*) FROM tasks WHERE agent_id = 'a1' AND thread_id IS NULL) || '|' || "
        "(SELECT COUNT(*) FROM provider_sessions WHERE agent_id = 'a1' AND thread_id = 0) || '|' || "
        "(SELECT COUNT(*) FROM ttl_pin WHERE thread_key = 0) || '|' || (SELECT COUNT(*) FROM chat_reads WHERE thread_key = 0) || "
        "'|' || (SELECT COUNT(*) FROM saver_state WHERE thread_key = 0) || '|' || "
        "(SELECT COUNT(*) FROM route_state WHERE thread_key = 0) || '|' || (SELECT COUNT(*) FROM conversation_summaries) || "
        "'|' || (SELECT IFNULL(session_id, '-') || '/' || context_tokens FROM agents WHERE id = 'a1')");
  }
  std::string thread_state() {
    return engine.scalar(
        "SELECT (SELECT COUNT(*) FROM messages WHERE thread_id = 7) || '|' || (SELECT COUNT(*) FROM tasks WHERE thread_id = 7) "
        "|| '|' || (SELECT COUNT(*) FROM provider_sessions WHERE thread_id = 7) || '|' || "
        "(SELECT COUNT(*) FROM ttl_pin WHERE thread_key = 7) || '|' || (SELECT COUNT(*) FROM chat_reads WHERE thread_key = 7) "
        "|| '|' || (SELECT COUNT(*) FROM saver_state WHERE thread_key = 7) || '|' || "
        "(SELECT COUNT(*) FROM route_state WHERE thread_key = 7) || '|' || (SELECT IFNULL(session_id, '-') FROM threads WHERE id = 7)");
  }
  ChatEngine engine;
  int64_t done_main = 0, queued_a = 0, queued_b = 0, thread_task = 0, attached = 0, staged = 0;
};

TEST_F(DeleteHistory, TheMainChatIsEmptiedWithEverythingThatHangsOnIt) {
  const std::string thread_before = thread_state();
  EXPECT_EQ(main_chat_state(), "2|3|1|1|1|1|1|1|main-session/5000");
  const auto attached_file = file_of(attached), staged_file = file_of(staged);
  ASSERT_TRUE(stdfs::exists(attached_file));
  const int64_t last_message = count("SELECT MAX(id) FROM messages");

  auto reply = engine.call("delete_history", R"({"agentId":"a1","threadId":null})");
  ASSERT_TRUE(reply) << reply.error();
  auto agent = *json::parse(*reply);
  EXPECT_EQ(agent["id"], "a1");
  EXPECT_TRUE(agent["sessionId"].is_null());

  // Only the stopped goal's report is left in the chat; the thread is untouched.
  EXPECT_EQ(main_chat_state(), "1|0|0|0|0|0|0|0|-/0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE thread_id IS NULL AND id <= " + std::to_string(last_message)), 0);
  EXPECT_EQ(thread_state(), thread_before);
  EXPECT_FALSE(stdfs::exists(attached_file));
  EXPECT_TRUE(stdfs::exists(staged_file));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(engine.scalar("SELECT group_concat(IFNULL(thread_id, 'main') || ':' || status, ',') FROM approvals"),
            "main:expired,7:pending");
  EXPECT_EQ(engine.scalar("SELECT status || '|' || reason || '|' || detail FROM goals"), "stopped|user_stop|Stopped by you");

  // The queued tasks were announced cancelled, in order, before the chat's own events.
  std::vector<std::string> seen;
  for (const auto& e : engine.events()) {
    if (e.name == "agent://task" && e.payload["status"] == "cancelled")
      seen.push_back("cancelled " + std::to_string(e.payload["id"].get<int64_t>()));
    if (e.name == "agent://agent" && e.payload["id"] == "a1" && e.payload["contextTokens"] == 0) seen.push_back("agent");
    if (e.name == "agent://history_deleted") seen.push_back("deleted " + json::write(e.payload));
  }
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "cancelled " + std::to_string(queued_a));
  EXPECT_EQ(seen[1], "cancelled " + std::to_string(queued_b));
  auto agent_at = std::find(seen.begin(), seen.end(), "agent");
  auto deleted_at = std::find(seen.begin(), seen.end(), R"(deleted {"agentId":"a1","threadId":null})");
  ASSERT_NE(agent_at, seen.end());
  ASSERT_NE(deleted_at, seen.end());
  EXPECT_LT(agent_at, deleted_at);

  // Again: nothing more goes, the goal has ended and stays as it is.
  engine.clear_events();
  ASSERT_TRUE(engine.call("delete_history", R"({"agentId":"a1"})"));
  EXPECT_EQ(engine.events("agent://history_deleted").size(), 1u);
  EXPECT_EQ(engine.scalar("SELECT status FROM goals"), "stopped");
}

TEST_F(DeleteHistory, AThreadLosesOnlyItsOwnHistory) {
  const std::string main_before = main_chat_state();
  ASSERT_TRUE(engine.call("delete_history", R"({"agentId":"a1","threadId":7})"));
  EXPECT_EQ(thread_state(), "0|0|0|0|0|0|0|-");
  EXPECT_EQ(main_chat_state(), main_before);
  EXPECT_EQ(engine.scalar("SELECT status FROM goals"), "running");
  auto deleted = engine.events("agent://history_deleted");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(json::write(deleted[0]), R"({"agentId":"a1","threadId":7})");
}

TEST_F(DeleteHistory, ARunningTurnOrAForeignChatChangesNothing) {
  const std::string main_before = main_chat_state(), thread_before = thread_state();
  engine.add_task("a1", 7, "running");
  EXPECT_EQ(engine.call("delete_history", R"({"agentId":"a1","threadId":7})").error(), "Stop the run first");
  // A run in another chat of the agent does not hold the main chat back.
  for (const auto& [args, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"agentId":"a1","threadId":8})", "Unknown thread"},
           {R"({"agentId":"a1","threadId":9})", "Unknown thread"},
           {R"({"agentId":"a1","threadId":404})", "Unknown thread"},
           {R"({"agentId":"zz"})", "agent not found"},
           {R"({"agentId":"a1","threadId":"7"})",
            R"(invalid args `threadId` for command `delete_history`: invalid type: string "7", expected i64)"}}) {
    EXPECT_EQ(engine.call("delete_history", args).error(), error) << args;
  }
  EXPECT_EQ(thread_state(), thread_before.substr(0, 2) + "2" + thread_before.substr(3));
  EXPECT_EQ(main_chat_state(), main_before);
  EXPECT_EQ(engine.events("agent://history_deleted").size(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE status = 'cancelled'"), 0);
  ASSERT_TRUE(engine.call("delete_history", R"({"agentId":"a1"})"));
}

}  // namespace
}  // namespace pellakin::task_run
