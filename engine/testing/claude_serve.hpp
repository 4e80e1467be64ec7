#pragma once
// A running `pellakin serve` whose claude agents run the scripted fake claude, with one device
// paired the owner's way (`pellakin serve pair`), driven through /rpc.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/testing/http_client.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/testing/engine_process.hpp"
#include "engine/testing/fake_state_server.hpp"
#include "engine/testing/serve_process.hpp"

namespace pellakin::testing {

// The scripted claude's own folder in `dir`: "fake", with the program linked as its "bin/claude"
// (start it by that path) and room for its scenario and log. A sandboxed run is shown the
// install of the program it starts, wherever its TMPDIR is its own, read-only: a fake that a
// walled run starts keeps its log and used runs through a FakeStateServer. Its path.
inline std::filesystem::path fake_claude_folder(const std::filesystem::path& dir) {
  const auto folder = dir / "fake";
  std::filesystem::create_directories(folder / "bin");
  std::filesystem::create_symlink(std::string(PELLAKIN_FAKES_DIR) + "/fake_claude", folder / "bin" / "claude");
  return folder;
}

// Copies into the empty folder `data` what `pellakin serve pair` leaves in one (the database with
// a pairing code); its code. Paired once for the test process, not once an engine: each copy
// spends its own one-use code, and a template five minutes into the code's ten is made again.
// Nothing when the pairing or the copy failed (the folder left empty).
inline std::optional<std::string> copy_paired_data(const std::filesystem::path& data) {
  static std::mutex guard;
  static std::unique_ptr<TempDir> paired;
  static std::string code;
  static std::chrono::steady_clock::time_point made;
  std::lock_guard lock(guard);
  if (!paired || std::chrono::steady_clock::now() - made > std::chrono::minutes(5)) {
    paired = std::make_unique<TempDir>();
    made = std::chrono::steady_clock::now();
    auto pair = run_engine({"serve", "pair", "--data-dir", (paired->path() / "data").string()});
    const std::string lead = "Pairing code: ";
    if (!pair.out.starts_with(lead)) {
      paired.reset();
      return std::nullopt;
    }
    code = pair.out.substr(lead.size(), 6);
  }
  std::error_code failed;
  for (const auto& file : std::filesystem::directory_iterator(paired->path() / "data", failed)) {
    std::filesystem::copy_file(file.path(), data / file.path().filename(), failed);
    if (failed) break;
  }
  if (!failed) return code;
  std::error_code ignored;
  for (const auto& file : std::filesystem::directory_iterator(data, ignored)) std::filesystem::remove(file.path(), ignored);
  return std::nullopt;
}

class ClaudeServe {
 public:
  // `program`: another copy of the engine to serve with. `prepare_data` gets the empty data
  // folder before anything is in it (a test mounts a file system there). `data_through_link`:
  // the data folder is named by a link to where it lies, as a home reached through a link names
  // the folder inside it.
  explicit ClaudeServe(const std::string& scenario_json,
                       const std::map<std::string, std::optional<std::string>>& extra = {},
                       std::optional<std::string> program = std::nullopt,
                       const std::function<void(const std::filesystem::path&)>& prepare_data = {},
                       bool data_through_link = false)
      : program_(std::move(program)) {
    data_ = dir_ / "data";
    if (data_through_link) {
      std::filesystem::create_directories(dir_ / "data.real");
      std::filesystem::create_directory_symlink("data.real", data_);
    }
    std::filesystem::create_directories(data_);
    if (prepare_data) prepare_data(data_);
    fake_ = fake_claude_folder(dir_.path());
    scenario_ = fake_ / "scenario.json";
    log_ = fake_ / "fake.log";
    if (auto copied = std::filesystem::is_empty(data_) ? copy_paired_data(data_) : std::nullopt) {
      code_ = *copied;
    } else {
      // What the test laid out in the data folder meets the pairing as the owner's would.
      auto pair = run_engine({"serve", "pair", "--data-dir", data_.string()});
      const std::string lead = "Pairing code: ";
      if (pair.out.starts_with(lead)) code_ = pair.out.substr(lead.size(), 6);
    }
    // A home of its own unless the test gives one: what the runs make in a home (claude's
    // project folders named after the workspaces) never lands in the real one.
    std::filesystem::create_directories(dir_ / "home");
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", (dir_ / "home").string()},
        {"PELLAKIN_CLAUDE_BIN", (fake_ / "bin" / "claude").string()},
        {"PK_FAKE_SCENARIO", scenario_.string()},
        {"PK_FAKE_LOG", log_.string()},
        {"CORVESSA_URL", std::nullopt},
        {"CORVESSA_RUNNER_TOKEN", std::nullopt},
        {"TMPDIR", dir_.path().string()},
    };
    for (const auto& [k, v] : extra) env[k] = v;
    // A test that starts its own program keeps the fake's files where its runs reach them.
    if (auto named = env["PK_FAKE_SCENARIO"]) scenario_ = *named;
    if (auto named = env["PK_FAKE_LOG"]) log_ = *named;
    state_ = std::make_unique<FakeStateServer>(log_, scenario_);
    EXPECT_NE(state_->port(), 0) << "the fake's state server does not listen";
    if (!extra.contains("PK_FAKE_STATE_PORT")) env["PK_FAKE_STATE_PORT"] = std::to_string(state_->port());
    write_scenario(scenario_json);
    env_ = env;
    start();
    if (ready_) {
      auto answer = json::parse(post("/pair", json::write(Json{{"code", code_}, {"deviceName", "e2e"}}), false));
      if (answer && answer->contains("token")) token_ = (*answer)["token"].get<std::string>();
    }
  }
  ~ClaudeServe() {
    if (serve_ && !stopped_) serve_->stop(SIGTERM);
  }
  // Stops the engine with the signal: its exit code (128 + signal when killed).
  int stop(int sig) {
    stopped_ = true;
    return serve_->stop(sig);
  }

