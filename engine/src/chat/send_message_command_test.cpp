#include "engine/src/chat/send_message_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/test_engine.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::TestEngine;

TEST(SendMessage, QueuesOneTaskBehindTheRunningOneAndRefusesBadInputBeforeStoring) {
  TestEngine engine;
  engine.add_agent("a1");
  auto first = engine.call("send_message", R"({"agentId":"a1","content":"hello","attachmentIds":null})");
  ASSERT_TRUE(first) << first.error();
  auto task = json::parse(*first).value();
  EXPECT_EQ(task["status"], "queued");
  EXPECT_EQ(task["prompt"], "hello");
  auto second = engine.call("send_message", R"({"agentId":"a1","content":"more"})");
  ASSERT_TRUE(second) << second.error();
  EXPECT_GT(json::parse(*second).value()["id"].get<int64_t>(), task["id"].get<int64_t>());

  struct Case {
    const char* args;
    const char* error_start;
  } cases[] = {
      {R"({"agentId":"a1","content":"x","attachmentIds":"7"})",
       "invalid args `attachmentIds` for command `send_message`: invalid type: string \"7\", expected a sequence"},
      {R"({"agentId":"a1","content":"   "})", "content must not be blank"},
      {R"({"agentId":"nobody","content":"hi"})", "agent not found: nobody (`list_agents` lists every agent with its id)"},
      {R"({"agentId":"a1"})", "invalid args `content` for command `send_message`"},
  };
  for (const auto& c : cases) {
    auto reply = engine.call("send_message", c.args);
    ASSERT_FALSE(reply) << c.args;
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << reply.error();
  }
  auto count = engine.core()->with_db(
      [](sqlite::Database& db) { return db.query_value<int64_t>("SELECT COUNT(*) FROM messages").value().value_or(-1); });
  EXPECT_EQ(count, 2);
}

TEST(SendMessage, AWorktreeChatBeingMadeOrBrokenTakesNoMessage) {
  TestEngine engine;
  engine.add_agent("a1");
  int64_t thread = engine.core()->with_db([](sqlite::Database& db) {
    (void)db.execute(R"(UPDATE agents SET coding_json = '{"enabled":true,"workspaceMode":"worktree"}' WHERE id = 'a1')");
    return db.query_value<int64_t>("INSERT INTO threads (agent_id, title, title_source, created_at, updated_at, "
                                   "workspace_state) VALUES ('a1', 't', 'user', 1, 1, 'creating') RETURNING id")
        .value()
        .value();
  });
  std::string args = R"({"agentId":"a1","content":"go","threadId":)" + std::to_string(thread) + "}";
  auto creating = engine.call("send_message", args);
  ASSERT_FALSE(creating);
  EXPECT_EQ(creating.error(), "The worktree is being created; try again in a moment");
  engine.core()->with_db([&](sqlite::Database& db) {
    (void)db.execute("UPDATE threads SET workspace_state = 'failed' WHERE id = ?1", thread);
  });
  auto failed = engine.call("send_message", args);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The worktree failed: unknown error. Retry it or use the project folder");
}

}  // namespace
}  // namespace pellakin::chat
