#include "engine/src/cloud/cloud_commands.hpp"
#include "engine/src/cloud/cloud_jobs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/testing/test_engine.hpp"

namespace pellakin::cloud {
namespace {

using testing::TestEngine;

std::string set_cloud(TestEngine& te, const std::string& agent, const std::string& cloud) {
  auto r = te.call("set_agent_cloud", fmt::format(R"({{"agentId":"{}","cloud":{}}})", agent, cloud));
  return r ? "ok" : r.error();
}

TEST(SetAgentCloud, EveryValueIsCheckedAndARefusalStoresNothing) {
  TestEngine te;
  te.add_agent("mia");
  te.add_agent(testing::AgentSpec{"cody", "Cody", "codex"});
  struct Case {
    std::string agent;
    std::string cloud;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"mia", R"({"maxBoxes":0})", "Cloud boxes must be 1 to 5"},
      {"mia", R"({"maxMinutes":181})", "Cloud minutes must be 5 to 180"},
      {"mia", R"({"provider":"other"})", "Unknown cloud provider: other"},
      {"mia", R"({"secrets":["api_key"]})", "Invalid secret name: api_key"},
      {"mia", R"({"secrets":["1KEY"]})", "Invalid secret name: 1KEY"},
      {"mia", R"({"secrets":["NONE"]})", "Invalid secret name: NONE"},
      {"mia", R"({"secrets":[" "]})", "Invalid secret name: "},
      {"mia", R"({"secrets":["A1","A2","A3","A4","A5","A6","A7","A8","A9","B1","B2"]})", "At most 10 cloud secrets"},
      {"mia", R"({"enabled":true,"provider":"dezo"})", "https://dezo.invalid is not available yet; use veskel"},
      {"cody", R"({"enabled":true,"maxBoxes":2})", "Cloud runs only Claude agents"},
      {"nobody", R"({})", "agent not found"},
  };
  for (const auto& c : refused) EXPECT_EQ(set_cloud(te, c.agent, c.cloud), c.error) << c.cloud;
  for (std::string_view odd : {"[true,null,null,null,null]", R"({"maxBoxes":5.0})", R"({"maxBoxes":-1})",
                               R"({"enabled":"yes"})"}) {
    EXPECT_TRUE(set_cloud(te, "mia", std::string(odd)).starts_with("invalid args `cloud` for command `set_agent_cloud`"))
        << odd;
  }
  te.exec("UPDATE agents SET computer_json = '{\"enabled\":true}' WHERE id = 'mia'");
  EXPECT_EQ(set_cloud(te, "mia", R"({"enabled":true})"),
            "Turn off computer use for this agent first: a cloud box has no screen to use");
  EXPECT_EQ(te.scalar("SELECT cloud_json FROM agents WHERE id = 'mia'"), "{}");
}

TEST(SetAgentCloud, NamesAreTrimmedAndKeptOnceAndTheArrayFormWorks) {
  TestEngine te;
  te.add_agent("mia");
  ASSERT_EQ(set_cloud(te, "mia", R"({"maxBoxes":5,"maxMinutes":5,"secrets":[" ANTHROPIC_API_KEY ","ANTHROPIC_API_KEY","_X"]})"),
            "ok");
  EXPECT_EQ(te.scalar("SELECT cloud_json FROM agents WHERE id = 'mia'"),
            R"({"enabled":false,"provider":"veskel","maxBoxes":5,"maxMinutes":5,"secrets":["ANTHROPIC_API_KEY","_X"],)"
            R"("keyConsent":false})");
  ASSERT_EQ(set_cloud(te, "mia", "[true,null,null,null,null,true]"), "ok");
  EXPECT_EQ(te.scalar("SELECT cloud_json FROM agents WHERE id = 'mia'"),
            R"({"enabled":true,"provider":"veskel","maxBoxes":5,"maxMinutes":5,"secrets":["ANTHROPIC_API_KEY","_X"],)"
            R"("keyConsent":true})");
  // Nothing given still announces the agent.
  const auto before = te.events("agent://agent").size();
  ASSERT_EQ(set_cloud(te, "mia", "{}"), "ok");
  EXPECT_EQ(te.events("agent://agent").size(), before + 1);
}

TEST(CloudStatusBoxes, ALiveJobFillsWhatTheBoxesMetadataLacks) {
  TestEngine te;
  const int64_t now = 10'000'000;
  {
    auto locked = lock_cloud_jobs();
    locked.jobs["pk-job-9-00000000"] = LiveCloudJob{te.core()->data_dir, "mia", std::nullopt, 9, now - 3 * 60000, false};
    locked.jobs["pk-job-8-00000000"] = LiveCloudJob{"/elsewhere", "ann", std::nullopt, 8, now, false};
  }
  std::vector<CloudBoxInfo> boxes = {
      {{"b1", "pk-job-9-00000000", "/w", "veskel"}, {{"thread", "nine"}}, std::nullopt},
      {{"b2", "pk-job-8-00000000", "/w", "veskel"}, {}, now + 60000},
  };
  Json listed = cloud_status_boxes(*te.core(), boxes, now);
  EXPECT_EQ(json::write(listed),
            R"([{"id":"b1","name":"pk-job-9-00000000","ageMin":3,"agentId":"mia","jobId":9,"live":true},)"
            R"({"id":"b2","name":"pk-job-8-00000000","ageMin":0,"agentId":"ann","jobId":8,"live":false}])");
  auto locked = lock_cloud_jobs();
  locked.jobs.clear();
}

}  // namespace
}  // namespace pellakin::cloud