  // A stop with the signal and a new start on the same data folder; the paired device stays.
  bool restart(int sig = SIGTERM) {
    if (serve_ && !stopped_) serve_->stop(sig);
    start();
    return ready_;
  }

  // Replaces the scenario; the fake reads it at each start.
  void write_scenario(const std::string& scenario_json) const {
    std::filesystem::create_directories(scenario_.parent_path());
    std::ofstream(scenario_, std::ios::binary | std::ios::trunc) << scenario_json;
    // Read by the fake as the engine's user, whoever that is.
    std::filesystem::permissions(scenario_, std::filesystem::perms(0644));
  }
  // Where the fake keeps its scenario (and the files beside it: "scenario.json.auth") and log.
  std::filesystem::path fake_folder() const { return scenario_.parent_path(); }

  bool ready() const { return ready_ && !token_.empty(); }
  std::string why() const { return "pair code '" + code_ + "', serve: " + (serve_ ? serve_->err() : ""); }
  const std::filesystem::path& data() const { return data_; }
  std::filesystem::path folder(const std::string& name) const {
    auto path = dir_ / name;
    std::filesystem::create_directories(path);
    return path;
  }
  int port() const { return serve_->port(); }
  // Whether the engine wrote `text` on standard error (waiting for it, a guard: no time is asserted).
  bool wait_for_err(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return serve_->wait_for_err(text, limit);
  }
  pid_t pid() const { return serve_->pid(); }
  const std::string& token() const { return token_; }

