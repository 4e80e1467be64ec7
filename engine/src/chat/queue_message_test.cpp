#include "engine/src/chat/queue_message.hpp"

#include <gtest/gtest.h>

#include "engine/testing/test_engine.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::TestEngine;

class MessageLink : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
    engine_.exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES "
                 "(5, 'a1', 't', 'auto', 1, 1)");
  }
  int64_t message(std::optional<int64_t> thread, const std::string& content, const std::string& role = "user") {
    engine_.exec_args("INSERT INTO messages (agent_id, role, content, created_at, thread_id) VALUES ('a1', ?1, ?2, 1, ?3)",
                      role, content, thread);
    return std::stoll(engine_.scalar("SELECT MAX(id) FROM messages"));
  }
  std::string task_of(int64_t message_id) {
    return engine_.scalar("SELECT task_id FROM messages WHERE id = ?1", message_id);
  }
  TestEngine engine_;
};

TEST_F(MessageLink, LinksOnlyTheNewestUnlinkedUserMessageOfTheTasksThread) {
  int64_t older = message(std::nullopt, "same");
  int64_t newer = message(std::nullopt, "same");
  int64_t in_thread = message(5, "same");
  int64_t reply = message(std::nullopt, "same", "assistant");
  auto task = queue_task_for_message(*engine_.core(), "a1", "same", std::nullopt, std::nullopt);
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task_of(newer), std::to_string(task->id));
  EXPECT_EQ(task_of(older), "<null>");
  EXPECT_EQ(task_of(in_thread), "<null>");
  EXPECT_EQ(task_of(reply), "<null>");

  auto threaded = queue_task_for_message(*engine_.core(), "a1", "same", std::nullopt, 5);
  ASSERT_TRUE(threaded);
  EXPECT_EQ(task_of(in_thread), std::to_string(threaded->id));
  EXPECT_EQ(engine_.scalar("SELECT thread_id FROM tasks WHERE id = ?1", threaded->id), "5");

  // Nothing matching: the task is still queued, and no failure.
  auto lone = queue_task_for_message(*engine_.core(), "a1", "different", std::nullopt, std::nullopt);
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->status, "queued");
}

TEST_F(MessageLink, ARefusedLinkQueuesNoTask) {
  message(std::nullopt, "hello");
  engine_.exec("CREATE TRIGGER refuse_link BEFORE UPDATE OF task_id ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto task = queue_task_for_message(*engine_.core(), "a1", "hello", std::nullopt, std::nullopt);
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error(), "refused");
  EXPECT_EQ(engine_.scalar("SELECT COUNT(*) FROM tasks"), "0");
  engine_.exec("DROP TRIGGER refuse_link");
  ASSERT_TRUE(queue_task_for_message(*engine_.core(), "a1", "hello", std::nullopt, std::nullopt));
  EXPECT_EQ(engine_.scalar("SELECT COUNT(*) FROM tasks WHERE status = 'queued'"), "1");
}

// The user's message or its task refused by the database: the caller hears the refusal, no task
// runs without its message and no message stays behind to show twice when sent again.
TEST_F(MessageLink, ARefusedStoreOfTheUsersMessageQueuesNoTask) {
  engine_.exec("CREATE TRIGGER refuse_message BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto task = queue_user_message(*engine_.core(), "a1", "hello");
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error(), "disk full");
  EXPECT_EQ(engine_.scalar("SELECT COUNT(*) FROM tasks"), "0");
  engine_.exec("DROP TRIGGER refuse_message");
  engine_.exec("CREATE TRIGGER refuse_task BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ASSERT_FALSE(queue_user_message(*engine_.core(), "a1", "hello"));
  EXPECT_EQ(engine_.scalar("SELECT COUNT(*) FROM messages"), "0");
  engine_.exec("DROP TRIGGER refuse_task");
  ASSERT_TRUE(queue_user_message(*engine_.core(), "a1", "hello"));
  EXPECT_EQ(engine_.scalar("SELECT COUNT(*) FROM messages WHERE task_id IS NOT NULL"), "1");
}

TEST_F(MessageLink, TargetChecksBeforeStoring) {
  EXPECT_EQ(check_message_target(*engine_.core(), "ghost", " \n ").error(), "content must not be blank");
  EXPECT_EQ(check_message_target(*engine_.core(), "ghost", "hi").error(), "agent not found");
  EXPECT_EQ(queue_user_message(*engine_.core(), "ghost", "hi").error(), "agent not found");
  EXPECT_EQ(engine_.scalar("SELECT COUNT(*) FROM messages"), "0");
  auto task = queue_user_message(*engine_.core(), "a1", "hello");
  ASSERT_TRUE(task);
  EXPECT_EQ(engine_.scalar("SELECT task_id FROM messages WHERE content = 'hello' AND thread_id IS NULL"),
            std::to_string(task->id));
  // The chat learns of the stored message at once.
  auto posted = engine_.events("agent://message");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["content"], "hello");
  EXPECT_EQ(posted[0]["role"], "user");
}

}  // namespace
}  // namespace pellakin::chat
