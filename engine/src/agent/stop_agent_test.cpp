#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "engine/src/agent/stop_agent.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/testing/admin_engine.hpp"

namespace pellakin::agent {
namespace {

class StopAgent : public pellakin::testing::AgentQueueTest {};

TEST_F(StopAgent, StoppingAnAgentCancelsItsQueueAndLogsTheStop) {
  int64_t a = queue(), b = queue(), c = queue();
  engine.clear_events();
  const auto generation = engine.core()->computer.stops.generation.load();
  EXPECT_EQ(*engine.call("computer_stop", R"({"agentId":")" + id + "\"}"), "null");
  for (int64_t t : {a, b, c}) EXPECT_EQ(status(t), "cancelled");
  EXPECT_EQ(engine.events("agent://task").size(), 3u);
  EXPECT_EQ(engine.value<std::string>("SELECT agent_id || '|' || IFNULL(task_id, '-') || '|' || class || '|' || "
                                      "action || '|' || decision || '|' || detail FROM computer_log"),
            id + "|-|control|stop|stopped|button");
  EXPECT_EQ(engine.core()->computer.stops.generation.load(), generation + 1);
  EXPECT_TRUE(engine.core()->computer.stops.agent_until.snapshot().contains(id));
  EXPECT_EQ(engine.error("computer_stop", R"({"agentId":"nope"})"), "agent not found");
}

TEST_F(StopAgent, StoppingEveryAgentStopsTheComputerUsers) {
  engine.core()->computer.agents.with([&](auto& set) { set.insert(id); });
  engine.exec("INSERT INTO tasks (agent_id, prompt, status, created_at) VALUES ('" + id + "', 'p', 'running', 1)");
  stop_agent(*engine.core(), std::nullopt, "hotkey");
  EXPECT_TRUE(engine.core()->computer.stops.all_until.snapshot().has_value());
  EXPECT_EQ(engine.value<std::string>("SELECT detail || '|' || task_id FROM computer_log"),
            "hotkey|" + std::to_string(*newest_running_task(*engine.core(), id)));
}

TEST_F(StopAgent, StoppingAllAgentsStopsEachWorkingAgentOnceAndLeavesTheQueues) {
  std::string other = engine.ok("create_agent", R"({"name":"Bo","provider":"claude"})")["id"].get<std::string>();
  auto& core = *engine.core();
  EXPECT_EQ(*engine.call("stop_all_agents"), "0");

  int64_t thread = engine.ok("create_thread", R"({"agentId":")" + id + "\"}")["id"].get<int64_t>();
  auto running = [&](const std::string& agent, std::optional<int64_t> in_thread) {
    return core.with_db([&](sqlite::Database& db) {
      auto task = run::insert_task(db, agent, "work", std::nullopt, in_thread, std::nullopt, false).value();
      (void)db.execute("UPDATE tasks SET status = 'running' WHERE id = ?1", task.id);
      return task.id;
    });
  };
  int64_t main_run = running(id, std::nullopt), thread_run = running(id, thread), stopping = running(other, std::nullopt);
  int64_t waiting = queue();
  auto [main_signal, main_stop] = core::one_shot<Json>();
  auto [thread_signal, thread_stop] = core::one_shot<Json>();
  core.live_turns.with([&](auto& map) {
    map[main_run].signal = std::move(main_signal);
    map[thread_run].signal = std::move(thread_signal);
    map[stopping];  // told to stop before: its signal is gone
  });
  // A program of the thread's run, registered as runs register theirs.
  process::Command sleeper("sleep");
  sleeper.arg("300").new_process_group(true);
  sleeper.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto child = sleeper.spawn();
  ASSERT_TRUE(child) << child.error();
  const std::string key = run::child_key(id, thread, thread_run, child->pid());
  core.one_shot_children.with([&](auto& map) { map[key] = child->pid(); });
  engine.clear_events();

  EXPECT_EQ(*engine.call("stop_all_agents"), "1");
  EXPECT_TRUE(main_stop.ready());
  EXPECT_TRUE(thread_stop.ready());
  EXPECT_FALSE(core.one_shot_children.with([&](const auto& map) { return map.contains(key); }));
  auto exited = child->wait();  // killed: this returns instead of sleeping on
  ASSERT_TRUE(exited) << exited.error();
  EXPECT_EQ(status(waiting), "queued");
  EXPECT_EQ(engine.events("agent://task").size(), 0u);
  // Nothing is left to stop: the signals are taken.
  EXPECT_EQ(*engine.call("stop_all_agents"), "0");

  // An agent deleted after its turn was seen is not counted.
  auto [gone_signal, gone_stop] = core::one_shot<Json>();
  core.live_turns.with([&](auto& map) { map[stopping].signal = std::move(gone_signal); });
  engine.exec("PRAGMA foreign_keys = OFF; DELETE FROM agents WHERE id = '" + other + "'; PRAGMA foreign_keys = ON");
  EXPECT_EQ(stop_all_agents(core), 0);
}

}  // namespace
}  // namespace pellakin::agent
