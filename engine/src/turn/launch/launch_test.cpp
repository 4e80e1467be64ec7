// The launch of claude and codex turns, run for real: each prepared command starts the scripted
// agent program, which logs the argument vector, working folder and environment it got.
#include "engine/src/turn/launch/launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <set>

#include "base/process/self.hpp"
#include "base/rt/search_path.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/fs/files.hpp"
#include "base/http/url.hpp"
#include "base/process/program_text.hpp"
#include "engine/src/sandbox/check.hpp"
#include "engine/src/sandbox/nested_git_search.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/turn/launch/agent_programs.hpp"
#include "engine/src/turn/launch/connector_lookup.hpp"
#include "engine/src/turn/launch/peer_ports.hpp"
#include "engine/src/turn/claude/hook_settings.hpp"
#include "engine/src/turn/claude/warm_pool.hpp"
#include "engine/testing/launch_fixture.hpp"
#include "engine/src/turn/prompt_notes.hpp"

extern char** environ;

namespace pellakin::turn {
namespace {

using pellakin::testing::LaunchFixture;
using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;

const Strings kLaunchHead{"-p",       "--input-format", "stream-json",
                    "--replay-user-messages", "--output-format", "stream-json",
                    "--verbose", "--include-partial-messages"};
const Strings kEngineTools{"mcp__pellakin__memory_search", "mcp__pellakin__memory_add", "mcp__pellakin__ask_user"};
const Strings kRunTools{"mcp__pellakin__memory_update", "mcp__pellakin__memory_forget", "mcp__pellakin__telegram_post"};
const char* kLoggedValues =
    "PATH,CLAUDE_ENV_FILE,BUN_JSC_gcMaxHeapSize,MIMALLOC_PURGE_DELAY,CLAUDE_CODE_PROMPT_CACHE_TTL,"
    "CLAUDE_CODE_SUBAGENT_PROMPT_CACHE_TTL,MCP_TOOL_TIMEOUT,DISABLE_AUTOUPDATER,DO_NOT_TRACK,PELLAKIN_MCP_TOKEN_0";

Strings cat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Launched {
  Strings args;
  std::string cwd;
  std::set<std::string> env;
  std::map<std::string, std::string> values;
};

// The environment names the child must see: the test's own, less `removed`, plus `added` and
// the fake's log switches.
// `inside`: the program runs in the sandbox, which inherits only part of the environment.
std::set<std::string> env_names(std::initializer_list<const char*> added, std::initializer_list<const char*> removed,
                                bool inside = false) {
  std::set<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!inside || sandbox::inherited_inside(name)) names.insert(name);
  }
  if (inside) names.insert("PWD");  // the fake's shell sets it
  // The sandbox program's own: the real one takes it out, the stand-in here passes it on.
  if (inside) names.insert("PK_SANDBOX_SHOW");
  for (auto r : removed) names.erase(r);
  for (auto a : added) names.insert(a);
  names.insert("MallocLargeCache");  // every agent program gets the allocator setting
  names.insert("PK_FAKE_LOG");
  names.insert("PK_FAKE_LOG_VALUES");
  return names;
}

class LaunchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A fixed starting environment: two variables the launch must remove, one model override,
    // and none of the variables the launch decides about.
    ::setenv("GH_TOKEN", "ghp_test", 1);
    ::setenv("PELLAKIN_NO_TOOLS", "1", 1);
    ::setenv("ANTHROPIC_MODEL", "user-override", 1);
    ::setenv("LC_CTYPE", "C.UTF-8", 1);  // so the interpreter of the fakes adds nothing
    for (const char* name :
         {"CLAUDE_ENV_FILE", "BUN_JSC_gcMaxHeapSize", "MIMALLOC_PURGE_DELAY", "DISABLE_AUTOUPDATER", "CLAUDE_CONFIG_DIR",
          "PELLAKIN_VORN_BIN", "MCP_TOOL_TIMEOUT", "MallocLargeCache", "PELLAKIN_ONLY_SUBAGENTS", "DO_NOT_TRACK",
          "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING", "CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY",
          "CLAUDE_CODE_PROMPT_CACHE_TTL", "CLAUDE_CODE_SUBAGENT_PROMPT_CACHE_TTL", "GITHUB_TOKEN"}) {
      ::unsetenv(name);
    }
  }

  RunMcpConfig config(const agent::Agent& agent, EngineEntryInput entry_input = {.channel = {}, .task = 42}) {
    auto entry = engine_mcp_server_entry(f.core(), agent, entry_input);
    auto cfg = mcp_servers_config(f.core(), agent, entry, 42);
    EXPECT_TRUE(cfg) << cfg.error();
    if (!agent.provider.starts_with("codex")) cfg->settings_path = write_hook_settings(f.core(), false);
    return *cfg;
  }

  Launched start(const Result<PreparedLaunch>& prepared, bool claude) {
    EXPECT_TRUE(prepared) << prepared.error();
    process::Command command = prepared->command;
    auto log = f.dir() / "fake.log";
    std::filesystem::remove(log);
    command.env("PK_FAKE_LOG", log.string()).env("PK_FAKE_LOG_VALUES", kLoggedValues);
    process::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    if (claude) options.input = "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n";
    auto out = process::run(std::move(command), options);
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
    auto text = fs::read_file(log);
    EXPECT_TRUE(text);
    auto record = json::parse(text->substr(0, text->find('\n')));
    EXPECT_TRUE(record);
    Launched l;
    l.args = (*record)["args"].get<Strings>();
    l.cwd = (*record)["cwd"].get<std::string>();
    for (const auto& n : (*record)["env"]) l.env.insert(n.get<std::string>());
    for (auto it = (*record)["values"].begin(); it != (*record)["values"].end(); ++it)
      l.values[it.key()] = it.value().get<std::string>();
    return l;
  }

  LaunchInput input(const agent::Agent& agent, const RunMcpConfig& cfg) {
    LaunchInput in;
    in.agent = &agent;
    in.mcp = &cfg;
    in.is_codex = agent.provider == "codex";
    in.input.prompt = "Do it";
    in.agent_system_prompt = "Base.";
    in.sandbox_program = f.sandbox_program();
    return in;
  }

  std::string exe() const { return *process::current_exe(); }

  LaunchFixture f;
};

const std::string kMemoryVars[] = {"BUN_JSC_gcMaxHeapSize", "MIMALLOC_PURGE_DELAY", "CLAUDE_ENV_FILE"};

TEST_F(LaunchTest, LocalAgentArgumentsEnvironmentAndFiles) {
  auto agent = f.agent("a1");
  agent.model = "opus";
  auto cfg = config(agent);
  auto in = input(agent, cfg);
  in.cache_ttl = "1h";
  auto prepared = launch_provider_cli(f.core(), in);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_FALSE(prepared->sandboxed);
  auto l = start(prepared, true);

  ASSERT_TRUE(cfg.mcp_config && cfg.mcp_temp_file && cfg.settings_path);
  EXPECT_THAT(l.args, ElementsAreArray(cat({kLaunchHead,
                                            {"--model", "opus", "--permission-mode", "acceptEdits", "--agents",
                                             std::string(kExploreHelperSet), "--append-system-prompt", "Base.",
                                             "--mcp-config", *cfg.mcp_config, "--allowedTools"},
                                            kEngineTools,
                                            kRunTools,
                                            {"--settings", cfg.settings_path->string()}})));
  EXPECT_EQ(l.cwd, f.workspace());
  EXPECT_EQ(l.env, env_names({"BUN_JSC_gcMaxHeapSize", "MIMALLOC_PURGE_DELAY", "CLAUDE_ENV_FILE", "PELLAKIN_DATA_DIR",
                              "CLAUDE_CODE_PROMPT_CACHE_TTL", "CLAUDE_CODE_SUBAGENT_PROMPT_CACHE_TTL",
                              "MCP_TOOL_TIMEOUT", "PATH"},
                             {"GH_TOKEN", "PELLAKIN_NO_TOOLS"}));
  EXPECT_EQ(l.values, (std::map<std::string, std::string>{
                          {"PATH", "/usr/bin:/bin"},
                          {"CLAUDE_ENV_FILE", f.data() + "/launch/env-scrub.sh"},
                          {"BUN_JSC_gcMaxHeapSize", "67108864"},
                          {"MIMALLOC_PURGE_DELAY", "0"},
                          {"CLAUDE_CODE_PROMPT_CACHE_TTL", "1h"},
                          {"CLAUDE_CODE_SUBAGENT_PROMPT_CACHE_TTL", "5m"},
                          {"MCP_TOOL_TIMEOUT", "3720000"},
                      }));

  // The configuration file: the engine's entry, its token in the bridge's environment only.
  ASSERT_TRUE(cfg.bridge_token);
  EXPECT_EQ(fs::read_file(*cfg.mcp_temp_file).value(),
            R"({"mcpServers":{"pellakin":{"args":["mcp","--socket",")" + f.data() +
                R"(/ipc.sock","--agent","a1","--task","42"],"command":")" + exe() +
                R"(","env":{"PELLAKIN_BRIDGE_TOKEN":")" + *cfg.bridge_token + R"("}}}})");
  EXPECT_EQ(cfg.mcp_temp_file->parent_path(), f.core().data_dir / "run");
  struct stat st {};
  ASSERT_EQ(::stat(cfg.mcp_temp_file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& a : l.args) EXPECT_EQ(a.find(*cfg.bridge_token), std::string::npos);
  auto identity = f.core().ipc.bridge_tokens.snapshot().at(*cfg.bridge_token);
  EXPECT_EQ(identity, (core::BridgeIdentity{"a1", 42, std::nullopt, false, false, false}));

  std::string hook = "'" + exe() + "' hook check";
  EXPECT_EQ(fs::read_file(*cfg.settings_path).value(),
            R"({"hooks":{"PostToolUse":[{"hooks":[{"command":")" + hook +
                R"(","timeout":10,"type":"command"}],"matcher":"Bash"}],"PostToolUseFailure":[{"hooks":[{"command":")" +
                hook + R"(","timeout":10,"type":"command"}],"matcher":"Bash"}],"PreToolUse":[{"hooks":[{"command":")" +
                hook + R"(","timeout":600,"type":"command"}],"matcher":"Bash|WebFetch|WebSearch|Task|Agent"}]}})");
  EXPECT_EQ(*cfg.settings_path, f.core().data_dir / "launch" / "settings.json");
}