  // The body of the answer to a POST.
  std::string post(const std::string& path, const std::string& body, bool auth = true) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Type: application/json\r\n";
    if (auth) req += "Authorization: Bearer " + token_ + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string answer = http_exchange(static_cast<uint16_t>(serve_->port()), req);
    auto start = answer.find("\r\n\r\n");
    return start == std::string::npos ? std::string() : answer.substr(start + 4);
  }
  // The whole /rpc reply ({"ok":..., "result" or "error"}), or null when it did not parse.
  Json rpc_reply(const std::string& cmd, const Json& args) {
    auto reply = json::parse(post("/rpc", json::write(Json{{"cmd", cmd}, {"args", args}})));
    return reply ? *reply : Json();
  }
  // The result of a command that succeeded, or nothing.
  std::optional<Json> rpc(const std::string& cmd, const Json& args) {
    Json reply = rpc_reply(cmd, args);
    if (!reply.is_object() || reply.value("ok", false) != true) return std::nullopt;
    return reply["result"];
  }

  // The error text of a command that failed; a marked copy of the reply when it succeeded.
  std::string rpc_error(const std::string& cmd, const Json& args) {
    Json reply = rpc_reply(cmd, args);
    return reply.value("ok", true) ? "(succeeded: " + json::write(reply) + ")" : reply.value("error", "");
  }

  // A claude agent working in its own folder; its id, or empty.
  std::string add_agent(const std::string& name, Json fields = Json::object()) {
    fields["name"] = name;
    fields["provider"] = "claude";
    fields["workspace"] = folder("ws-" + name).string();
    if (!fields.contains("access")) fields["access"] = "edit";
    auto agent = rpc("create_agent", fields);
    return agent && agent->contains("id") ? (*agent)["id"].get<std::string>() : std::string();
  }
  // The queued task's id, or -1.
  int64_t send(const std::string& agent, const std::string& text) {
    auto task = rpc("send_message", Json{{"agentId", agent}, {"content", text}});
    return task && task->contains("id") ? (*task)["id"].get<int64_t>() : -1;
  }

  sqlite::Database db() { return open_live_db(data_ / "pellakin.sqlite3"); }
  std::string task_status(int64_t task) {
    auto conn = db();
    return task_status(conn, task);
  }
  static std::string task_status(sqlite::Database& conn, int64_t task) {
    auto status = conn.query_value<std::string>("SELECT status FROM tasks WHERE id = ?1", task);
    return status && *status ? **status : std::string();
  }
  // The task's final status once it has one (a generous guard: no time is asserted). The waits
  // poll through one connection: a new one reads the whole schema again before its first query.
  std::string wait_task_end(int64_t task) {
    auto conn = db();
    for (int i = 0; i < 3000; ++i) {
      std::string s = task_status(conn, task);
      if (s == "done" || s == "failed" || s == "cancelled") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return task_status(conn, task);
  }

  // The first column of the first row as an integer; -1 when there is none.
  int64_t sql_value(const std::string& sql) {
    auto conn = db();
    return sql_value(conn, sql);
  }
  static int64_t sql_value(sqlite::Database& conn, const std::string& sql) {
    return conn.query_value<int64_t>(sql).value().value_or(-1);
  }
  // A statement run behind the engine's back; a failure fails the test.
  void sql_exec(const std::string& sql) {
    auto conn = db();
    if (auto done = conn.execute(sql); !done) ADD_FAILURE() << done.error().message << "\n" << sql;
  }
  // The agent's first running task once there is one (a generous guard, no time is asserted); -1
  // when none came.
  int64_t wait_running(const std::string& agent) {
    auto conn = db();
    for (int i = 0; i < 3000; ++i) {
      auto id = conn.query_value<int64_t>("SELECT id FROM tasks WHERE agent_id = ?1 AND status = 'running'", agent);
      if (id && *id) return **id;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // The fake's log, one record per line.
  std::vector<Json> fake_log() const {
    std::vector<Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (auto j = json::parse(line)) out.push_back(std::move(*j));
    }
    return out;
  }
  std::string fake_log_text() const {
    std::string out;
    for (const auto& rec : fake_log()) out += json::write(rec).substr(0, 2000) + "\n";
    return out;
  }
  // The first logged record that has `key`, waiting for it while the fake runs (a guard).
  std::optional<Json> wait_fake_record(const std::string& key, int tries = 3000) const {
    for (int i = 0; i < tries; ++i) {
      for (const auto& rec : fake_log()) {
        if (rec.contains(key)) return rec;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

 private:
  // serve on the data folder with the engine's environment, up to its banner.
  void start() {
    serve_ = std::make_unique<ServeProcess>(std::vector<std::string>{"--port", "0", "--data-dir", data_.string()}, env_,
                                            program_);
    stopped_ = false;
    ready_ = serve_->wait_for_banner().has_value();
  }

  std::optional<std::string> program_;
  TempDir dir_;
  std::filesystem::path data_, fake_, scenario_, log_;
  std::string code_, token_;
  std::map<std::string, std::optional<std::string>> env_;
  // Outlives the engine: its runs' fakes log up to their end.
  std::unique_ptr<FakeStateServer> state_;
  std::unique_ptr<ServeProcess> serve_;
  bool ready_ = false;
  bool stopped_ = false;
};

// The path of `node` on this PATH, or empty.
inline std::string node_program() {
  auto node = process::find_executable("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  return node ? std::string(*node) : std::string();
}

// engine/tests/mcp_client: the official MCP client and servers made with it.
inline std::filesystem::path mcp_client_dir() {
  return std::filesystem::path(PELLAKIN_FAKES_DIR).parent_path() / "mcp_client";
}

// A fake claude step that runs the official client against the run's engine server with `calls`.
inline Json mcp_client_step(const Json& calls) {
  return Json{{"mcp_client",
               {{"node", node_program()},
                {"client", (mcp_client_dir() / "client.mjs").string()},
                {"server", "pellakin"},
                {"calls", calls}}}};
}

// A turn in which the scripted claude makes `calls` through the engine's tool server and ends.
inline Json mcp_calls_scenario(const Json& calls, const std::string& session_id) {
  return Json{{"session_id", session_id},
              {"steps", Json::array({mcp_client_step(calls), Json::parse(R"({"done": {"result": "ok"}})")})}};
}

}  // namespace pellakin::testing
