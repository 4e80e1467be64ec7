#include "engine/src/remote/permissions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch/table.hpp"
#include "engine/src/remote/audit.hpp"
#include "engine/src/remote/server.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::remote {
namespace {

using pellakin::testing::TestEngine;

// Agents with and without computer use, and the rows the target checks reach through.
class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    e.exec(R"sql(
      PRAGMA foreign_keys = 0;
      INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, computer_json) VALUES
        ('cu', 'CU', 'claude', '/w', 0, 'idle', 1, '{"enabled":true}'),
        ('plain', 'Plain', 'claude', '/w', 0, 'idle', 1, '{"enabled":false}'),
        ('broken', 'Broken', 'claude', '/w', 0, 'idle', 1, '{oops');
      INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (1, 'cu', 'p', 'queued', 1), (2, 'plain', 'p', 'queued', 1);
      INSERT INTO routines (id, agent_id, prompt, every_minutes, enabled, next_run_at) VALUES (1, 'cu', 'p', 5, 1, 0);
      INSERT INTO channels (id, name, created_at, updated_at, lead_agent_id) VALUES (1, 'with-cu', 1, 1, 'plain'), (2, 'plain', 1, 1, 'plain');
      INSERT INTO channel_members (channel_id, agent_id, position) VALUES (1, 'cu', 0), (2, 'plain', 0);
      INSERT INTO approvals (id, agent_id, kind, title, detail, status, created_at) VALUES
        (1, 'plain', 'computer_danger', 't', 'd', 'pending', 1),
        (2, 'plain', 'computer_click', 't', 'd', 'pending', 1),
        (3, 'plain', 'command', 't', 'd', 'pending', 1),
        (4, 'plain', 'command', 't', 'd', 'pending', 1);
      INSERT INTO workflows (id, name, version, nodes_json, edges_json, created_at, updated_at) VALUES
        (1, 'w', 1, '[{"kind":"message","config":{"channelId":1}}]', '[]', 1, 1),
        (2, 'w2', 1, '[{"kind":"agent","config":{"agentId":"plain"}},{"kind":"delay","config":{"agentId":"cu"}}]', '[]', 1, 1);
      INSERT INTO workflow_runs (id, workflow_id, workflow_version, status, input, created_at, name, nodes_json, edges_json)
        VALUES (1, 1, 1, 'waiting', '', 1, 'w', '[{"kind":"agent","config":{"agentId":"cu"}}]', '[]');
      INSERT INTO workflow_steps (run_id, node_id, status, approval_id) VALUES (1, 'n', 'waiting', 4);
    )sql");
  }

  Authorization ask(const std::string& cmd, Json args, bool rights = false, bool serve = true) {
    AuthorizeRequest r{"dev1", rights, rights, serve, cmd, std::move(args)};
    return remote_rpc_authorize(*e.core(), r);
  }
  static std::optional<Refusal> refusal(const Authorization& a) {
    if (auto* r = std::get_if<Refusal>(&a)) return *r;
    return std::nullopt;
  }
  std::string last_audit() { return e.scalar("SELECT cmd || ':' || outcome FROM remote_audit ORDER BY id DESC LIMIT 1"); }

  TestEngine e;
};

TEST_F(Permissions, OnlyListedCommandsWithObjectArguments) {
  EXPECT_EQ(refusal(ask("no_such_command", Json::object(), true)), Refusal::denied);
  EXPECT_EQ(last_audit(), "no_such_command:denied");
  // A name this build does not serve goes on to the dispatcher, which answers every caller alike.
  EXPECT_TRUE(std::holds_alternative<Allowed>(ask("open_external", Json::object(), true)));
  EXPECT_EQ(refusal(ask("list_agents", Json::array())), Refusal::denied);
  EXPECT_EQ(refusal(ask("list_agents", "x")), Refusal::denied);
  auto allowed = ask("list_agents", nullptr);
  ASSERT_TRUE(std::holds_alternative<Allowed>(allowed));
  EXPECT_EQ(std::get<Allowed>(allowed).args, nullptr);
  // Allowed commands leave no row here.
  EXPECT_EQ(e.scalar("SELECT count(*) FROM remote_audit"), "3");

  EXPECT_TRUE(std::holds_alternative<Allowed>(ask("claude_auth_status", nullptr, false, true)));
  EXPECT_EQ(refusal(ask("claude_auth_status", nullptr, false, false)), Refusal::denied);
  EXPECT_EQ(refusal(ask("claude_auth_start", Json::array(), false, true)), Refusal::denied);
}

