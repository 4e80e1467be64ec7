#include "engine/src/turn/launch/integration_session.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/turn/launch/run_mcp_config.hpp"
#include "engine/src/vault/composio_client.hpp"
#include "engine/src/vault/composio_session.hpp"
#include "engine/src/vault/github_device.hpp"
#include "engine/testing/https_fake.hpp"
#include "engine/testing/vault_engine.hpp"

namespace pellakin::turn {
namespace {

using pellakin::testing::ScopedEnv;

// A session on record that the service no longer knows: the run makes a new one and hands it to
// the agent program as its "composio" server.
TEST(ComposioRunSession, AGoneSessionIsMadeAgainBeforeTheRun) {
  pellakin::testing::HttpsFake fake(std::string(PELLAKIN_FAKES_DIR) + "/fake_composio");
  ASSERT_TRUE(fake.started());
  ScopedEnv ca("CURL_CA_BUNDLE", fake.cert());
  vault::override_composio_base(fake.url());
  pellakin::testing::VaultEngine engine;
  engine.tool("curl", "#!/bin/sh\nexec /usr/bin/curl \"$@\"\n");
  engine.add_agent("a1");
  engine.add_entry("COMPOSIO_API_KEY", "ck_secret_77");
  engine.exec("INSERT INTO settings (key, value) VALUES ('composio.enabled', '1')");
  vault::AgentConfig config;
  config.tools = {{"SLACK_SEND", "slack", "ask"}, {"GITHUB_LIST", "github", "allow"}};
  config.session_id = "s_old";
  config.mcp_url = "https://mcp.example/old";
  config.session_for = vault::tools_signature(config.tools);
  ASSERT_TRUE(vault::save_composio_session(*engine.core(), "a1", config));
  fake.dir().write("scenario.json", R"({"GET /tool_router/session/s_old":[{"status":404,"json":{}}],
    "POST /tool_router/session":[{"status":201,"json":{"session_id":"s_new","mcp":{"url":"https://mcp.example/new"}}}],
    "PATCH /tool_router/session/s_new":[{"status":200,"json":{}}],
    "DELETE /tool_router/session/s_old":[{"status":404,"json":{}}]})");

  auto agent = core::get_agent(*engine.core(), "a1").value();
  auto prepared = rt::block_on(integration_session(engine.core(), agent));
  vault::override_composio_base(std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(prepared->warnings.empty());
  EXPECT_EQ(rt::redact_secrets("key ck_secret_77 at https://mcp.example/new"), "key [REDACTED] at [REDACTED]");
  std::vector<std::string> methods;
  for (const auto& r : testing::read_json_lines(fake.dir().path() / "requests.jsonl")) {
    methods.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"GET /tool_router/session/s_old", "POST /tool_router/session",
                                               "PATCH /tool_router/session/s_new", "DELETE /tool_router/session/s_old"}));
  auto stored = vault::composio_agent_session(*engine.core(), "a1");
  EXPECT_EQ(stored.session_id, "s_new");
  EXPECT_TRUE(vault::session_is_current(stored));
  EXPECT_EQ(engine.call("composio_agent", R"({"agentId":"a1"})").value(),
            R"({"agentId":"a1","tools":[{"slug":"SLACK_SEND","toolkit":"slack","mode":"ask"},)"
            R"({"slug":"GITHUB_LIST","toolkit":"github","mode":"allow"}],"allowReads":[],"sessionId":"s_new",)"
            R"("ready":true,"error":null})");

