#include "engine/src/turn/launch/run_mcp_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/testing/memory_secret_store.hpp"
#include "engine/src/vault/composio_state.hpp"
#include "engine/testing/launch_fixture.hpp"

namespace pellakin::turn {
namespace {

using pellakin::testing::LaunchFixture;
using ::testing::ElementsAre;

using FakeStore = pellakin::testing::MemorySecretStore;

class RunMcpConfigTest : public ::testing::Test {
 protected:
  void add_agent_row(const agent::Agent& a) {
    f.core().with_db([&](sqlite::Database& db) { ASSERT_TRUE(agent::insert_agent_row(db, a)); });
  }
  std::string add_server(const mcp::McpServerInput& in) {
    return f.core().with_db([&](sqlite::Database& db) {
      auto s = mcp::validate_mcp_server(db, in);
      EXPECT_TRUE(s) << s.error();
      return s ? s->id : std::string();
    });
  }
  void grant(const agent::Agent& a, const std::vector<std::string>& ids) {
    f.core().with_db([&](sqlite::Database& db) { ASSERT_TRUE(mcp::agent_mcp_update_locked(db, a.id, ids)); });
  }
  static mcp::McpServerInput stdio(std::string name) {
    mcp::McpServerInput in;
    in.name = std::move(name);
    in.kind = "stdio";
    in.command = "/bin/srv";
    return in;
  }
  LaunchFixture f;
};

TEST_F(RunMcpConfigTest, EngineEntryFollowsAccessCollaborationAndTheSocket) {
  auto a = f.agent("e1");
  a.computer.enabled = true;
  auto entry = engine_mcp_server_entry(f.core(), a, {.channel = 5, .task = 9});
  ASSERT_TRUE(entry);
  auto doc = json::parse(entry->document).value();
  // No "--channel" for an agent that does not collaborate.
  EXPECT_EQ(doc["mcpServers"]["pellakin"]["args"],
            Json::array({"mcp", "--socket", f.data() + "/ipc.sock", "--agent", "e1", "--computer", "--task", "9"}));

  auto readonly = f.agent("e2");
  readonly.access = "readonly";
  EXPECT_FALSE(engine_mcp_server_entry(f.core(), readonly, {}));
  auto codex = f.agent("e3", "codex");
  EXPECT_FALSE(engine_mcp_server_entry(f.core(), codex, {}));

  // Before the socket runs only a collaborating agent gets its entry.
  f.core().ipc.started.with([](bool& b) { b = false; });
  EXPECT_FALSE(engine_mcp_server_entry(f.core(), a, {}));
  a.collab = true;
  EXPECT_TRUE(engine_mcp_server_entry(f.core(), a, {}));
}

TEST_F(RunMcpConfigTest, AskFirstServersAndToolNames) {
  auto a = f.agent("s1");
  a.access = "full";
  add_agent_row(a);
  auto asking = stdio("asker");
  asking.tools = "ask";
  auto files = stdio("files");
  files.tool_modes = std::map<std::string, std::string>{{"read.file", "allow"}, {"rm/all", "deny"}, {"x", "ask"}};
  auto plain = stdio("plain");
  grant(a, {add_server(asking), add_server(files), add_server(plain)});

  auto entry = engine_mcp_server_entry(f.core(), a, {});
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->document.find("\"--ask\""), std::string::npos);
  auto cfg = mcp_servers_config(f.core(), a, entry, 1);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_TRUE(cfg->ask_first_servers);
  EXPECT_THAT(cfg->allowed_tools,
              ElementsAre("mcp__pellakin__memory_update", "mcp__pellakin__memory_forget", "mcp__pellakin__telegram_post",
                          "mcp__plain", "mcp__files__read_file"));
  EXPECT_THAT(cfg->denied_tools, ElementsAre("mcp__files__rm_all"));
  auto doc = json::parse(fs::read_file(*cfg->mcp_temp_file).value()).value();
  EXPECT_EQ(json::write(doc["mcpServers"]["plain"]), R"({"args":[],"command":"/bin/srv","env":{}})");

