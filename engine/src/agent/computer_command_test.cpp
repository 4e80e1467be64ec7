#include "engine/src/agent/computer_command.hpp"

#include <gtest/gtest.h>

#include "engine/testing/admin_engine.hpp"

namespace pellakin::agent {
namespace {

using pellakin::testing::AdminEngine;

TEST(ComputerSettings, PatchesAreNormalisedCheckedAndStoredWhole) {
  AdminEngine engine;
  const std::string id = engine.ok("create_agent", R"({"name":"Ann","provider":"claude"})")["id"].get<std::string>();
  auto set = [&](const std::string& patch) { return R"({"id":")" + id + R"(","patch":)" + patch + "}"; };
  engine.clear_events();
  Json a = engine.ok("set_agent_computer",
                     set(R"({"enabled":true,"mode":" Allowlist","allowApps":[" Notes","notes","","Mail  "],"maxSteps":3})"));
  EXPECT_EQ(json::write(a["computer"]["allowApps"]), R"(["Notes","Mail"])");
  EXPECT_EQ(engine.value<std::string>("SELECT computer_json FROM agents WHERE id = ?1", id),
            R"({"enabled":true,"mode":"allowlist","allowApps":["Notes","Mail"],"maxSteps":5,"voiceConfirm":true,)"
            R"("showCursor":true,"physicalInput":true,"yieldToUser":true,"decisionAssist":true})");
  EXPECT_EQ(engine.events("agent://agent").size(), 1u);

  const struct {
    const char* patch;
    const char* error;
  } refused[] = {
      {R"({"mode":"loud"})", "Unknown computer mode"},
      {R"({"maxSteps":-1})", nullptr},
      {R"({"maxSteps":2.5})", nullptr},
      {R"([true,null,null,null,null,null,null,null])",
       "invalid args `patch` for command `set_agent_computer`: invalid length 8, expected struct ComputerPatch with 9 elements"},
      {R"("on")", nullptr},
  };
  for (const auto& c : refused) {
    std::string error = engine.error("set_agent_computer", set(c.patch));
    if (c.error) EXPECT_EQ(error, c.error) << c.patch;
    else EXPECT_TRUE(error.starts_with("invalid args `patch` for command `set_agent_computer`: invalid ")) << error;
  }
  std::vector<std::string> apps;
  for (int i = 0; i < 51; ++i) apps.push_back("App " + std::to_string(i));
  EXPECT_EQ(engine.error("set_agent_computer", set(json::write(Json{{"allowApps", apps}}))), "At most 50 allowed apps");
  apps.resize(50);
  for (int i = 0; i < 10; ++i) apps.push_back("APP " + std::to_string(i));
  EXPECT_EQ(engine.ok("set_agent_computer", set(json::write(Json{{"allowApps", apps}})))["computer"]["allowApps"].size(), 50u);
  EXPECT_EQ(engine.ok("set_agent_computer", set(R"({"maxSteps":1000})"))["computer"]["maxSteps"], 200);
  EXPECT_EQ(engine.error("set_agent_computer", R"({"id":"nobody","patch":{}})"), "agent not found");

  const std::string codex = engine.ok("create_agent", R"({"name":"Cy","provider":"codex"})")["id"].get<std::string>();
  EXPECT_EQ(engine.error("set_agent_computer", R"({"id":")" + codex + R"(","patch":{"enabled":true}})"),
            "Computer use is only available for Claude agents");
  engine.exec("UPDATE agents SET computer_json = '{\"enabled\":true,\"mode\":\" ASK \"}' WHERE id = '" + codex + "'");
  Json kept = engine.ok("set_agent_computer", R"({"id":")" + codex + R"(","patch":{"maxSteps":6}})");
  EXPECT_EQ(kept["computer"]["mode"], "ask");
  EXPECT_EQ(kept["computer"]["maxSteps"], 6);
}

TEST(ComputerSettings, TheLogIsListedNewestFirstWithinItsLimits) {
  AdminEngine engine;
  const std::string id = engine.ok("create_agent", R"({"name":"Ann","provider":"claude"})")["id"].get<std::string>();
  for (int i = 0; i < 600; ++i)
    engine.exec_args("INSERT INTO computer_log (ts, agent_id, task_id, class, action, decision) VALUES (?1, ?2, ?3, 'read', 'snapshot', 'done')",
                     i, id, i % 2 ? std::optional<int64_t>(i) : std::nullopt);
  auto list = [&](const std::string& limit) {
    return engine.ok("list_computer_log", R"({"agentId":")" + id + "\"" + limit + "}");
  };
  const struct {
    const char* limit;
    std::size_t rows;
  } cases[] = {{"", 100}, {R"(,"limit":0)", 1}, {R"(,"limit":-5)", 1}, {R"(,"limit":2)", 2}, {R"(,"limit":10000)", 500},
               {R"(,"limit":null)", 100}};
  for (const auto& c : cases) EXPECT_EQ(list(c.limit).size(), c.rows) << c.limit;
  Json two = list(R"(,"limit":2)");
  EXPECT_EQ(two[0]["ts"], 599);
  EXPECT_EQ(two[0]["taskId"], 599);
  EXPECT_TRUE(two[1]["taskId"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : two[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts", "agentId", "taskId", "class", "action", "target", "decision", "detail"}));
  EXPECT_EQ(json::write(engine.ok("list_computer_log", R"({"agentId":"nobody"})")), "[]");
}

}  // namespace
}  // namespace pellakin::agent
