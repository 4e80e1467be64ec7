#include "engine/src/chat/event_payloads.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::chat {
namespace {

TEST(EventPayloads, MessageGoesIntoTheBatch) {
  core::EffectBatch batch;
  chat::Message m;
  m.id = 4;
  m.agent_id = "a1";
  queue_message_event(batch, m);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0].first, "agent://message");
  EXPECT_EQ(batch.events[0].second["attachments"], Json::array());

}

}  // namespace
}  // namespace pellakin::chat