  auto failed = mcp_servers_config(f.core(), a, std::nullopt, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "MCP servers that ask first need the local Pellakin socket, which is unavailable");
}

TEST_F(RunMcpConfigTest, InlineUnlessAServerHoldsSecrets) {
  auto a = f.agent("s2");
  add_agent_row(a);
  auto one = add_server(stdio("one"));
  grant(a, {one});
  auto cfg = mcp_servers_config(f.core(), a, std::nullopt, 1);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->mcp_config, R"({"mcpServers":{"one":{"args":[],"command":"/bin/srv","env":{}}}})");
  EXPECT_FALSE(cfg->mcp_temp_file);
  EXPECT_TRUE(cfg->no_engine_server);

  auto with_env = stdio("two");
  with_env.env = std::map<std::string, std::string>{{"API_KEY", "secret-1"}};
  grant(a, {one, add_server(with_env)});
  cfg = mcp_servers_config(f.core(), a, std::nullopt, 1);
  ASSERT_TRUE(cfg && cfg->mcp_temp_file);
  EXPECT_EQ(cfg->mcp_config, cfg->mcp_temp_file->string());
  struct stat st {};
  ASSERT_EQ(::stat((f.core().data_dir / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::read_file(*cfg->mcp_temp_file).value(),
            R"({"mcpServers":{"one":{"args":[],"command":"/bin/srv","env":{}},"two":{"args":[],"command":"/bin/srv","env":{"API_KEY":"secret-1"}}}})");
  // The launch takes the document from the configuration, not from the file again.
  EXPECT_EQ(run_mcp_document(*cfg), fs::read_file(*cfg->mcp_temp_file).value());

  // A voice turn keeps only the engine's entry.
  auto entry = engine_mcp_server_entry(f.core(), a, {});
  auto voice = finish_run_mcp_config(f.core(), cfg, true, entry);
  ASSERT_TRUE(voice);
  EXPECT_FALSE(std::filesystem::exists(*cfg->mcp_temp_file));
  EXPECT_EQ(fs::read_file(*voice->mcp_temp_file).value(), entry->document);
  EXPECT_EQ(run_mcp_document(*voice), entry->document);
}

TEST_F(RunMcpConfigTest, SecretsAndTheRunToken) {
  auto store = std::make_shared<FakeStore>();
  store->values["COMPOSIO_API_KEY"] = "ck-123";
  f.core().vault.with([&](auto& v) { v = store; });
  vault::forget_cached_composio_key(f.core().data_dir);

  auto composio = [](std::string name, std::string header) {
    mcp::McpServer s;
    s.name = std::move(name);
    s.kind = "http";
    s.url = "https://c";
    s.headers = {{"x-api-key", std::move(header)}, {"Authorization", "old"}};
    return s;
  };
  std::vector<mcp::McpServer> servers{composio("c", std::string(kComposioPlaceholder)),
                                      composio("other", "{{vault:OTHER}}"), composio("kept", "plain")};
  auto resolved = resolve_mcp_server_secrets(f.core(), servers);
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0].headers.at("x-api-key"), "ck-123");
  EXPECT_EQ(resolved[1].name, "kept");
  resolve_mcp_server_secrets(f.core(), servers);
  EXPECT_EQ(store->reads, 1);  // the second turn takes the cached key

  // The run's token comes from the engine's run token table, keyed by its task.
  EXPECT_EQ(run_mcp_token_of(f.core(), 7), std::nullopt);
  f.core().run_mcp_tokens.with([](auto& table) { table[7] = {"kept", "t0k"}; });
  auto bearer = apply_run_mcp_bearer(run_mcp_token_of(f.core(), 7), resolved);
  EXPECT_EQ(bearer[1].headers.at("Authorization"), "Bearer t0k");
  EXPECT_EQ(bearer[0].headers.at("Authorization"), "old");

  // Without the key anywhere the server is left out.
  vault::forget_cached_composio_key(f.core().data_dir);
  store->values.clear();
  EXPECT_EQ(resolve_mcp_server_secrets(f.core(), servers).size(), 1u);
}

