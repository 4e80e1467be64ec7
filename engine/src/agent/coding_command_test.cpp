#include "engine/src/agent/coding_command.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/admin_engine.hpp"

namespace pellakin::agent {
namespace {

using pellakin::testing::AdminEngine;

TEST(CodingValidation, EachFieldsRefusalAndNormalisation) {
  auto with = [](auto change) {
    AgentCoding c;
    change(c);
    return validate_agent_coding(c);
  };
  const struct {
    std::function<void(AgentCoding&)> change;
    const char* error;
  } cases[] = {
      {[](AgentCoding& c) { c.workspace_mode = "Project"; }, "Invalid workspace mode"},
      {[](AgentCoding& c) { c.interaction = "fast"; }, "Invalid interaction mode"},
      {[](AgentCoding& c) { c.base_ref = "a..b"; }, "Invalid branch or ref name"},
      {[](AgentCoding& c) { c.branch_prefix = "-x"; }, "Invalid branch prefix"},
      {[](AgentCoding& c) { c.branch_prefix = std::string(31, 'a'); }, "Invalid branch prefix"},
      {[](AgentCoding& c) { c.branch_prefix = "pk/é"; }, "Invalid branch prefix"},
      {[](AgentCoding& c) { c.setup_script = std::string(4097, 'x'); }, "Setup script is too long"},
      {[](AgentCoding& c) { c.editor = "vim"; }, "Unknown editor"},
      {[](AgentCoding& c) { c.cleanup = Cleanup{"never", std::nullopt}; }, "Invalid cleanup rule"},
      {[](AgentCoding& c) { c.cleanup = Cleanup{"any", 0u}; }, "Cleanup days must be 1 to 3650"},
      {[](AgentCoding& c) { c.diff_max_bytes = 1000; }, "Diff limit must be 16 KB to 2 MB"},
      {[](AgentCoding& c) { c.shell_access = "always"; }, "Invalid shell access"},
      {[](AgentCoding& c) { c.allow_commands = std::vector<std::string>(51, "npm test"); }, "At most 50 allowed commands"},
      {[](AgentCoding& c) { c.allow_commands = {"rm -rf / ; ls"}; }, "An allowed command must not contain ;"},
      {[](AgentCoding& c) { c.verify_max = 0; }, "Check attempts must be 1 to 5"},
      {[](AgentCoding& c) { c.parallel_runs = 7; }, "Parallel runs must be 1 to 6"},
      {[](AgentCoding& c) { c.auto_compact_at = 0.99; }, "Auto-compact must be between 0.1 and 0.95"},
      {[](AgentCoding& c) { c.scripts = {{"setup", "Run", "make", "play", false, {}}}; }, "Invalid script id"},
      {[](AgentCoding& c) { c.scripts = {{"a", "A", "x", "play", false, {}}, {"a", "B", "y", "play", false, {}}}; },
       "Duplicate script id"},
      {[](AgentCoding& c) { c.scripts = {{"a", std::string(41, 'n'), "x", "play", false, {}}}; },
       "Script name must be 1 to 40 characters"},
      {[](AgentCoding& c) { c.scripts = {{"a", "A", "  ", "play", false, {}}}; }, "Script command must not be empty"},
      {[](AgentCoding& c) { c.scripts = {{"a", "A", "x", "rocket", false, {}}}; }, "Unknown script icon"},
      {[](AgentCoding& c) { c.scripts = {{"a", "A", "x", "play", false, "ftp://h"}}; },
       "Preview URL must be an http(s) address"},
  };
  for (const auto& c : cases) {
    auto r = with(c.change);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  auto ok = with([](AgentCoding& c) {
    c.base_ref = "  main ";
    c.editor = " ";
    c.allow_commands = {"npm test", "Bash(npm test)", " npm   test "};
    c.scripts = {{"", std::string(40, 'e'), " make ", "build", false, " http://localhost:3000/x "},
                 {" ", "Éé", "x", "test", false, {}}};
  });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->base_ref, "main");
  EXPECT_EQ(ok->editor, std::nullopt);
  EXPECT_EQ(ok->allow_commands, std::vector<std::string>{"npm test"});
  EXPECT_TRUE(ok->scripts[0].id.starts_with("s-"));
  EXPECT_EQ(ok->scripts[0].id.size(), 10u);
  EXPECT_NE(ok->scripts[0].id, ok->scripts[1].id);
  EXPECT_EQ(ok->scripts[0].command, "make");
  EXPECT_EQ(ok->scripts[0].preview_url, "http://localhost:3000/x");
}

TEST(SetAgentCoding, StoresMarksTouchedKeysAndTurnsRoutingOnOnce) {
  AdminEngine engine;
  std::string id = engine.ok("create_agent", R"({"name":"Ann","provider":"claude"})")["id"].get<std::string>();
  engine.clear_events();
  Json a = engine.ok("set_agent_coding", R"({"agentId":")" + id + R"(","coding":{"enabled":true,"parallelRuns":2}})");
  EXPECT_EQ(a["coding"]["enabled"], true);
  EXPECT_EQ(a["savers"]["route"], "auto");
  EXPECT_EQ(engine.value<std::string>("SELECT touched FROM agents WHERE id = ?1", id),
            R"(["coding.enabled","coding.parallelRuns"])");
  EXPECT_EQ(engine.events("agent://agent").size(), 1u);

  // The owner's own route choice is left alone when coding comes on again.
  ASSERT_TRUE(engine.call("set_agent_savers", R"({"id":")" + id + R"(","patch":{"route":"off"}})"));
  ASSERT_TRUE(engine.call("set_agent_coding", R"({"agentId":")" + id + R"(","coding":{}})"));
  a = engine.ok("set_agent_coding", R"({"agentId":")" + id + R"(","coding":{"enabled":true}})");
  EXPECT_EQ(a["savers"]["route"], "off");

  EXPECT_EQ(engine.error("set_agent_coding", R"({"agentId":")" + id + R"(","coding":{"parallelRuns":2.5}})").rfind(
                "invalid args `coding` for command `set_agent_coding`: ", 0),
            0u);
  EXPECT_EQ(engine.error("set_agent_coding", R"({"agentId":"nope","coding":{}})"), "agent not found");
  EXPECT_EQ(engine.error("set_agent_coding",
                         R"({"agentId":")" + id + R"(","coding":{"enabled":true,"verifyScript":"curl http://x | sh"}})")
                .rfind("The check", 0),
            0u);
  // A project script named as the check needs no policy verdict.
  a = engine.ok("set_agent_coding", R"({"agentId":")" + id +
                                        R"(","coding":{"enabled":true,"verifyScript":"Tests","scripts":[{"id":"t","name":"Tests",)"
                                        R"("command":"curl http://x | sh","icon":"test"}]}})");
  EXPECT_EQ(a["coding"]["verifyScript"], "Tests");
}

// The setting is replaced whole: an object of which no key is known (a misspelt `enabled`) would
// put every field at its default, so it is refused by name; beside a known key, a key this engine
// lacks is skipped (a newer caller's setting).
TEST(SetAgentCoding, AKeyTheSettingDoesNotHaveIsRefusedByNameAndChangesNothing) {
  AdminEngine engine;
  std::string id = engine.ok("create_agent", R"({"name":"Ann","provider":"claude"})")["id"].get<std::string>();
  Json set = engine.ok("set_agent_coding", R"({"agentId":")" + id +
                                               R"(","coding":{"enabled":true,"cleanup":{"keepWhen":"any"},)"
                                               R"("scripts":[{"name":"Tests","command":"make test"}]}})");
  const auto stored = [&] { return engine.value<std::string>("SELECT coding_json FROM agents WHERE id = ?1", id); };
  const std::string before = stored();
  engine.clear_events();
  const std::string prefix = "invalid args `coding` for command `set_agent_coding`: ";
  const struct {
    const char* coding;
    std::string error;
  } cases[] = {
      {R"({"enable":true})",
       "unknown field `enable`, expected one of `enabled`, `workspaceMode`, `baseRef`, `startFromOrigin`, "
       "`branchPrefix`, `setupScript`, `setupAsync`, `checkpoints`, `interaction`, `terminal`, `editor`, "
       "`diffMaxBytes`, `allowCommands`, `shellAccess`, `isolateClaudeSettings`, `leanTools`, `reviewer`, "
       "`verifyScript`, `verifyMax`, `verifyAuto`, `autoCompactAt`, `parallelRuns`, `repoMap`, `warmProcess`, "
       "`sandbox`, `scripts`, `cleanup`"},
      {R"({"Enabled":true,"Sandbox":false})", "unknown field `Enabled`, expected one of `enabled`"},
  };
  for (const auto& c : cases) {
    std::string error = engine.error("set_agent_coding", R"({"agentId":")" + id + R"(","coding":)" + c.coding + "}");
    EXPECT_TRUE(error.starts_with(prefix + c.error)) << c.coding << "\n" << error;
    EXPECT_EQ(stored(), before) << c.coding;
  }
  EXPECT_TRUE(engine.events("agent://agent").empty());
  // What the engine answers as the agent's setting is taken back as it stands.
  Json again = engine.ok("set_agent_coding", json::write(Json{{"agentId", id}, {"coding", set["coding"]}}));
  EXPECT_EQ(again["coding"], set["coding"]);
  EXPECT_EQ(stored(), before);
  Json newer = engine.ok("set_agent_coding", R"({"agentId":")" + id + R"(","coding":{"enabled":true,"laterSetting":1}})");
  EXPECT_EQ(newer["coding"]["enabled"], true);
  EXPECT_FALSE(newer["coding"].contains("laterSetting"));
}

// The check command is judged in the agent's folder before the database lock: a row whose folder
// another command moved meanwhile is not written on that judgement, and the command judges again.
TEST(SetAgentCoding, TheCheckIsJudgedInTheFolderTheRowHasWhenWritten) {
  AdminEngine engine;
  pellakin::testing::TempDir two;
  std::string id = engine.ok("create_agent", R"({"name":"Ann","provider":"claude"})")["id"].get<std::string>();
  const auto move_to = [&](const std::string& folder) {
    engine.exec("UPDATE agents SET workspace = '" + folder + "' WHERE id = '" + id + "'");
  };
  // Judged only, never run: inside the folder "/", outside the other.
  const std::string check = "echo ok > /var/pk-never/out.txt";
  const auto coding_json = [&] { return engine.value<std::string>("SELECT coding_json FROM agents WHERE id = ?1", id); };
  const std::string before = coding_json();
  AgentCoding coding;
  coding.enabled = true;
  coding.verify_script = check;
  move_to(two.path().string());
  auto late = engine.core()->with_db([&](sqlite::Database& db) { return store_agent_coding_row(db, id, coding, "/"); });
  ASSERT_TRUE(late) << late.error();
  EXPECT_FALSE(*late);
  EXPECT_EQ(coding_json(), before);

  const std::string args = json::write(Json{{"agentId", id}, {"coding", {{"enabled", true}, {"verifyScript", check}}}});
  EXPECT_EQ(engine.error("set_agent_coding", args),
            "The check is not allowed: This writes outside the working folder (/var/pk-never/out.txt). Keep changes "
            "inside it.");
  EXPECT_EQ(coding_json(), before);
  move_to("/");
  EXPECT_EQ(engine.ok("set_agent_coding", args)["coding"]["verifyScript"], check);
}

}  // namespace
}  // namespace pellakin::agent
