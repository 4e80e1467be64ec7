#include "engine/src/chat/queued_edit_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/chat/prompt_queue.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::TestEngine;

struct QueuedEdit : ::testing::Test {
  TestEngine engine;
  QueuedEdit() {
    engine.add_agent("q1");
    engine.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (7, 'q1', 'old', 'queued', 1)");
  }
};

TEST_F(QueuedEdit, TheMessageIsAnnouncedBeforeTheTaskAndSecretsAreMasked) {
  engine.exec("INSERT INTO messages (agent_id, role, content, created_at, task_id) VALUES ('q1', 'user', 'old', 1, 7)");
  const std::string secret = "sk-ant-api03-" + std::string(40, 'A');
  auto reply = engine.call("update_queued", R"({"taskId":7,"content":"  use )" + secret + R"( now "})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json::parse(*reply)->at("prompt"), engine.scalar("SELECT prompt FROM tasks WHERE id = 7"));
  EXPECT_EQ(engine.scalar("SELECT content FROM messages"), engine.scalar("SELECT prompt FROM tasks WHERE id = 7"));
  EXPECT_EQ(engine.scalar("SELECT prompt FROM tasks WHERE id = 7").find(secret), std::string::npos);
  EXPECT_TRUE(engine.scalar("SELECT prompt FROM tasks WHERE id = 7").starts_with("use "));
  EXPECT_EQ(engine.event_names(), (std::vector<std::string>{"agent://message", "agent://task"}));
  EXPECT_EQ(engine.events("agent://message")[0]["content"], engine.scalar("SELECT content FROM messages"));
}

TEST_F(QueuedEdit, ATaskWithoutAMessageOnlyAnnouncesTheTask) {
  ASSERT_TRUE(engine.call("update_queued", R"({"taskId":7,"content":"new"})"));
  EXPECT_EQ(engine.event_names(), (std::vector<std::string>{"agent://task"}));
  EXPECT_EQ(engine.call("update_queued", R"({"taskId":8,"content":"new"})").error(), "Task is not queued");
  const std::string huge = R"({"taskId":7,"content":")" + std::string(kMaxMessageBytes + 1, 'x') + "\"}";
  EXPECT_EQ(engine.call("update_queued", huge).error(), "content is longer than 4MB");
  EXPECT_EQ(engine.scalar("SELECT prompt FROM tasks WHERE id = 7"), "new");
}

TEST_F(QueuedEdit, ReactionsAreTheSixEmojiByteForByte) {
  engine.exec("INSERT INTO messages (id, agent_id, role, content, created_at) VALUES (3, 'q1', 'assistant', 'hi', 1)");
  const std::pair<std::string, bool> cases[] = {
      {"\xF0\x9F\x91\x8D", true},  {"\xF0\x9F\x91\x8E", true},  {"\xE2\x9D\xA4\xEF\xB8\x8F", true},
      {"\xF0\x9F\x98\x82", true},  {"\xF0\x9F\x8E\x89", true},  {"\xF0\x9F\x99\x8F", true},
      {"\xE2\x9D\xA4", false},     {"", false},                 {" \xF0\x9F\x91\x8D", false},
  };
  for (const auto& [emoji, ok] : cases) {
    auto reply = engine.call("react_message", json::write(Json{{"messageId", 3}, {"emoji", emoji}}));
    if (ok) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(engine.scalar("SELECT reaction FROM messages WHERE id = 3"), emoji);
    } else {
      EXPECT_EQ(reply.error(), "Unknown reaction") << emoji;
    }
  }
  auto cleared = engine.call("react_message", R"({"messageId":3})");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(json::write(*json::parse(*cleared)), *cleared);
  EXPECT_TRUE(json::parse(*cleared)->at("reaction").is_null());
  EXPECT_TRUE(engine.event_names().empty());
}

}  // namespace
}  // namespace pellakin::chat
