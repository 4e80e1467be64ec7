#include "engine/src/turn/claude/claude_args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/src/turn/prompt_notes.hpp"

namespace pellakin::turn {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;
using Strings = std::vector<std::string>;

const Strings kHead{"-p",       "--input-format", "stream-json",
                    "--replay-user-messages", "--output-format", "stream-json",
                    "--verbose", "--include-partial-messages"};

agent::Agent plain_agent() {
  agent::Agent a;
  a.id = "a";
  a.provider = "claude";
  a.access = "edit";
  a.model = "default";
  a.savers.cheap_subagents = false;
  return a;
}

// The argument that follows `flag`.
std::string after(const Strings& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? "<absent>" : *(it + 1);
}

TEST(ClaudeArgs, MinimalAgentGetsTheHeadAndItsPermissionMode) {
  Strings expected = kHead;
  expected.insert(expected.end(), {"--permission-mode", "acceptEdits"});
  EXPECT_THAT(claude_cli_args(plain_agent(), {}), ElementsAreArray(expected));

  // Only the exact text "default" leaves the model out; a zero turn limit is still a limit.
  for (std::string model : {"Default", "default "}) {
    auto a = plain_agent();
    a.model = model;
    EXPECT_EQ(after(claude_cli_args(a, {}), "--model"), model);
  }
  ClaudeArgsInput limit;
  limit.turn.max_turns = 0;
  EXPECT_EQ(after(claude_cli_args(plain_agent(), limit), "--max-turns"), "0");
}

TEST(ClaudeArgs, PermissionModes) {
  struct Case {
    std::string access;
    bool service, coding_agent, machine, whole, ask_servers;
    std::string interaction;
    std::string mode;
  } cases[] = {
      {"readonly", true, false, false, false, false, "default", "default"},
      {"readonly", true, false, false, false, false, "plan", "plan"},
      {"readonly", false, false, false, false, false, "default", "plan"},
      {"ask", false, false, false, false, false, "default", "default"},
      {"full", false, false, false, false, false, "default", "bypassPermissions"},
      {"full", false, false, false, false, true, "default", "acceptEdits"},
      {"edit", true, false, true, false, false, "default", "bypassPermissions"},
      {"edit", true, false, true, true, false, "default", "acceptEdits"},
      {"edit", false, false, false, false, false, "default", "acceptEdits"},
  };
  for (const auto& c : cases) {
    auto a = plain_agent();
    a.access = c.access;
    a.coding.interaction = c.interaction;
    ClaudeArgsInput in;
    in.tools.service_agent = c.service;
    in.tools.service_coding_agent = c.coding_agent;
    in.tools.machine_access = c.machine;
    in.tools.whole_computer = c.whole;
    in.tools.ask_first_servers = c.ask_servers;
    EXPECT_EQ(after(claude_cli_args(a, in), "--permission-mode"), c.mode) << c.access << " " << c.service;
  }
}

TEST(ClaudeArgs, EngineAskSwitchIsReadFromTheConfigurationInlineOrFile) {
  testing::TempDir dir;
  auto asks = dir.write("asks.json", R"({"mcpServers":{"pellakin":{"args":["mcp","--ask"],"command":"/e"}}})");
  auto quiet = dir.write("quiet.json", R"({"mcpServers":{"pellakin":{"args":["mcp"],"command":"/e"}}})");
  auto broken = dir.write("broken.json", "{not json");
  EXPECT_TRUE(engine_server_asks(asks.string()));
  EXPECT_TRUE(engine_server_asks(std::string(R"({"mcpServers":{"pellakin":{"args":["--ask"]}}})")));
  EXPECT_FALSE(engine_server_asks(quiet.string()));
  EXPECT_FALSE(engine_server_asks(broken.string()));
  EXPECT_FALSE(engine_server_asks((dir / "missing.json").string()));
  EXPECT_FALSE(engine_server_asks(std::string(R"({"mcpServers":{"pellakin":{"args":"--ask"}}})")));

  // An ask-first coding agent gets the approve tool only when the engine's entry asks.
  auto a = plain_agent();
  a.coding.enabled = true;
  ClaudeArgsInput in;
  in.mcp_config = quiet.string();
  EXPECT_THAT(claude_cli_args(a, in), Not(Contains("--permission-prompt-tool")));
  in.mcp_config = asks.string();
  auto args = claude_cli_args(a, in);
  EXPECT_EQ(after(args, "--permission-prompt-tool"), "mcp__pellakin__approve");
  EXPECT_THAT(args, Contains("mcp__pellakin__approve").Times(2));
  in.tools.no_engine_server = true;
  EXPECT_THAT(claude_cli_args(a, in), Not(Contains("--permission-prompt-tool")));
}

TEST(ClaudeArgs, ConnectorToolLists) {
  struct Case {
    std::string access;
    bool coding_agent, machine, skills, mcp;
    std::string tools;
  } cases[] = {
      {"readonly", false, false, false, false, "Read,Glob,Grep"},
      {"edit", false, false, true, true, "Read,Edit,Write,Glob,Grep,ToolSearch"},
      {"edit", true, false, true, true, "Bash,Read,Edit,Write,Glob,Grep,Task,Skill,ToolSearch"},
      {"edit", true, false, false, false, "Bash,Read,Edit,Write,Glob,Grep,Task"},
      {"full", false, true, false, true, "Bash,Read,Edit,Write,Glob,Grep,Task,WebFetch,WebSearch,ToolSearch"},
  };
  for (const auto& c : cases) {
    auto a = plain_agent();
    a.access = c.access;
    if (c.skills) a.skills = {"s"};
    ClaudeArgsInput in;
    in.tools.service_agent = true;
    in.tools.service_coding_agent = c.coding_agent;
    in.tools.machine_access = c.machine;
    if (c.mcp) in.mcp_config = "{}";
    auto args = claude_cli_args(a, in);
    EXPECT_EQ(after(args, "--tools"), c.tools);
    // The empty setting-sources argument is passed, not dropped.
    EXPECT_EQ(after(args, "--setting-sources"), "");
    EXPECT_EQ(after(args, ""), "--strict-mcp-config");
  }
}

TEST(ClaudeArgs, PlainConnectorAgentWithTheComputerSubagent) {
  auto a = plain_agent();
  a.computer.enabled = true;
  a.savers.cheap_subagents = true;
  ClaudeArgsInput in;
  in.mcp_config = "{}";
  in.tools.service_agent = true;
  in.tools.has_settings_file = true;
  in.tools.denied_tools = {"mcp__x__drop"};
  in.computer_tools = true;
  in.turn.computer_agent = std::pair<std::string, std::string>{"haiku", "low"};
  auto args = claude_cli_args(a, in);

  EXPECT_EQ(after(args, "--tools"), "Read,Edit,Write,Glob,Grep,ToolSearch,Task");
  // The plain connector agent passes no set of its own: only "computer", keys sorted.
  auto agents = json::parse(after(args, "--agents")).value();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents["computer"]["description"], std::string(kComputerSubagentDescription));
  EXPECT_EQ(agents["computer"]["prompt"], std::string(kComputerSubagentPrompt));
  Strings keys;
  for (auto it = agents["computer"].begin(); it != agents["computer"].end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("description", "effort", "model", "prompt", "tools"));
  EXPECT_EQ(agents["computer"]["tools"].size(), 14u);
  EXPECT_EQ(agents["computer"]["effort"], "low");
  // No system prompt: the delegation note alone.
  EXPECT_EQ(after(args, "--append-system-prompt"), std::string(kComputerDelegationNote));

