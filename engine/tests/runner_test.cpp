// `pellakin runner` as the desktop app drives it: options, the config line, the protocol lines,
// the status lines and the orderly stop, with a scripted app on its standard input and output.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs/files.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/testing/engine_process.hpp"
#include "engine/testing/test_engine.hpp"
#include "engine/tests/support/runner_folder.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
using namespace std::chrono_literals;

const std::string kRunnerUsage =
    "usage: pellakin runner --data-dir PATH --vault-service NAME\n"
    "       then one line on standard input: "
    "{\"type\":\"config\",\"protocol\":1,\"url\":\"https://\u2026\",\"runner_token\":\"\u2026\"}\n"
    "       (docs/runner-sidecar-protocol.md)";

const std::string kRunnerAppToken = "rt_test_token_4f9a";

constexpr std::string_view kStubbornScenario = R"({"runs": [{"read_input": false, "steps": [
  {"ignore_signals": true}, {"sleep_ms": 600000}]}]})";

// A data folder, a home of its own and the claude program chosen per test.
class Runner : public RunnerFolder {
 protected:
  EnvChanges env(std::optional<std::string> claude_version = std::nullopt) {
    auto e = runner_env();
    if (claude_version) use_fake_claude(e, *claude_version);
    return e;
  }
  std::vector<std::string> args() const { return {"--data-dir", data_.string(), "--vault-service", "app.test.engine"}; }
  std::unique_ptr<RunnerApp> start(const EnvChanges& e) {
    return start_runner(e, runner_config_line("https://corvessa.example", kRunnerAppToken));
  }
  // Agent a1's queued task 5, the service's run "run-1", whose program will ignore signals; with
  // `service_agent` a1 is one of the service's agents.
  void seed_stubborn_run(bool service_agent) {
    dir_.write("scenario.json", std::string(kStubbornScenario));
    seed_handed_run(service_agent);
  }
  // ~/Projects/app stored as the one dev folder "0123abcd", after the rows `more` seeds.
  std::filesystem::path seed_app_folder(const std::function<void(sqlite::Database&)>& more = {}) {
    auto project = home_ / "Projects" / "app";
    std::filesystem::create_directories(project);
    auto core = open_test_core(data_);
    core->with_db([&](sqlite::Database& db) {
      if (more) more(db);
      Json folders = Json::array({Json{{"id", "0123abcd"}, {"path", project.string()}}});
      ASSERT_TRUE(db.execute("INSERT INTO settings (key, value) VALUES ('connector.devFolders', ?1)", json::write(folders)));
    });
    return project;
  }
  // The fake program's process group once it ignores signals.
  std::optional<pid_t> stubborn_group() {
    for (int i = 0; i < 1200; ++i) {
      std::this_thread::sleep_for(50ms);
      auto text = fs::read_file(dir_ / "fake.log");
      if (!text) continue;
      for (std::size_t at = 0, nl; (nl = text->find('\n', at)) != std::string::npos; at = nl + 1) {
        auto rec = json::parse(std::string_view(*text).substr(at, nl - at));
        if (!rec || !rec->contains("ignoring_signals")) continue;
        // A program in the sandbox knows only its own process namespace's ids: its group is
        // read from this side.
        auto outer = outer_pid((*rec)["ignoring_signals"].get<pid_t>(), "PK_FAKE_LOG=" + (dir_ / "fake.log").string());
        if (outer) return ::getpgid(*outer);
      }
    }
    return std::nullopt;
  }
};

// The caught-signal mask of /proc/PID/status holds SIGTERM once the runner watches for it.
bool watches_sigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigCgt:")) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return mask & (1ull << (SIGTERM - 1));
  }
  return false;
}

