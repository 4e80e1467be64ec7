#include "engine/src/approvals/wait_requests.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/approvals/answers.hpp"
#include "engine/src/approvals/permission.hpp"
#include "engine/src/approvals/thread_choice.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::approvals {
namespace {

using pellakin::testing::TestEngine;
using DKind = PromptDecision::Kind;

struct Decisions : ::testing::Test {
  TestEngine engine;
  Decisions() {
    engine.add_agent(pellakin::testing::AgentSpec{.id = "ask", .name = "Ask", .access = "ask"});
    engine.add_agent(pellakin::testing::AgentSpec{.id = "edit", .name = "Edit", .access = "edit"});
    engine.add_agent(pellakin::testing::AgentSpec{.id = "full", .name = "Full", .access = "full"});
  }
  core::Core& core() { return *engine.core(); }
  void server(const std::string& id, const std::string& name, const std::string& tools, const std::string& modes,
              const std::string& agent) {
    engine.exec_args(
        "INSERT INTO mcp_servers (id, name, kind, command, tools, enabled_by_default, created_at, tool_modes_json) "
        "VALUES (?1, ?2, 'stdio', 'x', ?3, 0, 1, ?4)",
        id, name, tools, modes);
    engine.exec_args("INSERT INTO agent_mcp (agent_id, server_id) VALUES (?1, ?2)", agent, id);
  }
  std::string decide(const std::string& agent, const std::string& tool) {
    auto d = decide_permission_prompt(core(), {.agent = agent, .tool = tool, .input = Json::object(), .task = {}});
    switch (d.kind) {
      case DKind::allow:
        return "allow";
      case DKind::deny:
        return "deny: " + d.text;
      case DKind::ask:
        return "ask: " + d.text;
    }
    return "?";
  }
};

TEST_F(Decisions, TheAccessDecidesToolsOfNoServer) {
  EXPECT_EQ(decide("full", "Read"), "allow");
  EXPECT_EQ(decide("ask", "Read"), "ask: Read");
  EXPECT_EQ(decide("edit", "Read"),
            "deny: Claude requested permissions to use Read, but you haven't granted it yet.");
}

TEST_F(Decisions, ServerToolModes) {
  server("s1", "git-hub", "allow", R"({"delete repo":"deny","push":"ask"})", "full");
  EXPECT_EQ(decide("full", "mcp__git_hub__delete_repo"), "deny: git-hub.delete_repo is denied in Pellakin's MCP settings.");
  EXPECT_EQ(decide("full", "mcp__git-hub__push"), "ask: git-hub.push");
  // Another tool of a server where some tool asks is allowed at once; a server the agent does
  // not hold decides nothing.
  EXPECT_EQ(decide("full", "mcp__git_hub__list"), "allow");
  EXPECT_EQ(decide("edit", "mcp__git_hub__list"),
            "deny: Claude requested permissions to use mcp__git_hub__list, but you haven't granted it yet.");

  // Two servers whose names are prefixes of one another both match: the strictest wins, then the
  // longer name.
  server("s2", "fs", "ask", "{}", "ask");
  server("s3", "fs__x", "allow", R"({"rm":"deny"})", "ask");
  EXPECT_EQ(decide("ask", "mcp__fs__x__rm"), "deny: fs__x.rm is denied in Pellakin's MCP settings.");
  EXPECT_EQ(decide("ask", "mcp__fs__x__ls"), "ask: fs.x__ls");
  server("s4", "db", "allow", "{}", "ask");
  server("s5", "db__ro", "allow", "{}", "ask");
  EXPECT_EQ(decide("ask", "mcp__db__ro__q"), "ask: db__ro.q");  // undecided: the access asks

  // Tools whose names look alike to the agent program: the strictest of their modes.
  server("s6", "look", "allow", R"({"a-b":"allow","a_b":"ask","c.d":"allow","c_d":"deny"})", "full");
  EXPECT_EQ(decide("full", "mcp__look__a_b"), "ask: look.a_b");
  EXPECT_EQ(decide("full", "mcp__look__c_d"), "deny: look.c_d is denied in Pellakin's MCP settings.");
}

TEST_F(Decisions, UnderTheFullComputerWallOnlyShellCommandsReachTheOwner) {
  engine.add_agent(pellakin::testing::AgentSpec{.id = "wall", .name = "Wall", .access = "edit"});
  engine.exec("INSERT INTO connector_agents (remote_id, local_id, updated_at, kind) VALUES ('r1', 'wall', 1, 'coding')");
  engine.exec("INSERT INTO settings (key, value) VALUES ('connector.computerAccess', 'full')");
  core::register_runner_data_dir(engine.dir().path() / ".");
  auto agent = core::get_agent(core(), "wall");
  ASSERT_TRUE(agent);
  EXPECT_TRUE(coding_wall_verdict(core(), *agent, false).full_computer());
  server("s1", "tools", "allow", "{}", "wall");
  EXPECT_EQ(decide("wall", "Read"), "allow");
  EXPECT_EQ(decide("wall", "Bash"), "ask: Bash");
  // A server tool whose modes leave it to the access counts as full access and is allowed (the
  // IPC description would take the access as "edit" and deny it).
  EXPECT_EQ(decide("wall", "mcp__tools__run"), "allow");

  // Behind the wall the danger check decides the commands.
  auto command = [&](std::string cmd) {
    return handle_permission_request(core(), "wall", ThreadSelector::no_thread(),
                                     {.title = "Bash", .detail = std::move(cmd), .options = {}, .rule_kind = "",
                                      .kind = "command"});
  };
  EXPECT_TRUE(std::holds_alternative<Json>(command("ls -la")));
  EXPECT_TRUE(std::holds_alternative<PendingApproval>(command("rm -rf /")));
}

TEST(WallVerdicts, Outcomes) {
  TestEngine engine;
  engine.add_agent(pellakin::testing::AgentSpec{.id = "local", .name = "L"});
  engine.add_agent(pellakin::testing::AgentSpec{.id = "codex", .name = "C", .provider = "codex"});
  engine.add_agent(pellakin::testing::AgentSpec{.id = "coding", .name = "K", .access = "full"});
  engine.exec("INSERT INTO connector_agents (remote_id, local_id, updated_at, kind) VALUES "
              "('r1', 'codex', 1, 'standard'), ('r2', 'coding', 1, 'coding')");
  auto verdict = [&](const std::string& id) { return coding_wall_verdict(*engine.core(), *core::get_agent(*engine.core(), id), false); };
  EXPECT_EQ(verdict("local").outcome, WallOutcome::free);
  EXPECT_EQ(verdict("local").message, std::string(kWallMessage));
  EXPECT_EQ(verdict("codex").outcome, WallOutcome::free);  // not the runner
  EXPECT_EQ(verdict("coding").outcome, WallOutcome::free);  // full access, not the runner
  core::register_runner_data_dir(engine.dir().path());
  EXPECT_EQ(verdict("codex").outcome, WallOutcome::refused);
  auto walled = verdict("coding");
  EXPECT_EQ(walled.outcome, WallOutcome::walled);
  EXPECT_EQ(walled.mode, sandbox::WallMode::coding_wall);
  engine.exec("INSERT INTO settings (key, value) VALUES ('connector.codingWall', 'profile')");
  EXPECT_EQ(verdict("coding").mode, sandbox::WallMode::base_wall);
}

// Walls give different things, so a walled run's message is held wherever the receiver's runs get
// anything the sender's do not, either way round; a reach that cannot be read holds too.
TEST(WallVerdicts, AMessageIsHeldWhereTheReceiverGetsWhatTheSenderLacks) {
  TestEngine engine;
  for (const char* id : {"home", "home2", "local", "plain", "screen"})
    engine.add_agent(pellakin::testing::AgentSpec{.id = id, .name = id});
  engine.add_agent(pellakin::testing::AgentSpec{.id = "codex", .name = "codex", .provider = "codex"});
  engine.add_agent(pellakin::testing::AgentSpec{.id = "readonly", .name = "readonly", .access = "readonly"});
  engine.exec("UPDATE agents SET coding_json = '{\"enabled\":true,\"sandbox\":true}' WHERE id IN ('local', 'screen')");
  // Computer use drives the user's desktop, where a terminal typed into runs beyond every wall.
  // The service's agents have it switched on too, yet get it only on the service's grant for a
  // run of its own, and codex or read-only claude never.
  engine.exec("UPDATE agents SET computer_json = '{\"enabled\":true}' WHERE id IN ('screen', 'home2', 'codex', 'readonly')");
  engine.exec("INSERT INTO connector_agents (remote_id, local_id, updated_at, kind) VALUES "
              "('r1', 'home', 1, 'coding'), ('r2', 'home2', 1, 'coding'), ('r3', 'codex', 1, 'coding'), "
              "('r4', 'readonly', 1, 'coding')");
  engine.exec("INSERT INTO settings (key, value) VALUES ('connector.computerAccess', 'whole')");
  auto reach = [&](const char* id) { return run_reach(*engine.core(), *core::get_agent(*engine.core(), id)); };
  auto gained = [&](const char* from, const char* to) { return int{reach_gained(reach(from), reach(to))}; };
  // Away from the service's runner a codex agent of the service runs walled.
  EXPECT_EQ(reach("codex"), (RunReach{ssh_agent, false}));
  core::register_runner_data_dir(engine.dir().path());
  struct Case {
    const char* from;
    const char* to;
    int gained;
  };
  // home: the home written on the host, no ssh agent; local: the home read, the ssh agent;
  // screen: local's walls and computer use.
  const Case cases[] = {{"home", "local", ssh_agent},
                        {"local", "home", writes_home},
                        {"home", "home2", 0},
                        {"local", "plain", writes_home | credential_stores | no_walls | computer_use | other_folders},
                        {"plain", "home", 0},
                        {"plain", "local", 0},
                        {"local", "screen", computer_use},
                        {"screen", "local", 0},
                        {"plain", "screen", 0}};
  for (const auto& c : cases) EXPECT_EQ(gained(c.from, c.to), c.gained) << c.from << " -> " << c.to;
  // The whole computer open to the service's coding agents: a read-only one reaches all that
  // screen does but the screen itself.
  engine.exec("UPDATE settings SET value = 'full' WHERE key = 'connector.computerAccess'");
  EXPECT_EQ(gained("readonly", "screen"), int{computer_use});
  EXPECT_EQ(gained("screen", "readonly"), writes_home | credential_stores);

  engine.exec("DROP TABLE connector_agents");
  EXPECT_TRUE(reach("plain").unread);
  EXPECT_EQ(gained("home", "home2"), int{kEveryGrant});
  EXPECT_NE(gained("plain", "local"), 0);
  EXPECT_TRUE(runs_walled(*engine.core(), *core::get_agent(*engine.core(), "plain")));
}

// An agent-protocol agent whose access walls its runs has its steps walled too (the engine's git
// and the user's hooks where it writes); with "edit", or as claude with "ask", neither. Where its
// provider cannot be read its steps stay walled and its reach is unread.
TEST(WallVerdicts, AProtocolAgentWalledByItsAccessHasItsStepsWalled) {
  TestEngine engine;
  engine.exec("INSERT INTO custom_providers (id, label, kind, command, args_json, env_json, created_at) "
              "VALUES ('mine', 'Mine', 'acp', 'agent', '[]', '{}', 1)");
  using pellakin::testing::AgentSpec;
  engine.add_agent(AgentSpec{.id = "ask", .name = "A", .provider = "mine", .access = "ask"});
  engine.add_agent(AgentSpec{.id = "readonly", .name = "R", .provider = "mine", .access = "readonly"});
  engine.add_agent(AgentSpec{.id = "edit", .name = "E", .provider = "mine", .access = "edit"});
  engine.add_agent(AgentSpec{.id = "claude-ask", .name = "C", .access = "ask"});
  auto steps = [&](const char* id) { return steps_walled(*engine.core(), *core::get_agent(*engine.core(), id)); };
  EXPECT_TRUE(steps("ask"));
  EXPECT_TRUE(steps("readonly"));
  EXPECT_FALSE(steps("edit"));
  EXPECT_FALSE(steps("claude-ask"));

  engine.exec("DROP TABLE custom_providers");
  EXPECT_TRUE(steps("ask"));
  EXPECT_FALSE(steps("edit"));
  EXPECT_FALSE(steps("claude-ask"));
  EXPECT_TRUE(run_reach(*engine.core(), *core::get_agent(*engine.core(), "ask")).unread);
}

TEST(WaitRequestReading, StrictShapes) {
  auto read_wait_request = [](std::string_view line) -> Result<WaitRequest> {
    auto value = json::parse(line);
    if (!value) return fail("unreadable line");
    return wait_request_from(*value);
  };
  auto prompt = read_wait_request(R"( {"op":"approval","agent":"a","tool":"Bash","task":12,"extra":[1]} )");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(std::get<PermissionPrompt>(*prompt).task, 12);
  EXPECT_TRUE(std::get<PermissionPrompt>(*prompt).input.is_null());
  auto question = read_wait_request(R"({"op":"ask_user","agent":"a","question":"q","options":["x","y"]})");
  ASSERT_TRUE(question);
  EXPECT_EQ(std::get<Question>(*question).options, (std::vector<std::string>{"x", "y"}));
  // A wrong member is named as a command's arguments name it.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"op":"approval","agent":"a"})",
       "invalid args `tool` for command `approval`: command approval missing required key tool"},
      {R"({"op":"approval","agent":"a","tool":"T","task":"12"})",
       "invalid args `task` for command `approval`: invalid type: string \"12\", expected i64"},
      {R"({"op":"approval","agent":"a","tool":"T","task":12.5})",
       "invalid args `task` for command `approval`: invalid type: floating point `12.5`, expected i64"},
      {R"({"op":"ask_user","question":"q"})",
       "invalid args `agent` for command `ask_user`: command ask_user missing required key agent"},
      {R"({"op":"ask_user","agent":"a","question":"q","options":[1]})",
       "invalid args `options` for command `ask_user`: invalid type: integer `1`, expected a string"},
      {R"({"op":"Approval","agent":"a","tool":"T"})", "invalid request"},
      {"[]", "invalid request"},
      // Never a request: the strict reader refuses a repeated member and trailing text.
      {R"({"op":"approval","agent":"a","tool":"T","tool":"T"})", "unreadable line"},
      {R"({"op":"ask_user","agent":"a","question":"q"} x)", "unreadable line"},
  };
  for (const auto& [line, error] : bad) {
    auto read = read_wait_request(line);
    ASSERT_FALSE(read) << line;
    EXPECT_EQ(read.error(), error) << line;
  }
}