// A run outside the walls ends the search for repositories its turn made before it, as walled
// runs' walls do: the engine's walls built during the run find what the run made.
TEST_F(LaunchTest, APlainLaunchEndsTheSearchMadeBeforeIt) {
  auto agent = f.agent("a1");
  const std::string root = std::filesystem::canonical(agent.workspace).string();
  EXPECT_TRUE(sandbox::promise_nested_git_until_run(root).searched().folders.empty());
  ASSERT_EQ(std::system(("git init -q " + root + "/made").c_str()), 0);
  EXPECT_TRUE(sandbox::nested_git_for_walls(root, sandbox::kMostSearchedFolders).folders.empty());
  auto cfg = config(agent);
  auto prepared = launch_provider_cli(f.core(), input(agent, cfg));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_FALSE(prepared->sandboxed);
  EXPECT_EQ(sandbox::nested_git_for_walls(root, sandbox::kMostSearchedFolders).folders,
            std::vector<std::string>{root + "/made/.git"});
}

TEST_F(LaunchTest, ResumedSessionWithEffortTurnLimitAndTelemetryOff) {
  auto agent = f.agent("a2");
  agent.model = "opus";
  agent.session_id = "sess-1";
  auto cfg = config(agent);
  auto in = input(agent, cfg);
  in.turn.effort = "high";
  in.turn.max_turns = 0;
  in.telemetry_off = true;
  in.cache_ttl = "inherit";
  auto l = start(launch_provider_cli(f.core(), in), true);
  EXPECT_THAT(l.args, ElementsAreArray(cat({kLaunchHead,
                                            {"--model", "opus", "--effort", "high", "--max-turns", "0", "--resume",
                                             "sess-1", "--permission-mode", "acceptEdits", "--agents",
                                             std::string(kExploreHelperSet), "--append-system-prompt", "Base.",
                                             "--mcp-config", *cfg.mcp_config, "--allowedTools"},
                                            kEngineTools,
                                            kRunTools,
                                            {"--settings", cfg.settings_path->string()}})));
  EXPECT_EQ(l.env, env_names({"BUN_JSC_gcMaxHeapSize", "MIMALLOC_PURGE_DELAY", "CLAUDE_ENV_FILE", "PELLAKIN_DATA_DIR", "MCP_TOOL_TIMEOUT",
                              "PATH", "DO_NOT_TRACK", "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING",
                              "CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY"},
                             {"GH_TOKEN", "PELLAKIN_NO_TOOLS"}));
}

TEST_F(LaunchTest, CollaboratingAgentInAChannel) {
  auto agent = f.agent("a3");
  agent.collab = true;
  agent.savers.cheap_subagents = false;
  auto cfg = config(agent, {.channel = 7, .task = 42});
  auto in = input(agent, cfg);
  in.input.channel = 7;
  in.agent_system_prompt.reset();
  auto l = start(launch_provider_cli(f.core(), in), true);
  EXPECT_THAT(l.args,
              ElementsAreArray(cat({kLaunchHead,
                                    {"--permission-mode", "acceptEdits", "--mcp-config", *cfg.mcp_config, "--allowedTools"},
                                    kEngineTools,
                                    {"mcp__pellakin__list_agents", "mcp__pellakin__send_message",
                                     "mcp__pellakin__send_file", "mcp__pellakin__create_agent",
                                     "mcp__pellakin__channel_post", "mcp__pellakin__channel_history"},
                                    kRunTools,
                                    {"--settings", cfg.settings_path->string()}})));
  EXPECT_EQ(fs::read_file(*cfg.mcp_temp_file).value(),
            R"({"mcpServers":{"pellakin":{"args":["mcp","--socket",")" + f.data() +
                R"(/ipc.sock","--agent","a3","--collab","--channel","7","--task","42"],"command":")" + exe() +
                R"(","env":{"PELLAKIN_BRIDGE_TOKEN":")" + *cfg.bridge_token + R"("}}}})");
}

