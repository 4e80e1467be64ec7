#include "engine/src/cloud/swarm_records.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/rt/runtime.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/cloud/swarm_spawn.hpp"
#include "engine/src/cloud/swarm_start.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/run/run_cost.hpp"
#include "engine/src/run/task.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::cloud {
namespace {

using pellakin::testing::TestEngine;

void add_thread(TestEngine& engine, int64_t id, const std::string& agent) {
  engine.exec(fmt::format("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES "
                          "({}, '{}', 't', 'user', 0, 0)",
                          id, agent));
}

void add_job(TestEngine& engine, int64_t child, int64_t parent, const std::string& state) {
  engine.locked([](sqlite::Database& db) { ASSERT_TRUE(ensure_swarm_children_table(db)); });
  engine.exec(fmt::format("INSERT INTO swarm_children (child_id, agent_id, parent_id, title, base, state, created_at) "
                          "VALUES ({}, 'a1', {}, 'job {}', 'abc', '{}', 1)",
                          child, parent, child, state));
}

TEST(SwarmRecords, TheCleanUpFailsJobsNoStartOfThisEngineIsPreparingAndDropsJobsWithoutThread) {
  TestEngine engine("one");
  TestEngine other("two");
  engine.add_agent("a1");
  for (int64_t id : {10, 11, 12, 13, 14}) add_thread(engine, id, "a1");
  add_job(engine, 11, 10, "preparing");  // left by an engine that stopped
  add_job(engine, 12, 10, "preparing");  // being prepared now
  add_job(engine, 13, 10, "started");
  add_job(engine, 14, 10, "preparing");  // prepared by another engine state only
  add_job(engine, 15, 10, "started");    // its thread is gone
  mark_swarm_child_preparing(engine.core()->data_dir / "." / "", 12, true);
  mark_swarm_child_preparing(other.core()->data_dir, 14, true);

  auto jobs = list_swarm_children(*engine.core(), "a1", 10);
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 4u);
  EXPECT_EQ((*jobs)[0].state, "failed");
  EXPECT_EQ((*jobs)[0].error, std::string(interrupted_while_preparing));
  EXPECT_EQ((*jobs)[1].state, "preparing");
  EXPECT_EQ((*jobs)[1].error, std::nullopt);
  EXPECT_EQ((*jobs)[2].state, "started");
  EXPECT_EQ((*jobs)[3].state, "failed");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM swarm_children WHERE child_id = 15"), "0");
  // Another agent's listing of the same parent is empty.
  EXPECT_TRUE(list_swarm_children(*engine.core(), "a2", 10)->empty());

  // The shown state follows the newest task of a started job.
  EXPECT_EQ(swarm_child_state(*engine.core(), (*jobs)[2]), "queued");
  engine.exec("INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id) VALUES ('a1', 'p', 'done', 1, 13), "
              "('a1', 'p', 'running', 2, 13)");
  EXPECT_EQ(swarm_child_state(*engine.core(), (*jobs)[2]), "running");
  mark_swarm_child_preparing(engine.core()->data_dir, 12, false);
  mark_swarm_child_preparing(other.core()->data_dir, 14, false);
}

// A message the user steers into a job's running turn (or cancels in its queue) never runs: the
// job reads as its turn ended, for the parent's count and its listing alike. A turn stopped
// while it ran, or a chat whose every task was cancelled unstarted, reads "cancelled".
TEST(SwarmRecords, AJobReadsTheNewestTaskOfItsChatThatRan) {
  install_swarm_hooks();  // as the engine's opening does
  TestEngine engine;
  engine.add_agent("a1");
  core::Core& core = *engine.core();
  for (int64_t id : {40, 41, 42, 43}) add_thread(engine, id, "a1");
  for (int64_t id : {41, 42, 43}) add_job(engine, id, 40, "started");
  auto queued = [&](int64_t thread) {
    auto task = engine.locked([&](sqlite::Database& db) {
      return run::insert_task(db, "a1", "a job", std::nullopt, thread, std::nullopt, false, std::nullopt);
    });
    EXPECT_TRUE(task) << task.error();
    return task ? *task : run::Task{};
  };
  auto claim = [&](const run::Task& task) { engine.exec_args("UPDATE tasks SET status = 'running' WHERE id = ?1", task.id); };
  // As a run's end writes it, then tells the swarm.
  auto end_run = [&](const run::Task& task, std::string_view status) {
    engine.locked([&](sqlite::Database& db) {
      run::record_run_cost(db, task, status, {});
      ASSERT_TRUE(run::set_task_status(db, task.id, status));
    });
    announce_after_thread_task(core, "a1", *task.thread_id, false);
  };
  auto cancel_queued = [&](const run::Task& task) {
    ASSERT_TRUE(engine.call("cancel_queued", fmt::format(R"({{"taskId":{}}})", task.id)));
  };
  const run::Task turn = queued(41);
  claim(turn);
  const run::Task steered = queued(41);
  const run::Task never = queued(42);
  const run::Task earlier = queued(43);
  claim(earlier);
  end_run(earlier, "done");
  const run::Task stopped = queued(43);
  claim(stopped);
  end_run(stopped, "cancelled");
  cancel_queued(never);
  cancel_queued(steered);
  const std::string told = "SELECT prompt FROM tasks WHERE thread_id = 40 AND source = 'swarm'";
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM tasks WHERE thread_id = 40 AND source = 'swarm'"), "0")
      << "told while job 41's turn ran";
  end_run(turn, "done");
  EXPECT_EQ(engine.scalar(told), "Swarm jobs finished: 1 done, 2 failed. Call integrate, or fix failures.");

  auto jobs = list_swarm_children(core, "a1", 40);
  ASSERT_TRUE(jobs) << jobs.error();
  std::vector<std::string> shown;
  for (const auto& job : *jobs) shown.push_back(swarm_child_state(core, job));
  EXPECT_EQ(shown, (std::vector<std::string>{"done", "cancelled", "cancelled"}));
}

