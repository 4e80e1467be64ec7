#include "engine/src/sandbox/check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/nested_git_search.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/ssh_agent.hpp"

namespace pellakin::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Contains;
using ::testing::Not;

// A stand-in for the sandbox program: it counts its starts in "<itself>.count" and then runs
// `body` with the profile text in $profile.
std::string fake_sandbox(const testing::TempDir& t, const std::string& name, const std::string& body) {
  return t
      .write(name,
             "#!/bin/sh\necho x >> \"$0.count\"\nwhile [ $# -gt 0 ]; do [ \"$1\" = -p ] && profile=$2; shift; done\n" +
                 body + "\n",
             0755)
      .string();
}

int starts(const std::string& program) {
  std::string text = testing::read_file(program + ".count");
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

SandboxProfile profile_with(const std::string& text, const std::string& path) {
  return SandboxProfile{text, {{"P0", path}}};
}

TEST(SandboxProbe, FailureTextsNameWhatWentWrong) {
  testing::TempDir t;
  std::string e_acute_300;
  for (int i = 0; i < 300; ++i) e_acute_300 += "\xc3\xa9";
  std::string e_acute_160;
  for (int i = 0; i < 160; ++i) e_acute_160 += "\xc3\xa9";
  struct Case {
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"exit 0", std::nullopt},
      {"printf '\\n   \\r\\n  first line  \\r\\nsecond\\n' >&2; exit 3", "sandbox-exec failed: first line"},
      {"printf '\\n  \\n\\n' >&2; exit 1", "sandbox-exec failed (exit status: 1)"},
      {"kill -9 $$", "sandbox-exec failed (signal: 9 (SIGKILL))"},
      {"printf '" + e_acute_300 + "' >&2; exit 2", "sandbox-exec failed: " + e_acute_160},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string program = fake_sandbox(t, "sb" + std::to_string(i++), c.body);
    EXPECT_EQ(probe_sandbox_profile(program, profile_with("(version 1)", "/x")), c.want) << c.body;
  }
  EXPECT_EQ(probe_sandbox_profile((t / "missing").string(), {}),
            "sandbox-exec could not start: No such file or directory");
}

TEST(SandboxProbe, TheProgramsAndEachProfileAreTriedOnce) {
  testing::TempDir t;
  std::string program = fake_sandbox(t, "sb", "exit 0");
  auto a = profile_with("(version 1)\n(allow default)\n(deny file-write* (subpath (param \"P0\")))\n", "/a");
  auto b = profile_with(a.text, "/b");
  EXPECT_EQ(check_sandbox_profile(program, a), std::nullopt);
  EXPECT_EQ(starts(program), 2);  // the program itself, then the profile
  EXPECT_EQ(check_sandbox_profile(program, a), std::nullopt);
  EXPECT_EQ(starts(program), 2);
  EXPECT_EQ(check_sandbox_profile(program, b), std::nullopt);
  EXPECT_EQ(starts(program), 3);

  std::string missing = (t / "missing").string();
  std::string want = "sandbox-exec could not start: No such file or directory";
  EXPECT_EQ(check_sandbox_profile(missing, a), want);
  EXPECT_EQ(check_sandbox_profile(missing, b), want);
}

TEST(SandboxProbe, WhatTheProgramCannotHoldHereIsKeptFromItsFirstProbe) {
  testing::TempDir t;
  std::string weak = fake_sandbox(t, "weak",
                                  "echo 'pk-sandbox-exec: abstract sockets of the host stay reachable: no scope' >&2\n"
                                  "echo 'other words' >&2\n"
                                  "echo 'pk-sandbox-exec: the processes are not capped' >&2\nexit 0");
  std::string whole = fake_sandbox(t, "whole", "echo 'unrelated' >&2; exit 0");
  auto a = profile_with("(version 1)\n(allow default)\n", "/a");
  EXPECT_EQ(sandbox_gaps(weak), "");  // not probed yet
  EXPECT_EQ(check_sandbox_profile(weak, a), std::nullopt);
  EXPECT_EQ(sandbox_gaps(weak),
            "abstract sockets of the host stay reachable: no scope; the processes are not capped");
  EXPECT_EQ(check_sandbox_profile(whole, a), std::nullopt);
  EXPECT_EQ(sandbox_gaps(whole), "");
}

