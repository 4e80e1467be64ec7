#include "engine/src/connector_sync/connector_agents.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/connector_sync/dev_folder_store.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/connector/connector_rows.hpp"
#include "engine/src/connector/sync_data.hpp"
#include "engine/src/connector_sync/agent_provisioning.hpp"
#include "engine/src/connector_sync/secret_handover.hpp"
#include "engine/src/connector_sync/sync_request.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/memory_secret_store.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::connector {
namespace {

constexpr const char* kRemote = "3fa85f64-5717-4562-b3fc-2c963f66afa6";

std::vector<RemoteAgent> records(std::string_view text) { return *read_remote_agents(*json::parse(text)); }

class ConnectorAgents : public ::testing::Test {
 protected:
  ConnectorAgents() {
    engine.core()->vault.with([&](auto& s) { s = store; });
    auto sink = std::make_shared<const LogSink>([this](std::string_view line) { log.emplace_back(line); });
    state = std::make_unique<ConnectorState>(new_connector_state(engine.core(), nullptr, "tok-unit-9f2a", sink));
  }
  void apply(std::string_view list) { rt::block_on(apply_answer_agents(*state, records(list))); }
  std::string local_id() { return engine.scalar("SELECT local_id FROM connector_agents WHERE remote_id = ?1", kRemote); }
  agent::Agent local() { return *core::get_agent(*engine.core(), local_id()); }
  std::string row(std::string_view column) {
    return engine.scalar(fmt::format("SELECT {} FROM connector_agents WHERE remote_id = ?1", column), kRemote);
  }
  int count(std::string_view line) const { return static_cast<int>(std::ranges::count(log, std::string(line))); }

  testing::TestEngine engine;
  std::shared_ptr<testing::MemorySecretStore> store = std::make_shared<testing::MemorySecretStore>();
  std::vector<std::string> log;
  std::unique_ptr<ConnectorState> state;
};

// Its models are ones no program takes: dropped, and the agent is made all the same.
const std::string kAda = fmt::format(
    R"([{{"id":"{}","revision":3,"name":" Ada ","token":"tkn-0123456789","claude_effort":"high","codex_effort":"HIGH",
    "model":"--dangerously-skip-permissions","codex_model":"--yolo",
    "mcp":{{"name":"My Server!","url":"http://127.0.0.1:9/mcp"}},"kind":"coding",
    "coding_mode":"worktree","repo":"https://github.com/acme/app"}}])",
    kRemote);

// The reported revision asks the service for the agent again while the local agent lacks its
// coding mode or its engine choice; a coding row without a repository is complete.
TEST_F(ConnectorAgents, TheReportedRevisionFollowsTheCodingModeAndTheEngineChoice) {
  apply(kAda);
  ASSERT_TRUE(log.empty()) << log.front();
  auto reported = [&] { return build_sync_request(*state, false)["agents"][0]["revision"].get<int64_t>(); };
  EXPECT_EQ(reported(), 3);
  engine.exec("UPDATE connector_agents SET repo = NULL");
  EXPECT_EQ(reported(), 3);
  engine.exec("UPDATE connector_agents SET coding_mode = NULL, repo = 'https://github.com/acme/app'");
  EXPECT_EQ(reported(), 0);
  // The same revision again is applied once more, which records the coding mode.
  apply(fmt::format(R"([{{"id":"{}","revision":3,"kind":"coding","coding_mode":"worktree",
      "mcp":{{"url":"http://127.0.0.1:9/mcp"}}}}])", kRemote));
  EXPECT_EQ(row("coding_mode"), "worktree");
  EXPECT_EQ(reported(), 3);
  engine.exec("UPDATE agents SET engine_choice = '{}'");
  EXPECT_EQ(reported(), 0);
}