TEST_F(LaunchTest, AskFirstAgentRoutesPermissionsThroughTheEngine) {
  auto agent = f.agent("a4");
  agent.access = "ask";
  auto cfg = config(agent);
  auto l = start(launch_provider_cli(f.core(), input(agent, cfg)), true);
  EXPECT_THAT(l.args, ElementsAreArray(cat({kLaunchHead,
                                            {"--permission-mode", "default", "--permission-prompt-tool",
                                             "mcp__pellakin__approve", "--agents", std::string(kExploreHelperSet),
                                             "--append-system-prompt", "Base.", "--mcp-config", *cfg.mcp_config,
                                             "--allowedTools"},
                                            kEngineTools,
                                            {"mcp__pellakin__approve"},
                                            kRunTools,
                                            {"--settings", cfg.settings_path->string()}})));
  auto doc = json::parse(fs::read_file(*cfg.mcp_temp_file).value()).value();
  EXPECT_EQ(doc["mcpServers"]["pellakin"]["args"],
            Json::array({"mcp", "--socket", f.data() + "/ipc.sock", "--agent", "a4", "--ask", "--task", "42"}));
}

TEST_F(LaunchTest, CodingAgentRunsInItsSandboxWithLeanToolsAndAllowedCommands) {
  auto agent = f.agent("a5");
  agent.model = "opus";
  agent.coding.enabled = true;
  agent.coding.allow_commands = {"npm test", "npm   test", "bash"};
  auto cfg = config(agent);
  auto in = input(agent, cfg);
  auto prepared = launch_provider_cli(f.core(), in);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(prepared->sandboxed);
  EXPECT_EQ(prepared->command.program(), f.sandbox_program());
  auto l = start(prepared, true);
  EXPECT_THAT(l.args, ElementsAreArray(cat({kLaunchHead,
                                            {"--model", "opus", "--permission-mode", "acceptEdits",
                                             "--permission-prompt-tool", "mcp__pellakin__approve", "--setting-sources",
                                             "project,local", "--tools", "Bash,Read,Edit,Write,Glob,Grep,Task,ToolSearch",
                                             "--exclude-dynamic-system-prompt-sections", "--agents",
                                             std::string(kExploreWorkerSet), "--append-system-prompt", "Base.",
                                             "--mcp-config", *cfg.mcp_config, "--allowedTools"},
                                            kEngineTools,
                                            {"mcp__pellakin__approve"},
                                            kRunTools,
                                            {"Bash(npm test:*)", "--settings", cfg.settings_path->string()}})));
  EXPECT_EQ(l.env, env_names({"BUN_JSC_gcMaxHeapSize", "MIMALLOC_PURGE_DELAY", "CLAUDE_ENV_FILE", "PELLAKIN_DATA_DIR", "MCP_TOOL_TIMEOUT",
                              "PATH"},
                             {"GH_TOKEN", "PELLAKIN_NO_TOOLS", "ANTHROPIC_MODEL"}, true));
}

