#include "engine/src/agent_record/computer_cloud.hpp"

#include <gtest/gtest.h>

#include "engine/src/agent_record/savers_record.hpp"

namespace pellakin::agent {
namespace {

TEST(SettingsRecords, EmptyObjectsReadAsDefaultsAndWriteInDeclaredOrder) {
  EXPECT_EQ(agent_computer_from_text("{}"), AgentComputer{});
  EXPECT_EQ(write_agent_computer(AgentComputer{}),
            R"({"enabled":false,"mode":"smart","allowApps":[],"maxSteps":50,"voiceConfirm":true,"showCursor":true,)"
            R"("physicalInput":true,"yieldToUser":true,"decisionAssist":true})");
  EXPECT_EQ(agent_cloud_from_text("{}"), AgentCloud{});
  EXPECT_EQ(write_agent_cloud(AgentCloud{}),
            R"({"enabled":false,"provider":"veskel","maxBoxes":3,"maxMinutes":30,"secrets":[],"keyConsent":false})");
  EXPECT_EQ(agent_savers_from_text("{}"), default_agent_savers());
  EXPECT_EQ(write_agent_savers(default_agent_savers()), R"({"brevity":"brief","cheapSubagents":true,"route":"off"})");
  // An exact "{}" skips the reader; the reader itself gives the same records.
  EXPECT_EQ(agent_computer_from_text(" { } "), AgentComputer{});
  EXPECT_EQ(agent_cloud_from_text(" { } "), AgentCloud{});
  EXPECT_EQ(agent_savers_from_text(" { } "), default_agent_savers());
}

TEST(SettingsRecords, KnownKeysReadAndAnythingWrongGivesTheDefaults) {
  AgentComputer on;
  on.enabled = true;
  on.max_steps = 20;
  EXPECT_EQ(agent_computer_from_text(R"({"enabled": true, "maxSteps": 20})"), on);
  on.max_steps = 50;
  EXPECT_EQ(agent_computer_from_text(R"({"enabled": true, "color": "red"})"), on);
  // Limits belong to the settings command, not to the reader.
  EXPECT_EQ(agent_computer_from_text(R"({"maxSteps":1000,"mode":"wild"})").max_steps, 1000u);
  for (const char* bad : {R"({"enabled": true, "enabled": false})", R"({"maxSteps": -1})", R"({"mode": null})",
                          R"({"enabled": true} x)", R"([true])", R"({"allowApps":["a",1],"enabled":true})", "not json"}) {
    EXPECT_EQ(agent_computer_from_text(bad), AgentComputer{}) << bad;
  }

  AgentCloud cloud{true, "dezo", 5, 180, {"API_KEY"}, true};
  EXPECT_EQ(agent_cloud_from_text(write_agent_cloud(cloud)), cloud);
  EXPECT_EQ(agent_cloud_from_text(R"({"enabled":true,"maxBoxes":1.5})"), AgentCloud{});
  AgentComputer full{true, "allowlist", {"Safari", "Notes"}, 7, false, false, false, false, false};
  EXPECT_EQ(agent_computer_from_text(write_agent_computer(full)), full);
}

TEST(SettingsRecords, SaversTakeAnyWordsTheArrayFormAndRefuseRepeats) {
  EXPECT_EQ(agent_savers_from_text(R"({"route":"Sideways","x":[]})"), (AgentSavers{"brief", true, "Sideways"}));
  EXPECT_EQ(agent_savers_from_text(R"(["off"])"), (AgentSavers{"off", true, "off"}));
  EXPECT_EQ(agent_savers_from_text(R"(["off",false,"auto"])"), (AgentSavers{"off", false, "auto"}));
  EXPECT_EQ(agent_savers_from_text(R"(["off",false,"auto",1])"), default_agent_savers());
  EXPECT_EQ(agent_savers_from_text(R"({"brevity":"off","brevity":"brief"})"), default_agent_savers());
  EXPECT_EQ(agent_savers_from_text(R"({"cheapSubagents":"no"})"), default_agent_savers());
}

}  // namespace
}  // namespace pellakin::agent
