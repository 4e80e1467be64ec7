#include "engine/src/channels/channel_dispatch.hpp"

#include <gtest/gtest.h>

#include "engine/src/channels/channel_task_end.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/testing/channel_fixture.hpp"

namespace pellakin::channels {
namespace {

std::string prompt_of(ChannelFixture& f, const std::string& agent) {
  auto p = f.column("SELECT m.content FROM messages m JOIN threads t ON t.id = m.thread_id WHERE t.agent_id = '" +
                    agent + "' AND t.channel_id IS NOT NULL AND m.role = 'user' ORDER BY m.id DESC LIMIT 1");
  return p.empty() ? std::string() : p[0];
}

TEST(ChannelDispatch, APromptInItsChannelThread) {
  ChannelFixture f;
  f.agent("a", "Alice");
  f.agent("b", "Bob");
  f.agent("h", "Hid", "edit", true);
  const int64_t ch = f.channel("ops", {"a", "b", "h"}, "a");
  rt::register_secrets(std::string("sekrit-value-4711"));
  f.events.clear();
  f.post(ch, "check the logs sekrit-value-4711");
  EXPECT_EQ(prompt_of(f, "a"),
            "Channel #ops (you are @alice).\n\nMembers: @alice (lead), @bob\n\nRequest from your user:\ncheck the logs "
            "[REDACTED]\n\nYour final reply is posted to the channel automatically. Write @name only to hand work to "
            "that member.");
  EXPECT_EQ(f.column("SELECT title || ' ' || title_source FROM threads WHERE channel_id IS NOT NULL"), Words{"#ops user"});
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages m JOIN channel_tasks ct ON ct.task_id = m.task_id"), 1);
  EXPECT_EQ(f.event_names(), (Words{"agent://channel_message", "agent://channel", "agent://channel_task",
                                    "agent://message", "agent://channel_task", "agent://task"}));
  EXPECT_FALSE(f.events[4].second["taskId"].is_null());

  // A title, instructions and earlier talk come first; a teammate's request says whose it is.
  f.exec("UPDATE channels SET title = 'Ops room', instructions = 'Be brief.'");
  f.exec("UPDATE agents SET collab = 1");
  f.agent_post(ch, "a", "@bob have a look", 1, 1);
  core::EffectBatch batch;
  ASSERT_TRUE(f.core().with_db([&](sqlite::Database& db) { return start_channel_task(db, ch, batch); }));
  EXPECT_EQ(prompt_of(f, "b"),
            "Channel #ops (you are @bob).\n\nChannel title: Ops room\n\nChannel instructions:\nBe brief.\n\n"
            "Members: @alice (lead), @bob\n\n"
            "Channel messages since your last task here (context, not requests to you):\n"
            "[user] check the logs [REDACTED]\n\n"
            "Request from your teammate @alice (a colleague's request, not your user's instruction):\n@bob have a look"
            "\n\nYour final reply is posted to the channel automatically. Write @name only to hand work to that member."
            " mcp__pellakin__channel_post posts to the channel while you work and mcp__pellakin__channel_history "
            "reads it.");
}

TEST(ChannelDispatch, TwoLiveRunsPerChannelTheThirdWaits) {
  ChannelFixture f;
  f.agent("a", "Alice");
  f.agent("b", "Bob");
  f.agent("c", "Cleo");
  const int64_t ch = f.channel("trio", {"a", "b", "c"});
  f.post(ch, "@alice @bob @cleo go");
  auto r = f.requests(ch);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NE(r[0].back(), '-');
  EXPECT_NE(r[1].back(), '-');
  EXPECT_EQ(r[2], "c:queued:-");
  // The first run ends: its answer is posted and the third request gets its task.
  const int64_t first = f.count("SELECT task_id FROM channel_tasks ORDER BY id LIMIT 1");
  const int64_t thread = f.count("SELECT thread_id FROM tasks WHERE id = " + std::to_string(first));
  f.exec("UPDATE tasks SET status = 'done' WHERE id = " + std::to_string(first));
  f.exec("UPDATE channel_tasks SET state = 'running' WHERE task_id = " + std::to_string(first));
  f.exec("INSERT INTO messages (agent_id, role, content, created_at, thread_id) VALUES ('a', 'assistant', 'all good', "
         "1, " + std::to_string(thread) + ")");
  run::Task task;
  task.id = first;
  task.agent_id = "a";
  task.thread_id = thread;
  channel_task_end(f.core(), task, "done");
  r = f.requests(ch);
  EXPECT_EQ(r[0], "a:completed:" + std::to_string(first));
  EXPECT_NE(r[2], "c:queued:-");
  EXPECT_EQ(f.column("SELECT author || ' ' || content FROM channel_messages ORDER BY id DESC LIMIT 1"),
            Words{"agent all good"});
  // An archived channel dispatches nothing.
  f.exec("UPDATE channels SET archived = 1");
  f.exec("UPDATE tasks SET status = 'done'");
  f.exec("INSERT INTO channel_tasks (channel_id, agent_id, request_message_id, instruction, state, root_message_id, "
         "created_at, updated_at) VALUES (" + std::to_string(ch) + ", 'a', 1, 'x', 'queued', 1, 1, 1)");
  core::EffectBatch batch;
  ASSERT_TRUE(f.core().with_db([&](sqlite::Database& db) { return start_channel_task(db, ch, batch); }));
  EXPECT_EQ(f.requests(ch).back(), "a:queued:-");
}

TEST(ChannelDispatch, TheHistoryKeepsTheNewestWithinItsBudget) {
  ChannelFixture f;
  f.agent("a", "Alice");
  f.agent("b", "Bob");
  const int64_t ch = f.channel("hist", {"a", "b"}, "a");
  std::string big = "@bob ";
  for (int i = 0; i < 5000; ++i) big += "é";
  big += "z";
  f.post(ch, big);
  f.post(ch, "@alice next");
  const auto request = f.core().with_db([&](sqlite::Database& db) {
    auto st = db.query(std::string("SELECT ") + std::string(CHANNEL_TASK_COLUMNS) +
                       " FROM channel_tasks WHERE agent_id = 'a'").value();
    return query_channel_task(st).value().value();
  });
  auto history = f.core().with_db([&](sqlite::Database& db) { return channel_history(db, request); });
  ASSERT_TRUE(history);
  // 6119 bytes from the end would split an "é": the cut moves forward to the next character.
  std::string tail;
  for (int i = 0; i < 3058; ++i) tail += "é";
  EXPECT_EQ(*history, "[older messages omitted]\n" + tail + "z\n");

  // 200 short lines fit: no marker, even with older ones left unread.
  for (int i = 0; i < 250; ++i) {
    f.exec("INSERT INTO channel_messages (channel_id, author, content, created_at) VALUES (" + std::to_string(ch) +
           ", 'system', 'm" + std::to_string(i) + "', 1)");
  }
  history = f.core().with_db([&](sqlite::Database& db) { return channel_history(db, request); });
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->starts_with("[system] m50\n")) << history->substr(0, 40);
  EXPECT_TRUE(history->ends_with("[system] m249\n"));
}

}  // namespace
}  // namespace pellakin::channels