TEST_F(LaunchTest, CodexNewAndResumedSessions) {
  auto agent = f.agent("c1", "codex");
  agent.model = "gpt-6-luna";
  auto cfg = config(agent);
  EXPECT_FALSE(cfg.mcp_config);
  auto in = input(agent, cfg);
  in.turn.effort = "high";
  in.turn.extra_dirs = {"/x", "/y"};
  auto prepared = launch_provider_cli(f.core(), in);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_FALSE(prepared->sandboxed);
  auto l = start(prepared, false);
  EXPECT_THAT(l.args, ElementsAreArray(Strings{
                          "exec", "--json", "--skip-git-repo-check", "-C", f.workspace(), "-m", "gpt-6-luna",
                          "--sandbox", "workspace-write", "-c", "approval_policy=\"never\"", "-c",
                          "model_reasoning_effort=\"high\"", "--add-dir", "/x", "--add-dir", "/y", "-c",
                          "analytics.enabled=false", "-c", "feedback.enabled=false", "--", "Base.\n\nDo it"}));
  EXPECT_EQ(l.env, env_names({"PATH", "DO_NOT_TRACK", "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING",
                              "CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY"},
                             {"GH_TOKEN", "PELLAKIN_NO_TOOLS"}));

  agent.session_id = "th-9";
  auto resumed = start(launch_provider_cli(f.core(), input(agent, cfg)), false);
  EXPECT_THAT(resumed.args, ElementsAreArray(Strings{
                                "exec", "resume", "--json", "--skip-git-repo-check", "-m", "gpt-6-luna", "-c",
                                "sandbox_mode=\"workspace-write\"", "-c", "approval_policy=\"never\"", "-c",
                                "analytics.enabled=false", "-c", "feedback.enabled=false", "--", "th-9", "Do it"}));

  // With coding and its sandbox on the run starts inside the engine's walls, as a claude run does,
  // and codex's own sandbox stands down there; its added folders are the walls' roots.
  agent.coding.enabled = true;
  agent.session_id.reset();
  in = input(agent, cfg);
  in.turn.extra_dirs = {"/x"};
  auto walled = launch_provider_cli(f.core(), in);
  ASSERT_TRUE(walled) << walled.error();
  EXPECT_TRUE(walled->sandboxed);
  EXPECT_EQ(walled->command.program(), f.sandbox_program());
  EXPECT_THAT(start(walled, false).args,
              ElementsAreArray(Strings{"exec", "--json", "--skip-git-repo-check", "-C", f.workspace(), "-m",
                                       "gpt-6-luna", "--sandbox", "danger-full-access", "-c", "approval_policy=\"never\"",
                                       "-c", "analytics.enabled=false", "-c", "feedback.enabled=false", "--",
                                       "Base.\n\nDo it"}));
  agent.session_id = "th-9";
  EXPECT_THAT(start(launch_provider_cli(f.core(), input(agent, cfg)), false).args,
              ElementsAreArray(Strings{"exec", "resume", "--json", "--skip-git-repo-check", "-m", "gpt-6-luna", "-c",
                                       "sandbox_mode=\"danger-full-access\"", "-c", "approval_policy=\"never\"", "-c",
                                       "analytics.enabled=false", "-c", "feedback.enabled=false", "--", "th-9", "Do it"}));

  // A service's codex agent in the walls keeps codex's own sandbox (its network rule with it).
  f.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('r2', 'c2', 1, 1)");
  auto service = f.agent("c2", "codex");
  auto service_cfg = config(service);
  auto service_launch = launch_provider_cli(f.core(), input(service, service_cfg));
  ASSERT_TRUE(service_launch) << service_launch.error();
  EXPECT_TRUE(service_launch->sandboxed);
  EXPECT_THAT(start(service_launch, false).args, ::testing::Contains("workspace-write"));
}

TEST_F(LaunchTest, ConnectorAgentGetsItsSettingsObjectAndNoUserSettings) {
  f.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('r1', 'k1', 1, 1)");
  auto agent = f.agent("k1");
  agent.model = "opus";
  auto cfg = config(agent);
  EXPECT_TRUE(cfg.service_agent);
  auto in = input(agent, cfg);
  in.verdict = {sandbox::WallOutcome::walled, sandbox::WallMode::base_wall, ""};
  in.runner = true;
  auto prepared = launch_provider_cli(f.core(), in);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(prepared->sandboxed);
  auto l = start(prepared, true);

  std::string d = "/" + sandbox::canonicalize_lenient(f.data());
  Strings deny_paths{"~/.claude/**", "~/.claude.json*", "~/Library/Keychains/**"};
  for (auto name : {"pellakin.sqlite3*", "vault.sqlite3*", "keychain.*", "ipc.sock*", "run/**", "deploy.json*",
                    "deploy.log", "deploy-cache/**", "git-gate/**", "workspaces/**"}) {
    deny_paths.push_back(d + "/" + name);
  }
  std::string deny;
  for (auto tool : {"Read", "Edit"}) {
    for (const auto& p : deny_paths) deny += std::string(deny.empty() ? "" : ",") + "\"" + tool + "(" + p + ")\"";
  }
  std::string hook = "'" + exe() + "' hook check";
  std::string settings =
      R"({"hooks":{"PostToolUse":[{"hooks":[{"command":")" + hook +
      R"(","timeout":10,"type":"command"}],"matcher":"Bash"}],"PostToolUseFailure":[{"hooks":[{"command":")" + hook +
      R"(","timeout":10,"type":"command"}],"matcher":"Bash"}],"PreToolUse":[{"hooks":[{"command":")" + hook +
      R"(","timeout":600,"type":"command"}],"matcher":"Bash|WebFetch|WebSearch|Task|Agent"}]},"permissions":{"blockReadsOutsideWorkingDirectories":true,"blockWritesOutsideWorkingDirectories":true,"deny":[)" +
      deny + "]}}";
  EXPECT_THAT(l.args, ElementsAreArray(cat({kLaunchHead,
                                            {"--model", "opus", "--permission-mode", "acceptEdits", "--setting-sources",
                                             "", "--strict-mcp-config", "--tools", "Read,Edit,Write,Glob,Grep,ToolSearch",
                                             "--append-system-prompt", "Base.\n\n" + std::string(kWorkFolderNote),
                                             "--mcp-config", *cfg.mcp_config, "--allowedTools"},
                                            kEngineTools,
                                            kRunTools,
                                            {"--settings", settings}})));
  EXPECT_EQ(l.env, env_names({"BUN_JSC_gcMaxHeapSize", "MIMALLOC_PURGE_DELAY", "CLAUDE_ENV_FILE", "PELLAKIN_DATA_DIR", "MCP_TOOL_TIMEOUT",
                              "PATH", "DISABLE_AUTOUPDATER"},
                             {"GH_TOKEN", "PELLAKIN_NO_TOOLS"}, true));
  EXPECT_EQ(l.values.at("DISABLE_AUTOUPDATER"), "1");
}