TEST_F(ConnectorAgents, ANewAgentGetsItsServerTokenCodingAndRevision) {
  apply(kAda);
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_EQ(row("revision || ' ' || token_received || ' ' || kind || ' ' || coding_mode || ' ' || repo"),
            "3 1 coding worktree https://github.com/acme/app");
  auto ada = local();
  EXPECT_EQ(ada.name, "Ada");
  EXPECT_EQ(ada.provider, "claude");
  EXPECT_EQ(ada.model, std::nullopt);
  EXPECT_EQ(ada.effort, "high");
  EXPECT_EQ(ada.access, "edit");
  EXPECT_EQ(ada.savers.brevity, "off");
  EXPECT_EQ(ada.coding, worktree_coding());
  EXPECT_EQ(ada.skills, std::vector<std::string>{"unslop-ui"});
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(ada.workspace) / ".claude/skills/unslop-ui"));
  EXPECT_EQ(engine.scalar("SELECT engine_choice FROM agents WHERE id = ?1", ada.id),
            R"({"claude":{"model":null,"effort":"high"},"codex":{"model":null,"effort":null}})");
  // The bearer value lives in the secret store; the row keeps the header's name only.
  auto server = row("mcp_server_id");
  EXPECT_EQ(ada.mcp_server_ids, std::vector<std::string>{server});
  EXPECT_EQ(engine.scalar("SELECT name || ' ' || kind || ' ' || url || ' ' || headers_json FROM mcp_servers"),
            R"(MyServer-3fa85f64 http http://127.0.0.1:9/mcp {"Authorization":""})");
  ASSERT_EQ(store->values.size(), 1u);
  EXPECT_EQ(store->values.begin()->second, "Bearer tkn-0123456789");
  auto body = build_sync_request(*state, false);
  EXPECT_EQ(body["agents"], *json::parse(fmt::format(R"([{{"id":"{}","revision":3,"token_received":true}}])", kRemote)));

  // Same revision, no token: nothing is applied again; only a new repo is written.
  engine.exec("UPDATE agents SET name = 'Renamed here'");
  apply(fmt::format(R"([{{"id":"{}","revision":3,"repo":"git@github.com:acme/other.git"}}])", kRemote));
  EXPECT_EQ(local().name, "Renamed here");
  EXPECT_EQ(row("repo"), "https://github.com/acme/other");

  // A new revision without a token keeps the stored header and refreshes name and address; a
  // name on two lines comes on one, as every name is shown.
  apply(fmt::format(R"([{{"id":"{}","revision":4,"name":"Ada\nLovelace","kind":"coding","coding_mode":"worktree",
      "model":"claude-sonnet-4@20250514","mcp":{{"name":"Other","url":"https://mcp.example.com/m"}}}}])",
                    kRemote));
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_EQ(row("mcp_server_id"), server);
  EXPECT_EQ(engine.scalar("SELECT name || ' ' || url FROM mcp_servers"), "Other-3fa85f64 https://mcp.example.com/m");
  EXPECT_EQ(store->values.begin()->second, "Bearer tkn-0123456789");
  EXPECT_EQ(local().name, "Ada Lovelace");
  EXPECT_EQ(local().model, "claude-sonnet-4@20250514");
  EXPECT_EQ(row("repo"), "https://github.com/acme/other");  // never cleared by the upsert

  // Worktree off: the coding setup goes back to the defaults.
  apply(fmt::format(R"([{{"id":"{}","revision":5,"kind":"coding","coding_mode":"project",
      "mcp":{{"url":"https://mcp.example.com/m"}}}}])",
                    kRemote));
  EXPECT_EQ(local().coding, agent::default_agent_coding());
  EXPECT_EQ(row("coding_mode || ' ' || revision"), "off 5");
}