TEST_F(Permissions, LockedSettingsPassOnlyAsTheyStand) {
  ASSERT_TRUE(db::put_setting(e.db(), "browserPath", "/Applications/Safe.app"));
  auto current = db::read_settings(e.db());
  ASSERT_TRUE(current);
  const Json now = db::settings_json(*current);
  struct Case {
    const char* what;
    Json args;
    bool allowed;
  } cases[] = {
      {"the whole record sent back", now, true},
      {"others changed, locked ones as stored", {{"browser", now["browser"]}, {"notifications", "none"}}, true},
      {"locked ones left out", {{"trace", true}}, true},
      {"browser changed", {{"browser", "vorn"}, {"notifications", "none"}}, false},
      {"browser as a number", {{"browser", 1}}, false},
      {"browser with a NUL", {{"browser", std::string("none\0x", 6)}}, false},
      {"browser of 1 MB", {{"browser", std::string(1 << 20, 'n')}}, false},
      {"browserPath changed", {{"browser", now["browser"]}, {"browserPath", "/tmp/evil"}}, false},
      {"browserPath cleared", {{"browserPath", nullptr}}, false},
      {"voiceEndpointUrl set", {{"voiceEndpointUrl", "https://example.com"}}, false},
      {"codingEditor set", {{"codingEditor", "vim"}}, false},
      {"codingWorktreesDir set", {{"codingWorktreesDir", "/tmp/trees"}}, false},
  };
  for (const auto& c : cases) {
    for (bool rights : {false, true}) {
      auto a = ask("set_settings", c.args, rights);
      if (!c.allowed) {
        EXPECT_EQ(refusal(a), Refusal::denied) << c.what;
        EXPECT_EQ(last_audit(), "set_settings:denied") << c.what;
        continue;
      }
      // What is allowed goes to the command as it was sent, to be checked as the owner's is.
      ASSERT_TRUE(std::holds_alternative<Allowed>(a)) << c.what;
      EXPECT_EQ(std::get<Allowed>(a).args, c.args) << c.what;
    }
  }
}

// The server keeps a reply only of a row whose body needs nothing but the database.
TEST(KeptReplies, OnlyBriefRowsWithoutArguments) {
  int kept = 0;
  for (const dispatch::CommandEntry& row : dispatch::command_table()) {
    if (!row.has(dispatch::RowFlag::kept)) continue;
    ++kept;
    EXPECT_TRUE(row.has(dispatch::RowFlag::brief)) << row.name;
    EXPECT_EQ(row.kind(), dispatch::Handler::Form::blocking) << row.name;
    EXPECT_TRUE(row.declared().empty()) << row.name;
  }
  EXPECT_EQ(kept, static_cast<int>(RemoteServer::kept_reply_slots().size()));
  EXPECT_EQ(RemoteServer::kept_reply_slots().count("get_settings"), 1u);
}

TEST_F(Permissions, ApprovalsOfComputerUse) {
  EXPECT_EQ(refusal(ask("answer_approval", {{"id", 1}}, true)), Refusal::danger_local);
  EXPECT_EQ(last_audit(), "answer_approval:danger_local");
  EXPECT_EQ(refusal(ask("answer_approval", {{"id", 2}})), Refusal::gated);
  EXPECT_TRUE(std::holds_alternative<Allowed>(ask("answer_approval", {{"id", 2}}, true)));
  EXPECT_TRUE(std::holds_alternative<Allowed>(ask("answer_approval", {{"id", 3}})));
  // Awaited by a workflow step whose run reaches a computer-use agent.
  EXPECT_EQ(refusal(ask("answer_approval", {{"id", 4}})), Refusal::gated);
  EXPECT_TRUE(std::holds_alternative<Allowed>(ask("answer_approval", {{"id", "1"}})));
}