TEST_F(LaunchTest, RefusalsStartNothing) {
  auto agent = f.agent("r1");
  auto cfg = config(agent);
  auto in = input(agent, cfg);
  in.verdict = {sandbox::WallOutcome::refused, sandbox::WallMode::base_wall, "This assistant uses an engine this computer cannot hold safely."};
  auto refused = launch_provider_cli(f.core(), in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "This assistant uses an engine this computer cannot hold safely. Nothing was started.");

  // A sandbox that does not work: a connector agent is refused; a local coding agent too,
  // unless the owner agreed, and then the notice comes once.
  f.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('r2', 'r1', 1, 1)");
  in.verdict = {sandbox::WallOutcome::walled, sandbox::WallMode::base_wall, ""};
  in.sandbox_program = (f.dir() / "no-such-sandbox").string();
  auto connector = launch_provider_cli(f.core(), in);
  ASSERT_FALSE(connector);
  EXPECT_THAT(connector.error(), ::testing::StartsWith("sandbox unavailable (sandbox-exec could not start: "));
  EXPECT_THAT(connector.error(), ::testing::EndsWith("): nothing was started"));

  auto local = f.agent("l1");
  local.coding.enabled = true;
  auto local_cfg = config(local);
  auto local_in = input(local, local_cfg);
  local_in.sandbox_program = in.sandbox_program;
  auto local_refused = launch_provider_cli(f.core(), local_in);
  ASSERT_FALSE(local_refused);
  // The owner is told the way on: the reason to mend, or the agent's sandbox to switch off.
  EXPECT_THAT(local_refused.error(), ::testing::StartsWith("sandbox unavailable (sandbox-exec could not start: "));
  EXPECT_THAT(local_refused.error(),
              ::testing::EndsWith("): nothing was started. This agent's runs are sandboxed and the sandbox cannot "
                                  "start on this computer: mend the reason above, or switch the agent's coding "
                                  "setting sandbox off to run it without one, then send the message again."));
  local_in.unsandboxed_ok = true;
  auto agreed = launch_provider_cli(f.core(), local_in);
  ASSERT_TRUE(agreed) << agreed.error();
  EXPECT_FALSE(agreed->sandboxed);
  ASSERT_TRUE(agreed->sandbox_notice);
  EXPECT_THAT(*agreed->sandbox_notice, ::testing::StartsWith("Sandbox off for this app run (sandbox-exec could not"));
  EXPECT_FALSE(launch_provider_cli(f.core(), local_in)->sandbox_notice);

  // A sandbox that works but says what it cannot hold on this machine: the run says so, once.
  auto weak = f.dir().write("weak-sandbox",
                            "#!/bin/sh\necho 'pk-sandbox-exec: abstract sockets of the host stay reachable: the "
                            "kernel has no Landlock' >&2\nwhile [ $# -gt 0 ]; do case \"$1\" in -D|-p|-C|-J) shift 2;; -L) shift 3;; "
                            "*) break;; esac; done\nexec \"$@\"\n",
                            0700);
  local_in.sandbox_program = weak.string();
  local_in.unsandboxed_ok = false;
  auto partial = launch_provider_cli(f.core(), local_in);
  ASSERT_TRUE(partial) << partial.error();
  EXPECT_TRUE(partial->sandboxed);
  EXPECT_EQ(partial->sandbox_notice, "Sandbox incomplete on this computer (abstract sockets of the host stay reachable: "
                                     "the kernel has no Landlock); coding runs are sandboxed otherwise");
  EXPECT_FALSE(launch_provider_cli(f.core(), local_in)->sandbox_notice);
}