TEST(SandboxProbe, ARejectedProfileStopsEveryLaterCheck) {
  testing::TempDir t;
  std::string program = fake_sandbox(t, "sb", "case $profile in *deny*) echo 'bad rule: deny' >&2; exit 65;; esac");
  auto good = profile_with("(version 1)\n(allow default)\n", "/x");
  auto bad = profile_with("(version 1)\n(allow default)\n(deny file-write*)\n", "/x");
  std::string want = "profile rejected: sandbox-exec failed: bad rule: deny";
  EXPECT_EQ(check_sandbox_profile(program, bad), want);
  EXPECT_EQ(starts(program), 2);
  EXPECT_EQ(check_sandbox_profile(program, good), want);
  EXPECT_EQ(check_sandbox_profile(program, bad), want);
  EXPECT_EQ(starts(program), 2);
}

TEST(SandboxProbe, CommandLineCarriesEachParameterThenTheProfile) {
  SandboxProfile p{"(version 1)\n", {{"P0", "/a b/c\"d"}, {"P1", "/\xc3\xa9"}}};
  EXPECT_THAT(sandbox_exec_args(p), ElementsAre("-D", "P0=/a b/c\"d", "-D", "P1=/\xc3\xa9", "-p", "(version 1)\n"));
  auto cmd = sandbox_command("/sb", "/bin/agent", p);
  EXPECT_EQ(cmd.program(), "/sb");
  EXPECT_EQ(cmd.arguments().back(), "/bin/agent");
}

// The engine's environment goes inside but for named removals: the session's bus, keyring and
// displays, tokens children never get, and the engine's own variables a run does not need; the
// user's own variables (cloud sign-in, tool homes, the ssh agent) go in, and what the run itself
// sets afterwards goes in too.
TEST(SandboxProbe, TheProgramInheritsTheEnvironmentButTheNamedRemovals) {
  const std::pair<const char*, bool> names[] = {
      {"PATH", true},           {"HOME", true},
      {"LC_ALL", true},         {"ANTHROPIC_API_KEY", true},
      {"HTTPS_PROXY", true},    {"XDG_RUNTIME_DIR", true},
      {"AWS_SECRET_ACCESS_KEY", true}, {"CLOUD_ML_REGION", true},
      {"JAVA_HOME", true},      {"GIT_SSH_COMMAND", true},
      {"SSH_AUTH_SOCK", true},  {"PELLAKIN_DATA_DIR", true},
      {"DBUS_SESSION_BUS_ADDRESS", false}, {"DBUS_SYSTEM_BUS_ADDRESS", false},
      {"GNOME_KEYRING_CONTROL", false}, {"SESSION_MANAGER", false},
      {"DISPLAY", false},       {"WAYLAND_DISPLAY", false},
      {"GITHUB_TOKEN", false},  {"OP_SESSION_acct", false},
      {"CORVESSA_RUNNER_TOKEN", false}, {"PELLAKIN_MASTER_KEY", false},
      {"PELLAKIN_COMPACT_IN_RUN", false}, {"PELLAKIN_TELEGRAM_API_BASE", false},
  };
  std::vector<const char*> added;  // taken out again: later tests see this process's own
  for (auto [name, kept] : names) {
    if (!std::getenv(name)) added.push_back(name);
    ::setenv(name, "v", 0);
  }
  auto cmd = sandbox_command("/usr/bin/pk-sandbox-exec", "/bin/true", SandboxProfile{"(version 1)", {}});
  for (const char* name : added) ::unsetenv(name);
  cmd.env("DBUS_SESSION_BUS_ADDRESS", "set-by-the-run");
  for (auto [name, kept] : names) {
    if (std::string_view(name) == "DBUS_SESSION_BUS_ADDRESS") continue;
    EXPECT_EQ(cmd.env_value(name).has_value(), kept) << name;
  }
  EXPECT_EQ(cmd.env_value("DBUS_SESSION_BUS_ADDRESS"), "set-by-the-run");
}

