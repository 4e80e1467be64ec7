#include "engine/src/channels/channel_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::channels {
namespace {

// The byte form the replies and events carry: members in this order, absent values as null,
// the stored root and depth left out.
TEST(ChannelRecordJson, TasksAndMessagesInTheirDeclaredOrder) {
  ChannelTaskRow task{4, 2, "a1", 9, "review \"this\"", "queued", std::nullopt, 100, 120, 9, 1};
  EXPECT_EQ(json::write(channel_task_json(task)),
            R"({"id":4,"channelId":2,"agentId":"a1","requestMessageId":9,"instruction":"review \"this\"",)"
            R"("state":"queued","taskId":null,"createdAt":100,"updatedAt":120})");
  task.task_id = 77;
  EXPECT_NE(json::write(channel_task_json(task)).find(R"("taskId":77,)"), std::string::npos);

  ChannelMessage message{5, 2, "agent", "a1", "done", 130, 9, 1};
  EXPECT_EQ(json::write(channel_message_json(message)),
            R"({"id":5,"channelId":2,"author":"agent","agentId":"a1","content":"done","createdAt":130})");
  message.agent_id.reset();
  EXPECT_NE(json::write(channel_message_json(message)).find(R"("agentId":null,)"), std::string::npos);
}

}  // namespace
}  // namespace pellakin::channels