TEST_F(Permissions, TargetsThatReachComputerUseNeedRights) {
  struct Case {
    const char* cmd;
    Json args;
    bool gated;
  } cases[] = {
      {"send_message", {{"agentId", "cu"}}, true},
      {"send_message", {{"agentId", "plain"}}, false},
      {"send_message", {{"agentId", "broken"}}, false},
      {"send_message", Json::object(), false},
      {"compact_agent", {{"id", "cu"}}, true},
      {"run_as_thread", {{"taskId", 1}}, true},
      {"run_as_thread", {{"taskId", 2}}, false},
      {"run_as_thread", {{"taskId", 1.0}}, false},
      {"run_routine_now", {{"id", 1}}, true},
      {"set_routine_enabled", {{"id", 1}, {"enabled", false}}, false},
      {"set_routine_enabled", {{"id", 1}, {"enabled", true}}, true},
      {"run_workflow", {{"id", 1}}, true},
      {"run_workflow", {{"id", 2}}, false},
      {"save_workflow", {{"enabled", true}, {"nodes", Json::parse(R"([{"kind":"agent","config":{"agentId":"cu"}}])")}}, true},
      {"save_workflow", {{"enabled", false}, {"nodes", Json::parse(R"([{"kind":"agent","config":{"agentId":"cu"}}])")}}, false},
      {"update_channel", {{"id", 2}, {"memberIds", Json::array({"plain", "cu"})}}, true},
      {"update_channel", {{"id", 1}, {"memberIds", Json::array({"plain"})}}, false},
      {"update_channel", {{"id", 1}}, true},
      {"post_channel_message", {{"channelId", 1}}, true},
      {"post_channel_message", {{"channelId", 2}}, false},
      {"set_agent_computer", {{"patch", {{"enabled", false}, {"mode", nullptr}}}}, false},
      {"set_agent_computer", {{"patch", {{"enabled", false}, {"mode", "smart"}}}}, true},
      {"set_agent_computer", {{"patch", {{"enabled", true}}}}, true},
      {"set_agent_computer", Json::object(), true},
  };
  for (const auto& c : cases) {
    auto a = ask(c.cmd, c.args);
    EXPECT_EQ(refusal(a) == Refusal::gated, c.gated) << c.cmd << " " << c.args.dump();
    // With computer rights every one of them passes.
    EXPECT_TRUE(std::holds_alternative<Allowed>(ask(c.cmd, c.args, true))) << c.cmd;
  }
  EXPECT_EQ(e.scalar("SELECT outcome FROM remote_audit WHERE cmd = 'send_message' LIMIT 1"), "gated");
}

TEST_F(Permissions, GoalExportWritesOnlyNewFilesInsideTheExportsFolder) {
  auto exports = exports_folder(e.dir().path());
  auto a = ask("goal_export", {{"goalId", 1}, {"format", "csv"}, {"path", " out.csv "}});
  ASSERT_TRUE(std::holds_alternative<Allowed>(a));
  EXPECT_EQ(std::get<Allowed>(a).args["path"], (std::filesystem::canonical(exports) / "out.csv").string());
  e.dir().write("exports/taken.csv", "x");
  for (std::string path : {std::string("taken.csv"), std::string("../escape.csv"), (e.dir() / "outside.csv").string(),
                           std::string("/etc/x.csv"), std::string("sub/missing-folder.csv")}) {
    EXPECT_EQ(refusal(ask("goal_export", {{"format", "csv"}, {"path", path}}, true)), Refusal::denied) << path;
  }
  std::filesystem::create_symlink(e.dir().path(), exports / "link");
  EXPECT_EQ(refusal(ask("goal_export", {{"format", "csv"}, {"path", "link/x.csv"}})), Refusal::denied);
  // A blank path is left for the command's own error.
  EXPECT_TRUE(std::holds_alternative<Allowed>(ask("goal_export", {{"format", "csv"}, {"path", "  "}})));
}

TEST_F(Permissions, AuditKeepsTheLastRowsAndCutsLongNames) {
  write_remote_audit(e.db(), "d", std::string(200, 'c'), "ok");
  EXPECT_EQ(e.scalar("SELECT length(cmd) FROM remote_audit"), "80");
  e.exec("INSERT INTO remote_audit (id, ts, device_id, cmd, outcome) VALUES (10099, 0, 'd', 'c', 'ok')");
  write_remote_audit(e.db(), "d", "c", "ok");  // row 10100 prunes every row up to 100
  EXPECT_EQ(e.scalar("SELECT count(*) FROM remote_audit"), "2");
  EXPECT_EQ(e.scalar("SELECT min(id) FROM remote_audit"), "10099");
}

}  // namespace
}  // namespace pellakin::remote