// What a run's MCP configuration starts is shown inside: each server's program, found along the
// search path when named bare, and the scripts it is given by absolute path; a server by address
// or a document that is not one starts nothing.
TEST(SandboxProbe, TheProgramsOfAnMcpDocumentAreItsCommandsAndTheirScripts) {
  testing::TempDir bin;
  const auto tool = bin / "srv-tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  std::filesystem::permissions(tool, std::filesystem::perms(0755));
  const std::string document = R"({"mcpServers": {
      "a": {"command": "srv-tool", "args": ["--port", "1"]},
      "b": {"command": "/opt/node/bin/node", "args": ["/tmp/srv/index.js", "relative.js"]},
      "c": {"type": "http", "url": "http://127.0.0.1:1/mcp"},
      "d": {"command": "not-on-the-path"}}})";
  EXPECT_THAT(mcp_document_programs(document, bin.path().string()),
              ElementsAre(tool.string(), "/opt/node/bin/node", "/tmp/srv/index.js"));
  EXPECT_THAT(mcp_document_programs("/data/run/mcp-1.json", bin.path().string()), ::testing::IsEmpty());
}

TEST(SandboxNotices, EachIsPostedOncePerProcess) {
  testing::TempDir t;
  std::string data = t.path().string();
  auto first = sandbox_off_notice(data, "agent-1", "sandbox-exec failed (exit status: 1)");
  EXPECT_EQ(first,
            "Sandbox off for this app run (sandbox-exec failed (exit status: 1)); coding runs are not sandboxed");
  EXPECT_EQ(sandbox_off_notice(data, "agent-1", "another failure"), std::nullopt);
  EXPECT_EQ(check_sandbox_off_notice(data, "agent-1", "x"),
            "Sandbox off for this app run (x); run-end checks ran unsandboxed");
  EXPECT_EQ(check_sandbox_off_notice(data, "agent-1", "x"), std::nullopt);
  EXPECT_NE(sandbox_off_notice(data, "agent-2", "x"), std::nullopt);
  EXPECT_TRUE(note_notice_once(data, "agent-2"));
  EXPECT_EQ(sandbox_gaps_notice(data, "agent-1", ""), std::nullopt);
  EXPECT_EQ(sandbox_gaps_notice(data, "agent-1", "no scope"),
            "Sandbox incomplete on this computer (no scope); coding runs are sandboxed otherwise");
  EXPECT_EQ(sandbox_gaps_notice(data, "agent-1", "no scope"), std::nullopt);
}

class DecisionTest : public ::testing::Test {
 protected:
  DecisionTest() {
    ws = (t / "ws").string();
    std::filesystem::create_directories(ws);
    std::filesystem::create_directories(t / "check");
    env.data_dir = (t / "data").string();
    env.home = (t / "home").string();
    env.system_temp_folders = {"/private/tmp", "/private/var/folders"};
    env.engine_program = (t / "pellakin").string();
    env.sandbox_program = fake_sandbox(t, "works", "exit 0");
    agent.id = "a1";
    agent.provider = "claude";
    agent.workspace = ws;
    agent.access = "edit";
    agent.coding_enabled = true;
    agent.coding_sandbox = true;
  }
  SandboxEnv broken() const {
    SandboxEnv e = env;
    e.sandbox_program = (t / "missing-sandbox").string();
    return e;
  }

  testing::TempDir t;
  std::string ws;
  SandboxEnv env;
  SandboxAgent agent;
};

