#include "engine/src/run/run_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "engine/src/core/effects.hpp"
#include "engine/src/core/pending_run_queue.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/testing/run_fixture.hpp"
#include "engine/src/run/task_event.hpp"

namespace pellakin::run {
namespace {

using pellakin::testing::Progress;
using pellakin::testing::RunFixture;

// Bodies that record how many runs go at once, overall and per agent, and finish when released.
struct Tracker {
  Progress progress;
  std::atomic<bool> released{true};
  int running = 0;
  int max_running = 0;
  std::map<std::string, int> agent_running;
  std::map<std::string, int> agent_max;
  std::vector<int64_t> started;
  std::set<int64_t> throw_for;

  std::function<rt::Task<void>(core::CorePtr, Task)> body() {
    return [this](core::CorePtr core, Task task) -> rt::Task<void> { return run(std::move(core), std::move(task)); };
  }

  rt::Task<void> run(core::CorePtr core, Task task) {
    {
      std::lock_guard lock(progress.mutex());
      ++running;
      max_running = std::max(max_running, running);
      int& mine = agent_running[task.agent_id];
      ++mine;
      agent_max[task.agent_id] = std::max(agent_max[task.agent_id], mine);
      started.push_back(task.id);
    }
    progress.notify();
    // A few turns of the runtime, so that runs that may overlap do.
    rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
    for (int i = 0; i < 3 || !released.load(); ++i) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(rt::asio::use_awaitable);
    }
    bool fail = throw_for.contains(task.id);
    {
      // Counted as ended before its status lets the queue claim the next task.
      std::lock_guard lock(progress.mutex());
      --running;
      --agent_running[task.agent_id];
    }
    if (!fail) {
      auto done = core->with_db([&](sqlite::Database& db) { return set_task_status(db, task.id, "done"); });
      if (done && *done) emit_task_event(*core, **done);
      mark_agent_idle(*core, task.agent_id, task.id);
    }
    progress.step();
    if (fail) throw std::runtime_error("the body broke");
  }
};

bool wait_for_free_gate(core::RunGate& gate) {
  for (int i = 0; i < 6000 && gate.in_use() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return gate.in_use() == 0;
}

TEST(ClaimNextTask, OneRunPerWorkFolderAndAtMostTheAgentsParallelRuns) {
  RunFixture f;
  f.add_agent("solo");
  f.add_agent("coder", 2);
  int64_t a = f.add_task("solo");
  int64_t b = f.add_task("solo");
  // The claim takes queue_order before id.
  f.exec("UPDATE tasks SET queue_order = 0 WHERE id = " + std::to_string(b));
  RunEngine engine;
  engine.cancel_queued_tasks = [](core::Core& core, std::string_view agent) {
    core.with_db([&](sqlite::Database& db) {
      (void)db.execute("UPDATE tasks SET status = 'cancelled' WHERE agent_id = ?1 AND status = 'queued'", agent);
    });
  };
  auto first = claim_next_task(f.core(), "solo", engine);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, b);
  EXPECT_EQ(first->status, "running");
  EXPECT_FALSE(claim_next_task(f.core(), "solo", engine));  // one slot for a non-coding agent
  EXPECT_EQ(f.status_of(a), "queued");

  int64_t wt1 = f.add_thread("coder", "/w/one");
  int64_t wt2 = f.add_thread("coder", "/w/two");
  int64_t creating = f.add_thread("coder", "/w/three", "creating");
  int64_t main1 = f.add_task("coder");
  int64_t in_creating = f.add_task("coder", creating);
  int64_t in_wt1 = f.add_task("coder", wt1);
  int64_t in_wt1_again = f.add_task("coder", wt1);
  int64_t in_wt2 = f.add_task("coder", wt2);
  ASSERT_EQ(claim_next_task(f.core(), "coder", engine)->id, main1);
  // A worktree still being made is the main folder: it waits; the first ready worktree goes.
  ASSERT_EQ(claim_next_task(f.core(), "coder", engine)->id, in_wt1);
  EXPECT_FALSE(claim_next_task(f.core(), "coder", engine));  // two slots are taken
  f.exec("UPDATE tasks SET status = 'done' WHERE id = " + std::to_string(main1));
  // The same worktree is busy, so the creating one's task (main folder) is next.
  ASSERT_EQ(claim_next_task(f.core(), "coder", engine)->id, in_creating);
  f.exec("UPDATE tasks SET status = 'done' WHERE id = " + std::to_string(in_wt1));
  ASSERT_EQ(claim_next_task(f.core(), "coder", engine)->id, in_wt1_again);
  EXPECT_EQ(f.status_of(in_wt2), "queued");

  // A held agent claims nothing; an agent being stopped loses its queued tasks.
  f.core().usage_holds.with([&](auto& holds) {
    holds[a].agent_id = "solo";
    holds[a].task_id = a;
  });
  f.exec("UPDATE tasks SET status = 'done' WHERE id = " + std::to_string(b));
  EXPECT_FALSE(claim_next_task(f.core(), "solo", engine));
  f.core().usage_holds.with([](auto& holds) { holds.clear(); });
  f.core().stopping_agents.with([](auto& s) { s.insert("solo"); });
  EXPECT_FALSE(claim_next_task(f.core(), "solo", engine));
  EXPECT_EQ(f.status_of(a), "cancelled");
}

TEST(RunQueue, MainFolderTasksRunOneAtATimeInQueueOrderAndWorktreesSideBySide) {
  RunFixture f;
  Tracker tracker;
  f.add_agent("coder", 3);
  std::vector<int64_t> main_tasks;
  for (int i = 0; i < 3; ++i) main_tasks.push_back(f.add_task("coder"));
  install_run_engine(f.core(), f.engine(tracker.body()));
  core::spawn_run_queue(f.core(), "coder");
  ASSERT_TRUE(tracker.progress.wait_for_count(3));
  EXPECT_EQ(tracker.max_running, 1);
  EXPECT_EQ(tracker.started, main_tasks);

  // Three ready worktrees: all three at once (each body waits until released).
  tracker.released = false;
  std::vector<int64_t> wt_tasks;
  for (int i = 0; i < 3; ++i) wt_tasks.push_back(f.add_task("coder", f.add_thread("coder", "/w/" + std::to_string(i))));
  core::wake_agent_loop(f.core(), "coder");
  bool all_three = tracker.progress.wait_until([&] { return tracker.running == 3; });
  tracker.released = true;
  EXPECT_TRUE(all_three);
  ASSERT_TRUE(tracker.progress.wait_for_count(6));
  for (int64_t id : wt_tasks) EXPECT_EQ(f.status_of(id), "done");
  EXPECT_TRUE(wait_for_free_gate(*f.core().run_slots));
}

TEST(RunQueue, TheEngineWideCapHoldsAcrossAgents) {
  RunFixture f(2);
  Tracker tracker;
  for (int a = 0; a < 4; ++a) {
    std::string id = "agent" + std::to_string(a);
    f.add_agent(id, 3);
    for (int t = 0; t < 3; ++t) f.add_task(id, f.add_thread(id, "/w/" + id + std::to_string(t)));
  }
  install_run_engine(f.core(), f.engine(tracker.body()));
  for (int a = 0; a < 4; ++a) core::spawn_run_queue(f.core(), "agent" + std::to_string(a));
  ASSERT_TRUE(tracker.progress.wait_for_count(12));
  EXPECT_LE(tracker.max_running, 2);
  EXPECT_GE(tracker.max_running, 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks WHERE status = 'done'"), 12);
  EXPECT_TRUE(wait_for_free_gate(*f.core().run_slots));
  EXPECT_EQ(f.core().run_slots->waiter_count(), 0u);
}

TEST(RunQueue, ABodyThatThrowsFailsItsTaskAndTheQueueGoesOn) {
  RunFixture f(1);
  Tracker tracker;
  f.add_agent("a");
  f.exec("UPDATE agents SET status = 'running' WHERE id = 'a'");
  int64_t thread = f.add_thread("a");
  int64_t broken = f.add_task("a", thread);
  int64_t next = f.add_task("a", thread);
  tracker.throw_for.insert(broken);
  std::vector<std::string> task_events;
  f.core().event_sink = [&](std::string_view name, const Json& payload) {
    if (name == "agent://task") {
      {
        std::lock_guard lock(tracker.progress.mutex());
        task_events.push_back(payload.at("status").get<std::string>() + ":" + std::to_string(payload.at("id").get<int64_t>()));
      }
      tracker.progress.notify();
    }
  };
  install_run_engine(f.core(), f.engine(tracker.body()));
  core::spawn_run_queue(f.core(), "a");
  ASSERT_TRUE(tracker.progress.wait_for_count(2));
  bool settled = tracker.progress.wait_until([&] { return f.status_of(next) == "done"; });
  ASSERT_TRUE(settled);
  // The failed task's event comes after its other effects (the next task may end before them).
  const std::string failed_event = "failed:" + std::to_string(broken);
  bool announced = tracker.progress.wait_until(
      [&] { return std::find(task_events.begin(), task_events.end(), failed_event) != task_events.end(); });
  ASSERT_TRUE(announced);
  EXPECT_EQ(f.status_of(broken), "failed");
  EXPECT_EQ(run_error_of(f.core(), broken), "The run stopped on an internal error");
  {
    std::lock_guard lock(f.notes_mutex);
    ASSERT_FALSE(f.notes.empty());
    EXPECT_EQ(f.notes[0].role, "system");
    EXPECT_EQ(f.notes[0].text, "The run stopped on an internal error");
    EXPECT_EQ(f.notes[0].thread_id, thread);
  }
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM agents WHERE id = 'a' AND status = 'idle'"), 1);
}

TEST(RunQueue, LoopsStartedAtOpenRunWhatWasQueuedAndWakeForWhatComesLater) {
  RunFixture f;
  Tracker tracker;
  f.add_agent("busy");
  f.add_agent("idle");
  f.add_agent("later");
  int64_t waiting = f.add_task("busy");
  install_run_engine(f.core(), f.engine(tracker.body()));
  spawn_run_queues_at_open(f.core(), {"busy", "idle", "later"});
  ASSERT_TRUE(tracker.progress.wait_for_count(1));
  EXPECT_EQ(tracker.started, std::vector<int64_t>{waiting});

  // An agent idle at the read runs a task queued afterwards on its wake-up.
  int64_t woken = f.add_task("idle");
  core::wake_agent_loop(f.core(), "idle");
  ASSERT_TRUE(tracker.progress.wait_for_count(2));
  // A loop started later, unwoken, reads for itself again.
  int64_t restarted = f.add_task("later");
  core::spawn_run_queue(f.core(), "later");
  ASSERT_TRUE(tracker.progress.wait_for_count(3));
  EXPECT_EQ(tracker.started, (std::vector<int64_t>{waiting, woken, restarted}));
  EXPECT_TRUE(wait_for_free_gate(*f.core().run_slots));
}

// An agent with nothing queued at open gets its loop at its first wake-up; across a stop and a
// new open, work queued meanwhile runs, and once the loops stop a wake-up starts none.
TEST(RunQueue, LoopsOfIdleAgentsStartAtTheirFirstWakeUpAcrossARestart) {
  RunFixture f;
  Tracker tracker;
  f.add_agent("busy");
  f.add_agent("idle");
  int64_t waiting = f.add_task("busy");
  install_run_engine(f.core(), f.engine(tracker.body()));
  auto has_loop = [&](const std::string& id) { return f.core().run_loop_stops.with([&](auto& m) { return m.contains(id); }); };
  spawn_run_queues_at_open(f.core(), {"busy", "idle"});
  ASSERT_TRUE(tracker.progress.wait_for_count(1));
  EXPECT_TRUE(has_loop("busy"));
  EXPECT_FALSE(has_loop("idle"));
  int64_t woken = f.add_task("idle");
  core::wake_agent_loop(f.core(), "idle");
  EXPECT_TRUE(has_loop("idle"));
  ASSERT_TRUE(tracker.progress.wait_for_count(2));
  ASSERT_TRUE(tracker.progress.wait_until([&] { return f.status_of(woken) == "done"; }));

  // Stopped, then opened again: what was queued meanwhile runs; a new idle agent waits for work.
  ASSERT_TRUE(wait_for_free_gate(*f.core().run_slots));
  stop_run_queues(f.core());
  int64_t meanwhile = f.add_task("idle");
  f.add_agent("quiet");
  spawn_run_queues_at_open(f.core(), {"busy", "idle", "quiet"});
  ASSERT_TRUE(tracker.progress.wait_for_count(3));
  EXPECT_FALSE(has_loop("busy"));
  EXPECT_FALSE(has_loop("quiet"));
  int64_t late = f.add_task("quiet");
  core::wake_agent_loop(f.core(), "quiet");
  ASSERT_TRUE(tracker.progress.wait_for_count(4));
  EXPECT_EQ(tracker.started, (std::vector<int64_t>{waiting, woken, meanwhile, late}));

  // Once the loops stop, a deferred one is gone: a wake-up starts nothing.
  ASSERT_TRUE(wait_for_free_gate(*f.core().run_slots));
  stop_run_queues(f.core());
  f.add_task("busy");
  core::wake_agent_loop(f.core(), "busy");
  EXPECT_FALSE(has_loop("busy"));

  // A deferred loop started another way (a new agent, a session's return) is not started again.
  core::defer_run_queue(f.core(), "busy");
  core::spawn_run_queue(f.core(), "busy");
  EXPECT_FALSE(core::start_deferred_run_queue(f.core(), "busy"));
  ASSERT_TRUE(tracker.progress.wait_for_count(5));
  EXPECT_TRUE(wait_for_free_gate(*f.core().run_slots));
}

TEST(RunQueue, WithoutAStarterQueuesOnlyKeepTheirWakeUps) {
  RunFixture f;
  f.add_agent("a");
  int64_t t = f.add_task("a");
  core::spawn_run_queue(f.core(), "a");
  EXPECT_EQ(f.core().run_loop_notifiers.with([](auto& m) { return m.count("a"); }), 1u);
  EXPECT_EQ(f.status_of(t), "queued");
}

}  // namespace
}  // namespace pellakin::run