  auto denied = std::find(args.begin(), args.end(), "--disallowedTools");
  ASSERT_NE(denied, args.end());
  EXPECT_THAT(Strings(denied + 1, args.end()),
              ElementsAre("mcp__x__drop", "Agent(claude)", "Agent(claude-code-guide)", "Agent(Explore)",
                          "Agent(general-purpose)", "Agent(Plan)", "Agent(statusline-setup)", "Agent(web-fetch)"));

  // A connector coding agent keeps its Explore and worker set beside the computer subagent.
  in.tools.service_coding_agent = true;
  agents = json::parse(after(claude_cli_args(a, in), "--agents")).value();
  Strings names;
  for (auto it = agents.begin(); it != agents.end(); ++it) names.push_back(it.key());
  EXPECT_THAT(names, ElementsAre("Explore", "computer", "worker"));
}

TEST(ClaudeArgs, SubagentSets) {
  struct Case {
    bool cheap, coding, reviewer;
    std::optional<std::string_view> set;
  } cases[] = {
      {true, true, true, kExploreWorkerReviewerSet}, {true, true, false, kExploreWorkerSet},
      {true, false, false, kExploreHelperSet},       {false, true, true, kReviewerSet},
      {false, true, false, std::nullopt},            {false, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = plain_agent();
    a.savers.cheap_subagents = c.cheap;
    a.coding.enabled = c.coding;
    a.coding.reviewer = c.reviewer;
    a.coding.lean_tools = false;
    a.coding.isolate_claude_settings = false;
    EXPECT_EQ(after(claude_cli_args(a, {}), "--agents"), c.set ? std::string(*c.set) : "<absent>");
  }
}

TEST(ClaudeArgs, AllowedListOrderAndOneArgumentPerName) {
  auto a = plain_agent();
  a.collab = true;
  a.computer.enabled = true;
  a.coding.enabled = true;
  a.coding.lean_tools = false;
  a.coding.isolate_claude_settings = false;
  a.coding.workspace_mode = "worktree";
  a.coding.parallel_runs = 3;
  a.coding.allow_commands = {"git status"};
  ClaudeArgsInput in;
  in.mcp_config = R"({"mcpServers":{}})";
  in.team_tools = true;
  in.channel_tools = true;
  in.computer_tools = true;
  in.tools.allowed_tools = {"mcp__ext"};
  in.first_extra_dir = "/first";
  in.turn.extra_dirs = {"/a", "/b"};
  auto args = claude_cli_args(a, in);
  auto it = std::find(args.begin(), args.end(), "--allowedTools");
  ASSERT_NE(it, args.end());
  Strings allowed(it + 1, args.end());
  Strings expected{"mcp__pellakin__memory_search", "mcp__pellakin__memory_add", "mcp__pellakin__ask_user",
                   "mcp__pellakin__spawn_threads", "mcp__pellakin__integrate", "mcp__pellakin__swarm_status",
                   "mcp__pellakin__list_agents",   "mcp__pellakin__send_message", "mcp__pellakin__send_file",
                   "mcp__pellakin__create_agent",  "mcp__pellakin__channel_post", "mcp__pellakin__channel_history"};
  for (auto t : kComputerTools) expected.emplace_back(t);
  expected.insert(expected.end(), {"mcp__ext", "Bash(git status:*)"});
  EXPECT_THAT(allowed, ElementsAreArray(expected));
  auto dirs = std::find(args.begin(), args.end(), "--add-dir");
  EXPECT_THAT(Strings(dirs, dirs + 6), ElementsAre("--add-dir", "/first", "--add-dir", "/a", "--add-dir", "/b"));
}

}  // namespace
}  // namespace pellakin::turn