// The one answer every launch and step of an agent reads: each row the agent's class, the
// verdict, which program, and what it gets.
TEST_F(DecisionTest, OneDecisionForTheTurnAndTheSteps) {
  using M = WallMode;
  constexpr auto turn = SandboxFor::turn, step = SandboxFor::step;
  struct Row {
    AgentClass agent_class;
    WallOutcome outcome;
    WallMode mode;
    SandboxFor program;
    SandboxDecision want;  // refused, connector, sandboxed, broad, whole computer, ssh agent
  } rows[] = {
      {AgentClass::Local, WallOutcome::free, M::base_wall, turn, {false, false, true, false, false, true}},
      {AgentClass::Local, WallOutcome::free, M::base_wall, step, {false, false, true, false, false, true}},
      {AgentClass::ConnectorOther, WallOutcome::refused, M::base_wall, turn, {true, false, false, false, false, true}},
      {AgentClass::ConnectorOther, WallOutcome::free, M::base_wall, turn, {false, true, true, false, false, true}},
      {AgentClass::ConnectorOther, WallOutcome::walled, M::base_wall, turn, {false, true, true, false, false, true}},
      {AgentClass::ConnectorCoding, WallOutcome::walled, M::coding_wall, turn, {false, true, false, false, false, true}},
      {AgentClass::ConnectorCoding, WallOutcome::walled, M::coding_wall, step, {false, true, true, false, false, true}},
      {AgentClass::ConnectorCoding, WallOutcome::walled, M::open_computer, turn, {false, true, true, true, false, false}},
      {AgentClass::ConnectorCoding, WallOutcome::walled, M::open_computer, step, {false, true, true, true, false, false}},
      {AgentClass::ConnectorCoding, WallOutcome::walled, M::full_computer, turn, {false, true, true, true, true, true}},
      {AgentClass::ConnectorCoding, WallOutcome::walled, M::full_computer, step, {false, true, true, true, true, true}},
  };
  for (const auto& r : rows) {
    auto got = sandbox_decision(agent, r.agent_class, {r.outcome, r.mode, ""}, r.program);
    EXPECT_EQ(got, r.want) << static_cast<int>(r.agent_class) << " " << static_cast<int>(r.outcome) << " "
                           << static_cast<int>(r.mode) << " " << static_cast<int>(r.program);
  }
  // The owner's own steps get the user's ssh agent (code a run could have written gets none: its
  // git place says so, GitPlaces.EachPlacesGitCarriesWhatItsRecordSays).
  EXPECT_TRUE(gets_ssh_agent(SshAgentUser::owner));
}

// A check in walls that keep the run from the ssh agent starts without the agent's address.
TEST_F(DecisionTest, AStepWithoutTheSshAgentLosesItsAddress) {
  std::string check = (t / "check").string();
  auto home = prepare_check_sandbox(env, agent, AgentClass::ConnectorCoding,
                                    {WallOutcome::walled, WallMode::open_computer, ""}, check);
  auto work = prepare_check_sandbox(env, agent, AgentClass::ConnectorCoding,
                                    {WallOutcome::walled, WallMode::base_wall, ""}, check);
  ASSERT_TRUE(std::holds_alternative<Sandboxed>(home));
  ASSERT_TRUE(std::holds_alternative<Sandboxed>(work));
  const char* engine_value = std::getenv("SSH_AUTH_SOCK");
  const std::optional<std::string> kept = engine_value ? std::optional<std::string>(engine_value) : std::nullopt;
  ::setenv("SSH_AUTH_SOCK", "/run/user/agent.sock", 1);
  auto without = sandbox_command(std::get<Sandboxed>(home), "/bin/sh");
  auto with = sandbox_command(std::get<Sandboxed>(work), "/bin/sh");
  if (kept) ::setenv("SSH_AUTH_SOCK", kept->c_str(), 1);
  else ::unsetenv("SSH_AUTH_SOCK");
  EXPECT_EQ(without.env_value("SSH_AUTH_SOCK"), std::nullopt);
  EXPECT_EQ(with.env_value("SSH_AUTH_SOCK"), "/run/user/agent.sock");
}