TEST(QuestionOptions, BlankOnesAreSkippedAndTwentyKept) {
  TestEngine engine;
  engine.add_agent(pellakin::testing::AgentSpec{.id = "a", .name = "A", .access = "ask"});
  Question q{.agent = "a", .question = "pick", .options = {}, .task = {}};
  for (int i = 0; i < 25; ++i) q.options.push_back(i % 8 == 1 ? "   " : " opt" + std::to_string(i) + " ");
  auto start = begin_wait_request(*engine.core(), q);
  ASSERT_TRUE(std::holds_alternative<PendingApproval>(start));
  auto options = json::parse(engine.scalar("SELECT options_json FROM approvals"));
  ASSERT_TRUE(options);
  ASSERT_EQ(options->size(), 20u);
  EXPECT_EQ((*options)[0], "opt0");
  EXPECT_EQ((*options)[1], "opt2");
  EXPECT_EQ((*options)[19], "opt22");
}

struct Files : ::testing::Test {
  TestEngine engine;
  pellakin::testing::TempDir a, b;
  Files() {
    engine.add_agent(pellakin::testing::AgentSpec{.id = "x", .name = "X", .access = "ask"});
  }
  void workspace(const pellakin::testing::TempDir& dir) {
    engine.exec_args("UPDATE agents SET workspace = ?1 WHERE id = 'x'", dir.path().string());
  }
  PermissionVerdict edit(const std::string& path) {
    return handle_permission_request(*engine.core(), "x", ThreadSelector::no_thread(),
                                     {.title = "Edit", .detail = path, .options = {}, .rule_kind = "", .kind = "file"});
  }
};

