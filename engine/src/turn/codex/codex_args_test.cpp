#include "engine/src/turn/codex/codex_args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellakin::turn {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;

agent::Agent codex_agent(std::string access) {
  agent::Agent a;
  a.provider = "codex";
  a.workspace = "/w";
  a.access = std::move(access);
  return a;
}

mcp::McpServer http(std::string name, std::optional<std::string> url, std::map<std::string, std::string> headers) {
  mcp::McpServer s;
  s.name = std::move(name);
  s.kind = "http";
  s.url = std::move(url);
  s.headers = std::move(headers);
  return s;
}

TEST(CodexArgs, AccessModes) {
  auto full = codex_cli_args(codex_agent("full"), {}, "p", std::nullopt, {});
  EXPECT_THAT(full.args, ElementsAre("exec", "--json", "--skip-git-repo-check", "-C", "/w",
                                     "--dangerously-bypass-approvals-and-sandbox", "-c", "analytics.enabled=false", "-c",
                                     "feedback.enabled=false", "--", "p"));
  TurnRequest turn;
  turn.extra_dirs = {"/a", "/b"};
  turn.service_tier = "flex";
  auto readonly = codex_cli_args(codex_agent("readonly"), turn, "p", std::nullopt, {});
  EXPECT_THAT(readonly.args, ElementsAre("exec", "--json", "--skip-git-repo-check", "-C", "/w", "--sandbox",
                                         "read-only", "-c", "approval_policy=\"never\"", "-c", "service_tier=\"flex\"",
                                         "-c", "analytics.enabled=false", "-c", "feedback.enabled=false", "--", "p"));
  auto resumed_agent = codex_agent("ask");
  resumed_agent.session_id = "s1";
  auto resumed = codex_cli_args(resumed_agent, turn, "p", std::string("sys"), {});
  EXPECT_THAT(resumed.args,
              ElementsAre("exec", "resume", "--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"workspace-write\"",
                          "-c", "approval_policy=\"never\"", "-c", "service_tier=\"flex\"", "-c",
                          "sandbox_workspace_write.writable_roots=[\"/a\",\"/b\"]", "-c", "analytics.enabled=false",
                          "-c", "feedback.enabled=false", "--", "s1", "p"));
}

// Inside the engine's walls codex's own sandbox stands down for the access the walls hold; the
// added folders are the walls' roots then. "readonly" and "full" keep their flags.
TEST(CodexArgs, InsideTheEnginesWallsCodexsOwnSandboxStandsDown) {
  TurnRequest turn;
  turn.extra_dirs = {"/a"};
  struct Row {
    std::string access;
    bool resumed;
    Strings want;  // between the program's own first words and the analytics options
  } rows[] = {
      {"edit", false, {"-C", "/w", "--sandbox", "danger-full-access", "-c", "approval_policy=\"never\""}},
      {"edit", true, {"-c", "sandbox_mode=\"danger-full-access\"", "-c", "approval_policy=\"never\""}},
      {"readonly", false, {"-C", "/w", "--sandbox", "read-only", "-c", "approval_policy=\"never\""}},
      {"full", true, {"--dangerously-bypass-approvals-and-sandbox"}},
  };
  for (const auto& r : rows) {
    auto agent = codex_agent(r.access);
    if (r.resumed) agent.session_id = "s1";
    Strings want{"exec"};
    if (r.resumed) want.emplace_back("resume");
    want.insert(want.end(), {"--json", "--skip-git-repo-check"});
    want.insert(want.end(), r.want.begin(), r.want.end());
    want.insert(want.end(), {"-c", "analytics.enabled=false", "-c", "feedback.enabled=false", "--"});
    if (r.resumed) want.emplace_back("s1");
    want.emplace_back("p");
    EXPECT_THAT(codex_cli_args(agent, turn, "p", std::nullopt, {}, true).args, ElementsAreArray(want))
        << r.access << (r.resumed ? " resumed" : "");
  }
}

