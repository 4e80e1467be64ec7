#include "engine/src/automation/automation_settings.hpp"

#include <gtest/gtest.h>

#include "engine/testing/db_fixture.hpp"
#include "engine/testing/engine_db_test.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::automation {
namespace {

class AutomationSettings : public testing::EngineDbTest {
 protected:
  void SetUp() override {
    EngineDbTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db.exec("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at)"
                        " VALUES ('a', 'A', 'claude', '/tmp', 0, 'idle', 1), ('b', 'B', 'claude', '/tmp', 0, 'idle', 2)"));
  }
  std::optional<std::string> setting(const char* key) { return db::read_setting(db, key).value(); }
  void put(const char* key, const char* value) { ASSERT_TRUE(db::put_setting(db, key, value)); }
};

TEST_F(AutomationSettings, ReadsTheStoredFormsStrictly) {
  EXPECT_EQ(automation_enabled_on(db).value(), false);
  put("automationEnabled", "TRUE");
  EXPECT_EQ(automation_enabled_on(db).value(), false);
  put("automationEnabled", "true");
  EXPECT_EQ(automation_enabled_on(db).value(), true);

  struct Case {
    const char* stored;
    std::optional<uint16_t> port;
  };
  for (const Case& c : {Case{"8080", 8080}, Case{"+80", 80}, Case{"65536", std::nullopt}, Case{"-1", std::nullopt},
                        Case{"", std::nullopt}, Case{"8o", std::nullopt}}) {
    put("automationPort", c.stored);
    EXPECT_EQ(read_automation_port_setting(db).value(), c.port) << c.stored;
  }

  put("automationAgents", R"(["b","gone","a"])");
  EXPECT_EQ(read_automation_agent_ids(db).value(), (std::vector<std::string>{"b", "a"}));
  put("automationAgents", R"(["a",1])");
  EXPECT_TRUE(read_automation_agent_ids(db).value().empty());
}

TEST_F(AutomationSettings, TokensAreMadeWhereMissingAndRotatedOnRequest) {
  ASSERT_TRUE(ensure_automation_tokens(db, false, false));
  EXPECT_EQ(setting("automationToken"), std::nullopt);
  put("automationFeedToken", "");
  ASSERT_TRUE(ensure_automation_tokens(db, true, false));
  auto token = setting("automationToken").value();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(setting("automationFeedToken")->size(), 64u) << "a stored empty token counts as missing";
  put("automationFeedToken", "kept");
  ASSERT_TRUE(ensure_automation_tokens(db, true, false));
  EXPECT_EQ(setting("automationFeedToken"), "kept");
  ASSERT_TRUE(ensure_automation_tokens(db, false, true));
  EXPECT_NE(setting("automationToken"), token);
  EXPECT_EQ(setting("automationFeedToken")->size(), 64u);
}

TEST_F(AutomationSettings, AgentListKeepsOneCopyOfEachId) {
  put("automationAgents", R"(["a","b","a"])");
  ASSERT_TRUE(update_automation_agents(db, "a", true));
  EXPECT_EQ(setting("automationAgents"), R"(["b","a"])");
  ASSERT_TRUE(update_automation_agents(db, "b", false));
  EXPECT_EQ(setting("automationAgents"), R"(["a"])");
  EXPECT_EQ(update_automation_agents(db, "nobody", true).error(), "agent not found");
}

}  // namespace
}  // namespace pellakin::automation
