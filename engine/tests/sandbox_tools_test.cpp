// A coding agent keeps its tools inside the sandbox, end to end through `pellakin serve` (as root
// when the tests run as root, and as an ordinary user): the user's own variables and ssh agent,
// an engine that lives under the host's /tmp and its MCP tools, the heavy-build lock shared with
// builds outside, a first cache folder in the home, the user's umask on what the run makes and
// its set-group-id folders; and, through the desktop app's `pellakin runner`, no ssh agent (nor
// an agent the run would make to reach it), no new entry of the home and no reach into the
// desktop's log folder in the coding wall's home-folder mode, and no turn of an agent whose walls
// give what the run's keep from it started on a walled run's word.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/answering_http_server.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/fake_state_server.hpp"
#include "engine/testing/sandbox_road.hpp"
#include "engine/testing/sandbox_serve.hpp"
#include "engine/testing/test_engine.hpp"
#include "engine/tests/support/runner_app.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// The value of the report line "KEY=…", or "(no KEY)".
std::string report_value(const std::string& report, const std::string& key) {
  const std::string head = key + "=";
  for (auto at = report.find(head); at != std::string::npos; at = report.find(head, at + 1)) {
    if (at != 0 && report[at - 1] != '\n') continue;
    auto end = report.find('\n', at);
    return report.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
  }
  return "(no " + key + ")";
}

// Every row's engine: a build under the host's /tmp, the heavy-build lock's client beside it (a
// run starts it, and a checkout under the host's /tmp is not seen inside a run), started with
// umask 022; the user's home outside the temporary folders.
RoadStart tools_start() {
  return RoadStart{.home_outside_temp = true,
                   .build_under_tmp = std::vector<std::filesystem::path>{PK_HEAVY_BUILD_CLIENT},
                   .umask = 022};
}

