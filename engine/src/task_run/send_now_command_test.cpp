#include "engine/src/task_run/send_now_command.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/testing/chat_engine.hpp"

namespace pellakin::task_run {
namespace {

using pellakin::testing::ChatEngine;

// Threads 1 to 6 of agent "a1" each have a worktree of their own; thread 7 works in the main
// workspace. Every running task gets a live turn whose stop signal the test watches.
class SendNow {
 public:
  explicit SendNow(const std::string& coding_json) {
    engine.add_agent("a1", coding_json);
    for (int64_t t = 1; t <= 6; ++t)
      engine.add_thread(t, "a1", ", workspace_state, worktree_path", ", 'ready', '/work/tree-" + std::to_string(t) + "'");
    engine.add_thread(7, "a1");
  }
  int64_t run(std::optional<int64_t> thread) {
    int64_t id = engine.add_task("a1", thread, "running");
    auto [sender, receiver] = core::one_shot<Json>();
    engine.core().live_turns.with([&](auto& map) { map[id].signal = std::move(sender); });
    stops.emplace(id, std::move(receiver));
    return id;
  }
  // The runs told to stop, in id order.
  std::vector<int64_t> stopped() {
    std::vector<int64_t> out;
    for (auto& [id, r] : stops)
      if (r.ready()) out.push_back(id);
    return out;
  }
  Result<std::string> send_now(int64_t task) {
    return engine.call("send_now", R"({"agentId":"a1","taskId":)" + std::to_string(task) + "}");
  }
  ChatEngine engine;
  std::map<int64_t, core::OneShotReceiver<Json>> stops;
};

TEST(SendNowTarget, TheRunInTheWayIsTheSameChatsTheSameFoldersOrWithNoFreeSlotTheOldest) {
  struct Case {
    std::string name, coding;
    std::vector<std::optional<int64_t>> runs;  // the chats of the running tasks, in id order
    std::optional<int64_t> queued_in;
    std::string reply;
    std::vector<int> stopped;  // indexes into runs
  };
  const std::string three = R"({"enabled":true,"parallelRuns":3})";
  for (const auto& c : std::vector<Case>{
           {"idle", "", {}, std::nullopt, "next", {}},
           {"free slot", three, {1, 2}, 3, "next", {}},
           {"every slot busy", three, {1, 2, 3}, 4, "stopped", {0}},
           {"0 counts as one slot", R"({"enabled":true,"parallelRuns":0})", {1}, 2, "stopped", {0}},
           {"9 counts as six", R"({"enabled":true,"parallelRuns":9})", {1, 2, 3, 4, 5}, 6, "next", {}},
           {"without coding one slot", R"({"enabled":false,"parallelRuns":9})", {1}, std::nullopt, "stopped", {0}},
           // Its own chat's turn takes no steering here: it is stopped instead.
           {"same chat", three, {1, 2}, 2, "stopped", {1}},
           // The claim never starts a task beside a run in its own folder.
           {"same folder", three, {std::nullopt, 1}, 7, "stopped", {0}},
       }) {
    SendNow f(c.coding);
    std::vector<int64_t> runs;
    for (auto chat : c.runs) runs.push_back(f.run(chat));
    const int64_t queued = f.engine.add_task("a1", c.queued_in, "queued");
    auto reply = f.send_now(queued);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ(*reply, "\"" + c.reply + "\"") << c.name;
    std::vector<int64_t> expected;
    for (int i : c.stopped) expected.push_back(runs[i]);
    EXPECT_EQ(f.stopped(), expected) << c.name;
    EXPECT_EQ(f.engine.scalar("SELECT status FROM tasks WHERE id = ?1", queued), "queued") << c.name;
  }
}

TEST(SendNowTarget, TheTaskGoesToTheHeadAndTheStoppedChatsGoalKeepsRunning) {
  SendNow f(R"({"enabled":true,"parallelRuns":1})");
  const int64_t busy = f.run(1);
  f.engine.exec(
      "INSERT INTO goals (agent_id, thread_id, condition, mode, check_kind, status, max_turns, max_wall_ms, stall_after, "
      "iteration_ms, created_at, resumed_at) VALUES ('a1', 1, 'c', 'm', 'none', 'running', 5, 1000, 3, 10, 1, 1)");
  const int64_t ahead = f.engine.add_task("a1", 2, "queued"), pushed = f.engine.add_task("a1", 3, "queued");
  f.engine.exec("UPDATE tasks SET queue_order = id WHERE status = 'queued'");
  auto reply = f.send_now(pushed);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "\"stopped\"");
  EXPECT_EQ(f.stopped(), std::vector<int64_t>{busy});
  EXPECT_EQ(f.engine.scalar("SELECT group_concat(id, ',') FROM (SELECT id FROM tasks WHERE status = 'queued' "
                            "ORDER BY queue_order, id)"),
            std::to_string(pushed) + "," + std::to_string(ahead));
  EXPECT_EQ(f.engine.scalar("SELECT status FROM goals"), "running");

  // Only a queued task of this agent can be sent now; nothing changes otherwise.
  f.engine.add_agent("b2");
  const int64_t foreign = f.engine.add_task("b2", std::nullopt, "queued");
  for (int64_t id : {busy, foreign, int64_t(4040)}) EXPECT_EQ(f.send_now(id).error(), "Task is not queued") << id;
  EXPECT_EQ(f.engine.call("send_now", R"({"agentId":"zz","taskId":1})").error(), "agent not found");
  EXPECT_EQ(f.engine.call("send_now", R"({"agentId":"a1"})").error(),
            "invalid args `taskId` for command `send_now`: command send_now missing required key taskId");
}

// An agent that works the screen is stopped as a whole: its other queued work goes, the task
// sent now stays at the head of the queue to start next.
TEST(SendNowTarget, AScreenAgentsWholeStopKeepsTheSentTaskQueued) {
  SendNow f(R"({"enabled":false})");
  f.engine.exec(R"(UPDATE agents SET computer_json = '{"enabled":true}' WHERE id = 'a1')");
  const int64_t busy = f.run(std::nullopt);
  const int64_t other = f.engine.add_task("a1", std::nullopt, "queued");
  const int64_t pushed = f.engine.add_task("a1", std::nullopt, "queued");
  f.engine.exec("UPDATE tasks SET queue_order = id WHERE status = 'queued'");
  auto reply = f.send_now(pushed);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "\"stopped\"");
  EXPECT_EQ(f.stopped(), std::vector<int64_t>{busy});
  EXPECT_EQ(f.engine.scalar("SELECT group_concat(id, ',') FROM tasks WHERE status = 'queued'"), std::to_string(pushed));
  EXPECT_EQ(f.engine.scalar("SELECT status FROM tasks WHERE id = " + std::to_string(other)), "cancelled");
}

}  // namespace
}  // namespace pellakin::task_run
