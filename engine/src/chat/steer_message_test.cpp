#include "engine/src/chat/steer_message.hpp"

#include <gtest/gtest.h>

#include "engine/testing/chat_engine.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::ChatEngine;

TEST(SteerMessage, TheChatsLowestRunningTaskIsTheTargetAndTheMessageIsStoredOnce) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_agent("a2");
  e.add_thread(7, "a1");
  e.add_task("a1", 7, "running");  // another chat of the agent
  e.add_task("a2", std::nullopt, "running");  // another agent
  e.add_task("a1", std::nullopt, "done");
  int64_t first = e.add_task("a1", std::nullopt, "running");
  e.add_task("a1", std::nullopt, "running");

  auto steered = store_steer_message(e.core(), "a1", "look again", std::nullopt);
  ASSERT_TRUE(steered) << steered.error();
  EXPECT_EQ(steered->running, first);
  EXPECT_FALSE(steered->queued);
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM messages WHERE agent_id = 'a1' AND thread_id IS NULL AND role = 'user' "
                    "AND content = 'look again' AND task_id IS NULL"),
            1);
  EXPECT_EQ(store_steer_message(e.core(), "a2", "x", 7).error(), "Unknown thread");
  EXPECT_EQ(store_steer_message(e.core(), "a1", " \n", std::nullopt).error(), "content must not be blank");
  EXPECT_EQ(store_steer_message(e.core(), "nobody", "x", std::nullopt).error(), "agent not found");
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM messages"), 1);
  e.add_thread(8, "a1");
  // An idle chat: the message and the task it is queued as, linked, in one commit.
  auto idle = store_steer_message(e.core(), "a1", "idle chat", 8);
  ASSERT_TRUE(idle && idle->queued) << (idle ? "no task" : idle.error());
  EXPECT_FALSE(idle->running);
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM messages m JOIN tasks t ON t.id = m.task_id WHERE m.content = 'idle chat' "
                    "AND t.prompt = 'idle chat' AND t.status = 'queued' AND t.thread_id = 8"),
            1);
  EXPECT_EQ(idle->queued->id, e.value("SELECT MAX(id) FROM tasks"));
  // Its task refused: no message is left for a resend to show twice.
  e.add_thread(10, "a1");
  e.exec("CREATE TRIGGER refuse_task BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto unqueued = store_steer_message(e.core(), "a1", "steer when idle", 10);
  e.exec("DROP TRIGGER refuse_task");
  ASSERT_FALSE(unqueued);
  EXPECT_EQ(unqueued.error(), "disk full");
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM messages WHERE content = 'steer when idle'"), 0);
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM threads WHERE title = 'steer when idle'"), 0);
  // Refused by the database: the sender is told, and the chat keeps its title.
  e.add_thread(9, "a1");
  e.exec("CREATE TRIGGER refuse_message BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto refused = store_steer_message(e.core(), "a1", "never stored", 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "disk full");
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM threads WHERE title = 'never stored'"), 0);
}

}  // namespace
}  // namespace pellakin::chat
