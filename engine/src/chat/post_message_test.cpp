#include "engine/src/chat/post_message.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "engine/testing/chat_engine.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::ChatEngine;

int count_commit(void* commits) {
  ++*static_cast<int*>(commits);
  return 0;
}

// An agent's answer in a thread: the message, the thread's time and the unread mark are written
// together, as one commit, and announced after it.
TEST(PostAgentMessage, AnswerInAThreadIsOneCommit) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_thread(1, "a1");
  e.exec("UPDATE threads SET updated_at = 0 WHERE id = 1");
  int commits = 0;
  sqlite3_commit_hook(e.db().raw(), count_commit, &commits);
  post_agent_message(e.core(), "a1", 1, "assistant", "done");
  sqlite3_commit_hook(e.db().raw(), nullptr, nullptr);

  EXPECT_EQ(commits, 1);
  EXPECT_EQ(e.value<std::string>("SELECT content FROM messages WHERE agent_id = 'a1' AND thread_id = 1"), "done");
  EXPECT_GT(e.value<int64_t>("SELECT updated_at FROM threads WHERE id = 1"), 0);
  EXPECT_EQ(e.value<int64_t>("SELECT unread FROM chat_reads WHERE agent_id = 'a1' AND thread_key = 1"), 1);
  ASSERT_EQ(e.event_names(), (std::vector<std::string>{"agent://message"}));
  EXPECT_EQ(e.events()[0].payload["content"], "done");
}

}  // namespace
}  // namespace pellakin::chat