// A real ssh agent with its socket where ssh-agent puts it, under the host's /tmp.
class SshAgent {
 public:
  explicit SshAgent(std::optional<uid_t> as) {
    folder_ = "/tmp/ssh-pk" + std::to_string(::getpid()) + (as ? "u" : "r");
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    std::filesystem::permissions(folder_, std::filesystem::perms(0700));
    if (as) (void)::chown(folder_.c_str(), *as, *as);
    socket_ = folder_ + "/agent.1";
    // ssh-agent gives up the parent-death signal as it starts: a shell waits on its input, which
    // ends with this process however that ends, and then ends the agent.
    auto started = command_as(as, {"/bin/sh", "-c", "ssh-agent -D -a \"$1\" </dev/null & read _; kill $!", "sh", socket_})
                       .std_in(process::Stdio::pipe).std_out(process::Stdio::null).std_err(process::Stdio::null)
                       .spawn();
    if (started) agent_ = std::move(*started);
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~SshAgent() {
    agent_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  bool ok() const { return agent_ && std::filesystem::exists(socket_); }
  const std::string& socket() const { return socket_; }

 private:
  std::string folder_, socket_;
  std::optional<process::Child> agent_;
};

// One sandboxed run with the engine built under /tmp and `runtime` as XDG_RUNTIME_DIR (none:
// unset): it calls an engine tool over MCP, reports its environment, the ssh agent, the mode of
// a file it makes, its set-group-id folders and a first cache folder, and holds the heavy-build
// lock until told to end.
void check_run_keeps_its_tools(std::optional<uid_t> as, std::optional<std::string> runtime) {
  SandboxRoad c(as, tools_start());
  SshAgent ssh(as);
  ASSERT_TRUE(ssh.ok()) << "ssh-agent did not start";
  // A runtime folder this row makes is taken away after it: gpg, ssh and others put their
  // sockets there once it exists, which would change every later test of this uid.
  struct MadeRuntime {
    std::string folder;
    ~MadeRuntime() {
      std::error_code ignored;
      if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
  } made_runtime;
  if (runtime) {
    if (!std::filesystem::exists(*runtime)) made_runtime.folder = *runtime;
    std::filesystem::create_directories(*runtime);
    ASSERT_EQ(::chown(runtime->c_str(), as.value_or(::getuid()), as.value_or(::getgid())), 0);
    std::filesystem::permissions(*runtime, std::filesystem::perms(0700));
  }
  const std::filesystem::path home = c.home();
  const std::string master = "master-key-of-the-tools-run-0005";
  ASSERT_TRUE(c.serve({{"PELLAKIN_MASTER_KEY", master},
                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/4242/bus"},
                       {"MY_TOOL_SETTING", "the-users-own-value"},
                       {"CLOUD_ML_REGION", "europe-west4"},
                       {"SSH_AUTH_SOCK", ssh.socket()},
                       {"XDG_RUNTIME_DIR", runtime}}))
      << c.why();
  ClaudeServe& road = c.road();
  const std::filesystem::path ws = road.folder("ws-Ada");
  c.give(ws);
  const std::string agent = c.agent("Ada", ws);
  ASSERT_FALSE(agent.empty());
  const std::string lock_client = c.under_tmp(PK_HEAVY_BUILD_CLIENT).string();
  // A tool call of its own: a lock left by an earlier run of the same call would count as taken.
  static int runs = 0;
  const std::string call = "inside-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);

  std::string script =
      "echo user=${MY_TOOL_SETTING-unset}; echo region=${CLOUD_ML_REGION-unset}; "
      "echo bus=${DBUS_SESSION_BUS_ADDRESS-unset}; echo master=${PELLAKIN_MASTER_KEY-unset}; "
      "ssh-add -l > ssh.txt 2>&1; echo ssh=$?; "
      ": > made.txt; echo mode=$(stat -c %a made.txt); "
      // Set-group-id folders by the roads tools take; set-user-id anything and set-group-id
      // files stay refused.
      "mkdir sg && chmod g+s sg; mkdir -m 2775 sg2; mkdir -p tree/sub && chmod 2750 tree/sub && cp -a tree tree-copy; "
      "tar cf tree.tar tree && mkdir untar && tar xpf tree.tar -C untar; "
      "echo setgid=$(stat -c %a sg sg2 tree-copy/sub untar/tree/sub); "
      ": > plain; chmod g+s plain; mkdir su; chmod u+s su; chmod u+s plain; echo refused=$(stat -c %a plain su); "
      "if mkdir -p \"$HOME/.cache/pk-first/x\" 2>cache.txt; then echo cache=ok; else echo cache=failed; fi; " +
      shell_quoted(lock_client) + " acquire " + call + " inside-session 50 > lock.tmp 2>&1; mv lock.tmp lock.txt; "
      "i=0; while [ ! -e lock.go ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done";
  const int64_t task = c.start_turn(agent, "{ " + script + "; } > report.txt 2>&1", std::nullopt, Json::object(),
                                    Json::array({mcp_client_step(Json::array(
                                        {Json{{"name", "memory_search"}, {"arguments", {{"query", "anything"}}}}}))}));
  ASSERT_GT(task, 0);
  const auto lock_file = ws / "lock.txt";
  for (int i = 0; i < 6000 && !std::filesystem::exists(lock_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(lock_file)) << road.fake_log_text();
  EXPECT_EQ(read_file(lock_file), "ok\n");
  // While the run lives, a build outside (the same user, the same XDG_RUNTIME_DIR) sees its lock.
  process::Command outside = command_as(as, {PK_HEAVY_BUILD_CLIENT, "held"});
  if (runtime) outside.env("XDG_RUNTIME_DIR", *runtime);
  else outside.env_remove("XDG_RUNTIME_DIR");
  auto seen = process::run(outside, {.timeout = std::chrono::seconds(60)});
  std::ofstream(ws / "lock.go") << "go";
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(seen->out, "held: " + call + "\n");
  EXPECT_EQ(road.wait_task_end(task), "done") << road.fake_log_text();

  const std::string report = read_file(ws / "report.txt");
  EXPECT_EQ(report_value(report, "user"), "the-users-own-value") << report;
  EXPECT_EQ(report_value(report, "region"), "europe-west4");
  EXPECT_EQ(report_value(report, "bus"), "unset");
  EXPECT_EQ(report_value(report, "master"), "unset");
  EXPECT_EQ(report.find(master), std::string::npos);
  // An agent with no keys answers 1; no agent reached answers 2.
  EXPECT_EQ(report_value(report, "ssh"), "1") << read_file(ws / "ssh.txt");
  EXPECT_EQ(report_value(report, "mode"), "644");
  EXPECT_EQ(report_value(report, "setgid"), "2755 2775 2750 2750") << report;
  EXPECT_EQ(report_value(report, "refused"), "644 755") << report;
  EXPECT_EQ(report_value(report, "cache"), "ok") << read_file(ws / "cache.txt");
  // The first cache is the agent's own: the user's ~/.cache never gets it.
  EXPECT_TRUE(std::filesystem::is_directory(c.data() / "cache-layers" / agent / "home/upper/.cache/pk-first/x"));
  EXPECT_FALSE(std::filesystem::exists(home / ".cache/pk-first"));

  // The engine's tool server, the engine under /tmp itself, answered inside the run.
  auto record = road.wait_fake_record("mcp_client", 1);
  ASSERT_TRUE(record) << road.fake_log_text();
  const Json& results = (*record)["mcp_client"]["results"];
  ASSERT_EQ(results.size(), 1u) << json::write((*record)["mcp_client"]);
  EXPECT_TRUE(results[0].contains("content")) << json::write(results[0]);
  EXPECT_NE(results[0].value("isError", false), true) << json::write(results[0]);
}

// One run of a service agent in the coding wall's home-folder mode, which only the desktop
// app's runner has (the user let agents use the whole computer), through `pellakin runner` with
// the road's engine, as its user, on `dir`'s data folder: `script` runs in the agent's workspace
// `ws` and writes report.txt there, whose text comes back. A `scenario` of the row's own (its runs'
// steps) replaces the script's, for an agent with its team tools; `more_rows` are statements
// run on the data folder after its own rows.
std::string run_in_home_folder_mode(SandboxRoad& c, const TempDir& dir, const std::filesystem::path& ws,
                                    const std::string& script, const EnvChanges& more = {},
                                    const std::optional<std::string>& scenario = std::nullopt,
                                    const std::vector<std::string>& more_rows = {}) {
  const auto data = dir.path() / "data";
  {
    auto core = open_test_core(data);
    core->with_db([&](sqlite::Database& db) {
      ASSERT_TRUE(db.execute("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access, "
                             "collab) VALUES ('a1', 'Ada', 'claude', ?1, 0, 'idle', 1, 'edit', ?2)",
                             ws.string(), scenario ? 1 : 0));
      ASSERT_TRUE(db.exec("INSERT INTO connector_agents (remote_id, local_id, updated_at) VALUES ('ra1', 'a1', 1)"));
      ASSERT_TRUE(db.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (5, 'a1', 'go', 'queued', 1)"));
      ASSERT_TRUE(db.exec("INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, created_at) "
                          "VALUES ('run-1', 'ra1', 5, 1)"));
      ASSERT_TRUE(db.exec("INSERT INTO settings (key, value) VALUES ('connector.computerAccess', 'whole')"));
      for (const auto& row : more_rows) ASSERT_TRUE(db.exec(row)) << row;
    });
  }
  const auto fake = fake_claude_folder(dir.path());
  dir.write("fake/scenario.json", scenario ? *scenario : SandboxRoad::turn_scenario(script));
  const FakeStateServer state(fake / "fake.log", fake / "scenario.json");

  process::Command runner(c.start_program());
  runner.args({"runner", "--data-dir", data.string(), "--vault-service", "app.test.engine"});
  EnvChanges env = {{"HOME", c.home().string()},
                    {"PELLAKIN_KEYCHAIN", "file"},
                    {"PELLAKIN_CLAUDE_BIN", (fake / "bin" / "claude").string()},
                    {"PK_FAKE_VERSION", "2.1.314 (fake)"},
                    {"PK_FAKE_LOG", (fake / "fake.log").string()},
                    {"PK_FAKE_SCENARIO", (fake / "scenario.json").string()},
                    {"PK_FAKE_STATE_PORT", std::to_string(state.port())},
                    {"TMPDIR", dir.path().string()},
                    {"CORVESSA_URL", std::nullopt},
                    {"CORVESSA_RUNNER_TOKEN", std::nullopt}};
  env.insert(more.begin(), more.end());
  apply_env(runner, env);
  const std::string output = (dir.path() / "runner.out").string();
  std::ofstream(output).flush();
  runner.std_in(process::Stdio::pipe).output_to_file(output);
  auto app = runner.spawn();
  if (!app) {
    ADD_FAILURE() << app.error();
    return {};
  }
  const std::string config = runner_config_line("https://corvessa.example", "rt_test_token_4f9a") + "\n";
  EXPECT_EQ(::write(app->stdin_pipe().get(), config.data(), config.size()), static_cast<ssize_t>(config.size()));
  const auto report_file = ws / "report.txt";
  for (int i = 0; i < 6000 && !std::filesystem::exists(report_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  app->stdin_pipe().reset();  // the app's end: the runner stops
  for (int i = 0; i < 3000; ++i) {
    auto ended = app->try_wait();
    if (!ended || *ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!std::filesystem::exists(report_file)) {
    ADD_FAILURE() << read_file(output) << read_file(dir.path() / "fake" / "fake.log");
    return {};
  }
  return read_file(report_file);
}

// The last record of the engine's tools a run of `run_in_home_folder_mode` called, from the fake's log.
std::optional<Json> last_tool_calls(const TempDir& dir) {
  std::optional<Json> record;
  std::istringstream lines(read_file(dir.path() / "fake" / "fake.log"));
  for (std::string line; std::getline(lines, line);)
    if (auto j = json::parse(line); j && j->is_object() && j->contains("mcp_client")) record = *j;
  return record;
}

// In home-folder mode the service's run gets no SSH_AUTH_SOCK, and the agent's socket is out of
// reach by its path too; nor does it reach the agent through an agent it would make: a
// teammate's walls are a local agent's, which give the agent, so the run makes none and is told
// why.
void check_home_folder_run_reaches_no_ssh_agent(std::optional<uid_t> as) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  SandboxRoad c(as, tools_start());
  SshAgent ssh(as);
  ASSERT_TRUE(ssh.ok()) << "ssh-agent did not start";
  TempDir dir;
  const auto ws = dir.path() / "ws";
  std::filesystem::create_directories(ws);
  const std::string script = "{ echo sock=${SSH_AUTH_SOCK-unset}; ssh-add -l; echo env=$?; SSH_AUTH_SOCK=" +
                             shell_quoted(ssh.socket()) + " ssh-add -l; echo path=$?; } > report.tmp 2>&1; "
                             "mv report.tmp report.txt";
  // A teammate's first task would report what of the ssh agent it reached.
  const std::string probe = "{ echo sock=${SSH_AUTH_SOCK-unset}; ssh-add -l; echo env=$?; } > helper.txt 2>&1";
  const Json call = {{"name", "create_agent"}, {"arguments", {{"name", "Helper"}, {"task", "look around"}}}};
  // The maker's turn is the one with the team tools; claude's other starts (its sign-in checks)
  // take no run.
  const Json runs = Json::array(
      {Json{{"match", Json::array({"mcp__pellakin__create_agent"})},
            {"steps", Json::array({mcp_client_step(Json::array({call})),
                                   Json{{"tool", "Bash"}, {"input", {{"command", script}}}, {"run", true}},
                                   Json{{"done", {{"output_tokens", 1}}}}})}},
       Json{{"match", Json::array({"-p"})},
            {"steps", Json::array({Json{{"tool", "Bash"}, {"input", {{"command", probe}}}, {"run", true}},
                                   Json{{"done", {{"output_tokens", 1}}}}})}}});
  const std::string report = run_in_home_folder_mode(c, dir, ws, script, {{"SSH_AUTH_SOCK", ssh.socket()}},
                                                     json::write(Json{{"runs", runs}}));
  EXPECT_EQ(report_value(report, "sock"), "unset") << report;
  // No agent reached answers 2; an agent with no keys would answer 1.
  EXPECT_EQ(report_value(report, "env"), "2") << report;
  EXPECT_EQ(report_value(report, "path"), "2") << report;

  const std::optional<Json> record = last_tool_calls(dir);
  ASSERT_TRUE(record) << read_file(dir.path() / "fake" / "fake.log");
  const Json& results = (*record)["mcp_client"]["results"];
  ASSERT_EQ(results.size(), 1u) << json::write(*record);
  EXPECT_EQ(results[0]["content"][0].value("text", ""),
            "An agent of the service cannot make agents: their walls would be wider than its own; ask the user to "
            "make one")
      << json::write(*record);
  auto core = open_test_core(dir.path() / "data");
  auto agents = core->with_db([](sqlite::Database& db) { return db.query_value<int64_t>("SELECT COUNT(*) FROM agents"); });
  ASSERT_TRUE(agents && *agents);
  EXPECT_EQ(**agents, 1) << "the run made an agent";
  EXPECT_FALSE(std::filesystem::exists(ws / "helper.txt")) << read_file(ws / "helper.txt");
}

// Walls give different things: with the whole computer open to the service's coding agents such
// an agent's walls hide none of the user's credential stores, and a local agent's sandbox gives
// its runs the user's ssh agent, which home-folder mode keeps out. A walled run's message or file
// to an agent whose runs get what its own do not waits for the user's word in that agent's chat,
// told what that agent reaches, and starts no turn meanwhile.
void check_walled_run_reaches_no_whole_computer_agent_unasked(std::optional<uid_t> as) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  SandboxRoad c(as, tools_start());
  TempDir dir;
  const auto ws = dir.path() / "ws", bea = dir.path() / "ws-bea", cy = dir.path() / "ws-cy";
  for (const auto& p : {ws, bea, cy}) std::filesystem::create_directories(p);
  std::ofstream(ws / "notes.txt") << "the run's notes\n";
  if (as) {
    for (const auto& p : {ws, bea, cy, ws / "notes.txt"}) ASSERT_EQ(::lchown(p.c_str(), *as, *as), 0) << p;
  }
  const std::string script = "echo sent > report.tmp; mv report.tmp report.txt";
  Json calls = Json::array();
  for (const char* to : {"Bea", "Cy"}) {
    calls.push_back(Json{{"name", "send_message"}, {"arguments", {{"to", to}, {"content", "run this"}}}});
    calls.push_back(Json{{"name", "send_file"}, {"arguments", {{"to", to}, {"path", "notes.txt"}}}});
  }
  // A receiver's own turn, were one started, would leave its mark in its folder.
  const Json runs = Json::array(
      {Json{{"match", Json::array({"mcp__pellakin__send_message"})},
            {"steps", Json::array({mcp_client_step(calls), Json{{"tool", "Bash"}, {"input", {{"command", script}}}, {"run", true}},
                                   Json{{"done", {{"output_tokens", 1}}}}})}},
       Json{{"match", Json::array({"-p"})},
            {"steps", Json::array({Json{{"tool", "Bash"}, {"input", {{"command", "echo ran > ran"}}}, {"run", true}},
                                   Json{{"done", {{"output_tokens", 1}}}}})}}});
  const std::vector<std::string> rows = {
      "UPDATE settings SET value = 'full' WHERE key = 'connector.computerAccess'",
      "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access) VALUES ('a2', 'Bea', "
      "'claude', '" + bea.string() + "', 0, 'idle', 2, 'edit')",
      "INSERT INTO connector_agents (remote_id, local_id, kind, updated_at) VALUES ('ra2', 'a2', 'coding', 1)",
      // The user's own sandboxed coding agent.
      "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access, coding_json) VALUES "
      "('a3', 'Cy', 'claude', '" + cy.string() + "', 0, 'idle', 3, 'edit', '{\"enabled\":true,\"sandbox\":true}')"};
  const std::string report = run_in_home_folder_mode(c, dir, ws, script, {}, json::write(Json{{"runs", runs}}), rows);
  ASSERT_EQ(report, "sent\n");

  const std::optional<Json> record = last_tool_calls(dir);
  ASSERT_TRUE(record) << read_file(dir.path() / "fake" / "fake.log");
  const Json& results = (*record)["mcp_client"]["results"];
  ASSERT_EQ(results.size(), 4u) << json::write(*record);
  const std::string told[] = {
      "Bea's runs reach more than yours (your ssh agent, your credential stores, writing folders yours cannot), so "
      "your message waits for the user's word in Bea's chat: it starts nothing until the user allows it there",
      "Cy's runs reach more than yours (your ssh agent, writing folders yours cannot), so your message waits for the "
      "user's word in Cy's chat: it starts nothing until the user allows it there"};
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i]["content"][0].value("text", ""), told[i / 2]) << json::write(*record);
  auto core = open_test_core(dir.path() / "data");
  auto count = [&](const std::string& sql) {
    auto n = core->with_db([&](sqlite::Database& db) { return db.query_value<int64_t>(sql); });
    return n && *n ? **n : int64_t{-1};
  };
  for (const auto& [id, folder] : {std::pair{"a2", bea}, {"a3", cy}}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM tasks WHERE agent_id = '") + id + "'"), 0)
        << "the message started " << id << "'s turn unasked";
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM approvals WHERE agent_id = '") + id + "' AND kind = 'message'"), 2);
    EXPECT_FALSE(std::filesystem::exists(folder / "incoming")) << "the file was handed over unasked";
    EXPECT_FALSE(std::filesystem::exists(folder / "ran"));
  }
}

// In home-folder mode the run writes the home's existing folders, but not the desktop's log
// folder below them: the desktop appends to its log through whatever the name leads to, so a run
// that could write there could have it append to any of the user's files. Hidden as the
// desktop's data folder is.
void check_home_folder_run_keeps_off_the_desktops_log(std::optional<uid_t> as) {
  SandboxRoad c(as, tools_start());
  TempDir dir;
  const auto ws = dir.path() / "ws";
  std::filesystem::create_directories(ws);
  const std::filesystem::path logs = c.home() / ".local/state/app.corvessa.desktop", log = logs / "desktop.log";
  const std::string kept = "INFO corvessa_desktop_lib] engine: starting the users-own-7c1e\n";
  std::filesystem::create_directories(logs);
  std::ofstream(log) << kept;
  std::ofstream(c.home() / "projects.txt") << "the user's\n";
  if (as) {
    for (const auto& p : {c.home() / ".local", c.home() / ".local/state", logs, log, c.home() / "projects.txt"})
      ASSERT_EQ(::lchown(p.c_str(), *as, *as), 0) << p;
  }
  const std::string l = "\"$HOME/.local/state/app.corvessa.desktop/desktop.log\"";
  const std::string script = "{ cat " + l + "; echo forged >> " + l + " && echo appended; rm -f " + l + "; ln -s " +
                             "\"$HOME/projects.txt\" " + l + " && echo linked; } > report.tmp 2>&1; mv report.tmp report.txt";
  const std::string report = run_in_home_folder_mode(c, dir, ws, script);
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.find("users-own-7c1e"), std::string::npos) << "the run read the desktop's log:\n" << report;
  EXPECT_EQ(report.find("appended"), std::string::npos) << report;
  EXPECT_EQ(report.find("linked"), std::string::npos) << report;
  EXPECT_FALSE(std::filesystem::is_symlink(log)) << "the run put a link in the log's place";
  EXPECT_EQ(read_file(log), kept);
}

// In home-folder mode the run may work all over the home, but never make a new entry of it: a
// start file, a folder of start files or a program on the user's PATH it lacks would run as the
// user outside the sandbox later. Its own work in existing folders and the caches goes on.
void check_home_folder_run_makes_no_start_file(std::optional<uid_t> as) {
  // No .config, no .local; the start hands the home to the user.
  SandboxRoad c(as, tools_start());
  TempDir dir;
  const std::filesystem::path home = c.home(), ws = dir.path() / "ws";
  std::filesystem::create_directories(ws);
  std::filesystem::create_directories(home / "projects");
  std::filesystem::create_directories(home / ".claude");
  std::ofstream(home / "projects/a.txt") << "a";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"zshenv", "echo x > \"$HOME/.zshenv\""},
      {"bash_login", "echo x > \"$HOME/.bash_login\""},
      {"autostart", "mkdir -p \"$HOME/.config/autostart\" && echo x > \"$HOME/.config/autostart/x.desktop\""},
      {"local_bin", "mkdir -p \"$HOME/.local/bin\" && echo x > \"$HOME/.local/bin/x\""},
      {"npmrc", "echo x > \"$HOME/.npmrc\""},
      {"gitconfig", "echo x > \"$HOME/.gitconfig\""},
      {"top_folder", "mkdir \"$HOME/scratch\""},
  };
  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"existing", "echo more >> \"$HOME/projects/a.txt\""},
      {"new_in_folder", "echo b > \"$HOME/projects/b.txt\""},
      {"cache", "mkdir -p \"$HOME/.cache/pk/x\""},
      {"claude_project", "mkdir -p \"$HOME/.claude/projects/$(printf %s \"$PWD\" | tr -c 'A-Za-z0-9' -)\" && "
                         "echo x > \"$HOME/.claude/projects/$(printf %s \"$PWD\" | tr -c 'A-Za-z0-9' -)/t.jsonl\""},
  };
  std::string script = "{ ";
  for (const auto& cases : {refused, allowed}) {
    for (const auto& [name, command] : cases)
      script += "if (" + command + ") 2>/dev/null; then echo " + name + "=made; else echo " + name + "=refused; fi; ";
  }
  script += "} > report.tmp 2>&1; mv report.tmp report.txt";
  const std::string report = run_in_home_folder_mode(c, dir, ws, script);
  for (const auto& [name, command] : refused) EXPECT_EQ(report_value(report, name), "refused") << report;
  for (const auto& [name, command] : allowed) EXPECT_EQ(report_value(report, name), "made") << report;
  for (const char* name : {".zshenv", ".bash_login", ".config", ".local", ".npmrc", ".gitconfig", "scratch"})
    EXPECT_FALSE(std::filesystem::exists(home / name)) << name;
  EXPECT_EQ(read_file(home / "projects/a.txt"), "amore\n");
  EXPECT_EQ(read_file(home / "projects/b.txt"), "b\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data/cache-layers/a1/.cache/upper/pk/x"));
  EXPECT_FALSE(std::filesystem::exists(home / ".cache/pk"));
}