TEST_F(Runner, OptionErrorsGoToStandardErrorOnly) {
  auto none = run_engine({"runner"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "--data-dir is required\n" + kRunnerUsage + "\n");
  EXPECT_EQ(none.out, "");
  auto help = run_engine({"runner", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, kRunnerUsage + "\n");
  EXPECT_EQ(help.err, "");
  auto relative = run_engine({"runner", "--data-dir", "data", "--vault-service", "a"});
  EXPECT_EQ(relative.err, "--data-dir must be an absolute path\n");
  EXPECT_FALSE(std::filesystem::exists(data_));
}

TEST_F(Runner, RefusedConfigLinesEndWithBadConfig) {
  const std::pair<std::string, std::string> cases[] = {
      {runner_config_line("https://corvessa.example", kRunnerAppToken, Json{{"protocol", 2}}), "this engine speaks protocol 1 only"},
      {R"({"type":"config","protocol":1.0,"url":"https://corvessa.example","runner_token":"t"})",
       "this engine speaks protocol 1 only"},
      {runner_config_line("http://example.org", kRunnerAppToken),
       "config: the address must start with https:// (http:// only to 127.0.0.1 or localhost)"},
      {"", "standard input ended before the config"},
  };
  for (const auto& [line, message] : cases) {
    auto r = run_engine({"runner", "--data-dir", data_.string(), "--vault-service", "app.test.engine"}, env(),
                        line.empty() ? std::string() : line + "\n");
    EXPECT_EQ(r.code, 2) << line;
    EXPECT_EQ(r.out, json::write_sorted(Json{{"code", "bad_config"}, {"message", message}, {"type", "fatal"}}) + "\n");
    EXPECT_EQ(r.err, "runner: " + message + "\n");
    EXPECT_EQ(r.err.find(kRunnerAppToken), std::string::npos);
  }
}

TEST_F(Runner, SigtermDuringTheHandshakeEndsQuietly) {
  RunnerApp app(args(), env());
  for (int i = 0; i < 600 && !watches_sigterm(app.pid()); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(watches_sigterm(app.pid()));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_EQ(app.rest_of_out(), "");
  EXPECT_TRUE(app.lines().empty());
  EXPECT_EQ(app.err(), "runner: stopping (signal)\n");
}

TEST_F(Runner, SecondRunnerOnTheFolderIsLockedOut) {
  auto first = start(env());
  auto words = args();
  words.insert(words.begin(), "runner");
  auto second = run_engine(words, env());
  EXPECT_EQ(second.code, 3);
  EXPECT_EQ(second.out, R"({"code":"locked","message":"Another engine is already using this data folder.","type":"fatal"})"
                        "\n");
  EXPECT_EQ(second.err, "error: Another pellakin serve is already using " + data_.string() + "\n");
  first->close_input();
  EXPECT_EQ(first->wait_exit(), 0);
}

// The owner's commands reach the runner's engine as they reach serve's, while it runs.
TEST_F(Runner, ServesTheOwnersSocketForItsLife) {
  auto app = start(env());
  ASSERT_TRUE(app->next_of_type("status")) << app->err();
  auto called = run_engine({"call", "get_platform", "--data-dir", data_.string()});
  EXPECT_EQ(called.code, 0) << called.err;
  EXPECT_TRUE(called.out.starts_with("{\"startAtLogin\":")) << called.out;
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0) << app->err();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data_ / "owner.sock")));
}