TEST(CodexArgs, McpServersBecomeOptionsWithSecretsInTheEnvironment) {
  mcp::McpServer stdio;
  stdio.name = "files";
  stdio.kind = "stdio";
  stdio.command = "/bin/srv";
  stdio.args = {"--x", "a\"b"};
  mcp::McpServer with_env = stdio;
  with_env.name = "envy";
  with_env.env = {{"K", "v"}};
  std::vector<mcp::McpServer> servers{
      http("api", "https://h/mcp", {{"Authorization", "Bearer tok"}, {"X-Key", "k1"}}),
      http("bad name", "https://h", {}),
      http("nourl", std::nullopt, {{"X", "y"}}),
      http("basic", "https://b", {{"authorization", "Basic zz"}, {"Authorization2", "bearer q"}}),
      stdio,
      with_env,
  };
  auto out = codex_cli_args(codex_agent("edit"), {}, "p", std::nullopt, servers);
  EXPECT_THAT(out.args,
              ElementsAreArray(Strings{
                  "exec", "--json", "--skip-git-repo-check", "-C", "/w", "--sandbox", "workspace-write", "-c",
                  "approval_policy=\"never\"", "-c", "analytics.enabled=false", "-c", "feedback.enabled=false", "-c",
                  "mcp_servers.api.url=\"https://h/mcp\"", "-c",
                  "mcp_servers.api.bearer_token_env_var=\"PELLAKIN_MCP_TOKEN_0\"", "-c",
                  "mcp_servers.api.env_http_headers={ \"X-Key\" = \"PELLAKIN_MCP_HEADER_0_1\" }", "-c",
                  "mcp_servers.basic.url=\"https://b\"", "-c",
                  "mcp_servers.basic.env_http_headers={ \"Authorization2\" = \"PELLAKIN_MCP_HEADER_3_0\", "
                  "\"authorization\" = \"PELLAKIN_MCP_HEADER_3_1\" }",
                  "-c", "mcp_servers.files.command=\"/bin/srv\"", "-c", "mcp_servers.files.args=[\"--x\",\"a\\\"b\"]",
                  "-c", "shell_environment_policy.exclude=[\"PELLAKIN_MCP_*\"]", "--", "p"}));
  EXPECT_THAT(out.secret_env, ElementsAre(std::pair<std::string, std::string>{"PELLAKIN_MCP_TOKEN_0", "tok"},
                                          std::pair<std::string, std::string>{"PELLAKIN_MCP_HEADER_0_1", "k1"},
                                          std::pair<std::string, std::string>{"PELLAKIN_MCP_HEADER_3_0", "bearer q"},
                                          std::pair<std::string, std::string>{"PELLAKIN_MCP_HEADER_3_1", "Basic zz"}));
  for (const auto& a : out.args) {
    EXPECT_EQ(a.find("tok\""), std::string::npos);
    EXPECT_EQ(a.find("k1"), std::string::npos);
  }
}

// A walled run's HTTP servers: the engine's bridge under each server's name, its token in the
// entry's environment (codex passes a stdio server nothing else of its own), a name codex would
// not take skipped; the servers left to codex keep their options.
TEST(CodexArgs, BridgedServersAreStdioEntriesOfTheEngine) {
  mcp::McpServer stdio;
  stdio.name = "files";
  stdio.kind = "stdio";
  stdio.command = "/bin/srv";
  const OutsideBridge bridge{"/opt/pellakin", {"mcp", "--socket", "/d/ipc.sock", "--agent", "a1", "--task", "7"}, "t0k",
                             {"api", "bad.name"}};
  auto out = codex_cli_args(codex_agent("edit"), {}, "p", std::nullopt, {stdio}, false, bridge);
  EXPECT_THAT(out.args,
              ElementsAreArray(Strings{
                  "exec", "--json", "--skip-git-repo-check", "-C", "/w", "--sandbox", "workspace-write", "-c",
                  "approval_policy=\"never\"", "-c", "analytics.enabled=false", "-c", "feedback.enabled=false", "-c",
                  "mcp_servers.files.command=\"/bin/srv\"", "-c", "mcp_servers.files.args=[]", "-c",
                  "mcp_servers.api.command=\"/opt/pellakin\"", "-c",
                  "mcp_servers.api.args=[\"mcp\",\"--socket\",\"/d/ipc.sock\",\"--agent\",\"a1\",\"--task\",\"7\",\"--server\",\"api\"]",
                  "-c", "mcp_servers.api.env={ \"PELLAKIN_BRIDGE_TOKEN\" = \"t0k\" }", "--", "p"}));
  EXPECT_TRUE(out.secret_env.empty());
}

}  // namespace
}  // namespace pellakin::turn
