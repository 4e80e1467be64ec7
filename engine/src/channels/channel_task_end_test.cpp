#include "engine/src/channels/channel_task_end.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/testing/run_fixture.hpp"

namespace pellakin::channels {
namespace {

using pellakin::testing::RunFixture;

struct ChannelCase : RunFixture {
  int64_t thread = 0;
  int64_t task_id = 0;
  run::Task task;
  ChannelCase(const std::string& state) {
    add_agent("a");
    exec("UPDATE agents SET name = 'Scout' WHERE id = 'a'");
    exec("INSERT INTO channels (id, name, created_at, updated_at) VALUES (1, 'ops', 1, 1)");
    exec("INSERT INTO channel_messages (id, channel_id, author, content, created_at, depth) VALUES (10, 1, 'user', "
         "'@Scout look', 1, 0)");
    thread = add_thread("a");
    task_id = add_task("a", thread);
    exec("INSERT INTO channel_tasks (channel_id, agent_id, request_message_id, instruction, state, task_id, "
         "root_message_id, depth, created_at, updated_at) VALUES (1, 'a', 10, 'look', '" +
         state + "', " + std::to_string(task_id) + ", 10, 1, 1, 1)");
    task.id = task_id;
    task.agent_id = "a";
    task.thread_id = thread;
  }
  void message(const std::string& role, const std::string& text) {
    core().with_db([&](sqlite::Database& db) {
      (void)db.execute("INSERT INTO messages (agent_id, role, content, created_at, thread_id) VALUES ('a', ?1, ?2, 1, ?3)",
                       role, text, thread);
    });
  }
  std::string state() {
    return core().with_db([&](sqlite::Database& db) {
      return db.query_value<std::string>("SELECT state FROM channel_tasks").value().value_or("");
    });
  }
  std::vector<std::string> posts() {
    return core().with_db([&](sqlite::Database& db) {
      std::vector<std::string> out;
      auto st = db.prepare("SELECT author || '|' || COALESCE(agent_id, '') || '|' || depth || '|' || content FROM "
                           "channel_messages WHERE id > 10 ORDER BY id")
                    .value();
      while (st.step().value()) out.push_back(st.text(0));
      return out;
    });
  }
};

TEST(ChannelTaskEnd, ADoneRunPostsTheAnswerAfterTheWatermarkCutTo32KiB) {
  ChannelCase c("running");
  c.message("assistant", "before the run");
  int64_t mark = c.count("SELECT MAX(id) FROM messages");
  c.core().channel_runs.with([&](auto& m) { m[c.task_id] = core::ChannelRun{"", mark}; });
  c.message("assistant", std::string(40000, 'a'));
  channel_task_end(c.core(), c.task, "done");
  EXPECT_EQ(c.state(), "completed");
  auto posts = c.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0], "agent|a|2|" + std::string(32768, 'a'));
  EXPECT_FALSE(c.core().channel_runs.with([&](auto& m) { return m.contains(c.task_id); }));

  ChannelCase quiet("running");
  quiet.message("assistant", "old");
  quiet.core().channel_runs.with([&](auto& m) { m[quiet.task_id] = core::ChannelRun{"", 1}; });
  channel_task_end(quiet.core(), quiet.task, "done");
  EXPECT_EQ(quiet.state(), "completed");
  EXPECT_TRUE(quiet.posts().empty());
}

// Archived or not, the channel keeps the answer, but only an active one hands its mentions on; a
// channel that is gone gets nothing, and its task keeps its state.
TEST(ChannelTaskEnd, TheChannelRowDecidesAndOnlyAnActiveChannelHandsOn) {
  for (const char* archived : {"0", "1"}) {
    ChannelCase c("running");
    c.add_agent("b");
    c.exec("UPDATE agents SET name = 'Bob' WHERE id = 'b'");
    c.exec("INSERT INTO channel_members (channel_id, agent_id, position) VALUES (1, 'a', 0), (1, 'b', 1)");
    c.exec(std::string("UPDATE channels SET archived = ") + archived);
    c.message("assistant", "@bob the answer");
    channel_task_end(c.core(), c.task, "done");
    EXPECT_EQ(c.state(), "completed") << archived;
    EXPECT_EQ(c.posts(), std::vector<std::string>{"agent|a|2|@bob the answer"}) << archived;
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM channel_tasks WHERE agent_id = 'b' AND depth = 2"),
              std::string(archived) == "0" ? 1 : 0)
        << archived;
  }
  ChannelCase gone("running");
  gone.message("assistant", "the answer");
  gone.exec("PRAGMA foreign_keys = OFF; DELETE FROM channels");
  channel_task_end(gone.core(), gone.task, "done");
  EXPECT_EQ(gone.state(), "running");
  EXPECT_TRUE(gone.posts().empty());
}