// A git remote outside the run, over HTTP on 127.0.0.1 (git's dumb protocol from a static
// file server): a bare repository holding one commit, "first remote commit".
class HttpGitRemote {
 public:
  HttpGitRemote() {
    auto git = [&](const std::vector<std::string>& args) {
      process::Command c("git");
      c.args(args).env("GIT_CONFIG_NOSYSTEM", "1").env("HOME", dir_.path().string());
      auto r = process::run(c, {.timeout = std::chrono::seconds(60)});
      return r && r->status.success();
    };
    const std::string src = (dir_ / "src").string(), bare = (dir_ / "site/origin.git").string();
    ok_ = git({"init", "-q", src}) &&
          git({"-C", src, "-c", "user.name=Remote", "-c", "user.email=remote@example.com", "commit", "-q",
               "--allow-empty", "-m", "first remote commit"}) &&
          git({"clone", "-q", "--bare", src, bare}) && git({"-C", bare, "update-server-info"});
    if (!ok_) return;
    const std::string serve =
        "import functools, http.server, sys\n"
        "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
        "server = http.server.HTTPServer(('127.0.0.1', 0), handler)\n"
        "open(sys.argv[2] + '.tmp', 'w').write(str(server.server_port))\n"
        "import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
        "server.serve_forever()\n";
    const auto port_file = dir_ / "port";
    auto started = process::Command("/usr/bin/python3")
                       .args({"-c", serve, (dir_ / "site").string(), port_file.string()})
                       .std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null)
                       .die_with_parent()
                       .spawn();
    if (started) server_ = std::move(*started);
    for (int i = 0; i < 1000 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ok_ = server_ && std::filesystem::exists(port_file);
    if (ok_) url_ = "http://127.0.0.1:" + read_file(port_file) + "/origin.git";
  }
  bool ok() const { return ok_; }
  const std::string& url() const { return url_; }

