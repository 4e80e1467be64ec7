#include <gtest/gtest.h>

#include "engine/src/chat/attachment.hpp"
#include "engine/testing/chat_engine.hpp"

namespace pellakin::chat {
namespace {

TEST(LoadTaskAttachments, MessagesOfTheTaskInIdOrder) {
  pellakin::testing::ChatEngine engine;
  engine.add_agent("a1");
  engine.exec(
      "INSERT INTO messages (id, agent_id, role, content, created_at, task_id) VALUES "
      "(1, 'a1', 'user', 'one', 1, 5), (2, 'a1', 'user', 'two', 2, 6), (3, 'a1', 'user', 'three', 3, 5);"
      "INSERT INTO attachments (id, agent_id, message_id, name, mime, size, kind, created_at) VALUES "
      "(12, 'a1', 3, 'late.png', 'image/png', 4, 'image', 9),"
      "(10, 'a1', 1, 'first.png', 'image/png', 4, 'image', 9),"
      "(11, 'a1', 2, 'other.png', 'image/png', 4, 'image', 9),"
      "(13, 'a1', NULL, 'staged.png', 'image/png', 4, 'image', 9);");
  auto list = load_task_attachments(engine.db(), 5);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, 10);
  EXPECT_EQ((*list)[0].name, "first.png");
  EXPECT_EQ((*list)[1].id, 12);
  EXPECT_EQ((*list)[1].message_id, 3);
  EXPECT_TRUE(load_task_attachments(engine.db(), 99)->empty());
}

}  // namespace
}  // namespace pellakin::chat