TEST_F(Runner, ReadyStatusAndControlLines) {
  auto app = start(env());
  auto first = app->next_line();
  ASSERT_TRUE(first);
  auto status = json::parse(*first);
  ASSERT_TRUE(status);
  std::vector<std::string> keys;
  for (const auto& [k, v] : status->items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 21u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ((*status)["type"], "status");
  EXPECT_EQ((*status)["state"], "starting");
  EXPECT_TRUE((*status)["claude"].is_null());

  // Once the probe has looked (no claude here) and the service could not be reached, nothing
  // changes by itself.
  auto probed = app->status_where([](const Json& s) { return !s["claude"].is_null() && s["state"] == "offline"; });
  ASSERT_TRUE(probed) << app->err();
  EXPECT_EQ(json::write((*probed)["claude"]), R"({"installed":false,"signed_in":false,"version":null,"version_ok":false})");
  EXPECT_EQ((*probed)["message"], "Install Claude Code to run agents on this computer.");

  // Ignored lines get nothing; the status asked for right after them is the one line that comes.
  app->send(R"({"type":"Status"})");
  app->send(R"([{"type":"status"}])");
  app->send(R"({"type":7})");
  app->send("not json");
  app->send(R"({"type":"status","pad":")" + std::string(70'000, 'x') + R"("})");
  app->send(R"({"type":"status"})");
  auto asked = app->next_json();
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, *probed);
  app->send(R"({"type":"pause"})");
  auto paused = app->next_json();
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["paused"], true);
  app->send(R"({"type":"set","keep_awake":true})");
  app->send(R"({"type":"set","computer_use":"yes","dev_folder":null})");
  EXPECT_EQ(app->next_line(), R"({"field":"dev_folder","message":null,"ok":true,"type":"set_result"})");
  EXPECT_EQ(app->next_line(),
            R"({"field":"computer_use","message":"computer_use must be true or false","ok":false,"type":"set_result"})");
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
  EXPECT_EQ(app->err().find(kRunnerAppToken), std::string::npos);
  EXPECT_NE(app->err().find("runner: syncing with corvessa.example (kind -, device -)"), std::string::npos);
  // After ready, only the status and set_result lines asked for above.
  const auto& lines = app->all_lines();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string type = json::parse(lines[i])->value("type", "");
    EXPECT_TRUE(type == "status" || type == "set_result") << lines[i];
  }
}

TEST_F(Runner, ProbeOfASignedOutClaude) {
  const std::pair<std::string, std::string> cases[] = {
      {"2.1.314 (fake)", "Sign in to Claude Code to run agents on this computer."},
      {"2.1.313 (fake)", "Update Claude Code to run agents on this computer."},
  };
  for (const auto& [version, message] : cases) {
    auto app = start(env(version));
    auto probed = app->status_where([](const Json& s) { return !s["claude"].is_null(); });
    ASSERT_TRUE(probed) << app->err();
    bool good = version.starts_with("2.1.314");
    EXPECT_EQ((*probed)["claude"], (Json{{"installed", true}, {"signed_in", false},
                                          {"version", version.substr(0, 7)}, {"version_ok", good}}));
    EXPECT_EQ((*probed)["message"], message);
    app->close_input();
    EXPECT_EQ(app->wait_exit(), 0);
  }
}

