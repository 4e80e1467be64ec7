#include "engine/src/agent/list_commands.hpp"

#include <gtest/gtest.h>

#include "engine/testing/admin_engine.hpp"

namespace pellakin::agent {
namespace {

using pellakin::testing::AdminEngine;

TEST(ListAgents, EveryAgentInCreationOrderHiddenOnesIncluded) {
  AdminEngine engine;
  EXPECT_EQ(*engine.call("list_agents"), "[]");
  Json first = engine.ok("create_agent", R"({"name":"First","provider":"claude"})");
  Json second = engine.ok("create_agent", R"({"name":"Second","provider":"codex"})");
  engine.exec("UPDATE agents SET hidden = 1, position = -5 WHERE name = 'Second'");
  Json list = engine.ok("list_agents", "{}");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], first["id"]);
  EXPECT_EQ(list[1]["id"], second["id"]);
  EXPECT_EQ(list[1]["hidden"], true);
}

TEST(ListAgentTemplates, EighteenRolesInCatalogueOrder) {
  AdminEngine engine;
  auto reply = engine.call("list_agent_templates");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*engine.call("list_agent_templates"), *reply);
  Json list = json::parse(*reply).value();
  ASSERT_EQ(list.size(), 18u);
  const char* ids[] = {"reviewer",         "debugger",     "researcher",    "planner",      "writer",
                       "tester",           "refactorer",   "docs",          "security",     "data-analyst",
                       "release-manager",  "translator",   "coder",         "seo-analyst",  "scraper",
                       "outreach-drafter", "crm-operator", "devops-oncall"};
  for (std::size_t i = 0; i < 18; ++i) {
    const Json& t = list[i];
    EXPECT_EQ(t["id"], ids[i]);
    EXPECT_EQ(t["provider"], "claude");
    const bool coder = t["id"] == "coder";
    for (const char* key : {"suggestedModel", "suggestedEffort", "savers", "coding"}) {
      EXPECT_EQ(t[key].is_null(), !coder) << ids[i] << " " << key;
    }
    EXPECT_TRUE(t["skills"].is_array());
    EXPECT_GE(t["persona"].get<std::string>().size(), 100u);
  }
  EXPECT_TRUE(reply->starts_with(R"([{"id":"reviewer","name":"Reviewer","title":"Code reviewer",)"
                                 R"("description":"Reads a change and reports the problems worth fixing.","persona":")"));
  EXPECT_NE(reply->find(R"("access":"edit","suggestedModel":"sonnet","suggestedEffort":"medium",)"
                        R"("savers":{"brevity":"brief","cheapSubagents":true},"coding":{"enabled":true,)"
                        R"("workspaceMode":"worktree","shellAccess":"auto","isolateClaudeSettings":true,"leanTools":true,)"
                        R"("reviewer":false,"autoCompactAt":0.7,"parallelRuns":3,"repoMap":true},)"
                        R"("skills":["systematic-debugging","code-review-diff","unslop-ui"]})"),
            std::string::npos);
  EXPECT_EQ(list[17]["access"], "ask");
  EXPECT_EQ(json::write(list[17]["skills"]), R"(["server-ops-triage","safe-deploy"])");
}

}  // namespace
}  // namespace pellakin::agent
