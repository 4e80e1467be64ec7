#include "engine/src/automation/api_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/src/automation/calendar_feed.hpp"
#include "engine/src/workflows/workflow_save.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::automation {
namespace {

Json api_node(const std::string& id, const std::string& kind, Json config) {
  return Json{{"id", id}, {"kind", kind}, {"config", std::move(config)}};
}

class ApiWorkflows : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
    engine.add_agent(pellakin::testing::AgentSpec{.id = "b1", .name = "Bo"});
    engine.exec("INSERT INTO settings (key, value) VALUES ('automationAgents', '[\"a1\"]')");
  }
  std::string save(const std::string& name, Json second, std::string trigger_mode = "manual",
                   std::optional<Json> schedule = std::nullopt) {
    Json trigger{{"mode", trigger_mode}};
    if (schedule) trigger["schedule"] = *schedule;
    Json nodes = Json::array({api_node("t", "trigger", trigger), api_node("n", second["kind"], second["config"])});
    workflows::WorkflowSave s{.name = name, .enabled = true, .nodes = nodes,
                              .edges = Json::array({Json{{"id", "e"}, {"from", "t"}, {"to", "n"}, {"label", ""}}})};
    auto saved = workflows::check_and_save_workflow(*engine.core(), s);
    return saved ? saved->name : saved.error();
  }
  std::vector<std::string> visible() {
    auto list = api_workflow_list(*engine.core());
    std::vector<std::string> names;
    if (list) {
      for (const auto& w : *list) names.push_back(w["name"]);
    }
    return names;
  }
  pellakin::testing::TestEngine engine;
};

TEST_F(ApiWorkflows, OnlyWorkflowsWithinTheListAreVisibleAndScheduledOnesReachTheFeed) {
  ASSERT_EQ(save("mine", Json{{"kind", "agent"}, {"config", {{"agentId", "a1"}, {"prompt", "p"}}}}), "mine");
  ASSERT_EQ(save("theirs", Json{{"kind", "agent"}, {"config", {{"agentId", "b1"}, {"prompt", "p"}}}}), "theirs");
  ASSERT_EQ(save("hourly", Json{{"kind", "delay"}, {"config", {{"minutes", 1}}}}, "schedule",
                 Json{{"kind", "interval"}, {"everyMinutes", 60}}),
            "hourly");
  engine.exec("INSERT INTO channels (name, created_at, updated_at) VALUES ('c', 1, 1)");
  std::string channel = save("to channel", Json{{"kind", "message"},
                                                 {"config", {{"target", "channel"}, {"channelId", 1}, {"text", "x"}}}});
  EXPECT_EQ(visible(), (std::vector<std::string>{"mine", "hourly"})) << channel;

  engine.exec("UPDATE settings SET value = '[]' WHERE key = 'automationAgents'");
  EXPECT_EQ(visible(), (std::vector<std::string>{"hourly"}));

  const int64_t now = now_unix_ms();
  AutomationReply feed = calendar_feed_at(*engine.core(), now);
  std::size_t events = 0;
  for (std::size_t p = 0; (p = feed.body.find("SUMMARY:Workflow: hourly\r\n", p)) != std::string::npos; ++p) ++events;
  EXPECT_GE(events, 719u);  // 30 days of hourly runs
  EXPECT_LE(events, 721u);
  EXPECT_NE(feed.body.find("UID:workflow-3-"), std::string::npos);
}

}  // namespace
}  // namespace pellakin::automation