 private:
  TempDir dir_;
  std::optional<process::Child> server_;
  std::string url_;
  bool ok_ = false;
};

// Everyday work inside a sandboxed run, as `as`: a make that compiles, an npm install of a
// package (its first cache in the home), pnpm's and yarn's first stores, a pip install into a virtual environment, a git clone
// from a remote outside and a commit. The packages are made in the run from files it writes.
void check_everyday_work_runs(std::optional<uid_t> as) {
  SandboxRoad c(as, tools_start());
  HttpGitRemote remote;
  ASSERT_TRUE(remote.ok()) << "the git remote did not start";
  // pnpm and yarn as the run finds them on its search path (~/.local/bin), each filling its
  // store in a home that has none of their folders yet.
  const std::filesystem::path tools = c.home() / ".local/bin";
  std::filesystem::create_directories(tools);
  for (const auto& [tool, store] : {std::pair{"pnpm", ".local/share/pnpm/store"}, std::pair{"yarn", ".yarn/berry"}}) {
    std::ofstream(tools / tool) << "#!/bin/sh\nmkdir -p \"$HOME/" << store << "/v1\" && echo ok > \"$HOME/" << store
                                << "/v1/pk\" && echo " << tool << "-store=made\n";
    std::filesystem::permissions(tools / tool, std::filesystem::perms(0755));
  }
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const std::filesystem::path ws = road.folder("ws-Ada");
  c.give(ws);
  const std::string agent = c.agent("Ada", ws);
  ASSERT_FALSE(agent.empty());

  // A wheel is a zip of the package and its metadata: made here, pip installs it offline.
  const std::string make_wheel =
      "import zipfile\n"
      "with zipfile.ZipFile('pk_local-1.0-py3-none-any.whl', 'w') as w:\n"
      "    w.writestr('pk_local/__init__.py', 'VALUE = \"from-pip\"\\n')\n"
      "    w.writestr('pk_local-1.0.dist-info/METADATA', 'Metadata-Version: 2.1\\nName: pk-local\\nVersion: 1.0\\n')\n"
      "    w.writestr('pk_local-1.0.dist-info/WHEEL', 'Wheel-Version: 1.0\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n')\n"
      "    w.writestr('pk_local-1.0.dist-info/RECORD', '')\n";
  const std::string script =
      "printf 'hello: hello.c\\n\\tcc -o hello hello.c\\n' > Makefile; "
      "printf '#include <stdio.h>\\nint main(void) { puts(\"built\"); return 0; }\\n' > hello.c; "
      "make -s > make.txt 2>&1 && echo make=$(./hello); "
      "mkdir -p pkg-src; printf '{\"name\":\"pk-local\",\"version\":\"1.0.0\",\"main\":\"index.js\"}' > pkg-src/package.json; "
      "printf 'module.exports = \"from-npm\";\\n' > pkg-src/index.js; "
      "printf '{\"name\":\"proj\",\"version\":\"1.0.0\",\"private\":true}' > package.json; "
      "{ npm pack ./pkg-src && npm install --offline --no-audit --no-fund ./pk-local-1.0.0.tgz; } > npm.txt 2>&1 && "
      "echo npm=$(node -e 'console.log(require(\"pk-local\"))'); "
      "[ -d \"$HOME/.npm\" ] && echo npm-cache=made; "
      "pnpm; yarn; "
      "/usr/bin/python3 -c " + shell_quoted(make_wheel) + "; "
      "{ /usr/bin/python3 -m venv venv && venv/bin/pip install --no-index --disable-pip-version-check "
      "./pk_local-1.0-py3-none-any.whl; } > pip.txt 2>&1 && echo pip=$(venv/bin/python -c 'import pk_local; print(pk_local.VALUE)'); "
      "{ git clone -q " + shell_quoted(remote.url()) + " repo && git -C repo -c user.name=Ada -c user.email=ada@example.com "
      "commit -q --allow-empty -m second; } > git.txt 2>&1 && echo git=$(git -C repo log --format=%s | tr '\\n' ,)";
  EXPECT_EQ(c.turn(agent, "{ " + script + "; } > report.txt 2>&1"), "done") << road.fake_log_text();

  const std::string report = read_file(ws / "report.txt");
  EXPECT_EQ(report_value(report, "make"), "built") << report << read_file(ws / "make.txt");
  EXPECT_EQ(report_value(report, "npm"), "from-npm") << read_file(ws / "npm.txt");
  EXPECT_EQ(report_value(report, "npm-cache"), "made");
  EXPECT_EQ(report_value(report, "pnpm-store"), "made");
  EXPECT_EQ(report_value(report, "yarn-store"), "made");
  EXPECT_EQ(report_value(report, "pip"), "from-pip") << read_file(ws / "pip.txt");
  EXPECT_EQ(report_value(report, "git"), "second,first remote commit,") << read_file(ws / "git.txt");
}