TEST_F(ConnectorAgents, RefusedAppliesAreWarnedOnceAndTriedAgain) {
  const auto no_token = R"([{"id":"a2","revision":1,"mcp":{"url":"https://h/m"}}])";
  apply(no_token);
  apply(no_token);
  EXPECT_EQ(count("connector: agent a2 revision 1: a new agent came without its token, skipped"), 2 - 1);
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM connector_agents"), "0");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM agents"), "0");

  // The agent is made, but without a usable address its row stays at revision 0 and the
  // service's next hand-over applies it again.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"url":"http://10.0.0.5/x"})", "a new token came without a usable MCP address"},
      {"null", "a new token came without a usable MCP address"},
  };
  for (auto [mcp, text] : refused) {
    log.clear();
    state->warned_lines.clear();
    apply(fmt::format(R"([{{"id":"{}","revision":2,"token":"tkn-secret-1","mcp":{}}}])", kRemote, mcp));
    EXPECT_EQ(log, std::vector<std::string>{fmt::format("connector: agent {} revision 2: {}", kRemote, text)}) << mcp;
    EXPECT_EQ(row("revision || ' ' || token_received"), "0 0");
  }
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM agents"), "1");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM mcp_servers"), "0");
  EXPECT_TRUE(build_sync_request(*state, false)["agents"].empty());

  // Resent without the token and without a server: nothing to attach it to.
  log.clear();
  apply(fmt::format(R"([{{"id":"{}","revision":2,"mcp":{{"url":"https://h/m"}}}}])", kRemote));
  EXPECT_EQ(log, std::vector<std::string>{fmt::format("connector: agent {} revision 2: no stored token for its server", kRemote)});
  apply(fmt::format(R"([{{"id":"{}","revision":2,"token":"tkn-secret-1","mcp":{{"url":"https://h/m"}}}}])", kRemote));
  EXPECT_EQ(row("revision || ' ' || token_received"), "2 1");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM agents"), "1");
}

TEST_F(ConnectorAgents, DeletedRecordsRemoveHideOrWait) {
  auto deleted = fmt::format(R"([{{"id":"{}","revision":3,"deleted":true}}])", kRemote);
  // No history: agent, server and row are gone.
  apply(kAda);
  apply(deleted);
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM agents") + engine.scalar("SELECT COUNT(*) FROM mcp_servers") +
                engine.scalar("SELECT COUNT(*) FROM connector_agents"),
            "000");

  // One user message: the agent stays, hidden; only the row goes.
  apply(kAda);
  auto id = local_id();
  engine.exec_args("INSERT INTO messages (agent_id, role, content, created_at) VALUES (?1, 'user', 'hi', 1)", id);
  engine.exec_args("UPDATE agents SET status = 'running' WHERE id = ?1", id);
  apply(deleted);
  apply(deleted);
  EXPECT_EQ(count(fmt::format("connector: agent {} revision 3: Agent is running", kRemote)), 1);
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM connector_agents"), "1");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM mcp_servers"), "0");  // detached on the first try
  engine.exec_args("UPDATE agents SET status = 'idle' WHERE id = ?1", id);
  apply(deleted);
  EXPECT_EQ(engine.scalar("SELECT hidden FROM agents WHERE id = ?1", id), "1");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM connector_agents"), "0");
}

TEST_F(ConnectorAgents, RowsOfGoneAgentsGoAndTheNextAnswerProvisionsAgain) {
  apply(kAda);
  auto first = local_id();
  engine.exec_args("DELETE FROM agents WHERE id = ?1", first);
  drop_gone_connector_agents(*state);
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM connector_agents") + engine.scalar("SELECT COUNT(*) FROM mcp_servers"),
            "00");
  apply(kAda);
  EXPECT_NE(local_id(), first);
  EXPECT_EQ(row("revision"), "3");
}

TEST_F(ConnectorAgents, RepositoryScanReportsCodingAgentsGitHubOrigins) {
  apply(kAda);
  auto ws = testing::make_repo(engine.dir().path() / "ws");
  testing::git(ws, {"remote", "add", "origin", "git@github.com:acme/ws.git"});
  engine.exec_args("UPDATE agents SET workspace = ?1", ws.string());
  rt::block_on(scan_agent_repositories(*state));
  EXPECT_EQ(state->agent_repos, (std::map<std::string, std::string>{{kRemote, "https://github.com/acme/ws"}}));
  EXPECT_EQ(build_sync_request(*state, false)["agents"][0]["repo"], "https://github.com/acme/ws");

  // Within a minute the scan is skipped, unless an agent's workspace moved.
  testing::git(ws, {"remote", "set-url", "origin", "https://gitlab.com/x/y"});
  rt::block_on(scan_agent_repositories(*state));
  EXPECT_EQ(state->agent_repos.size(), 1u);
  testing::git(ws, {"remote", "set-url", "origin", "git@github.com:acme/ws.git"});
  move_folder_workspaces(*engine.core(), ws.string());
  rt::block_on(scan_agent_repositories(*state));
  EXPECT_TRUE(state->agent_repos.empty());
}