// The notice's turn acts on the jobs' work: it keeps what the runs that sent them reached, the
// narrowest of the jobs not merged yet, so an agent widened meanwhile waits for the user's word.
// Jobs the user's own work sent leave the notice the user's.
TEST(SwarmRecords, TheNoticeOfFinishedJobsReachesNoMoreThanTheRunsThatSentThem) {
  install_swarm_hooks();
  TestEngine engine;
  engine.add_agent("a1");
  core::Core& core = *engine.core();
  for (int64_t id : {50, 51, 52, 53, 60, 61}) add_thread(engine, id, "a1");
  for (int64_t id : {51, 52, 53}) add_job(engine, id, 50, "started");
  add_job(engine, 61, 60, "started");
  engine.exec("UPDATE swarm_children SET integrated_at = 1 WHERE child_id = 53");
  auto run_job = [&](int64_t thread, std::optional<run::TaskSender> sender) {
    auto task = engine.locked([&](sqlite::Database& db) {
      return run::insert_task(db, "a1", "a job", std::nullopt, thread, std::nullopt, false, sender);
    });
    ASSERT_TRUE(task) << task.error();
    engine.locked([&](sqlite::Database& db) {
      run::record_run_cost(db, *task, "done", {});
      ASSERT_TRUE(run::set_task_status(db, task->id, "done"));
    });
  };
  run_job(53, run::TaskSender{"a1", 0});  // merged already
  run_job(51, run::TaskSender{"a1", approvals::writes_home | approvals::reads_home});
  run_job(52, run::TaskSender{"a1", approvals::reads_home});
  run_job(52, std::nullopt);  // the user's message in the job's chat
  // A job's task the user cancelled while it waited, its agent widened: it left no work.
  engine.exec("INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id, sender_id, sender_reach) VALUES "
              "('a1', 'a job', 'cancelled', 1, 51, 'a1', 0)");
  announce_after_thread_task(core, "a1", 52, false);
  run_job(61, std::nullopt);
  announce_after_thread_task(core, "a1", 61, false);

  EXPECT_EQ(engine.scalar("SELECT sender_id || ':' || sender_reach FROM tasks WHERE thread_id = 50 AND source = 'swarm'"),
            fmt::format("a1:{}", static_cast<int>(approvals::reads_home)));
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM tasks WHERE thread_id = 60 AND source = 'swarm' AND sender_reach IS NULL"),
            "1");
}

TEST(SwarmRecords, ASpawnCountsTheAgentsUnfinishedJobsBeforeItCreatesAnything) {
  TestEngine engine;
  engine.add_agent("a1");
  engine.exec(R"(UPDATE agents SET coding_json = '{"enabled":true,"workspaceMode":"worktree","parallelRuns":9}')");
  auto repo = testing::make_repo(engine.dir().path() / "repo");
  engine.exec_args(
      "INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at, workspace_state, worktree_path, "
      "branch) VALUES (10, 'a1', 'Main', 'user', 0, 0, 'ready', ?1, 'main')",
      repo.string());
  engine.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at, thread_id) VALUES (100, 'a1', 'p', "
              "'running', 1, 10)");
  // Ten unfinished jobs (a queued task each) and one finished one.
  for (int64_t id = 20; id < 30; ++id) {
    add_thread(engine, id, "a1");
    add_job(engine, id, 10, "started");
    engine.exec(fmt::format("INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id) VALUES ('a1', 'p', "
                            "'queued', 1, {})",
                            id));
  }
  add_thread(engine, 30, "a1");
  add_job(engine, 30, 10, "started");  // done: not counted
  engine.exec("INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id) VALUES ('a1', 'p', 'done', 1, 30)");
  const std::string threads_before = engine.scalar("SELECT COUNT(*) FROM threads");

  auto spawn = [&](int jobs) {
    SwarmSpawn request{"a1", {}, 100};
    for (int i = 0; i < jobs; ++i) request.jobs.push_back({fmt::format("Job {}", i), "Do it"});
    return rt::block_on(spawn_swarm_jobs(engine.core(), std::move(request)));
  };
  auto three = spawn(3);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), "This bot already has 10 swarm jobs preparing, queued or running; at most 12");
  auto seven = spawn(7);
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error(), "At most 6 jobs per call for this bot (its parallel runs)");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM threads"), threads_before);
}

}  // namespace
}  // namespace pellakin::cloud
