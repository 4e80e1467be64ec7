#include <gtest/gtest.h>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/run/model_defaults.hpp"

namespace pellakin::run {
namespace {

TEST(NewAgentRecord, AFreshAgentStoredAndShownWithItsDefaults) {
  set_test_clock_ms(1700000000123);
  agent::Agent fresh = new_agent_record("7d3c1a52-0b8e-4c1e-9f3a-2f4b6c8d0e1a", "claude", std::nullopt);
  set_test_clock_ms(0);
  EXPECT_EQ(fresh.created_at, 1700000000123);
  EXPECT_EQ(new_agent_record("x", "claude", "sonnet[1M]").context_window, 1000000);
  EXPECT_EQ(new_agent_record("x", "codex", "gpt-1m").context_window, 0);

  testing::TempDir dir;
  auto db = db::open_database(dir / "pellakin.sqlite3");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("INSERT INTO mcp_servers (id, name, kind, enabled_by_default, created_at) VALUES "
                       "('files', 'files', 'stdio', 1, 1), ('off', 'off', 'stdio', 0, 1)"));
  fresh.name = "Scout";
  fresh.workspace = "/home/me/scout";
  ASSERT_TRUE(agent::insert_agent_row(*db, fresh));
  auto stored = agent::load_agent(*db, fresh.id);
  ASSERT_TRUE(stored && *stored);
  std::string reply;
  agent::write_agent_json(**stored, reply);
  EXPECT_EQ(reply,
            R"({"id":"7d3c1a52-0b8e-4c1e-9f3a-2f4b6c8d0e1a","name":"Scout","provider":"claude","model":null,)"
            R"("workspace":"/home/me/scout","access":"edit","persona":null,"personaByRun":false,"collab":false,)"
            R"("sessionId":null,"status":"idle","usage":{"costUsd":0.0,"inputTokens":0,"outputTokens":0,"runs":0},)"
            R"("createdAt":1700000000123,"title":null,"description":null,"pinned":false,"hidden":false,)"
            R"("sectionId":null,"position":0,"avatarSeed":"7d3c1a52-0b8e-4c1e-9f3a-2f4b6c8d0e1a",)"
            R"("contextTokens":0,"contextWindow":200000,"backupModels":null,"usageLimitReturn":null,)"
            R"("pendingApprovals":0,"mcpServerIds":["files"],"skills":[],"vaultNames":[],"github":false,)"
            R"("browserProfile":null,"effort":null,"fastMode":false,"extraDirs":[],"activeRun":null,)"
            R"("notify":null,"unread":0,"coding":{"enabled":false,"workspaceMode":"project","baseRef":null,)"
            R"("startFromOrigin":true,"branchPrefix":"pk/","setupScript":null,"setupAsync":true,"scripts":[],)"
            R"("checkpoints":true,"interaction":"default","terminal":false,"editor":null,"cleanup":null,)"
            R"("diffMaxBytes":262144,"allowCommands":[],"shellAccess":"auto","isolateClaudeSettings":true,)"
            R"("leanTools":true,"reviewer":false,"verifyScript":null,"verifyMax":3,"verifyAuto":true,)"
            R"("autoCompactAt":0.7,"parallelRuns":3,"repoMap":true,"warmProcess":true,"sandbox":true},)"
            R"("planFirst":false,"savers":{"brevity":"brief","cheapSubagents":true,"route":"off"},)"
            R"("computer":{"enabled":false,"mode":"smart","allowApps":[],"maxSteps":50,"voiceConfirm":true,)"
            R"("showCursor":true,"physicalInput":true,"yieldToUser":true,"decisionAssist":true},"cacheTtl":null,)"
            R"("cloud":{"enabled":false,"provider":"veskel","maxBoxes":3,"maxMinutes":30,"secrets":[],)"
            R"("keyConsent":false}})");
  // What the row holds besides the record's own fields is the schema's default.
  EXPECT_EQ(db->query_value<std::string>("SELECT backup_models || engine_choice || full_access FROM agents")->value_or(""),
            "null{}0");
}

}  // namespace
}  // namespace pellakin::run
