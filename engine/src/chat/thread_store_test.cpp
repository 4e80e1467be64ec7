#include "engine/src/chat/thread_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/chat/thread_teardown.hpp"
#include "engine/testing/chat_seed_fixture.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::ChatEngine;

TEST(ThreadCreate, TitlesInteractionAndAnnouncement) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_agent("coder", R"({"enabled":true,"interaction":"plan"})");
  e.add_agent("off", R"({"enabled":false,"interaction":"plan"})");

  auto plain = insert_thread_row(e.core(), "a1", std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->title, "New thread");
  EXPECT_EQ(plain->title_source, "auto");
  EXPECT_EQ(plain->created_at, plain->updated_at);
  EXPECT_EQ(plain->workspace_state, "none");
  EXPECT_EQ(insert_thread_row(e.core(), "a1", std::string("   "))->title, "New thread");
  auto named = insert_thread_row(e.core(), "a1", std::string("  Plan  "));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->title, "Plan");
  EXPECT_EQ(named->title_source, "user");
  EXPECT_EQ(insert_thread_row(e.core(), "coder", std::nullopt)->interaction, "plan");
  EXPECT_EQ(insert_thread_row(e.core(), "off", std::nullopt)->interaction, "default");

  ASSERT_EQ(e.events().size(), 5u);
  EXPECT_EQ(e.events()[0].name, "agent://thread");
  EXPECT_EQ(e.events()[0].payload["id"], plain->id);

  e.clear_events();
  EXPECT_EQ(insert_thread_row(e.core(), "a1", std::string(201, 'x')).error(), "Thread title is too long");
  EXPECT_EQ(insert_thread_row(e.core(), "nobody", std::nullopt).error(), "agent not found");
  EXPECT_TRUE(e.events().empty());
}

TEST(ThreadCreate, FiftyOpenThreadsAtMost) {
  ChatEngine e;
  add_a1_threads(e, ", archived", ", 1");
  for (int i = 0; i < 49; ++i) e.add_thread(10 + i, "a1");
  EXPECT_EQ(count_open_threads(e.db(), "a1").value(), 49);
  EXPECT_EQ(count_open_threads(e.db(), "nobody").value(), 0);
  ASSERT_TRUE(insert_thread_row(e.core(), "a1", std::nullopt));
  EXPECT_EQ(insert_thread_row(e.core(), "a1", std::nullopt).error(), "Too many threads");
  EXPECT_EQ(count_open_threads(e.db(), "a1").value(), 50);

  // Restoring cannot make a 51st; archiving one makes room.
  EXPECT_EQ(set_thread_archived(e.core(), 1, false).error(), "Too many threads");
  auto made_room = set_thread_archived(e.core(), 10, true);
  ASSERT_TRUE(made_room) << made_room.error();
  EXPECT_FALSE(set_thread_archived(e.core(), 1, false)->archived);
  EXPECT_TRUE(set_thread_archived(e.core(), 1, true));  // archiving again: no error
  EXPECT_TRUE(set_thread_archived(e.core(), 1, true));
}