// A run that started in the sandbox, whose agent the user switched to no sandbox before it ended:
// its reply hands nothing to an agent without walls, as a post of that run would not have.
TEST(ChannelTaskEnd, AReplyKeepsTheWallsItsRunStartedWith) {
  for (const bool started_walled : {true, false}) {
    ChannelCase c("running");
    c.add_agent("b");
    c.exec("UPDATE agents SET name = 'Bob' WHERE id = 'b'");
    c.exec("INSERT INTO channel_members (channel_id, agent_id, position) VALUES (1, 'a', 0), (1, 'b', 1)");
    c.exec(R"(UPDATE agents SET coding_json = '{"enabled":true,"sandbox":true}' WHERE id = 'a')");
    const int64_t walled = approvals::start_run_reach(c.core(), *core::get_agent(c.core(), "a"));
    c.exec(R"(UPDATE agents SET coding_json = '{"enabled":true,"sandbox":false}' WHERE id = 'a')");
    c.message("assistant", "@bob the answer");
    channel_task_end(c.core(), c.task, "done",
                     started_walled ? std::optional(walled) : std::optional<int64_t>(approvals::kEveryGrant));
    std::vector<std::string> posts = {"agent|a|2|@bob the answer"};
    if (started_walled)
      posts.push_back("system||0|Skipped agents without the sandbox, whose turns Scout's sandboxed run cannot start "
                      "(mention them yourself to hand it on): Bob");
    EXPECT_EQ(c.posts(), posts);
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM channel_tasks WHERE agent_id = 'b'"), started_walled ? 0 : 1)
        << started_walled;
  }
}

TEST(ChannelTaskEnd, FailedPausedAndCancelledRuns) {
  ChannelCase failed("running");
  failed.message("system", std::string(800, 'n'));
  channel_task_end(failed.core(), failed.task, "failed");
  EXPECT_EQ(failed.state(), "failed");
  ASSERT_EQ(failed.posts().size(), 1u);
  EXPECT_EQ(failed.posts()[0], "system||0|Scout failed: " + std::string(500, 'n'));

  ChannelCase removed("running");
  removed.exec("PRAGMA foreign_keys = OFF; UPDATE channel_tasks SET agent_id = 'gone'");
  channel_task_end(removed.core(), removed.task, "failed");
  EXPECT_EQ(removed.posts()[0], "system||0|A removed agent failed");

  ChannelCase paused("paused");
  paused.message("assistant", "full answer");
  paused.core().channel_runs.with([&](auto& m) { m[paused.task_id] = core::ChannelRun{"  partial text \n", 0}; });
  channel_task_end(paused.core(), paused.task, "cancelled");
  EXPECT_EQ(paused.state(), "paused");
  ASSERT_EQ(paused.posts().size(), 1u);
  EXPECT_EQ(paused.posts()[0], "agent|a|2|partial text");

  ChannelCase stopped("running");
  channel_task_end(stopped.core(), stopped.task, "cancelled");
  EXPECT_EQ(stopped.state(), "cancelled");
  EXPECT_TRUE(stopped.posts().empty());

  ChannelCase already("cancelled");
  already.message("assistant", "late");
  channel_task_end(already.core(), already.task, "done");
  EXPECT_EQ(already.state(), "cancelled");
  EXPECT_TRUE(already.posts().empty());
}

}  // namespace
}  // namespace pellakin::channels
