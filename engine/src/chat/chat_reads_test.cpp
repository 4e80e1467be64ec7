#include "engine/src/chat/chat_reads.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/chat_engine.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::ChatEngine;

// Agent a1: main chat messages 10 (assistant), 11 (user); thread 1 messages 20 (user),
// 21 and 22 (assistant), 23 (user); agent a2: message 30 in its main chat.
void seed_reads(ChatEngine& e) {
  e.add_agent("a1");
  e.add_agent("a2");
  e.add_channel(7);
  e.add_thread(1, "a1");
  e.add_thread(2, "a1", ", channel_id", ", 7");
  e.add_thread(3, "a1", ", hidden", ", 1");
  e.add_thread(4, "a1");
  e.exec(R"(INSERT INTO messages (id, agent_id, role, content, created_at, thread_id) VALUES
      (10, 'a1', 'assistant', 'a', 0, NULL), (11, 'a1', 'user', 'u', 0, NULL),
      (20, 'a1', 'user', 'u', 0, 1), (21, 'a1', 'assistant', 'a', 0, 1), (22, 'a1', 'assistant', 'a', 0, 1),
      (23, 'a1', 'user', 'u', 0, 1), (30, 'a2', 'assistant', 'a', 0, NULL))");
}

TEST(ChatReads, MarkReadNeverMovesBack) {
  ChatEngine e;
  seed_reads(e);
  auto empty = mark_chat_read(e.core(), "a2", std::nullopt, std::nullopt);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (ChatRead{"a2", std::nullopt, 30, 0}));
  EXPECT_EQ(json::write(chat_read_json(*empty)), R"({"agentId":"a2","threadId":null,"lastReadId":30,"unread":0})");

  // Up to the last message of any role: the trailing user message 23.
  auto read = mark_chat_read(e.core(), "a1", 1, std::nullopt);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (ChatRead{"a1", 1, 23, 0}));
  EXPECT_EQ(json::write(chat_read_json(*read)), R"({"agentId":"a1","threadId":1,"lastReadId":23,"unread":0})");
  EXPECT_EQ(e.event_names(), (std::vector<std::string>{"agent://agent", "agent://agent"}));
  EXPECT_EQ(e.events()[1].payload["id"], "a1");

  e.exec("UPDATE chat_reads SET unread = 9 WHERE thread_key = 1");  // recounted, not decremented
  EXPECT_EQ(mark_chat_read(e.core(), "a1", 1, 21).value(), (ChatRead{"a1", 1, 23, 0}));

  auto empty_thread = mark_chat_read(e.core(), "a1", 4, std::nullopt);
  EXPECT_EQ(empty_thread.value(), (ChatRead{"a1", 4, 0, 0}));
}

TEST(ChatReads, MarkUnreadFromAMessage) {
  ChatEngine e;
  seed_reads(e);
  EXPECT_EQ(mark_chat_unread(e.core(), "a1", 1, std::nullopt).value(), (ChatRead{"a1", 1, 21, 1}));
  EXPECT_EQ(mark_chat_unread(e.core(), "a1", 1, 20).value(), (ChatRead{"a1", 1, 19, 2}));
  EXPECT_EQ(mark_chat_unread(e.core(), "a1", std::nullopt, std::nullopt).value(), (ChatRead{"a1", std::nullopt, 9, 1}));
  EXPECT_EQ(mark_chat_unread(e.core(), "a1", 4, std::nullopt).error(), "Unknown message");
}

TEST(ChatReads, RefusalsWriteNothing) {
  ChatEngine e;
  seed_reads(e);
  struct Case {
    std::string agent;
    std::optional<int64_t> thread, message;
    std::string error;
  } cases[] = {
      {"nobody", std::nullopt, std::nullopt, "agent not found"},
      {"a1", 2, std::nullopt, "Unknown thread"},  // channel thread
      {"a1", 3, std::nullopt, "Unknown thread"},  // hidden thread
      {"a2", 1, std::nullopt, "Unknown thread"},  // another agent's
      {"a1", std::nullopt, 30, "Unknown message"},  // another agent's message
      {"a1", 4, 21, "Unknown message"},  // another thread's
      {"a1", std::nullopt, 21, "Unknown message"},  // a thread message for the main chat
      {"a1", std::nullopt, 999, "Unknown message"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mark_chat_read(e.core(), c.agent, c.thread, c.message).error(), c.error) << c.agent;
    EXPECT_EQ(mark_chat_unread(e.core(), c.agent, c.thread, c.message).error(), c.error) << c.agent;
  }
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM chat_reads"), 0);
  EXPECT_TRUE(e.events().empty());
}

TEST(ChatReads, ListedPerAgentMainChatFirst) {
  ChatEngine e;
  seed_reads(e);
  e.exec("INSERT INTO chat_reads (agent_id, thread_key, last_read_id, unread) VALUES ('a2', 0, 1, 0), "
         "('a1', 4, 0, 0), ('a1', 0, 5, 1)");
  auto all = list_chat_reads(e.core(), std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<ChatRead>{{"a1", std::nullopt, 5, 1}, {"a1", 4, 0, 0}, {"a2", std::nullopt, 1, 0}}));
  EXPECT_EQ(list_chat_reads(e.core(), std::string("a2"))->size(), 1u);
  EXPECT_TRUE(list_chat_reads(e.core(), std::string("nobody"))->empty());
}

}  // namespace
}  // namespace pellakin::chat