TEST(ThreadArchive, CancelsQueuedTasksThenAnnounces) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_thread(1, "a1");
  e.add_thread(2, "a1");
  int64_t q1 = e.add_task("a1", 1, "queued");
  int64_t done = e.add_task("a1", 1, "done");
  int64_t q2 = e.add_task("a1", 1, "queued");
  int64_t other = e.add_task("a1", 2, "queued");
  chat::session_approvals().entries.insert({1, "a1", "Bash", "tool"});
  chat::session_approvals().entries.insert({2, "a1", "Bash", "tool"});
  // q2 waits out a usage limit, and its owner chose to wait for it: the hold must not outlive it
  // (it would keep the agent's other chats waiting and stay listed for an answer).
  core::Core& core = e.core();
  core.usage_holds.with([&](auto& holds) {
    holds[q2] = core::UsageHold{.agent_id = "a1", .task_id = q2, .provider = "claude", .reason = "limit", .cause = "limit"};
    holds[other] = core::UsageHold{.agent_id = "a1", .task_id = other, .provider = "claude", .reason = "limit"};
  });
  core.waiting_tasks.with([&](auto& set) { set.insert(q2); });

  auto archived = set_thread_archived(core, 1, true);
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_TRUE(archived->archived);
  EXPECT_EQ(e.event_names(),
            (std::vector<std::string>{"agent://task", "agent://task", "agent://usage_hold", "agent://thread"}));
  EXPECT_EQ(e.events()[0].payload["id"], q1);
  EXPECT_EQ(e.events()[1].payload["id"], q2);
  EXPECT_EQ(e.events()[0].payload["status"], "cancelled");
  ASSERT_EQ(e.events()[2].payload.size(), 1u);
  EXPECT_EQ(e.events()[2].payload[0]["taskId"], other);
  EXPECT_EQ(e.events()[3].payload["archived"], true);
  EXPECT_EQ(core.usage_holds.snapshot().size(), 1u);
  EXPECT_TRUE(core.waiting_tasks.snapshot().empty());
  EXPECT_EQ(e.value<std::string>("SELECT status FROM tasks WHERE id = ?1", done), "done");
  EXPECT_EQ(e.value<std::string>("SELECT status FROM tasks WHERE id = ?1", other), "queued");
  EXPECT_FALSE(chat::session_approvals().entries.contains({1, "a1", "Bash", "tool"}));
  EXPECT_TRUE(chat::session_approvals().entries.contains({2, "a1", "Bash", "tool"}));

  // Restoring cancels nothing and announces only the thread.
  e.clear_events();
  e.add_task("a1", 1, "queued");
  EXPECT_FALSE(set_thread_archived(e.core(), 1, false)->archived);
  EXPECT_EQ(e.event_names(), (std::vector<std::string>{"agent://thread"}));
}

TEST(ThreadArchive, RefusalsChangeNothing) {
  ChatEngine e;
  add_a1_threads(e);
  int64_t queued = e.add_task("a1", 1, "queued");
  e.add_task("a1", 1, "running");
  EXPECT_EQ(set_thread_archived(e.core(), 1, true).error(), "Thread is running");
  EXPECT_EQ(set_thread_archived(e.core(), 2, true).error(), "Unknown thread");
  EXPECT_EQ(set_thread_archived(e.core(), 3, true).error(), "Unknown thread");
  EXPECT_EQ(set_thread_archived(e.core(), 404, true).error(), "Unknown thread");
  EXPECT_EQ(e.value<std::string>("SELECT status FROM tasks WHERE id = ?1", queued), "queued");
  EXPECT_EQ(e.value("SELECT archived FROM threads WHERE id = 1"), 0);
  EXPECT_TRUE(e.events().empty());
}

TEST(ThreadChecks, OwnOpenVisibleThreadsOnly) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_agent("a2");
  e.add_channel(7);
  e.add_thread(1, "a1");
  e.add_thread(2, "a1", ", archived", ", 1");
  e.add_thread(3, "a1", ", hidden", ", 1");
  e.add_thread(4, "a1", ", channel_id", ", 7");
  e.add_thread(5, "a2");
  sqlite::Database& db = e.db();
  EXPECT_TRUE(check_thread_of_agent(db, "a1", std::nullopt));
  EXPECT_TRUE(check_thread_of_agent(db, "a1", 1));
  for (int64_t t : {2, 3, 4, 5, 404}) EXPECT_EQ(check_thread_of_agent(db, "a1", t).error(), "Unknown thread") << t;
  EXPECT_TRUE(check_agent_thread(db, "a1", 2));  // archived passes this one
  for (int64_t t : {3, 4, 5, 404}) EXPECT_EQ(check_agent_thread(db, "a1", t).error(), "Unknown thread") << t;
  EXPECT_TRUE(thread_hidden_or_channel(db, 4).value());
  EXPECT_FALSE(thread_hidden_or_channel(db, 404).value());
}

TEST(ThreadTitle, OnlyFirstPromptOfAnAutoTitledThread) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_thread(1, "a1");
  e.add_thread(2, "a1");
  e.exec("UPDATE threads SET title_source = 'user' WHERE id = 2");
  sqlite::Database& db = e.db();
  EXPECT_EQ(set_thread_title(db, std::nullopt, "x", std::nullopt).value(), std::nullopt);
  EXPECT_EQ(set_thread_title(db, 2, "Renamed?", std::nullopt).value(), std::nullopt);
  EXPECT_EQ(set_thread_title(db, 1, "  \n ", std::nullopt).value(), std::nullopt);
  auto from_file = set_thread_title(db, 1, "   ", std::string("plan.pdf"));
  ASSERT_TRUE(from_file && *from_file);
  EXPECT_EQ((*from_file)->title, "plan.pdf");
  e.exec("INSERT INTO messages (agent_id, thread_id, role, content, created_at) VALUES ('a1', 1, 'user', 'hi', 0)");
  EXPECT_EQ(set_thread_title(db, 1, "Later prompt", std::nullopt).value(), std::nullopt);
  EXPECT_EQ(e.value<std::string>("SELECT title FROM threads WHERE id = 1"), "plan.pdf");
}