// A value stored before the limits were checked would fail in exec with "Argument list too
// long" (or reach the program cut at a NUL): the run names the field instead.
TEST_F(LaunchTest, AStoredValueNoArgumentCanHoldIsNamed) {
  const std::string too_long(process::max_argument_bytes + 1, 'p');
  struct Case {
    std::optional<std::string> model, persona, prompt;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, too_long, too_long,
       "The agent's persona is longer than one program argument can be (at most 131071 bytes). Nothing was started."},
      {std::string("claude-sonnet\0 --x", 19), std::nullopt, std::nullopt,
       "The agent's model must not contain a NUL character. Nothing was started."},
      {std::nullopt, "Be brief.", too_long,
       "An argument of the agent program is longer than one program argument can be (at most 131071 bytes). Nothing "
       "was started."},
  };
  for (const auto& c : cases) {
    auto agent = f.agent("p1");
    agent.model = c.model;
    agent.persona = c.persona;
    auto cfg = config(agent);
    auto in = input(agent, cfg);
    in.agent_system_prompt = c.prompt;
    auto launched = launch_provider_cli(f.core(), in);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), c.error);
  }
  // At the limit the program starts.
  auto agent = f.agent("p2");
  agent.persona = std::string(process::max_argument_bytes, 'p');
  auto cfg = config(agent);
  auto in = input(agent, cfg);
  in.agent_system_prompt = std::nullopt;
  EXPECT_TRUE(launch_provider_cli(f.core(), in));
}

// A kept program goes on only with a launch walled as its own start was: its walls are all in
// its command, where only the run's own configuration file has a new name each time (it counts
// by what it holds). Every input of the walls that a setting changes makes another fingerprint.
TEST_F(LaunchTest, AKeptProgramsFingerprintFollowsItsWallsNotItsRunsFile) {
  const auto extra = f.dir() / "extra";
  std::filesystem::create_directories(extra);
  f.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) VALUES "
         "('r1', 'svc', 1, 1, 'coding')");
  auto coder = [&](const std::string& id) {
    auto a = f.agent(id);
    a.model = "opus";
    a.coding.enabled = true;
    a.coding.warm_process = true;
    a.extra_dirs = {extra.string()};
    a.session_id = "s-1";
    return a;
  };
  // The fingerprint a turn of `a` takes a kept program by, each time with a run of its own.
  auto fingerprint = [&](const agent::Agent& a, bool walled, sandbox::WallMode mode = sandbox::WallMode::base_wall) {
    auto cfg = config(a);
    auto in = input(a, cfg);
    if (mode != sandbox::WallMode::base_wall) in.verdict = {sandbox::WallOutcome::walled, mode, ""};
    auto prepared = launch_provider_cli(f.core(), in);
    EXPECT_TRUE(prepared) << prepared.error();
    if (!prepared) return uint64_t{0};
    EXPECT_EQ(prepared->sandboxed, walled);
    return command_fingerprint(prepared->command, run_mcp_document(cfg)).value;
  };

  const auto agent = coder("w1");
  const uint64_t first = fingerprint(agent, true);
  EXPECT_EQ(fingerprint(agent, true), first) << "the same walls, another run";

  auto fewer = agent;
  fewer.extra_dirs.clear();
  EXPECT_NE(fingerprint(fewer, true), first) << "an extra folder removed";
  auto off = agent;
  off.coding.sandbox = false;
  const uint64_t unwalled = fingerprint(off, false);
  EXPECT_NE(unwalled, first) << "the sandbox off";
  EXPECT_EQ(fingerprint(off, false), unwalled);

  // The hosts a service agent's runs may reach, from the engine's setting (its walls are the
  // program's own settings then).
  const auto service = coder("svc");
  auto hosts = [&](const char* list) {
    f.exec(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('connector.allowedDomains', '") + list + "')");
    return fingerprint(service, false, sandbox::WallMode::coding_wall);
  };
  const uint64_t two = hosts(R"(["a.example.com", "b.example.com"])");
  EXPECT_EQ(hosts(R"(["a.example.com", "b.example.com"])"), two);
  EXPECT_NE(hosts(R"(["a.example.com"])"), two) << "a host taken off the network list";
}

