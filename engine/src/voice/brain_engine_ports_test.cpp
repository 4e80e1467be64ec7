#include "engine/src/voice/brain_engine_ports.hpp"

#include <gtest/gtest.h>

#include "engine/testing/test_engine.hpp"

namespace pellakin::voice {
namespace {

// A spoken request the database refuses to link to its message queues nothing, as a typed one:
// the owner hears the failure, so no turn may run on it later anyway.
TEST(VoiceRequest, IsQueuedAsAVoiceTaskLinkedToItsMessageOrNotAtAll) {
  testing::TestEngine engine;
  engine.add_agent(testing::AgentSpec{.id = "a1", .name = "Ada"});
  auto ports = core_brain_engine(engine.core());
  engine.exec("CREATE TRIGGER refuse_link BEFORE UPDATE OF task_id ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto refused = ports->post_request("a1", "open the door");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM tasks"), "0");
  engine.exec("DROP TRIGGER refuse_link");
  auto queued = ports->post_request("a1", "open the door");
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(engine.scalar("SELECT status || ' ' || source FROM tasks"), "queued voice");
  EXPECT_EQ(engine.scalar("SELECT task_id FROM messages WHERE role = 'user' ORDER BY id DESC LIMIT 1"),
            std::to_string(*queued));
  // The spoken words refused by the database: told, and no task runs without them.
  engine.exec("CREATE TRIGGER refuse_message BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto unstored = ports->post_request("a1", "close it");
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error(), "disk full");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM tasks"), "1");
  // Its task refused: the words are not left in the chat without it.
  engine.exec("DROP TRIGGER refuse_message");
  engine.exec("CREATE TRIGGER refuse_task BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ASSERT_FALSE(ports->post_request("a1", "close it"));
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM messages WHERE content = 'close it'"), "0");
}

}  // namespace
}  // namespace pellakin::voice