// A step in a tree several agents' runs may write: the walls of the sandboxed ones, narrowed to
// what all of them may write, whichever comes first; an unsandboxed one adds no walls and takes
// none away; a refused one refuses.
TEST_F(DecisionTest, AStepInASharedTreeTakesTheNarrowestWalls) {
  const std::string extra = (t / "extra").string();
  std::filesystem::create_directories(extra);
  SandboxAgent with_extra = agent;
  with_extra.extra_dirs = {extra};
  SandboxAgent other = agent;
  other.id = "a2";
  SandboxAgent free = agent;
  free.id = "a3";
  free.coding_sandbox = false;
  auto writer = [](const SandboxAgent& a, WallVerdict verdict = {}) { return StepWriter{a, AgentClass::Local, verdict}; };
  auto roots = [&](const std::vector<StepWriter>& writers) {
    auto req = engine_step_request(env, writers, ws);
    EXPECT_TRUE(req) << req.error();
    return req && *req ? (*req)->roots : std::vector<std::string>{"(none)"};
  };
  const std::string w = canonicalize_lenient(ws);
  EXPECT_THAT(roots({writer(with_extra)}), ElementsAre(w, canonicalize_lenient(extra)));
  EXPECT_THAT(roots({writer(with_extra), writer(other)}), ElementsAre(w));
  EXPECT_THAT(roots({writer(other), writer(with_extra)}), ElementsAre(w));
  EXPECT_THAT(roots({writer(free), writer(with_extra)}), ElementsAre(w, canonicalize_lenient(extra)));
  EXPECT_THAT(roots({writer(free)}), ElementsAre("(none)"));
  auto refused = engine_step_request(env, {writer(other), writer(agent, {WallOutcome::refused, WallMode::base_wall, "No."})}, ws);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No.");

  auto placed = prepare_shared_check_sandbox(env, {writer(free), writer(with_extra), writer(other)}, ws);
  ASSERT_TRUE(std::holds_alternative<Sandboxed>(placed));
  EXPECT_THAT(std::get<Sandboxed>(placed).request.roots, ElementsAre(w));
  EXPECT_TRUE(std::holds_alternative<NoSandbox>(prepare_shared_check_sandbox(env, {writer(free)}, ws)));
}

TEST_F(DecisionTest, LocalAgentsUseTheSandboxOnlyWhenTheyAskedForIt) {
  EXPECT_TRUE(local_sandbox_opt_in(agent));
  SandboxAgent codex = agent;
  codex.provider = "codex";
  EXPECT_TRUE(local_sandbox_opt_in(codex));
  EXPECT_TRUE(std::holds_alternative<Sandboxed>(prepare_check_sandbox(env, codex, AgentClass::Local, {}, ws)));
  for (auto change : std::vector<std::function<void(SandboxAgent&)>>{
           [](SandboxAgent& a) { a.provider = "acp-x"; }, [](SandboxAgent& a) { a.coding_enabled = false; },
           [](SandboxAgent& a) { a.coding_sandbox = false; }, [](SandboxAgent& a) { a.access = "full"; },
           [](SandboxAgent& a) { a.access = "readonly"; }}) {
    SandboxAgent a = agent;
    change(a);
    EXPECT_FALSE(local_sandbox_opt_in(a));
    EXPECT_TRUE(std::holds_alternative<NoSandbox>(prepare_check_sandbox(env, a, AgentClass::Local, {}, ws)));
  }
}