  // The agent's own server of that name gives way.
  engine.exec("INSERT INTO mcp_servers (id, name, kind, command, args_json, env_json, url, headers_json, tools, "
              "enabled_by_default, created_at, tool_modes_json) VALUES ('m1', 'Composio', 'stdio', '/bin/x', '[]', "
              "'{}', NULL, '{}', 'allow', 0, 1, '{}')");
  engine.exec("INSERT INTO agent_mcp (agent_id, server_id) VALUES ('a1', 'm1')");
  EngineEntry bridge;  // tools that ask go through the engine's own server
  bridge.token = "bridge-token";
  bridge.document = R"({"mcpServers":{"pellakin":{"command":"/bin/pellakin"}}})";
  auto cfg = mcp_servers_config(*engine.core(), agent, bridge, 1);
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_TRUE(cfg->mcp_config);
  std::string document = cfg->mcp_temp_file ? fs::read_file(*cfg->mcp_temp_file).value() : *cfg->mcp_config;
  Json servers = json::parse(document).value()["mcpServers"];
  ASSERT_EQ(servers.size(), 2u) << document;
  EXPECT_FALSE(servers.contains("Composio")) << document;
  EXPECT_EQ(servers["composio"]["url"], "https://mcp.example/new");
  EXPECT_EQ(servers["composio"]["headers"]["x-api-key"], "ck_secret_77");
  EXPECT_NE(std::find(cfg->denied_tools.begin(), cfg->denied_tools.end(), "mcp__composio__COMPOSIO_SEARCH_TOOLS"),
            cfg->denied_tools.end());
  if (cfg->mcp_temp_file) std::filesystem::remove(*cfg->mcp_temp_file);
}

using Env = std::vector<std::pair<std::string, std::string>>;

Result<IntegrationSession> session_of(pellakin::testing::VaultEngine& e, const std::string& agent_id) {
  return rt::block_on(integration_session(e.core(), core::get_agent(*e.core(), agent_id).value()));
}

// Grants decide what a run sees; the values reach the program's environment and whatever it
// prints of them is scrubbed before it is shown.
TEST(RunSecretsOfATurn, AnAgentSeesOnlyItsGrantsAndItsOutputIsRedacted) {
  pellakin::testing::VaultEngine e;
  e.add_agent("writer");
  e.add_agent("other");
  e.add_agent("reader", "readonly");
  e.add_entry("DEPLOY_KEY", "deploy-key-value-123");
  e.add_entry("OTHER_KEY", "other-key-value-456");
  e.grant("writer", "DEPLOY_KEY");
  e.grant("other", "OTHER_KEY");
  e.grant("reader", "OTHER_KEY");  // left from before the access changed

  auto secrets = session_of(e, "writer");
  ASSERT_TRUE(secrets) << secrets.error();
  EXPECT_EQ(secrets->env, (Env{{"PK_VAULT_DEPLOY_KEY", "deploy-key-value-123"}}));

  process::Command program("/bin/sh");
  program.args({"-c", "echo \"deploy=$PK_VAULT_DEPLOY_KEY other=$PK_VAULT_OTHER_KEY\""});
  for (const auto& [name, value] : secrets->env) program.env(name, value);
  auto run = process::run(program);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "deploy=deploy-key-value-123 other=\n");
  EXPECT_EQ(rt::redact_secrets(run->out), "deploy=[REDACTED] other=\n");

  EXPECT_TRUE(session_of(e, "reader")->env.empty());

  // GitHub only with the switch on and edit or full access.
  e.tool("gh", "#!/bin/sh\necho gho_cli_token_1\n");
  e.exec("UPDATE agents SET github = 1");
  EXPECT_EQ(session_of(e, "writer")->env.size(), 3u);
  EXPECT_TRUE(session_of(e, "reader")->env.empty());
  e.exec("UPDATE agents SET access = 'ask' WHERE id = 'other'");
  EXPECT_EQ(session_of(e, "other")->env, (Env{{"PK_VAULT_OTHER_KEY", "other-key-value-456"}}));

  // The engine's own sign-in token goes first, but only while a sign-in is recorded: a token
  // left behind by a failed sign-out is never handed out.
  e.memory().values[std::string(vault::kGitHubDeviceSecret)] = "gho_left_behind";
  EXPECT_EQ(session_of(e, "writer")->env.back(), (std::pair<std::string, std::string>{"GITHUB_TOKEN", "gho_cli_token_1"}));
  e.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('github.deviceUser', 'octo')");
  EXPECT_EQ(session_of(e, "writer")->env.back(), (std::pair<std::string, std::string>{"GITHUB_TOKEN", "gho_left_behind"}));

  // A vanished secret stops the run's preparation.
  e.memory().values.erase("DEPLOY_KEY");
  EXPECT_EQ(session_of(e, "writer").error(), "Vault entry is missing from the keychain: DEPLOY_KEY");
}

}  // namespace
}  // namespace pellakin::turn