TEST_F(ConnectorAgents, HandedOverSecretsAreStoredGrantedAndAcknowledged) {
  apply(kAda);
  auto id = local_id();
  auto scoped = "CV_" + text::ascii_upper(id.substr(0, 8)) + "_API_KEY";
  auto secret = [&](std::string sid, std::string agent, std::string name, std::string value) {
    return RemoteSecret{std::move(sid), std::move(agent), std::move(name), std::move(value)};
  };
  const std::pair<RemoteSecret, const char*> entries[] = {
      {secret("x1", kRemote, "API_KEY", "v-123456789"), nullptr},
      {secret("x2", kRemote, "api_key", "v-2"), "invalid name"},
      {secret("x3", kRemote, "A", "v-3"), "invalid name"},
      {secret("x4", kRemote, "EMPTY", ""), "invalid value"},
      {secret("x5", kRemote, "BIG", std::string(16'385, 'b')), "invalid value"},
      {secret("x6", "nobody", "API_KEY", "v-6"), "unknown agent"},
      {secret("x7", kRemote, "NUL", std::string("a\0b", 3)), "keychain unavailable"},
      {secret("x8", kRemote, "FULL", std::string(16'384, 'f')), nullptr},
      {secret("x9", kRemote, "L" + std::string(39, '9'), "v-9"), nullptr},
  };
  std::vector<RemoteSecret> list;
  for (const auto& [entry, word] : entries) list.push_back(entry);
  hand_over_secrets(*state, list);
  std::vector<std::string> want;
  for (const auto& [entry, word] : entries)
    if (word) want.push_back(fmt::format("connector: secret not stored: id {}: {}", entry.id, word));
  EXPECT_EQ(log, want);
  for (const auto& line : log) EXPECT_EQ(line.find("v-"), std::string::npos);
  EXPECT_EQ(store->values[scoped], "v-123456789");
  EXPECT_EQ(engine.scalar("SELECT source FROM vault_entries WHERE name = ?1", scoped), "handoff");
  EXPECT_EQ(store->values["CV_" + text::ascii_upper(id.substr(0, 8)) + "_L" + std::string(39, '9')], "v-9");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM agent_vault WHERE agent_id = ?1", id), "3");
  EXPECT_EQ(engine.setting("connector_secret_acks"), R"(["x1","x8","x9"])");
  EXPECT_EQ(rt::redact_secrets("key v-123456789"), "key [REDACTED]");

  // Again: stored again, the list unchanged. A hidden or read-only agent takes none.
  hand_over_secrets(*state, {list[0]});
  EXPECT_EQ(engine.setting("connector_secret_acks"), R"(["x1","x8","x9"])");
  log.clear();
  state->warned_lines.clear();
  engine.exec("UPDATE agents SET access = 'readonly'");
  hand_over_secrets(*state, {secret("y1", kRemote, "OTHER", "v-y1")});
  engine.exec("UPDATE agents SET access = 'edit', hidden = 1");
  hand_over_secrets(*state, {secret("y2", kRemote, "OTHER", "v-y2")});
  EXPECT_EQ(log, (std::vector<std::string>{"connector: secret not stored: id y1: readonly agent",
                                           "connector: secret not stored: id y2: unknown agent"}));
  engine.exec("UPDATE agents SET hidden = 0");
  store->available = false;
  hand_over_secrets(*state, {secret("y3", kRemote, "OTHER", "v-y3")});
  EXPECT_EQ(log.back(), "connector: secret not stored: id y3: keychain unavailable");

  // The service confirms: only the ids it names leave the list.
  prune_secret_acks(*state, *json::parse(R"({"secret_acks":["x1","x9","zz"]})"));
  EXPECT_EQ(engine.setting("connector_secret_acks"), R"(["x8"])");
  prune_secret_acks(*state, *json::parse(R"({"secret_acks":["x8",3]})"));
  EXPECT_EQ(engine.setting("connector_secret_acks"), R"(["x8"])");
  EXPECT_EQ(build_sync_request(*state, false)["secret_acks"], *json::parse(R"(["x8"])"));
}

}  // namespace
}  // namespace pellakin::connector