// The launch's class of an agent from the connector table: no row, a coding row, only other
// kinds, and a coding row beside another.
TEST_F(LaunchTest, ConnectorAgentClassFromItsRows) {
  f.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) VALUES "
         "('r1', 'coder', 1, 1, 'coding'), ('r2', 'plain', 1, 1, 'standard'), "
         "('r3', 'both', 1, 1, 'standard'), ('r4', 'both', 1, 1, 'coding')");
  const std::pair<const char*, sandbox::AgentClass> cases[] = {{"local", sandbox::AgentClass::Local},
                                                               {"coder", sandbox::AgentClass::ConnectorCoding},
                                                               {"plain", sandbox::AgentClass::ConnectorOther},
                                                               {"both", sandbox::AgentClass::ConnectorCoding}};
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(f.core().with_db([&](sqlite::Database& db) { return connector_agent_class(db, id); }), expected);
  }
}

// The walls hold the program the engine starts: for claude behind a version manager's shim, the
// install the shim stands for (a run's version file steers the shim, never the engine), not the
// shim.
TEST_F(LaunchTest, TheWallsListTheInstallBehindAShim) {
  const rt::RunFolderFilter before = rt::leave_out_run_folders(nullptr);
  const std::string home = (f.dir() / "home").string();
  f.dir().write("home/.asdf/shims/claude", "#!/bin/sh\nexec asdf exec claude \"$@\"\n", 0755);
  const std::string install =
      f.dir().write("home/.asdf/installs/nodejs/20.1.0/bin/claude", "#!/bin/sh\n", 0755).string();
  const testing::ScopedEnv home_var("HOME", home);
  f.core().claude_program = "claude";
  f.core().child_path.with([&](auto& p) { p = home + "/.asdf/shims:/usr/bin:/bin"; });
  const Strings listed = agent_programs(f.core());
  EXPECT_NE(std::find(listed.begin(), listed.end(), install), listed.end()) << ::testing::PrintToString(listed);
  EXPECT_EQ(std::find(listed.begin(), listed.end(), home + "/.asdf/shims/claude"), listed.end());
  (void)rt::leave_out_run_folders(before);
}

// An IPv4 address of one of this computer's interfaces other than loopback, if it has one.
std::optional<std::string> own_outside_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (const ifaddrs* i = list; i && !out; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto& a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) != 127 && ::inet_ntop(AF_INET, &a, text, sizeof text)) out = text;
  }
  ::freeifaddrs(list);
  return out;
}

// The ports runs may not listen on: those of the user's servers whose address, however it is
// written, lands on this computer; no server elsewhere's.
TEST_F(LaunchTest, TheUsersServersOnThisComputerKeepTheirPortsFromRuns) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  struct Case {
    std::string url;
    bool here;
  };
  std::vector<Case> cases = {{"http://127.0.0.1:9001/mcp", true},
                             {"http://localhost.:9002/mcp", true},
                             {"http://0.0.0.0:9003/mcp", true},
                             {"http://[::ffff:127.0.0.1]:9004/mcp", true},
                             {"http://[::]:9005", true},
                             {"http://127.1:9006", true},
                             {"http://" + std::string(name) + ":9007/mcp", true},
                             {"http://api.localhost:9008", true},
                             {"http://LocalHost/mcp", true},
                             {"https://mcp.example.com:9010/mcp", false},
                             {"http://127.0.0.1.example.com:9011", false},
                             {"http://" + std::string(name) + ".example.com:9012", false},
                             {"http://[2001:db8::1]:9013", false},
                             {"http://localhost:0/mcp", false}};
  if (auto own = own_outside_address()) cases.push_back({"http://" + *own + ":9014/mcp", true});
  std::vector<uint16_t> want = {80};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    f.exec("INSERT INTO mcp_servers (id, name, kind, url, created_at) VALUES ('s" + std::to_string(i) + "', 'n" +
           std::to_string(i) + "', 'http', '" + cases[i].url + "', 1)");
    const auto port = http::parse_http_url(cases[i].url);
    ASSERT_TRUE(port) << cases[i].url;
    if (cases[i].here && port->port != 80) want.push_back(port->port);
  }
  f.exec("INSERT INTO mcp_servers (id, name, kind, command, created_at) VALUES ('std', 'std', 'stdio', 'srv', 1)");
  f.exec("INSERT INTO custom_providers (id, label, kind, base_url, created_at) VALUES "
         "('p1', 'Local', 'openai', 'https://localhost/v1', 1), ('p2', 'Far', 'openai', 'http://10.0.0.7:9015/v1', 1)");
  want.push_back(443);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(peer_ports(f.core()), want);
}

}  // namespace
}  // namespace pellakin::turn