TEST(ThreadDelete, RowsGoalsMarkersAndFiles) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_agent("a2");
  e.add_thread(1, "a1");
  e.add_thread(2, "a1");
  e.exec(R"(
    INSERT INTO messages (id, agent_id, role, content, created_at, thread_id) VALUES (1, 'a1', 'user', 'x', 0, 1),
      (2, 'a1', 'user', 'y', 0, 2);
    INSERT INTO attachments (id, agent_id, message_id, name, mime, size, kind, created_at) VALUES
      (5, 'a1', 1, 'a.txt', 'text/plain', 1, 'file', 0), (6, 'a1', 2, 'b.txt', 'text/plain', 1, 'file', 0);
    INSERT INTO chat_reads (agent_id, thread_key, last_read_id, unread) VALUES ('a1', 1, 0, 1), ('a2', 1, 0, 1),
      ('a1', 0, 0, 2);
    INSERT INTO provider_sessions (agent_id, thread_id, provider, session_id) VALUES ('a1', 1, 'claude', 's');
    INSERT INTO goals (id, agent_id, thread_id, condition, mode, check_kind, status, max_turns, max_wall_ms,
      stall_after, iteration_ms, created_at) VALUES
      (1, 'a1', 1, 'c', 'm', 'none', 'paused', 1, 1, 1, 1, 0),
      (2, 'a1', 1, 'c', 'm', 'none', 'done', 1, 1, 1, 1, 0))");
  e.dir().write("attachments/a1/5-a.txt", "a");
  e.dir().write("attachments/a1/6-b.txt", "b");
  e.add_task("a1", 1, "queued");

  ASSERT_TRUE(delete_thread_data(e.core(), 1));
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM threads WHERE id = 1"), 0);
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM messages WHERE thread_id = 1"), 0);
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM provider_sessions"), 0);
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM chat_reads WHERE thread_key = 1"), 0);
  EXPECT_EQ(e.value("SELECT unread FROM chat_reads WHERE thread_key = 0"), 2);
  EXPECT_EQ(e.value<std::string>("SELECT status || '/' || reason FROM goals WHERE id = 1"), "stopped/user_stop");
  EXPECT_GT(e.value("SELECT ended_at FROM goals WHERE id = 1"), 0);
  EXPECT_EQ(e.value<std::string>("SELECT status FROM goals WHERE id = 2"), "done");
  EXPECT_FALSE(std::filesystem::exists(e.dir() / "attachments/a1/5-a.txt"));
  EXPECT_TRUE(std::filesystem::exists(e.dir() / "attachments/a1/6-b.txt"));
  EXPECT_TRUE(e.events().empty());

  EXPECT_EQ(delete_thread_data(e.core(), 1).error(), "Unknown thread");
  e.add_task("a1", 2, "running");
  EXPECT_EQ(delete_thread_data(e.core(), 2).error(), "Thread is running");
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM messages WHERE thread_id = 2"), 1);
  EXPECT_TRUE(std::filesystem::exists(e.dir() / "attachments/a1/6-b.txt"));
}

TEST(ThreadLoad, LockedReadOfABrokenDatabaseGivesNone) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_thread(1, "a1");
  EXPECT_TRUE(load_thread_locked(e.core(), 1));
  e.exec("DROP TABLE chat_reads");
  EXPECT_FALSE(load_thread(e.db(), 1));
  EXPECT_EQ(load_thread_locked(e.core(), 1), std::nullopt);
}

TEST(ThreadHistory, AThreadHasHistoryOnceATaskOrASessionIsThere) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_thread(1, "a1");
  e.add_thread(2, "a1");
  e.add_thread(3, "a1", ", session_id", ", 'sess'");
  e.add_task("a1", 2, "cancelled");
  auto has = [&](int64_t id) { return e.core().with_db([&](sqlite::Database& db) { return thread_has_history(db, id); }).value(); };
  EXPECT_FALSE(has(1));
  EXPECT_TRUE(has(2));
  EXPECT_TRUE(has(3));
}

}  // namespace
}  // namespace pellakin::chat