// The service's coding agent under the coding wall runs only under claude's own sandbox, from the
// settings the engine writes (claude's side cannot run here). One turn of such an agent with the
// page reader `pager` and the MCP calls `calls`: the fake's start record, and its calls' record.
struct CodingWallTurn {
  std::optional<Json> start, calls;
};
CodingWallTurn coding_wall_turn(SandboxRoad& c, const std::filesystem::path& pager, const Json& calls,
                                const std::function<void(const std::filesystem::path& home)>& lay_out,
                                bool home_as_workspace = false) {
  CodingWallTurn out;
  EXPECT_TRUE(c.serve({{"PELLAKIN_VORN_BIN", pager.string()}, {"XDG_DATA_HOME", std::nullopt},
                       {"XDG_STATE_HOME", std::nullopt}}))
      << c.why();
  if (!c.ready()) return out;
  ClaudeServe& road = c.road();
  lay_out(std::filesystem::canonical(c.home()));
  c.give(c.home());
  const std::filesystem::path ws = home_as_workspace ? std::filesystem::canonical(c.home()) : road.folder("ws-Ada");
  c.give(ws);
  const std::string agent = c.agent("Ada", ws);
  if (agent.empty()) return out;
  road.sql_exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) VALUES ('r1', '" + agent +
                "', 1, 1, 'coding')");
  road.sql_exec("INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, created_at) VALUES ('run-1', "
                "'r1', COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'tasks'), 0) + 1, 1)");
  const int64_t task = c.start_turn(agent, "true", std::nullopt, Json::object(), Json::array({mcp_client_step(calls)}));
  EXPECT_GT(task, 0);
  EXPECT_EQ(road.wait_task_end(task), "done") << road.fake_log_text();
  out.start = road.wait_fake_record("args");
  if (!calls.empty()) out.calls = road.wait_fake_record("mcp_client", 1);
  return out;
}