TEST_F(DecisionTest, RunEndChecksFollowTheCodingWall) {
  std::string check = (t / "check").string();

  auto refused = prepare_check_sandbox(env, agent, AgentClass::ConnectorOther, {WallOutcome::refused, WallMode::base_wall, "No."}, check);
  ASSERT_TRUE(std::holds_alternative<Blocked>(refused));
  EXPECT_EQ(std::get<Blocked>(refused).text, "No.");

  auto local = prepare_check_sandbox(env, agent, AgentClass::Local, {}, check);
  ASSERT_TRUE(std::holds_alternative<Sandboxed>(local));
  const auto& sandboxed = std::get<Sandboxed>(local);
  EXPECT_EQ(sandboxed.program, env.sandbox_program);
  // The check folder stands in for the workspace.
  bool names_check = false, names_ws = false;
  for (const auto& p : sandboxed.profile.params) {
    names_check = names_check || p.value == check;
    names_ws = names_ws || p.value == ws;
  }
  EXPECT_TRUE(names_check);
  EXPECT_FALSE(names_ws);

  struct Case {
    WallMode mode;
    bool broad, full;
  } cases[] = {{WallMode::base_wall, false, false},
               {WallMode::coding_wall, false, false},
               {WallMode::open_computer, true, false},
               {WallMode::full_computer, true, true}};
  for (const auto& c : cases) {
    auto r = prepare_check_sandbox(env, agent, AgentClass::ConnectorCoding, {WallOutcome::walled, c.mode, ""}, check);
    ASSERT_TRUE(std::holds_alternative<Sandboxed>(r)) << static_cast<int>(c.mode);
    const std::string& text = std::get<Sandboxed>(r).profile.text;
    EXPECT_EQ(text.find("(deny network-outbound (remote unix-socket))") != std::string::npos, c.broad) << static_cast<int>(c.mode);
    EXPECT_EQ(text.find("Listeners") != std::string::npos, c.full) << static_cast<int>(c.mode);
  }

  auto fallback = prepare_check_sandbox(broken(), agent, AgentClass::Local, {}, check);
  ASSERT_TRUE(std::holds_alternative<LocalFallback>(fallback));
  EXPECT_EQ(std::get<LocalFallback>(fallback).failure, "sandbox-exec could not start: No such file or directory");
  auto blocked = prepare_check_sandbox(broken(), agent, AgentClass::ConnectorCoding, {WallOutcome::walled, WallMode::base_wall, ""}, check);
  ASSERT_TRUE(std::holds_alternative<Blocked>(blocked));
  EXPECT_EQ(std::get<Blocked>(blocked).text, "sandbox-exec could not start: No such file or directory");

  // A protocol agent whose access walls its runs has its checks walled whatever its coding
  // settings, and, as its runs, never unwalled where the walls fail.
  SandboxAgent protocol = agent;
  protocol.provider = "my-acp";
  protocol.access = "ask";
  protocol.coding_enabled = false;
  protocol.protocol_walled = true;
  EXPECT_TRUE(std::holds_alternative<Sandboxed>(prepare_check_sandbox(env, protocol, AgentClass::Local, {}, check)));
  auto held = prepare_check_sandbox(broken(), protocol, AgentClass::Local, {}, check);
  ASSERT_TRUE(std::holds_alternative<Blocked>(held));
  EXPECT_EQ(std::get<Blocked>(held).text, "sandbox-exec could not start: No such file or directory");
}

