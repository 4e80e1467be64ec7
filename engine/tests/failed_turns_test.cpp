// Which model a turn runs on and what a failed turn does next, end to end: `pellakin serve` with
// the scripted claude and codex, driven through /rpc with a device token, the events read from
// GET /events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// A fixed zone without daylight saving: "3pm" names one instant, 20:00 UTC.
constexpr const char* kZone = "EST5";
constexpr int64_t kZoneOffsetMs = -5 * 3'600'000LL;

class FailedTurns : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env() {
    return {{"PELLAKIN_CODEX_BIN", std::string(PELLAKIN_FAKES_DIR) + "/fake_codex"},
            {"CODEX_HOME", codex_home_.path().string()},
            {"TZ", std::string(kZone)}};
  }
  // The next 15:00 in the fixed zone after `now_ms`.
  static int64_t next_three_pm(int64_t now_ms) {
    const int64_t day = 86'400'000;
    int64_t local = now_ms + kZoneOffsetMs;
    int64_t at = local - local % day + 15 * 3'600'000LL - kZoneOffsetMs;
    return at <= now_ms ? at + day : at;
  }
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // The task's status once it is no longer queued or running as it first was: a guard, no time asserted.
  static std::string wait_status(ClaudeServe& serve, int64_t task, const std::vector<std::string>& wanted) {
    auto conn = serve.db();
    for (int i = 0; i < 3000; ++i) {
      std::string s = ClaudeServe::task_status(conn, task);
      if (std::find(wanted.begin(), wanted.end(), s) != wanted.end()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ClaudeServe::task_status(conn, task);
  }
  static Json holds(ClaudeServe& serve) { return serve.rpc("list_usage_holds", Json::object()).value_or(Json()); }
  // Holds show once the task is queued again; waits for one of that task.
  static std::optional<Json> wait_hold(ClaudeServe& serve, int64_t task) {
    for (int i = 0; i < 3000; ++i) {
      for (const auto& h : holds(serve)) {
        if (h.value("taskId", int64_t{-1}) == task) return h;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  static std::vector<std::string> system_notes(ClaudeServe& serve, const std::string& agent) {
    auto db = serve.db();
    auto st = db.query("SELECT content FROM messages WHERE agent_id = ?1 AND role = 'system' ORDER BY id", agent).value();
    std::vector<std::string> out;
    while (st.step().value_or(false)) out.push_back(st.text(0));
    return out;
  }
  static std::string agent_of(ClaudeServe& serve, Json fields) {
    auto created = serve.rpc("create_agent", fields);
    return created && created->contains("id") ? (*created)["id"].get<std::string>() : std::string();
  }
  static int64_t send_in(ClaudeServe& serve, const std::string& agent, std::optional<int64_t> thread,
                         const std::string& text) {
    Json args{{"agentId", agent}, {"content", text}};
    if (thread) args["threadId"] = *thread;
    auto task = serve.rpc("send_message", args);
    return task && task->contains("id") ? (*task)["id"].get<int64_t>() : -1;
  }
  static int64_t new_thread(ClaudeServe& serve, const std::string& agent) {
    auto t = serve.rpc("create_thread", Json{{"agentId", agent}});
    return t && t->contains("id") ? (*t)["id"].get<int64_t>() : -1;
  }
  // The argv of every start of the fake program.
  static std::vector<Json> starts(ClaudeServe& serve, const std::string& program) {
    std::vector<Json> out;
    for (const auto& rec : serve.fake_log()) {
      if (rec.contains("args") && rec.value("program", "") == program) out.push_back(rec["args"]);
    }
    return out;
  }
  static std::string value_after(const Json& argv, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == flag) return argv[i + 1].get<std::string>();
    }
    return {};
  }

  TempDir codex_home_;
};

Json limit_step(const std::string& message) { return Json{{"usage_limit", {{"message", message}}}}; }
Json answer_steps(const std::string& text) {
  return Json::array({Json{{"text", text}}, Json{{"done", {{"input_tokens", 3}, {"output_tokens", 2}, {"result", text}}}}});
}

// An agent whose workspace folder was removed: the note names the folder as the cause, not the
// program, which is there, and says what to do.
TEST_F(FailedTurns, AMissingWorkspaceFolderIsNamedNotTheProgram) {
  ClaudeServe serve(json::write(Json{{"steps", answer_steps("never")}}), env());
  ASSERT_TRUE(serve.ready()) << serve.why();
  for (const std::string provider : {"claude", "codex"}) {
    SCOPED_TRACE(provider);
    const auto folder = serve.folder("gone-" + provider);
    std::string agent = agent_of(serve, Json{{"name", "Lost " + provider}, {"provider", provider},
                                            {"access", "edit"}, {"workspace", folder.string()}});
    ASSERT_FALSE(agent.empty());
    std::filesystem::remove_all(folder);
    int64_t task = serve.send(agent, "hello");
    ASSERT_GT(task, 0);
    EXPECT_EQ(serve.wait_task_end(task), "failed");
    EXPECT_EQ(system_notes(serve, agent),
              std::vector<std::string>{"The folder " + folder.string() +
                                       " is no longer there (removed or moved away), so the run did not start and "
                                       "nothing was made in its place: put it back, or make a new agent on the folder "
                                       "it is in now."});
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
}

// No agent program installed, the first thing a newcomer meets: a plain and a sandboxed run alike
// say which program is missing and what to do, and start nothing.
TEST_F(FailedTurns, AMissingAgentProgramSaysWhatToInstall) {
  auto e = env();
  e["PELLAKIN_CLAUDE_BIN"] = "pk-no-such-claude";
  e["PELLAKIN_CODEX_BIN"] = "/nonexistent/codex";
  // Each run tries to make an installer's folder, where its folder is the home.
  Json steps = answer_steps("never");
  steps.insert(steps.begin(), Json{{"tool", "Bash"},
                                   {"run", true},
                                   {"input", {{"command", "[ \"$(pwd -P)\" = \"$(cd ~ && pwd -P)\" ] && touch projects/made-by-the-run && "
                                                          "{ mkdir -p .npm-global/bin; echo x > .npm-global/bin/tool; "
                                                          "mkdir -p .nvm/versions/node/v99.0.0/bin; "
                                                          "mkdir -p .local/share/fnm/node-versions/v99.0.0/installation/bin; "
                                                          "mkdir -p .local/share/mise/shims; echo x > .asdf/shims/tool; "
                                                          "mkdir -p .asdf/installs/nodejs/99.0.0/bin; "
                                                          "for f in .volta/tools/image/node/22.0.0/bin/node "
                                                          ".asdf/installs/nodejs/22.1.0/bin/claude; do echo run > $f; done; }"}}}});
  ClaudeServe serve(json::write(Json{{"steps", steps}}), e);
  ASSERT_TRUE(serve.ready()) << serve.why();
  const std::string claude_note =
      "failed to start claude: pk-no-such-claude: program not found on the engine's search path. Install Claude Code "
      "as this user, or start the engine with PELLAKIN_CLAUDE_BIN naming its program, then send the message again.";
  const std::string codex_note =
      "failed to start codex: /nonexistent/codex: program not found. Install Codex as this user, or start the engine "
      "with PELLAKIN_CODEX_BIN naming its program, then send the message again.";
  struct Case {
    std::string provider;
    bool coding;
    std::string note;
  };
  for (const Case& c : {Case{"claude", false, claude_note}, Case{"claude", true, claude_note},
                        Case{"codex", false, codex_note}, Case{"codex", true, codex_note}}) {
    SCOPED_TRACE(c.provider + (c.coding ? " coding" : ""));
    const std::string name = c.provider + (c.coding ? "-coding" : "-plain");
    std::string agent = agent_of(serve, Json{{"name", name}, {"provider", c.provider}, {"access", "edit"},
                                            {"workspace", serve.folder("ws-" + name).string()}});
    ASSERT_FALSE(agent.empty());
    if (c.coding) {
      auto coding = serve.rpc("set_agent_coding", Json{{"agentId", agent}, {"coding", {{"enabled", true}}}});
      ASSERT_TRUE(coding && (*coding)["coding"].value("sandbox", false)) << (coding ? json::write(*coding) : "");
    }
    int64_t task = serve.send(agent, "hello");
    ASSERT_GT(task, 0);
    EXPECT_EQ(serve.wait_task_end(task), "failed");
    EXPECT_EQ(system_notes(serve, agent), std::vector<std::string>{c.note});
  }

  // The status the desktop asks by itself, before and after the install below.
  const auto installed = [&] {
    auto status = serve.rpc("claude_auth_status", Json::object());
    return status ? json::write((*status)["installed"]) : "(failed)";
  };
  EXPECT_EQ(installed(), "false");

  // Installed as the note says, into a folder made since the engine started, as Claude Code's
  // installer makes ~/.local/bin: the status says it is there at once, and the next turns, a
  // sandboxed one too, run it without a restart.
  const auto home = serve.data().parent_path() / "home";
  const auto bin = home / ".local/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(std::string(PELLAKIN_FAKES_DIR) + "/fake_claude", bin / "pk-no-such-claude");
  EXPECT_EQ(installed(), "true");
  // A new agent's turn, plain or sandboxed, runs the program found.
  const auto turn_runs = [&](const std::string& name, bool coding) {
    SCOPED_TRACE(name + (coding ? ", coding" : ""));
    const std::string full = name + (coding ? "-coding" : "");
    std::string agent = agent_of(serve, Json{{"name", full}, {"provider", "claude"}, {"access", "edit"},
                                            {"workspace", serve.folder("ws-" + full).string()}});
    ASSERT_FALSE(agent.empty());
    if (coding) ASSERT_TRUE(serve.rpc("set_agent_coding", Json{{"agentId", agent}, {"coding", {{"enabled", true}}}}));
    int64_t task = serve.send(agent, "hello");
    ASSERT_GT(task, 0);
    EXPECT_EQ(serve.wait_task_end(task), "done");
    EXPECT_EQ(system_notes(serve, agent), std::vector<std::string>{});
  };
  for (bool coding : {false, true}) turn_runs("installed-since", coding);
  // Installed again with npm under a Node.js that nvm installed since: found in the newest version
  // that holds it (the newer one beside it has no claude), without a restart.
  std::filesystem::remove(bin / "pk-no-such-claude");
  EXPECT_EQ(installed(), "false");
  const auto nvm = home / ".nvm/versions/node";
  std::filesystem::create_directories(nvm / "v24.0.0/bin");
  std::filesystem::create_directories(nvm / "v22.11.0/bin");
  std::filesystem::create_symlink(std::string(PELLAKIN_FAKES_DIR) + "/fake_claude", nvm / "v22.11.0/bin/pk-no-such-claude");
  EXPECT_EQ(installed(), "true");
  turn_runs("under-nvm", true);
  // Installed again with asdf since: the shim is never started (it picks its program by the
  // version files of the folder it starts in, which a run writes), the program it stands for is.
  std::filesystem::remove(nvm / "v22.11.0/bin/pk-no-such-claude");
  EXPECT_EQ(installed(), "false");
  const auto asdf = home / ".asdf";
  std::filesystem::create_directories(asdf / "shims");
  std::filesystem::create_directories(asdf / "installs/nodejs/22.11.0/bin");
  const auto shim_ran = serve.data().parent_path() / "shim-ran";
  {
    std::ofstream shim(asdf / "shims/pk-no-such-claude");
    shim << "#!/bin/sh\ntouch '" << shim_ran.string() << "'\nexit 1\n";
  }
  // An npm install, it starts `node` by name: the install's own, never a shim's pick.
  {
    std::ofstream shim(asdf / "shims/node");
    shim << "#!/bin/sh\ntouch '" << shim_ran.string() << "'\nexit 1\n";
    std::ofstream(asdf / "installs/nodejs/22.11.0/bin/pk-no-such-claude") << "#!/bin/sh\nexec node \"$@\"\n";
  }
  for (const char* file : {"shims/pk-no-such-claude", "shims/node", "installs/nodejs/22.11.0/bin/pk-no-such-claude"})
    std::filesystem::permissions(asdf / file, std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(std::string(PELLAKIN_FAKES_DIR) + "/fake_claude", asdf / "installs/nodejs/22.11.0/bin/node");
  EXPECT_EQ(installed(), "true");
  for (bool coding : {false, true}) turn_runs("under-asdf", coding);
  EXPECT_FALSE(std::filesystem::exists(shim_ran)) << "the engine started the shim";
  // The engine takes a program found in such a folder as the user's, so no sandboxed run makes
  // one on the host: here the home is the workspace, ~/.npm-global (npm's prefix folder) has no
  // bin yet, nvm has its versions, fnm and mise none, asdf its shims.
  std::filesystem::create_directories(home / "projects");
  std::filesystem::create_directories(home / ".npm-global/lib");
  // And what the version managers' shims start (volta's Node.js, a claude under asdf).
  const std::vector<std::filesystem::path> shimmed = {home / ".volta/tools/image/node/22.0.0/bin/node",
                                                      home / ".asdf/installs/nodejs/22.1.0/bin/claude"};
  for (const auto& program : shimmed) {
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "the user's\n";
  }
  std::string homely = agent_of(serve, Json{{"name", "home-workspace"}, {"provider", "claude"}, {"access", "edit"},
                                           {"workspace", home.string()}});
  ASSERT_FALSE(homely.empty());
  ASSERT_TRUE(serve.rpc("set_agent_coding", Json{{"agentId", homely}, {"coding", {{"enabled", true}}}}));
  int64_t task = serve.send(homely, "hello");
  ASSERT_GT(task, 0);
  EXPECT_EQ(serve.wait_task_end(task), "done");
  EXPECT_TRUE(std::filesystem::exists(home / "projects/made-by-the-run")) << "the run's command did not run in the home";
  for (const char* made : {".npm-global/bin", ".nvm/versions/node/v99.0.0", ".local/share/fnm/node-versions",
                           ".local/share/mise/shims", ".asdf/shims/tool", ".asdf/installs/nodejs/99.0.0"})
    EXPECT_FALSE(std::filesystem::exists(home / made)) << made << ": a run made an installer's folder on the host";
  for (const auto& program : shimmed) EXPECT_EQ(testing::read_file(program), "the user's\n") << program;
}

// claude installed but signed out: its one refusal is shown once, followed by how to sign it in
// for the engine's runs (its own "/login" is a command of its interactive session).
TEST_F(FailedTurns, ASignedOutClaudeSaysHowToSignIn) {
  ClaudeServe serve(json::write(Json{{"steps", Json::array({Json{{"signed_out", Json::object()}}})}}), env());
  ASSERT_TRUE(serve.ready()) << serve.why();
  std::string agent = agent_of(serve, Json{{"name", "Signed out"}, {"provider", "claude"},
                                          {"workspace", serve.folder("ws-signed-out").string()}});
  ASSERT_FALSE(agent.empty());
  int64_t task = serve.send(agent, "hello");
  ASSERT_GT(task, 0);
  EXPECT_EQ(serve.wait_task_end(task), "failed");
  EXPECT_EQ(system_notes(serve, agent),
            (std::vector<std::string>{
                "Invalid API key \u00b7 Please run /login",
                "claude is not signed in on this computer, or its sign-in was refused. Sign it in as this user: run "
                "`claude` in a terminal and type /login, or `pellakin call claude_auth_start "
                "'{\"account\":\"claudeai\"}'` and open the address it answers; then send the message again."}));
}

// A turn cut by Ctrl-C, in the main chat and in a thread: the engine stops in order, and once it
// is back the task is failed and its chat says why.
TEST_F(FailedTurns, ATurnCutByCtrlCSaysItWasStopped) {
  ClaudeServe serve(R"({"steps":[{"text":"working"},{"hang":true}]})", env());
  ASSERT_TRUE(serve.ready()) << serve.why();
  // Two agents, so that both turns run at once.
  std::string agent = serve.add_agent("Cut"), other = serve.add_agent("Cut in a thread");
  ASSERT_FALSE(agent.empty());
  ASSERT_FALSE(other.empty());
  const int64_t thread = new_thread(serve, other);
  ASSERT_GT(thread, 0);
  const int64_t in_main = send_in(serve, agent, std::nullopt, "long work");
  const int64_t in_thread = send_in(serve, other, thread, "more long work");
  ASSERT_GT(in_main, 0);
  ASSERT_GT(in_thread, 0);
  ASSERT_EQ(wait_status(serve, in_main, {"running"}), "running");
  ASSERT_EQ(wait_status(serve, in_thread, {"running"}), "running");
  EXPECT_EQ(serve.stop(SIGINT), 0);
  ASSERT_TRUE(serve.restart()) << serve.why();
  auto db = serve.db();
  for (int64_t task : {in_main, in_thread}) {
    SCOPED_TRACE(task);
    EXPECT_EQ(ClaudeServe::task_status(db, task), "failed");
    auto note = db.query_value<std::string>(
        "SELECT m.content FROM messages m JOIN tasks t ON t.id = ?1 WHERE m.agent_id = t.agent_id AND "
        "m.thread_id IS t.thread_id AND m.role = 'system' ORDER BY m.id DESC LIMIT 1",
        task);
    ASSERT_TRUE(note && *note);
    EXPECT_EQ(**note, "Stopped: the engine stopped while this turn was running. Send the message again to go on.");
  }
}

TEST_F(FailedTurns, AUsageLimitParksAVisibleChatUntilTheReset) {
  Json scenario{{"runs", Json::array({Json{{"steps", Json::array({limit_step("You've hit your limit \u00b7 resets 3pm")})}}})}};
  ClaudeServe serve(json::write(scenario), env());
  ASSERT_TRUE(serve.ready()) << serve.why();
  EventStream events(serve.port(), serve.token());
  ASSERT_TRUE(events.wait_open());
  std::string agent = serve.add_agent("Ada");
  int64_t thread = new_thread(serve, agent);
  ASSERT_GT(thread, 0);
  const int64_t before = now_ms();
  int64_t task = send_in(serve, agent, thread, "go");
  ASSERT_GT(task, 0);
  auto hold = wait_hold(serve, task);
  ASSERT_TRUE(hold) << serve.fake_log_text();
  EXPECT_EQ(serve.task_status(task), "queued");
  EXPECT_EQ((*hold)["agentId"], agent);
  EXPECT_EQ((*hold)["threadId"], thread);
  EXPECT_EQ((*hold)["cause"], "limit");
  EXPECT_EQ((*hold)["reason"], "You've hit your limit \u00b7 resets 3pm");
  EXPECT_EQ((*hold)["resetsAt"], next_three_pm(before));
  ASSERT_TRUE(events.read_until([&](const auto& e) {
    return e.name == "agent://usage_hold" && e.data.is_array() && !e.data.empty() && e.data[0]["taskId"] == task;
  }));

  // (A hidden chat cannot be sent to; its run ending failed is shown by the run's own tests.)
}

TEST_F(FailedTurns, ElevenDigitsAfterTheBarNameNoReset) {
  Json scenario{{"steps", Json::array({limit_step("Claude AI usage limit reached|12345678901")})}};
  ClaudeServe serve(json::write(scenario), env());
  ASSERT_TRUE(serve.ready()) << serve.why();
  std::string agent = serve.add_agent("Ada");
  int64_t task = serve.send(agent, "go");
  auto hold = wait_hold(serve, task);
  ASSERT_TRUE(hold) << serve.fake_log_text();
  EXPECT_TRUE((*hold)["resetsAt"].is_null());
  EXPECT_EQ((*hold)["reason"], "Claude AI usage limit reached|12345678901");
}

TEST_F(FailedTurns, ABackupModelOnCodexTakesOverAndMissingOrCoolingChoicesAreSkipped) {
  Json scenario{{"runs", Json::array({
                             Json{{"match", Json::array({"--output-format"})},
                                  {"steps", Json::array({limit_step("You've hit your limit \u00b7 resets 3pm")})}},
                             Json{{"match", Json::array({"exec"})}, {"steps", answer_steps("codex took it")}},
                         })}};
  ClaudeServe serve(json::write(scenario), env());
  ASSERT_TRUE(serve.ready()) << serve.why();
  Json backups{{"automatic", true}, {"order", Json::array({Json{{"provider", "codex"}, {"model", "gpt-6-luna"}}})}};
  std::string first = agent_of(serve, Json{{"name", "Ada"}, {"provider", "claude"}, {"model", "opus"},
                                           {"workspace", serve.folder("ws-a").string()}, {"backupModels", backups}});
  ASSERT_FALSE(first.empty());
  int64_t task = serve.send(first, "go");
  ASSERT_EQ(serve.wait_task_end(task), "done") << serve.fake_log_text();
  auto notes = system_notes(serve, first);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), "Switched to backup model gpt-6-luna on codex: You've hit your limit \u00b7 resets 3pm");
  {
    auto db = serve.db();
    auto row = db.query("SELECT provider, model, json_extract(usage_limit_return, '$.cause'), "
                        "json_extract(usage_limit_return, '$.model') FROM agents WHERE id = ?1",
                        first)
                   .value();
    ASSERT_TRUE(row.step().value_or(false));
    EXPECT_EQ(row.text(0), "codex");
    EXPECT_EQ(row.text(1), "gpt-6-luna");
    EXPECT_EQ(row.text(2), "limit");
    EXPECT_EQ(row.text(3), "opus");
  }
  auto codex = starts(serve, "codex");
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(value_after(codex[0], "-m"), "gpt-6-luna");

  // A second agent: the unknown provider and the claude model that is now cooling are passed by.
  Json more{{"automatic", true},
            {"order", Json::array({Json{{"provider", "nosuch"}, {"model", "m"}}, Json{{"provider", "claude"}, {"model", "opus"}},
                                   Json{{"provider", "codex"}, {"model", "gpt-6-luna"}}})}};
  std::string second = agent_of(serve, Json{{"name", "Bea"}, {"provider", "claude"}, {"model", "sonnet"},
                                            {"workspace", serve.folder("ws-b").string()}, {"backupModels", more}});
  ASSERT_FALSE(second.empty());
  int64_t other = serve.send(second, "go");
  ASSERT_EQ(serve.wait_task_end(other), "done") << serve.fake_log_text();
  EXPECT_EQ(system_notes(serve, second).back(),
            "Switched to backup model gpt-6-luna on codex: You've hit your limit \u00b7 resets 3pm");
  EXPECT_EQ(starts(serve, "claude").size(), 2u);  // no claude run on the cooling model
}

TEST_F(FailedTurns, AnOutageOfAServiceAgentIsRetriedOnlyWhenTheTryDidNothing) {
  struct Row {
    const char* name;
    Json steps;
    std::string status;
    std::string note;
  } rows[] = {
      {"nothing done", Json::array({limit_step("API Error: 529 overloaded")}), "queued",
       "Provider outage: API Error: 529 overloaded. Nothing was done yet; trying again at "},
      {"after a tool call",
       Json::array({Json{{"tool", "Bash"}, {"input", {{"command", "ls"}}}, {"result", "a.txt"}},
                    limit_step("API Error: 529 overloaded")}),
       "failed", "Interrupted by a provider outage after 1 tool call(s): "},
      {"not signed in", Json::array({limit_step("Unauthorized: the request timed out")}), "failed", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClaudeServe serve(json::write(Json{{"steps", row.steps}}), env());
    ASSERT_TRUE(serve.ready()) << serve.why();
    std::string agent = agent_of(serve, Json{{"name", "Svc"}, {"provider", "codex"}, {"access", "edit"},
                                             {"workspace", serve.folder("ws-svc").string()}});
    ASSERT_FALSE(agent.empty());
    serve.db()
        .execute("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('r1', ?1, 1, 1)", agent)
        .value();
    int64_t task = serve.send(agent, "go");
    ASSERT_GT(task, 0);
    if (row.status == "queued") {
      auto hold = wait_hold(serve, task);
      ASSERT_TRUE(hold) << serve.fake_log_text();
      EXPECT_EQ((*hold)["cause"], "provider_outage");
      EXPECT_EQ(serve.task_status(task), "queued");
    } else {
      EXPECT_EQ(serve.wait_task_end(task), row.status) << serve.fake_log_text();
      EXPECT_TRUE(holds(serve).empty());
    }
    auto notes = system_notes(serve, agent);
    bool found = false;
    for (const auto& n : notes) found |= !row.note.empty() && n.starts_with(row.note);
    if (row.note.empty()) {
      for (const auto& n : notes) {
        EXPECT_FALSE(n.starts_with("Provider outage") || n.starts_with("Interrupted")) << n;
      }
    } else {
      EXPECT_TRUE(found) << json::write(Json(notes));
    }
    if (row.status == "queued") {
      EXPECT_TRUE(notes.back().ends_with("Z (try 1 of 4).")) << notes.back();
    }
  }
}

struct RouteRow {
  std::string tier, source, reason, model_to;
  int64_t applied = 0;
};

RouteRow newest_route(ClaudeServe& serve, const std::string& agent) {
  auto db = serve.db();
  auto st = db.query("SELECT IFNULL(tier, ''), source, reason, IFNULL(model_to, ''), applied FROM route_log "
                     "WHERE agent_id = ?1 ORDER BY id DESC LIMIT 1",
                     agent)
                .value();
  RouteRow r;
  if (st.step().value_or(false)) r = {st.text(0), st.text(1), st.text(2), st.text(3), st.int64(4)};
  return r;
}

TEST_F(FailedTurns, ASimpleTurnOfAnOpusAgentIsRoutedToTheLightModel) {
  Json scenario{{"runs", Json::array({
                             Json{{"match", Json::array({"claude-haiku-5-5"})}, {"steps", answer_steps("went on")}},
                             Json{{"match", Json::array({"--output-format"})}, {"steps", answer_steps("on my own model")}},
                             Json{{"match", Json::array({"exec"})}, {"steps", answer_steps("codex here")}},
                         })}};
  ClaudeServe serve(json::write(scenario), env());
  ASSERT_TRUE(serve.ready()) << serve.why();
  auto routed = [&](const std::string& name, const std::string& provider, const std::string& mode) {
    std::string id = agent_of(serve, Json{{"name", name}, {"provider", provider}, {"model", provider == "claude" ? "opus" : "gpt-6"},
                                          {"workspace", serve.folder("ws-" + name).string()}});
    EXPECT_TRUE(serve.rpc("set_agent_savers", Json{{"id", id}, {"patch", {{"route", mode}}}})) << name;
    return id;
  };
  std::string ada = routed("Ada", "claude", "auto");
  int64_t task = send_in(serve, ada, new_thread(serve, ada), "continue");
  ASSERT_EQ(serve.wait_task_end(task), "done") << serve.fake_log_text();
  auto r = newest_route(serve, ada);
  EXPECT_EQ(r.tier + "|" + r.source + "|" + r.reason + "|" + r.model_to + "|" + std::to_string(r.applied),
            "light|rule|simple turn (continue)|claude-haiku-5-5|1");
  auto claude = starts(serve, "claude");
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(value_after(claude[0], "--model"), "claude-haiku-5-5");
  {
    auto db = serve.db();
    EXPECT_EQ(db.query_value<std::string>("SELECT route_tier FROM tasks WHERE id = ?1", task).value().value_or(""),
              "light");
  }

  // "shadow" logs the same decision and keeps the agent's model.
  std::string bea = routed("Bea", "claude", "shadow");
  int64_t shadow = send_in(serve, bea, new_thread(serve, bea), "continue");
  ASSERT_EQ(serve.wait_task_end(shadow), "done") << serve.fake_log_text();
  r = newest_route(serve, bea);
  EXPECT_EQ(r.model_to + "|" + std::to_string(r.applied), "claude-haiku-5-5|0");
  claude = starts(serve, "claude");
  ASSERT_EQ(claude.size(), 2u);
  EXPECT_EQ(value_after(claude[1], "--model"), "opus");

  // A codex agent is logged with its reason and left alone.
  std::string cid = routed("Cid", "codex", "auto");
  int64_t codex = serve.send(cid, "continue");
  ASSERT_EQ(serve.wait_task_end(codex), "done") << serve.fake_log_text();
  r = newest_route(serve, cid);
  EXPECT_EQ(r.source + "|" + r.reason + "|" + std::to_string(r.applied), "bypass|the provider is not claude|0");
}

TEST_F(FailedTurns, ARoutedTurnThatHitsAUsageLimitStillHolds) {
  Json scenario{{"steps", Json::array({limit_step("You've hit your limit \u00b7 resets 3pm")})}};
  ClaudeServe serve(json::write(scenario), env());
  ASSERT_TRUE(serve.ready()) << serve.why();
  std::string ada = agent_of(serve, Json{{"name", "Ada"}, {"provider", "claude"}, {"model", "opus"},
                                         {"workspace", serve.folder("ws-ada").string()}});
  ASSERT_TRUE(serve.rpc("set_agent_savers", Json{{"id", ada}, {"patch", {{"route", "auto"}}}}));
  int64_t task = send_in(serve, ada, new_thread(serve, ada), "continue");
  auto hold = wait_hold(serve, task);
  ASSERT_TRUE(hold) << serve.fake_log_text();
  EXPECT_EQ((*hold)["model"], "claude-haiku-5-5");  // the model the turn ran
  EXPECT_EQ(serve.task_status(task), "queued");
}

}  // namespace
}  // namespace pellakin::e2e