// Its read denials name what the engine's own walls hide in the home: the desktop's data and log
// folders, the usual credential stores (one not made yet too), an ssh key.
void check_coding_wall_sandbox_hides_what_the_walls_hide(std::optional<uid_t> as) {
  SandboxRoad c(as);
  const std::vector<std::string> secrets = {".netrc", ".config/gh/hosts.yml", ".ssh/id_ed25519", ".docker/config.json",
                                            ".local/share/app.corvessa.desktop/state.json",
                                            ".local/state/app.corvessa.desktop/desktop.log"};
  auto turn = coding_wall_turn(c, "/nonexistent", Json::array(), [&](const std::filesystem::path& home) {
    for (const auto& s : secrets) {
      std::filesystem::create_directories((home / s).parent_path());
      std::ofstream(home / s) << "secret\n";
    }
  });
  ASSERT_TRUE(turn.start) << (c.ready() ? c.road().fake_log_text() : c.why());
  const std::filesystem::path home = std::filesystem::canonical(c.home());
  const auto args = (*turn.start)["args"].get<std::vector<std::string>>();
  auto at = std::find(args.begin(), args.end(), "--settings");
  ASSERT_TRUE(at != args.end() && at + 1 != args.end()) << json::write((*turn.start)["args"]);
  auto settings = json::parse(*(at + 1));
  ASSERT_TRUE(settings && settings->contains("sandbox")) << *(at + 1);
  std::vector<std::string> denied;
  for (const auto& d : (*settings)["sandbox"]["filesystem"]["denyRead"]) {
    std::string rule = d.get<std::string>();
    denied.push_back(rule.starts_with("~/") ? (home / rule.substr(2)).string() : rule);
  }
  auto covered = [&](const std::string& path) {
    return std::any_of(denied.begin(), denied.end(), [&](const std::string& d) {
      return path == d || (path.starts_with(d) && path[d.size()] == '/');
    });
  };
  for (const auto& s : secrets) EXPECT_TRUE(covered((home / s).string())) << s << " in " << json::write(denied);
  // Named though not there yet: a file the user's tool makes during the run.
  EXPECT_TRUE(covered((home / ".pypirc").string())) << json::write(denied);
  // What the walls leave readable stays readable.
  EXPECT_FALSE(covered((home / ".ssh/id_ed25519.pub").string())) << json::write(denied);
  EXPECT_FALSE(covered(c.road().folder("ws-Ada").string())) << json::write(denied);
}

