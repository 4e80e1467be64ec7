#include "engine/src/run/task.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/engine_db_test.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/run/task_event.hpp"

namespace pellakin::run {
namespace {

struct Tasks : testing::EngineDbTest {
  void SetUp() override {
    EngineDbTest::SetUp();
    EXPECT_TRUE(db.exec(
        "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) VALUES "
        "('a', 'A', 'claude', '/w', 0, 'idle', 1), ('b', 'B', 'claude', '/w', 0, 'idle', 1);"
        "INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES "
        "(1, 'a', 't', 'user', 1, 1), (2, 'a', 'u', 'user', 1, 1);"));
    set_test_clock_ms(1700000000000);
  }
  ~Tasks() override { set_test_clock_ms(0); }
  Task queue(std::optional<int64_t> thread = std::nullopt, std::optional<std::string> source = std::nullopt,
             const char* agent = "a") {
    auto t = insert_task(db, agent, "do it", std::nullopt, thread, source, false);
    EXPECT_TRUE(t) << t.error();
    return t ? *t : Task{};
  }
  int64_t queue_order(int64_t id) {
    return db.query_value<int64_t>("SELECT queue_order FROM tasks WHERE id = ?1", id)->value_or(-1);
  }
  Task read(int64_t id) {
    auto st = db.prepare(fmt::format("SELECT {} FROM tasks WHERE id = ?1", TASK_COLUMNS));
    EXPECT_TRUE(st);
    auto t = query_row_task(*st, id);
    EXPECT_TRUE(t) << t.error().message;
    return t ? *t : Task{};
  }
};

TEST_F(Tasks, QueuedTasksGoToTheBackAndCountForTheGoalOfTheirChat) {
  Task first = queue();
  EXPECT_EQ(first.status, "queued");
  EXPECT_EQ(first.created_at, 1700000000000);
  EXPECT_EQ(first.agent_id, "a");
  EXPECT_EQ(queue_order(first.id), 1);
  ASSERT_TRUE(db.exec("UPDATE tasks SET status = 'done'"));
  Task second = queue(1, "voice");
  EXPECT_EQ(queue_order(second.id), 2);  // ended tasks still count
  EXPECT_EQ(second.thread_id, 1);
  EXPECT_EQ(second.source, "voice");
  EXPECT_EQ(queue_order(queue(std::nullopt, std::nullopt, "b").id), 1);

  auto goal = [&](int64_t id, std::optional<int64_t> thread, const char* status) {
    ASSERT_TRUE(db.execute("INSERT INTO goals (id, agent_id, thread_id, condition, mode, check_kind, status, max_turns, "
                           "max_wall_ms, stall_after, iteration_ms, created_at) VALUES (?1, 'a', ?2, 'c', 'm', 'k', "
                           "?3, 1, 1, 1, 1, 1)",
                           id, thread, status));
  };
  goal(5, 1, "stopped");
  goal(6, 2, "paused");
  EXPECT_EQ(queue(1).goal_id, std::nullopt);
  EXPECT_EQ(queue(2).goal_id, std::nullopt);
  goal(7, 1, "waiting");
  goal(8, std::nullopt, "running");
  EXPECT_EQ(queue(1).goal_id, 7);
  EXPECT_EQ(queue(2).goal_id, std::nullopt);
  EXPECT_EQ(queue().goal_id, 8);  // the main chat matches a goal without a thread

  auto unknown = insert_task(db, "nobody", "p", std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "FOREIGN KEY constraint failed");
  auto secret = insert_task(db, "a", "p", std::nullopt, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(secret);
  EXPECT_EQ(db.query_value<int64_t>("SELECT no_secrets FROM tasks WHERE id = ?1", secret->id)->value_or(-1), 1);
}

TEST_F(Tasks, EventFormCarriesCheckpointCacheRatioAndChanges) {
  Task t = queue(1);
  ASSERT_TRUE(db.execute("UPDATE tasks SET cache_read_tokens = 300, cache_write_tokens = 100, ck_files = 3, "
                         "changes_json = '{}', status = 'done', cost_usd = 0.5, model = 'opus' WHERE id = ?1",
                         t.id));
  Task done = read(t.id);
  EXPECT_EQ(done.cache_hit_ratio, 0.75);
  EXPECT_EQ(done.checkpoint, (TaskCheckpoint{std::nullopt, std::nullopt, 3, 0, 0}));
  EXPECT_EQ(json::write_sorted(serialize_task(done)),
            fmt::format(R"({{"agentId":"a","cacheHitRatio":0.75,"cacheReadTokens":300,"cacheWrite1hTokens":0,)"
                        R"("cacheWriteTokens":100,"changes":{{"files":[],"truncated":false}},"checkpoint":{{"add":0,)"
                        R"("after":null,"before":null,"del":0,"files":3}},"costUsd":0.5,"createdAt":1700000000000,)"
                        R"("durationMs":null,"goalId":null,"id":{},"inputTokens":null,"model":"opus",)"
                        R"("outputTokens":null,"prompt":"do it","routeSource":null,"routeTier":null,"routineId":null,)"
                        R"("saverBrevity":null,"source":null,"status":"done","threadId":1}})",
                        t.id));
  std::string reply;
  write_task_json(done, reply);
  EXPECT_EQ(reply,
            fmt::format(R"({{"id":{},"agentId":"a","prompt":"do it","status":"done","routineId":null,"costUsd":0.5,)"
                        R"("durationMs":null,"changes":{{"files":[],"truncated":false}},"createdAt":1700000000000,)"
                        R"("inputTokens":null,"outputTokens":null,"threadId":1,"checkpoint":{{"before":null,)"
                        R"("after":null,"files":3,"add":0,"del":0}},"model":"opus","cacheReadTokens":300,)"
                        R"("cacheWriteTokens":100,"cacheWrite1hTokens":0,"cacheHitRatio":0.75,"saverBrevity":null,)"
                        R"("routeTier":null,"routeSource":null,"source":null,"goalId":null}})",
                        t.id));

  // No tokens, no checkpoint, unreadable changes: nulls, never missing keys.
  Task fresh = queue();
  ASSERT_TRUE(db.execute("UPDATE tasks SET changes_json = '{\"files\":' WHERE id = ?1", fresh.id));
  Json bare = serialize_task(read(fresh.id));
  EXPECT_EQ(bare.size(), 23u);
  EXPECT_TRUE(bare["cacheHitRatio"].is_null());
  EXPECT_TRUE(bare["checkpoint"].is_null());
  EXPECT_TRUE(bare["changes"].is_null());
  EXPECT_TRUE(bare["threadId"].is_null() && bare["goalId"].is_null() && bare["routineId"].is_null());

  EXPECT_EQ(cache_hit_ratio(0, 0, 0), std::nullopt);
  EXPECT_EQ(cache_hit_ratio(10, 0, 30), 0.25);
}

TEST_F(Tasks, RowsOfTheWrongShapeFailNamingTheColumn) {
  Task t = queue();
  ASSERT_TRUE(db.execute("UPDATE tasks SET input_tokens = 'lots' WHERE id = ?1", t.id));
  auto st = db.prepare(fmt::format("SELECT {} FROM tasks WHERE id = ?1", TASK_COLUMNS));
  ASSERT_TRUE(st);
  auto bad = query_row_task(*st, t.id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid column type Text at index: 9, name: input_tokens");
  ASSERT_TRUE(db.execute("UPDATE tasks SET input_tokens = NULL, ck_add = 'x' WHERE id = ?1", t.id));
  st->reset();
  EXPECT_TRUE(query_row_task(*st, t.id));  // without a checkpoint the counts are not read
  ASSERT_TRUE(db.execute("UPDATE tasks SET checkpoint_before = 'abc' WHERE id = ?1", t.id));
  st->reset();
  EXPECT_FALSE(query_row_task(*st, t.id));
  st->reset();
  auto none = query_row_task(*st, int64_t{999});
  ASSERT_FALSE(none);
  EXPECT_TRUE(agent::is_no_rows(none.error()));
}

TEST_F(Tasks, TheTaskEventPassesTheHooksToTheSink) {
  core::Core core;
  core.data_dir = dir.path();
  std::vector<std::string> sunk;
  core.event_sink = [&](std::string_view name, const Json& payload) {
    sunk.push_back(std::string(name) + " " + json::write_sorted(payload));
  };
  Task t = queue();
  emit_task_event(core, t);
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0], "agent://task " + json::write_sorted(serialize_task(t)));
}

}  // namespace
}  // namespace pellakin::run