// The run's own walls take the search its turn made before it and end it: walls built once the
// run has started find what it made.
TEST_F(DecisionTest, TheRunsWallsEndTheSearchMadeBeforeIt) {
  const std::string root = std::filesystem::canonical(ws).string();
  EXPECT_TRUE(promise_nested_git_until_run(root).searched().folders.empty());
  std::filesystem::create_directories(root + "/made");
  ASSERT_EQ(std::system(("git init -q " + root + "/made").c_str()), 0);
  EXPECT_TRUE(nested_git_for_walls(root, kMostSearchedFolders).folders.empty());
  LaunchSandboxInput claude{std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(std::holds_alternative<LaunchSandboxed>(prepare_launch_sandbox(env, agent, AgentClass::Local, {}, claude)));
  EXPECT_EQ(nested_git_for_walls(root, kMostSearchedFolders).folders, std::vector<std::string>{root + "/made/.git"});
}

TEST_F(DecisionTest, LaunchesNeverFallBackToNoSandboxOnTheirOwn) {
  LaunchSandboxInput claude{std::nullopt, std::nullopt, (t / "data/run/mcp-3.json").string()};
  SandboxAgent codex_agent = agent;
  codex_agent.provider = "codex";

  // A codex run is walled as a claude run is; its own folder (its sign-in, sessions) is shown
  // to it alone, the sign-in held as the host's, wherever CODEX_HOME puts it.
  auto params_of = [](const LaunchSandbox& l) {
    std::vector<std::string> out;
    for (const auto& p : std::get<LaunchSandboxed>(l).profile.params) out.push_back(p.value);
    return out;
  };
  const std::string home_codex = canonicalize_lenient((t / "home/.codex").string());
  const LaunchSandboxInput codex{home_codex, std::nullopt, std::nullopt};
  std::filesystem::create_directories(t / "elsewhere/codex");
  for (std::optional<std::string> named : {std::optional<std::string>{}, std::optional((t / "elsewhere/codex").string())}) {
    SandboxEnv e = env;
    e.codex_home_dir = named;
    const std::string codex_home = named ? canonicalize_lenient(*named) : home_codex;
    auto walled_codex = prepare_launch_sandbox(e, codex_agent, AgentClass::Local, {},
                                               LaunchSandboxInput{codex_home, std::nullopt, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<LaunchSandboxed>(walled_codex));
    EXPECT_THAT(params_of(walled_codex), Not(Contains(codex_home))) << codex_home;
    EXPECT_THAT(params_of(walled_codex), Contains(codex_home + "/auth.json"));
    if (named) {
      EXPECT_THAT(params_of(walled_codex), Contains(home_codex)) << "the home's .codex is not its folder then";
    }
    const auto claude_params = params_of(prepare_launch_sandbox(e, agent, AgentClass::Local, {}, claude));
    EXPECT_THAT(claude_params, Contains(codex_home)) << "a claude run is shown codex's folder";
    EXPECT_THAT(claude_params, Contains(home_codex));
  }
  // A ~/.codex kept as a link (to a dotfiles folder) is still the codex run's own.
  std::filesystem::create_directories(t / "home/dotfiles/codex");
  std::filesystem::create_directory_symlink(t / "home/dotfiles/codex", t / "home/.codex");
  auto linked = prepare_launch_sandbox(env, codex_agent, AgentClass::Local, {}, codex);
  ASSERT_TRUE(std::holds_alternative<LaunchSandboxed>(linked));
  EXPECT_THAT(params_of(linked), Not(Contains(home_codex)));
  EXPECT_THAT(params_of(linked), Contains(canonicalize_lenient((t / "home/dotfiles/codex/auth.json").string())));
  EXPECT_TRUE(std::holds_alternative<LaunchPlain>(
      prepare_launch_sandbox(env, agent, AgentClass::ConnectorCoding, {WallOutcome::walled, WallMode::coding_wall, ""}, claude)));
  auto refused =
      prepare_launch_sandbox(env, agent, AgentClass::ConnectorOther, {WallOutcome::refused, WallMode::base_wall, "Not here."}, claude);
  ASSERT_TRUE(std::holds_alternative<LaunchRefused>(refused));
  EXPECT_EQ(std::get<LaunchRefused>(refused).message, "Not here. Nothing was started.");

  // Every run is shown its own MCP file, the only one of the run folder it sees.
  auto mcp_named = [&](const LaunchSandbox& l) {
    for (const auto& p : std::get<LaunchSandboxed>(l).profile.params) {
      if (p.value == (t / "data/run/mcp-3.json").string()) return true;
    }
    return false;
  };
  auto local = prepare_launch_sandbox(env, agent, AgentClass::Local, {}, claude);
  ASSERT_TRUE(std::holds_alternative<LaunchSandboxed>(local));
  EXPECT_TRUE(mcp_named(local));
  auto connector = prepare_launch_sandbox(env, agent, AgentClass::ConnectorCoding, {WallOutcome::walled, WallMode::base_wall, ""}, claude);
  ASSERT_TRUE(std::holds_alternative<LaunchSandboxed>(connector));
  EXPECT_TRUE(mcp_named(connector));

  auto unavailable = prepare_launch_sandbox(broken(), agent, AgentClass::Local, {}, claude);
  ASSERT_TRUE(std::holds_alternative<LaunchSandboxUnavailable>(unavailable));
  EXPECT_EQ(std::get<LaunchSandboxUnavailable>(unavailable).refusal,
            "sandbox unavailable (sandbox-exec could not start: No such file or directory): nothing was started");
  // A connector agent that reaches here with a normal verdict still gets the sandbox.
  auto odd = prepare_launch_sandbox(env, agent, AgentClass::ConnectorOther, {}, codex);
  ASSERT_TRUE(std::holds_alternative<LaunchSandboxed>(odd));
  EXPECT_EQ(std::get<LaunchSandboxed>(odd).profile.text.find("(deny network-outbound (remote unix-socket))"), std::string::npos);
  EXPECT_TRUE(
      std::holds_alternative<Blocked>(prepare_check_sandbox(broken(), agent, AgentClass::ConnectorOther, {}, ws)));

  auto connector_down =
      prepare_launch_sandbox(broken(), agent, AgentClass::ConnectorOther, {WallOutcome::walled, WallMode::open_computer, ""}, claude);
  ASSERT_TRUE(std::holds_alternative<LaunchRefused>(connector_down));
  EXPECT_THAT(std::get<LaunchRefused>(connector_down).message, HasSubstr("): nothing was started"));

  // A root too large to search for repositories to hold stops a local run too (no unsandboxed
  // fallback), and its checks.
  for (int i = 0; i < 4; ++i) std::filesystem::create_directories(t / "ws" / ("f" + std::to_string(i)));
  SandboxEnv small = env;
  small.most_searched_folders = 2;
  auto too_large = prepare_launch_sandbox(small, agent, AgentClass::Local, {}, claude);
  ASSERT_TRUE(std::holds_alternative<LaunchRefused>(too_large));
  EXPECT_EQ(std::get<LaunchRefused>(too_large).message,
            "Nothing was started: " + std::filesystem::canonical(t / "ws").string() +
                " holds more than 2 folders, too many for the sandbox to find every git repository in it that it must "
                "protect.");
  EXPECT_TRUE(std::holds_alternative<Blocked>(prepare_check_sandbox(small, agent, AgentClass::Local, {}, ws)));
}

// Each launch names a new MCP file: a profile that differs from a tried one only in that name is
// not tried again, one that allows anything else is.
TEST_F(DecisionTest, ALaunchProfileIsTriedOnceWhateverItsMcpFileIsCalled) {
  std::filesystem::create_directories(t / "extra");
  auto launch = [&](const std::string& mcp, std::optional<std::string> extra = std::nullopt) {
    LaunchSandboxInput input{std::nullopt, std::move(extra), (t / "data/run" / mcp).string()};
    return std::holds_alternative<LaunchSandboxed>(prepare_launch_sandbox(env, agent, AgentClass::Local, {}, input));
  };
  ASSERT_TRUE(launch("mcp-1.json"));
  const int first = starts(env.sandbox_program);
  struct Row {
    std::string mcp;
    std::optional<std::string> extra;
    int more_starts;
  } rows[] = {
      {"mcp-2.json", std::nullopt, 0},
      {"mcp-3.json", std::nullopt, 0},
      {"mcp-4.json", (t / "extra").string(), 1},  // another folder writable
      {"mcp-5.json", (t / "extra").string(), 0},
  };
  int before = first;
  for (const auto& r : rows) {
    ASSERT_TRUE(launch(r.mcp, r.extra)) << r.mcp;
    EXPECT_EQ(starts(env.sandbox_program) - before, r.more_starts) << r.mcp;
    before = starts(env.sandbox_program);
  }
}

// A launch that does not happen makes nothing: claude's names in the home, a root's ".claude"
// and a git folder's placeholders are made only once the sandbox program works.
TEST_F(DecisionTest, AFailedLaunchMakesNothing) {
  std::filesystem::create_directories(t / "home");
  std::filesystem::create_directories(ws + "/.git/objects");
  t.write("ws/.git/HEAD", "ref: refs/heads/main\n");
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& folder : {t / "home", std::filesystem::path(ws)})
      for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = names();
  LaunchSandboxInput claude{std::nullopt, std::nullopt, std::nullopt};
  EXPECT_TRUE(std::holds_alternative<LaunchSandboxUnavailable>(prepare_launch_sandbox(broken(), agent, AgentClass::Local, {}, claude)));
  EXPECT_TRUE(std::holds_alternative<LaunchRefused>(
      prepare_launch_sandbox(broken(), agent, AgentClass::ConnectorCoding, {WallOutcome::walled, WallMode::base_wall, ""}, claude)));
  EXPECT_EQ(names(), before);
  // With a working sandbox program they are made.
  ASSERT_TRUE(std::holds_alternative<LaunchSandboxed>(prepare_launch_sandbox(env, agent, AgentClass::Local, {}, claude)));
  EXPECT_TRUE(std::filesystem::is_directory(ws + "/.claude"));
  EXPECT_TRUE(std::filesystem::is_directory(ws + "/.git/hooks"));
  EXPECT_TRUE(std::filesystem::exists(t / "home/.claude/settings.json"));
}

}  // namespace
}  // namespace pellakin::sandbox