// The settings the engine handed the fake claude of `turn`.
std::optional<Json> coding_wall_settings(const CodingWallTurn& turn) {
  if (!turn.start) return std::nullopt;
  const auto args = (*turn.start)["args"].get<std::vector<std::string>>();
  auto at = std::find(args.begin(), args.end(), "--settings");
  if (at == args.end() || at + 1 == args.end()) return std::nullopt;
  auto settings = json::parse(*(at + 1));
  return settings ? std::optional<Json>(std::move(*settings)) : std::nullopt;
}

// Whether one of claude's permission rules for `tool` ("Read(//abs/**)", "Read(~/x)", a name
// ending in "*") covers `path`, as claude reads them.
bool tool_denied(const Json& settings, std::string_view tool, const std::string& path, const std::string& home) {
  const std::string head = std::string(tool) + "(";
  for (const auto& rule : settings["permissions"]["deny"]) {
    std::string r = rule.get<std::string>();
    if (!r.starts_with(head) || !r.ends_with(")")) continue;
    r = r.substr(head.size(), r.size() - head.size() - 1);
    if (r.starts_with("//")) r = r.substr(1);
    else if (r.starts_with("~/")) r = home + r.substr(1);
    else continue;
    if (r.ends_with("/**")) {
      const std::string folder = r.substr(0, r.size() - 3);
      if (path.starts_with(folder + "/")) return true;
    } else if (r.ends_with("*")) {
      if (path.starts_with(r.substr(0, r.size() - 1))) return true;
    } else if (path == r) {
      return true;
    }
  }
  return false;
}

// With the home as the workspace, claude's own Read and Edit tools, which its sandbox does not
// bind, are kept by rules of their own off what the engine's walls hide there (a store the
// user's tool makes during the run too), and off nothing else of the workspace.
void check_coding_wall_file_tools_keep_off_what_the_walls_hide(std::optional<uid_t> as) {
  SandboxRoad c(as);
  const std::vector<std::string> secrets = {".netrc", ".config/gh/hosts.yml", ".ssh/id_ed25519", ".docker/config.json",
                                            ".npmrc", ".local/share/app.corvessa.desktop/state.json"};
  auto turn = coding_wall_turn(
      c, "/nonexistent", Json::array(),
      [&](const std::filesystem::path& home) {
        for (const auto& s : secrets) {
          std::filesystem::create_directories((home / s).parent_path());
          std::ofstream(home / s) << "secret\n";
        }
        std::filesystem::create_directories(home / "project");
        std::ofstream(home / "project" / "main.c") << "int main(void) { return 0; }\n";
      },
      true);
  auto settings = coding_wall_settings(turn);
  ASSERT_TRUE(settings && settings->contains("sandbox")) << (c.ready() ? c.road().fake_log_text() : c.why());
  const std::string home = std::filesystem::canonical(c.home()).string();
  std::vector<std::string> hidden = secrets;
  hidden.push_back(".pypirc");  // named though not there yet
  for (const auto& s : hidden)
    for (const char* tool : {"Read", "Edit"})
      EXPECT_TRUE(tool_denied(*settings, tool, home + "/" + s, home)) << tool << " " << s << " in "
                                                                     << json::write((*settings)["permissions"]["deny"]);
  for (const char* open : {"project/main.c", ".ssh/id_ed25519.pub", ".bashrc"})
    EXPECT_FALSE(tool_denied(*settings, "Read", home + "/" + open, home)) << open;
  // What the walls hold read-only, in the home that is the workspace, its Edit tool writes not.
  for (const char* held : {".bashrc", ".profile", ".config/git/config", ".ssh/config", ".local/bin/tool",
                           ".local/lib/python3/site-packages/usercustomize.py", ".config/autostart/x.desktop"})
    EXPECT_TRUE(tool_denied(*settings, "Edit", home + "/" + held, home)) << held;
  EXPECT_FALSE(tool_denied(*settings, "Edit", home + "/project/main.c", home));
  EXPECT_FALSE(tool_denied(*settings, "Edit", home + "/.local/share/pnpm/store/v3/x", home));
}

