#include "engine/src/pipeline/task_timings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/testing/chat_engine.hpp"

namespace pellakin::pipeline {
namespace {

class TaskTimings : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.add_agent("a1");
    engine.add_agent("a2");
    ASSERT_TRUE(ensure_task_timings_table(engine.db()));
  }
  void add_task(int64_t id, const std::string& agent = "a1") {
    engine.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (" + std::to_string(id) + ", '" + agent +
                "', 'p', 'running', 1)");
  }
  TimingDurations row(int64_t task) {
    auto st = engine.db().query(
        "SELECT end_at, queue_ms, pre_ms, start_ms, model_ms, post_ms, approval_ms, total_ms, check_ms FROM task_timings "
        "WHERE task_id = ?1",
        task);
    EXPECT_TRUE(st);
    EXPECT_TRUE(*st->step());
    return {st->int64(0), st->int64(1), st->int64(2), st->int64(3), st->int64(4),
            st->int64(5), st->int64(6), st->int64(7), st->int64(8)};
  }
  static void expect_adds_up(const TimingDurations& d) {
    EXPECT_EQ(d.queue_ms + d.pre_ms + d.start_ms + d.model_ms + d.approval_ms + d.check_ms + d.post_ms, d.total_ms);
    for (int64_t v : {d.queue_ms, d.pre_ms, d.start_ms, d.model_ms, d.approval_ms, d.check_ms, d.post_ms}) EXPECT_GE(v, 0);
  }
  pellakin::testing::ChatEngine engine;
};

TEST_F(TaskTimings, FullRunWithApprovalsAndChecks) {
  add_task(1);
  auto& db = engine.db();
  ASSERT_TRUE(timing_claimed(db, 1, "a1", 1000, 1500));
  ASSERT_TRUE(timing_spawned(db, 1, 1700));
  ASSERT_TRUE(timing_spawned(db, 1, 1800));  // first time only
  ASSERT_TRUE(timing_first_output(db, 1, 2000));
  ASSERT_TRUE(timing_first_output(db, 1, 2100));
  ASSERT_TRUE(timing_output(db, 1, 2500));
  ASSERT_TRUE(timing_output(db, 1, 6000));
  ASSERT_TRUE(timing_add_check(db, 1, 300));
  ASSERT_TRUE(timing_add_check(db, 1, 200));
  engine.exec(
      "INSERT INTO approvals (id, agent_id, thread_id, kind, title, detail, created_at, resolved_at) VALUES "
      "(1, 'a1', NULL, 'k', 't', 'd', 2200, 2700),"   // counted: 500
      "(2, 'a1', NULL, 'k', 't', 'd', 6500, 9000),"   // answered after the end: up to the end, 500
      "(3, 'a1', NULL, 'k', 't', 'd', 1000, 1600),"   // before the claim
      "(4, 'a2', NULL, 'k', 't', 'd', 2200, 2700),"   // another agent
      "(5, 'a1', NULL, 'k', 't', 'd', 3000, 3400);");  // a workflow step's approval
  // Only the step's link to the approval matters here, not a whole workflow run.
  engine.exec("PRAGMA foreign_keys = OFF;"
              "INSERT INTO workflow_steps (run_id, node_id, status, approval_id) VALUES (1, 'n', 'waiting', 5);"
              "PRAGMA foreign_keys = ON;");
  ASSERT_TRUE(finish_task_timings(db, 1, "a1", std::nullopt, 7000));
  TimingDurations d = row(1);
  EXPECT_EQ(d, (TimingDurations{.end_at = 7000, .queue_ms = 500, .pre_ms = 200, .start_ms = 300, .model_ms = 3000,
                                .post_ms = 500, .approval_ms = 1000, .total_ms = 6000, .check_ms = 500}));
  expect_adds_up(d);
}

TEST_F(TaskTimings, RunWithoutProgramOrOutput) {
  add_task(2);
  ASSERT_TRUE(timing_claimed(engine.db(), 2, "a1", 1000, 1200));
  ASSERT_TRUE(finish_task_timings(engine.db(), 2, "a1", std::nullopt, 1900));
  TimingDurations d = row(2);
  EXPECT_EQ(d.pre_ms, 0);
  EXPECT_EQ(d.start_ms, 0);
  EXPECT_EQ(d.model_ms, 700);  // no output: the model span runs to the end
  EXPECT_EQ(d.post_ms, 0);
  expect_adds_up(d);
}