TEST_F(Files, ARememberedEditReachesNoFurtherThanItsFolder) {
  workspace(a);
  auto first = edit("src/main.cpp");
  ASSERT_TRUE(std::holds_alternative<PendingApproval>(first));
  ASSERT_TRUE(answer_approval_row(*engine.core(), std::get<PendingApproval>(first).id, "allow", std::nullopt, true));
  EXPECT_TRUE(std::holds_alternative<Json>(edit((a.path() / "docs/x.md").string())));
  EXPECT_TRUE(std::holds_alternative<PendingApproval>(edit("/etc/hosts")));
  EXPECT_TRUE(std::holds_alternative<PendingApproval>(edit("../elsewhere.txt")));
  workspace(b);
  EXPECT_TRUE(std::holds_alternative<PendingApproval>(edit("src/main.cpp")));
}

TEST(RunningTaskThread, Choices) {
  TestEngine engine;
  engine.add_agent(pellakin::testing::AgentSpec{.id = "a", .name = "A"});
  engine.exec(
      "INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES (1, 'a', 't', 'user', 1, "
      "1), (2, 'a', 'u', 'user', 1, 1)");
  auto pick = [&](std::optional<int64_t> task) {
    return engine.core()->with_db([&](sqlite::Database& db) { return running_task_thread(db, "a", task); });
  };
  EXPECT_EQ(pick(std::nullopt), ThreadSelector::no_thread());
  engine.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at, thread_id) VALUES (10, 'a', 'p', 'running', 1, 1)");
  EXPECT_EQ(pick(std::nullopt), ThreadSelector::of(1));
  engine.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at, thread_id) VALUES (11, 'a', 'p', 'running', 1, 2), "
              "(12, 'a', 'p', 'done', 1, 1)");
  EXPECT_EQ(pick(std::nullopt), ThreadSelector::undecided());
  EXPECT_EQ(pick(11), ThreadSelector::of(2));
  EXPECT_EQ(pick(12), ThreadSelector::undecided());  // not running: falls back
}

}  // namespace
}  // namespace pellakin::approvals
