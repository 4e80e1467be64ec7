#include "engine/src/agent/computer_activity.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::agent {
namespace {

struct Overlay : CursorOverlay {
  int hides = 0;
  void hide() override { ++hides; }
};

struct Activity : ::testing::Test {
  std::vector<std::move_only_function<void()>> started;
  ComputerActivity activity{[this](std::move_only_function<void()> job) { started.push_back(std::move(job)); }};
  std::vector<std::string> sent;  // "name payload" with sorted keys
  ComputerActivity::Send send = [this](std::string_view name, const Json& payload) {
    sent.push_back(std::string(name) + " " + json::write_sorted(payload));
  };

  void agent(const char* id, const char* computer) {
    activity.on_event("agent://agent", *json::parse(fmt::format(R"({{"id":"{}","computer":{}}})", id, computer)), send);
  }
  void task(const char* agent_id, int64_t id, const char* status) {
    activity.on_event("agent://task",
                      *json::parse(fmt::format(R"({{"agentId":"{}","id":{},"status":"{}"}})", agent_id, id, status)),
                      send);
  }
  std::vector<std::string> take() { return std::exchange(sent, {}); }
};

TEST_F(Activity, RunningTasksOfComputerAgentsComeAndGoInSequence) {
  agent("a", R"({"enabled":true})");
  EXPECT_TRUE(take().empty());
  task("a", 5, "running");
  EXPECT_EQ(take(), (std::vector<std::string>{R"(computer://active {"active":true,"agentId":"a"})"}));
  task("a", 5, "running");  // announced again with a usage update
  EXPECT_TRUE(take().empty());
  task("a", 6, "running");
  EXPECT_EQ(take(), (std::vector<std::string>{R"(computer://active {"active":true,"agentId":"a"})"}));

  // One task ends while another runs: the agent stays active and keeps the cursor.
  activity.set_owner("a");
  task("a", 5, "done");
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(activity.owner(), "a");
  EXPECT_EQ(activity.running_tasks("a"), std::set<int64_t>{6});
  task("a", 9, "cancelled");  // a queued task cancelled meanwhile
  EXPECT_TRUE(take().empty());

  task("a", 6, "failed");
  EXPECT_EQ(take(), (std::vector<std::string>{
                        R"(computer://active {"active":false,"agentId":"a"})",
                        R"(computer://cursor {"action":"hide","agentId":"a","approximate":true,"h":0,"label":"",)"
                        R"("originX":0,"originY":0,"seq":1,"w":0,"x":0,"y":0})",
                    }));
  EXPECT_EQ(activity.owner(), std::nullopt);
  EXPECT_EQ(activity.last_cursor()->action, "hide");

  // With no entry left: no activity event, and the owner is only released when it is this agent.
  activity.set_owner("b");
  task("a", 7, "done");
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(activity.owner(), "b");
}

TEST_F(Activity, OnlyComputerAgentsAndWellFormedEventsCount) {
  task("x", 1, "running");
  EXPECT_TRUE(take().empty());
  agent("a", R"({"enabled":true})");
  agent("a", R"({"enabled":"yes"})");
  EXPECT_FALSE(activity.is_computer_agent("a"));
  agent("b", R"({"enabled":true})");
  task("b", 2, "queued");
  activity.on_event("agent://task", *json::parse(R"({"agentId":"b","id":"2","status":"running"})"), send);
  activity.on_event("agent://task", *json::parse(R"({"agentId":"b","id":2})"), send);
  activity.on_event("agent://task", *json::parse(R"({"agentId":"b","id":2.5,"status":"running"})"), send);
  activity.on_event("agent://thread", *json::parse(R"({"agentId":"b","id":2,"status":"running"})"), send);
  activity.on_event("agent://task", *json::parse("[1]"), send);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(activity.running_tasks("b").empty());

  // Switching computer use off keeps a running task's entry until its task event.
  task("b", 3, "running");
  agent("b", R"({"enabled":false})");
  take();
  task("b", 3, "done");
  EXPECT_EQ(take(), (std::vector<std::string>{R"(computer://active {"active":false,"agentId":"b"})"}));
}

TEST_F(Activity, ReleasingTheOwnerHidesTheOverlayWithoutWaiting) {
  auto overlay = std::make_shared<Overlay>();
  activity.set_overlay(overlay);
  activity.release_owner("a", send);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(take().empty());

  activity.set_owner("a");
  activity.release_owner("a", send);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(overlay->hides, 0);  // started, not run in place
  started[0]();
  EXPECT_EQ(overlay->hides, 1);
  ASSERT_EQ(take().size(), 1u);

  // Sequence numbers are shared with the cursor code's own events.
  AgentCursor move{"a", "move", "Save", activity.next_cursor_seq(), 10, 20, 30, 40, 1, 2, false};
  activity.emit_cursor(move, send);
  EXPECT_EQ(take(), (std::vector<std::string>{
                        R"(computer://cursor {"action":"move","agentId":"a","approximate":false,"h":40,"label":"Save",)"
                        R"("originX":1,"originY":2,"seq":2,"w":30,"x":10,"y":20})"}));
  EXPECT_EQ(activity.next_cursor_seq(), 3u);
  EXPECT_EQ(activity.last_cursor(), move);
}

}  // namespace
}  // namespace pellakin::agent