TEST(TimingDurations, PointsHeldInOrderAndCutsApplied) {
  // Approval longer than the model span is cut to it; checks longer than the after-work span too;
  // an end before the claim counts as the claim; points out of order are held between neighbours.
  TimingPoints p{.created_at = 100, .claimed_at = 200, .spawn_at = 150, .first_at = 900, .out_at = 400, .check_ms = 10'000};
  TimingDurations d = timing_durations(p, 5'000, 1000);
  EXPECT_EQ(d.pre_ms, 0);
  EXPECT_EQ(d.start_ms, 700);
  EXPECT_EQ(d.model_ms, 0);
  EXPECT_EQ(d.approval_ms, 0);
  EXPECT_EQ(d.check_ms, 100);
  EXPECT_EQ(d.post_ms, 0);
  EXPECT_EQ(d.total_ms, 900);
  TimingDurations early = timing_durations({.created_at = 300, .claimed_at = 200}, -5, 50);
  EXPECT_EQ(early.end_at, 200);
  EXPECT_EQ(early.total_ms, 0);
  EXPECT_EQ(early.approval_ms, 0);
}

TEST_F(TaskTimings, KeepsTheNewest500PerAgent) {
  auto& db = engine.db();
  auto tx = sqlite::Transaction::immediate(db);
  ASSERT_TRUE(tx);
  for (int64_t id = 1; id <= 501; ++id) {
    add_task(id);
    ASSERT_TRUE(timing_claimed(db, id, "a1", 10, 20));
  }
  add_task(1000, "a2");
  ASSERT_TRUE(timing_claimed(db, 1000, "a2", 10, 20));
  ASSERT_TRUE(tx->commit());
  ASSERT_TRUE(finish_task_timings(db, 501, "a1", std::nullopt, 30));
  EXPECT_EQ(engine.value("SELECT COUNT(*) FROM task_timings WHERE agent_id = 'a1'"), 500);
  EXPECT_EQ(engine.value("SELECT MIN(task_id) FROM task_timings WHERE agent_id = 'a1'"), 2);
  EXPECT_EQ(engine.value("SELECT COUNT(*) FROM task_timings WHERE agent_id = 'a2'"), 1);
  // An agent with fewer rows than are kept loses none.
  ASSERT_TRUE(finish_task_timings(db, 1000, "a2", std::nullopt, 30));
  EXPECT_EQ(engine.value("SELECT COUNT(*) FROM task_timings WHERE agent_id = 'a2'"), 1);
}

TEST(TaskTimingsTable, OldTableGainsCheckColumnOnce) {
  testing::TempDir dir;
  auto db = sqlite::Database::open(dir / "t.sqlite3");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE tasks (id INTEGER PRIMARY KEY);"
                       "CREATE TABLE task_timings (task_id INTEGER PRIMARY KEY, agent_id TEXT NOT NULL, "
                       "created_at INTEGER NOT NULL, claimed_at INTEGER NOT NULL, spawn_at INTEGER, first_at INTEGER, "
                       "out_at INTEGER, end_at INTEGER, queue_ms INTEGER, pre_ms INTEGER, start_ms INTEGER, "
                       "model_ms INTEGER, post_ms INTEGER, approval_ms INTEGER, total_ms INTEGER)"));
  ASSERT_TRUE(ensure_task_timings_table(*db));
  ASSERT_TRUE(ensure_task_timings_table(*db));
  auto n = db->query_value<int64_t>("SELECT COUNT(*) FROM pragma_table_info('task_timings') WHERE name = 'check_ms'");
  ASSERT_TRUE(n);
  EXPECT_EQ(**n, 1);
  // A missing index is made again even though the table and its columns are all there.
  ASSERT_TRUE(db->exec("DROP INDEX task_timings_agent"));
  ASSERT_TRUE(ensure_task_timings_table(*db));
  EXPECT_EQ(**db->query_value<int64_t>("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'task_timings_agent'"), 1);
}

}  // namespace
}  // namespace pellakin::pipeline