// A walled run's HTTP server is the engine's bridge under the server's name: no address or
// header in its file, every tool left to the engine's judging, the rest kept to its token;
// with the sandbox off the run gets the server as before.
TEST_F(RunMcpConfigTest, AWalledRunsHttpServersGoThroughTheEngine) {
  mcp::McpServerInput remote;
  remote.name = "Remote";
  remote.kind = "http";
  remote.url = "https://mcp.example.com/mcp";
  remote.headers = std::map<std::string, std::string>{{"Authorization", "Bearer hk-77"}};
  remote.tool_modes = std::map<std::string, std::string>{{"peek", "ask"}, {"wipe", "deny"}};
  const std::string id = add_server(remote);
  for (bool sandbox : {true, false}) {
    SCOPED_TRACE(sandbox ? "sandbox on" : "sandbox off");
    auto a = f.agent(sandbox ? "w1" : "w2");
    a.coding.enabled = true;
    a.coding.sandbox = sandbox;
    add_agent_row(a);
    grant(a, {id});
    auto entry = engine_mcp_server_entry(f.core(), a, {.task = 4});
    ASSERT_TRUE(entry);
    auto cfg = mcp_servers_config(f.core(), a, entry, 4);
    ASSERT_TRUE(cfg && cfg->mcp_file_text) << (cfg ? "no file" : cfg.error());
    auto doc = json::parse(*cfg->mcp_file_text).value();
    const Json& server = doc["mcpServers"]["Remote"];
    auto identity = f.core().ipc.bridge_tokens.with([&](auto& tokens) { return tokens.at(entry->token); });
    EXPECT_THAT(cfg->denied_tools, ElementsAre("mcp__Remote__wipe"));
    if (!sandbox) {
      EXPECT_EQ(json::write(server), R"({"headers":{"Authorization":"Bearer hk-77"},"type":"http","url":"https://mcp.example.com/mcp"})");
      EXPECT_TRUE(identity.outside_servers.empty());
      EXPECT_THAT(cfg->allowed_tools, ::testing::Not(::testing::Contains("mcp__Remote")));
      continue;
    }
    EXPECT_EQ(cfg->mcp_file_text->find("hk-77"), std::string::npos) << *cfg->mcp_file_text;
    EXPECT_EQ(cfg->mcp_file_text->find("mcp.example.com"), std::string::npos) << *cfg->mcp_file_text;
    EXPECT_EQ(server["args"], Json::array({"mcp", "--socket", f.data() + "/ipc.sock", "--agent", "w1", "--task", "4",
                                           "--server", "Remote"}));
    EXPECT_EQ(server["env"], doc["mcpServers"]["pellakin"]["env"]);
    EXPECT_THAT(cfg->allowed_tools, ::testing::Contains("mcp__Remote"));
    ASSERT_EQ(identity.outside_servers.count("Remote"), 1u);
    EXPECT_EQ(identity.outside_servers["Remote"].url, "https://mcp.example.com/mcp");
    EXPECT_EQ(identity.outside_servers["Remote"].headers.at("Authorization"), "Bearer hk-77");
    // A voice turn keeps only the engine's own tools.
    ASSERT_TRUE(finish_run_mcp_config(f.core(), cfg, true, entry));
    EXPECT_TRUE(f.core().ipc.bridge_tokens.with([&](auto& tokens) { return tokens.at(entry->token); }).outside_servers.empty());
  }
}

// A stdio server holding a key never goes into a walled run's file with it: it is the engine's
// bridge (the engine runs the program) or, where its walls cannot be made here, left out and
// told. One without a key, and any with the sandbox off, is placed as before.
TEST_F(RunMcpConfigTest, AWalledRunsStdioServerWithAKeyIsNeverPlacedWithIt) {
  auto keyed = stdio("Keyed");
  keyed.env = std::map<std::string, std::string>{{"API_KEY", "sk-5150"}};
  const std::string keyed_id = add_server(keyed);
  const std::string plain_id = add_server(stdio("Plain"));
  for (bool sandbox : {true, false}) {
    SCOPED_TRACE(sandbox ? "sandbox on" : "sandbox off");
    auto a = f.agent(sandbox ? "s1" : "s2");
    a.coding.enabled = true;
    a.coding.sandbox = sandbox;
    add_agent_row(a);
    grant(a, {keyed_id, plain_id});
    auto entry = engine_mcp_server_entry(f.core(), a, {.task = 6});
    ASSERT_TRUE(entry);
    auto cfg = mcp_servers_config(f.core(), a, entry, 6);
    ASSERT_TRUE(cfg && cfg->mcp_file_text) << (cfg ? "no file" : cfg.error());
    auto doc = json::parse(*cfg->mcp_file_text).value();
    EXPECT_EQ(json::write(doc["mcpServers"]["Plain"]), R"({"args":[],"command":"/bin/srv","env":{}})");
    const auto identity = f.core().ipc.bridge_tokens.with([&](auto& tokens) { return tokens.at(entry->token); });
    if (!sandbox) {
      EXPECT_EQ(json::write(doc["mcpServers"]["Keyed"]), R"({"args":[],"command":"/bin/srv","env":{"API_KEY":"sk-5150"}})");
      EXPECT_TRUE(identity.outside_stdio_servers.empty());
      EXPECT_TRUE(cfg->notices.empty());
      continue;
    }
    EXPECT_EQ(cfg->mcp_file_text->find("sk-5150"), std::string::npos) << *cfg->mcp_file_text;
    if (doc["mcpServers"].contains("Keyed")) {
      EXPECT_EQ(doc["mcpServers"]["Keyed"]["args"].back(), "Keyed");
      EXPECT_EQ(identity.outside_stdio_servers.count("Keyed"), 1u);
      EXPECT_TRUE(cfg->notices.empty());
    } else {
      ASSERT_EQ(cfg->notices.size(), 1u);
      EXPECT_TRUE(cfg->notices[0].starts_with("The MCP server Keyed was left out of this run: ")) << cfg->notices[0];
    }
    EXPECT_EQ(identity.outside_stdio_servers.count("Plain"), 0u);
    forget_bridge_token(f.core(), entry->token);
  }
  // A walled codex run alike: the key stays out of codex's options, its server the engine's.
  auto codex = f.agent("c1");
  codex.provider = "codex";
  codex.coding.enabled = true;
  codex.coding.sandbox = true;
  add_agent_row(codex);
  f.core().with_db([](sqlite::Database& db) {
    ASSERT_TRUE(db.execute("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) "
                           "VALUES ('r-c1', 'c1', 1, 1, 'coding')"));
  });
  grant(codex, {keyed_id, plain_id});
  auto cfg = mcp_servers_config(f.core(), codex, std::nullopt, 7);
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_EQ(cfg->codex_servers.size(), 1u);
  EXPECT_EQ(cfg->codex_servers[0].name, "Plain");
  ASSERT_TRUE(cfg->codex_bridge && cfg->bridge_token);
  const auto identity = f.core().ipc.bridge_tokens.with([&](auto& tokens) { return tokens.at(*cfg->bridge_token); });
  EXPECT_EQ(identity.outside_servers.count("Keyed"), 0u);
  if (identity.outside_stdio_servers.count("Keyed") == 0) {
    ASSERT_EQ(cfg->notices.size(), 1u);
    EXPECT_TRUE(cfg->notices[0].starts_with("The MCP server Keyed was left out of this run: ")) << cfg->notices[0];
  }
  forget_bridge_token(f.core(), *cfg->bridge_token);
}

TEST_F(RunMcpConfigTest, AgentProtocolServerList) {
  mcp::McpServer asks;
  asks.name = "asks";
  asks.kind = "stdio";
  asks.tools = "ask";
  mcp::McpServer denies = asks;
  denies.name = "denies";
  denies.tools = "allow";
  denies.tool_modes = {{"t", "deny"}};
  mcp::McpServer web;
  web.name = "web";
  web.kind = "http";
  web.url = "https://w";
  web.headers = {{"A", "1"}};
  std::vector<mcp::McpServer> servers{asks, denies, web};
  EXPECT_EQ(json::write(acp_mcp_servers(servers, "readonly", true)), "[]");
  EXPECT_EQ(json::write(acp_mcp_servers(servers, "edit", true)),
            R"([{"type":"http","name":"web","url":"https://w","headers":[{"name":"A","value":"1"}]}])");
  EXPECT_EQ(json::write(acp_mcp_servers(servers, "ask", false)),
            R"([{"name":"asks","command":null,"args":[],"env":[]}])");
}

}  // namespace
}  // namespace pellakin::turn