TEST_F(Runner, StatusShowsSeededRows) {
  auto project = seed_app_folder([](sqlite::Database& db) {
    // Rows whose agent is gone are dropped by the connector's first cycle.
    ASSERT_TRUE(db.exec("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                        "VALUES ('l1', 'l1', 'claude', '/tmp', 0, 'idle', 1)"));
    ASSERT_TRUE(db.exec(
        "INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('r1', 'l1', 1, 1), "
        "('r0', 'l0', 0, 1)"));
  });
  Json deploy = {{project.string(), {{"command", Json::array({"/bin/true"})}, {"env", {{"B", "2"}, {"A", "1"}}}}}};
  dir_.write("data/deploy.json", json::write(deploy));
  auto app = start(env());
  auto status = app->next_of_type("status");
  ASSERT_TRUE(status) << app->err();
  EXPECT_EQ((*status)["agents"], 1);
  EXPECT_EQ((*status)["dev_folder"], "app");
  ASSERT_EQ((*status)["dev_folders"].size(), 1u);
  auto folder = (*status)["dev_folders"][0];
  EXPECT_EQ(folder["path"], "~/Projects/app");
  EXPECT_EQ(folder["name"], "app");
  EXPECT_EQ(folder["id"], "0123abcd");
  EXPECT_EQ(json::write(folder["deploy_env"]), R"(["A","B"])");
  EXPECT_EQ(json::write(folder["deploy_command"]), R"(["/bin/true"])");
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
}

TEST_F(Runner, TheAppsDeployCommandIsCheckedThenStored) {
  seed_app_folder();
  auto app = start(env());
  ASSERT_TRUE(app->next_of_type("status")) << app->err();
  app->send(R"({"type":"set","deploy_command":{"folder_id":"0123abcd","command":["make"]}})");
  EXPECT_EQ(app->next_of_type("set_result").value_or(Json()),
            (Json{{"field", "deploy_command"},
                  {"message", "The program must be given by its full path, starting with /."},
                  {"ok", false},
                  {"type", "set_result"}}));
  app->send(R"({"type":"set","deploy_command":{"folder_id":"0123abcd","command":["/usr/bin/env","true"],)"
            R"("env":{"TOKEN":"abcd1234"}}})");
  EXPECT_EQ(app->next_of_type("set_result").value_or(Json()),
            (Json{{"field", "deploy_command"}, {"message", nullptr}, {"ok", true}, {"type", "set_result"}}));
  app->send(R"({"type":"status"})");
  auto status = app->next_of_type("status");
  ASSERT_TRUE(status) << app->err();
  auto folder = (*status)["dev_folders"][0];
  EXPECT_EQ(json::write(folder["deploy_command"]), R"(["/usr/bin/env","true"])");
  EXPECT_EQ(json::write(folder["deploy_env"]), R"(["TOKEN"])");
  EXPECT_EQ(json::write((*status)["deploy_ended"]), "[]");
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
}

// The set line's answer for one field.
Json set_result(std::string_view field, std::optional<std::string> message = std::nullopt) {
  return Json{{"field", field}, {"message", message ? Json(*message) : Json(nullptr)}, {"ok", !message}, {"type", "set_result"}};
}

TEST_F(Runner, TheAppsProjectFoldersAndTheirDeployCommands) {
  auto proj = dir_ / "tmp" / "proj";
  std::filesystem::create_directories(proj);
  const std::string canonical = std::filesystem::canonical(proj).string();
  auto app = start(env());
  ASSERT_TRUE(app->next_of_type("status")) << app->err();
  app->send(Json{{"type", "set"}, {"dev_folder_add", proj.string()}}.dump());
  EXPECT_EQ(app->next_of_type("set_result"), set_result("dev_folder_add"));
  auto status = app->status_where([](const Json& s) { return !s["dev_folders"].empty(); });
  ASSERT_TRUE(status) << app->err();
  ASSERT_EQ((*status)["dev_folders"].size(), 1u);
  Json folder = (*status)["dev_folders"][0];
  const std::string id = folder["id"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(folder, (Json{{"deploy_command", nullptr}, {"deploy_env", Json::array()}, {"deploy_protect", Json::array()},
                          {"id", id}, {"name", "proj"}, {"path", "\u2026/tmp/proj"}}));
  auto db = data_ / "pellakin.sqlite3";
  EXPECT_EQ(scalar_at(db, "SELECT value FROM settings WHERE key = 'connector.devFolders'"),
            json::write(Json::array({Json{{"id", id}, {"path", canonical}}})));
  EXPECT_EQ(scalar_at(db, "SELECT value FROM settings WHERE key = 'connector.devFolder'"), "");

  // The same folder again changes nothing; nineteen more fill the list, and a 21st is refused.
  for (int i = 0; i <= 19; ++i) {
    auto more = i == 0 ? proj : dir_ / "tmp" / ("more" + std::to_string(i));
    std::filesystem::create_directories(more);
    app->send(Json{{"type", "set"}, {"dev_folder_add", more.string()}}.dump());
    EXPECT_EQ(app->next_of_type("set_result"), set_result("dev_folder_add")) << i;
  }
  auto last = dir_ / "tmp" / "last";
  std::filesystem::create_directories(last);
  app->send(Json{{"type", "set"}, {"dev_folder_add", last.string()}, {"dev_folder_remove", "deadbeef"}}.dump());
  EXPECT_EQ(app->next_of_type("set_result"),
            set_result("dev_folder_add", "Dev already has 20 project folders. Remove one first."));
  EXPECT_EQ(app->next_of_type("set_result"), set_result("dev_folder_remove", "No project folder has that id."));

  app->send(Json{{"type", "set"},
                 {"deploy_command", {{"folder_id", id}, {"command", {"/bin/true"}}, {"env", {{"B", "2"}, {"A", "1"}}}}}}
                .dump());
  EXPECT_EQ(app->next_of_type("set_result"), set_result("deploy_command"));
  auto deploy_file = data_ / "deploy.json";
  const std::string text = read_file(deploy_file);
  EXPECT_EQ(std::filesystem::status(deploy_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_NE(text.find("\n  \""), std::string::npos) << text;
  EXPECT_LT(text.find("\"A\""), text.find("\"B\"")) << text;
  EXPECT_EQ(*json::parse(text), (Json{{canonical, {{"command", {"/bin/true"}}, {"env", {{"A", "1"}, {"B", "2"}}}}}}));
  app->send(R"({"type":"status"})");
  status = app->next_of_type("status");
  ASSERT_TRUE(status) << app->err();
  EXPECT_EQ((*status)["dev_folders"][0]["deploy_env"], Json::array({"A", "B"}));
  EXPECT_EQ((*status)["dev_folders"][0]["deploy_command"], Json::array({"/bin/true"}));
  EXPECT_EQ(status->dump().find("\"1\""), std::string::npos);

  app->send(R"({"type":"set","deploy_command":{"folder_id":")" + id + R"(","command":"x"}})");
  EXPECT_EQ(app->next_of_type("set_result"),
            set_result("deploy_command", "deploy_command must be {\"folder_id\": \"<id>\", \"command\": [\"/program\", "
                                         "\"argument\"]} or \"command\": null"));
  dir_.write("data/deploy.json", "[]");
  app->send(R"({"type":"set","deploy_command":{"folder_id":")" + id + R"(","command":["/bin/true"]}})");
  EXPECT_EQ(app->next_of_type("set_result"),
            set_result("deploy_command", "The file of deploy commands on this computer (deploy.json) cannot be read as a "
                                         "list of folders. Nothing was changed: repair or delete the file first."));
  EXPECT_EQ(read_file(deploy_file), "[]");

  // Null clears the list.
  app->send(R"({"type":"set","dev_folder":null})");
  EXPECT_EQ(app->next_of_type("set_result"), set_result("dev_folder"));
  EXPECT_EQ(scalar_at(db, "SELECT value FROM settings WHERE key = 'connector.devFolders'"), "[]");
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
}

TEST_F(Runner, TheAppsContextHostAndConsentSettings) {
  auto app = start(env());
  ASSERT_TRUE(app->next_of_type("status")) << app->err();
  app->send(R"({"type":"set","outage_retry":false,"plan_pause":true})");
  EXPECT_EQ(app->next_of_type("set_result"), set_result("plan_pause"));
  EXPECT_EQ(app->next_of_type("set_result"), set_result("outage_retry"));
  struct Case {
    std::string line;
    std::string field;
    std::optional<std::string> message;
  } cases[] = {
      {R"({"compact_window":{"assistants":19999}})", "compact_window",
       "The compaction window must be between 20,000 and 1,000,000 tokens."},
      {R"({"compact_window":{"assistants":50000.5}})", "compact_window", "The compaction window could not be read."},
      {R"({"compact_window":{"assistants":250000}})", "compact_window", std::nullopt},
      {R"({"allowed_domains":["A.Example.Org","a.example.org","*.b.co"]})", "allowed_domains", std::nullopt},
      {R"({"computer_use":"x"})", "computer_use", "computer_use must be true or false"},
      {R"({"computer_use":false})", "computer_use", std::nullopt},
      {R"({"computer_access":"most"})", "computer_access", "Computer access is protected, whole or full."},
      {R"({"github_sign_in":"later"})", "github_sign_in", "github_sign_in must be \"start\", \"cancel\" or \"sign_out\"."},
      {R"({"warm_compact":{"idle_minutes":56}})", "warm_compact", "The idle time must be between 5 and 55 minutes."},
  };
  for (const auto& c : cases) {
    auto line = *json::parse(c.line);
    line["type"] = "set";
    app->send(line.dump());
    EXPECT_EQ(app->next_of_type("set_result"), set_result(c.field, c.message)) << c.line;
  }
  app->send(R"({"type":"status"})");
  auto status = app->next_of_type("status");
  ASSERT_TRUE(status) << app->err();
  EXPECT_EQ((*status)["allowed_domains"], Json::array({"a.example.org", "*.b.co"}));
  auto db = data_ / "pellakin.sqlite3";
  auto context = *json::parse(scalar_at(db, "SELECT value FROM settings WHERE key = 'connector.context'"));
  EXPECT_EQ(context["planPause"], true);
  EXPECT_EQ(context["outageRetry"], false);
  EXPECT_EQ(context["windowAssistants"], 250000);
  EXPECT_EQ(context["warmIdleMinutes"], 55);
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
}

TEST_F(Runner, StopEndsAServiceRunWhoseProgramIgnoresSignals) {
  seed_stubborn_run(false);
  auto app = start(env("2.1.314 (fake)"));
  // The fake has started and ignores signals.
  auto group = stubborn_group();
  ASSERT_TRUE(group) << app->err();
  app->send(R"({"type":"stop"})");
  EXPECT_EQ(app->wait_exit(), 0);
  EXPECT_EQ(live_in_group(*group), 0);
  auto wal = data_ / "pellakin.sqlite3-wal";
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(wal, ec) || std::filesystem::file_size(wal, ec) == 0);
  auto db = data_ / "pellakin.sqlite3";
  EXPECT_EQ(scalar_at(db, "SELECT fail_reason FROM connector_runs WHERE remote_id = 'run-1'"), "instance_restarted");
  EXPECT_NE(scalar_at(db, "SELECT status FROM tasks WHERE id = 5"), "running");
  for (const auto& line : app->all_lines()) EXPECT_EQ(line.find("fatal"), std::string::npos) << line;
}

TEST_F(Runner, AnotherComputerAccessRestartsTheServicesRunningWork) {
  seed_stubborn_run(true);
  auto app = start(env("2.1.314 (fake)"));
  auto group = stubborn_group();
  ASSERT_TRUE(group) << app->err();
  auto db = data_ / "pellakin.sqlite3";
  ASSERT_EQ(scalar_at(db, "SELECT status FROM tasks WHERE id = 5"), "running");
  app->send(R"({"type":"set","computer_access":"whole"})");
  EXPECT_EQ(app->next_of_type("set_result", 120s), set_result("computer_access")) << app->err();
  EXPECT_EQ(scalar_at(db, "SELECT value FROM settings WHERE key = 'connector.computerAccess'"), "whole");
  EXPECT_EQ(scalar_at(db, "SELECT fail_reason FROM connector_runs WHERE remote_id = 'run-1'"), "instance_restarted");
  EXPECT_EQ(live_in_group(*group), 0);
  for (int i = 0; i < 600 && scalar_at(db, "SELECT status FROM tasks WHERE id = 5") == "running"; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(scalar_at(db, "SELECT status FROM tasks WHERE id = 5"), "running");
  app->send(R"({"type":"set","computer_access":"whole"})");
  EXPECT_EQ(app->next_of_type("set_result"), set_result("computer_access"));
  app->close_input();
  EXPECT_EQ(app->wait_exit(), 0);
}

}  // namespace
}  // namespace pellakin::e2e