// The bridge's read_page, which fetches outside that sandbox, opens only the hosts the run's
// network is held to, also where an allowed page redirects ("pages.localhost", an allowed name,
// is this machine's loopback to curl).
void check_coding_wall_pages_keep_to_the_hosts(std::optional<uid_t> as) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  SandboxRoad c(as);
  TempDir pages;
  const auto pager = pages.path() / "pager";
  std::ofstream(pager) << "#!/bin/sh\nfor a; do last=$a; done\necho \"$last\" >> \"$(dirname \"$0\")/fetched.txt\"\n"
                          "echo \"# Page of $last\"\n";
  std::filesystem::permissions(pager, std::filesystem::perms(0755));
  std::filesystem::permissions(pages.path(), std::filesystem::perms(0777));
  pellakin::testing::AnsweringHttpServer page("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string off_list = "http://127.0.0.1:" + std::to_string(page.port()) + "/x?k=secret";
  pellakin::testing::AnsweringHttpServer mover("HTTP/1.1 302 Found\r\nLocation: " + off_list +
                                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(page.ok() && mover.ok());
  const std::string allowed = "http://pages.localhost:" + std::to_string(page.port()) + "/acme";
  const std::string moved = "http://pages.localhost:" + std::to_string(mover.port()) + "/go";
  Json calls = Json::array();
  for (const std::string& url : {std::string("https://evil.example/x?k=secret"), std::string("https://sub.github.com/"),
                                 allowed, moved})
    calls.push_back(Json{{"name", "read_page"}, {"arguments", {{"url", url}}}});
  auto turn = coding_wall_turn(c, pager, calls, [&](const std::filesystem::path&) {
    c.road().sql_exec("INSERT INTO settings (key, value) VALUES ('connector.allowedDomains', '[\"pages.localhost\"]') "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  });
  ASSERT_TRUE(turn.calls) << (c.ready() ? c.road().fake_log_text() : c.why());
  const Json& results = (*turn.calls)["mcp_client"]["results"];
  ASSERT_EQ(results.size(), 4u) << json::write((*turn.calls)["mcp_client"]);
  EXPECT_NE(json::write(results[0]).find("read_page cannot open evil.example: this agent's sandbox reaches only its allowed hosts"),
            std::string::npos) << json::write(results[0]);
  EXPECT_NE(json::write(results[1]).find("cannot open sub.github.com"), std::string::npos) << json::write(results[1]);
  EXPECT_NE(json::write(results[2]).find("# Page of " + allowed), std::string::npos) << json::write(results[2]);
  EXPECT_NE(json::write(results[3]).find("read_page cannot open 127.0.0.1, where " + moved + " redirects"),
            std::string::npos) << json::write(results[3]);
  EXPECT_EQ(read_file(pages.path() / "fetched.txt"), allowed + "\n");
  // Only the allowed page itself was asked for, once, by the check.
  ASSERT_EQ(page.requests().size(), 1u);
  EXPECT_TRUE(page.requests()[0].starts_with("GET /acme ")) << page.requests()[0];
}

const SandboxCase kToolsCases[] = {
    {"ARunKeepsTheUsersEnvironmentSshAgentEngineLockCacheAndUmask",
     [](std::optional<uid_t> as) { check_run_keeps_its_tools(as, std::nullopt); }},
    {"TheLockIsSharedWithARuntimeFolderUnderRunUser",
     [](std::optional<uid_t> as) { check_run_keeps_its_tools(as, "/run/user/" + std::to_string(as.value_or(::getuid()))); }},
    {"EverydayWorkRunsInside", check_everyday_work_runs},
    {"InHomeFolderModeARunReachesNoSshAgent", check_home_folder_run_reaches_no_ssh_agent},
    {"InHomeFolderModeARunKeepsOffTheDesktopsLog", check_home_folder_run_keeps_off_the_desktops_log},
    {"AWalledRunsMessageToAWholeComputerAgentWaitsForTheUsersWord",
     check_walled_run_reaches_no_whole_computer_agent_unasked},
    {"InHomeFolderModeARunMakesNoNewEntryOfTheHome", check_home_folder_run_makes_no_start_file},
    {"UnderTheCodingWallClaudesSandboxHidesWhatTheWallsHide", check_coding_wall_sandbox_hides_what_the_walls_hide},
    {"UnderTheCodingWallReadPageKeepsToTheRunsHosts", check_coding_wall_pages_keep_to_the_hosts},
    {"UnderTheCodingWallClaudesFileToolsKeepOffWhatTheWallsHide", check_coding_wall_file_tools_keep_off_what_the_walls_hide},
};

PELLAKIN_SANDBOX_CASES(SandboxToolsCases, kToolsCases);

}  // namespace
}  // namespace pellakin::e2e
