// Time tracking through the real program: settings file, tracker thread, time.db on disk, read
// back with the sqlite3 program.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/time/store/time_db_test_reads.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::ScriptedApp;
namespace stdfs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> kTrackingEnv = {
    {"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/base/"}, {"TZ", "UTC"}};

constexpr const char* kDataFolder = ".local/share/app.corvessa.desktop";

// One query through the sqlite3 program (a busy wait of 5 s while the tracker writes).
std::string sqlite3_query(const stdfs::path& db, const std::string& sql) {
  process::Command cmd("sqlite3");
  cmd.args({"-batch", "-cmd", ".timeout 5000", db.string(), sql});
  auto out = process::run(std::move(cmd));
  if (!out) return "run failed: " + out.error();
  std::string text = out->out + out->err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string tracking_log_text(const ScriptedApp& app) {
  return pellakin::testing::read_file(app.log_dir() / "desktop.log");
}

Json invoke_time_command(ScriptedApp& app, const std::string& command, Json args = Json::object()) {
  return app.request({{"op", "invoke"},
                      {"window", "tray"},
                      {"url", "corvessa-app://localhost/index.html"},
                      {"command", command},
                      {"args", std::move(args)}});
}

TEST(TimeTracking, AnEnabledRunRecordsIntoTimeDbAndQuitClosesItClean) {
  TempDir home;
  home.write(std::string(kDataFolder) + "/time_settings.json", R"({"enabled":true})");
  const auto db = home / (std::string(kDataFolder) + "/time.db");
  {
    ScriptedApp app(home.path(), {}, kTrackingEnv);
    ASSERT_TRUE(pellakin::testing::eventually(
        [&] { return tracking_log_text(app).find("time tracking on") != std::string::npos; }))
        << tracking_log_text(app);
    auto status = invoke_time_command(app, "time_status");
    EXPECT_EQ(status["value"]["capturing"], true) << status;
    EXPECT_EQ(status["value"]["supported"], true);
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
  }
  EXPECT_EQ(sqlite3_query(db, "PRAGMA user_version"), "1");
  EXPECT_EQ(sqlite3_query(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"), "21");
  EXPECT_EQ(sqlite3_query(db, "SELECT (SELECT count(*) FROM meta) || ' ' || (SELECT count(*) FROM app) || ' ' || "
                              "(SELECT count(*) FROM project) || ' ' || (SELECT count(*) FROM project_alias)"),
            "11 10 2 1");
  EXPECT_EQ(sqlite3_query(db, "SELECT kind || ':' || ifnull(run_id, 'null') || ':' || ifnull(detail, '') "
                              "FROM sys_event ORDER BY id"),
            "migration:null:{\"to\":1}\nlaunch:1:\nquit:1:");
  EXPECT_EQ(sqlite3_query(db, "SELECT clean_exit || ' ' || (ended_ms IS NOT NULL) || ' ' || toolchain || ' ' || "
                              "txn_count || ' ' || exempt_tx || ' ' || flushes FROM app_run"),
            "1 1 cpp 3 2 1");
  EXPECT_EQ(sqlite3_query(db, "SELECT state || ' ' || flags FROM presence"), "active 0");
  EXPECT_EQ(sqlite3_query(db, "SELECT count(*) FROM presence WHERE flags & 1"), "0");
  EXPECT_EQ(time::file_mode_bits(db), 0600);
}

TEST(TimeTracking, SwitchingOnThroughTheTrayWritesTheSettingsFileAndStartsRecording) {
  TempDir home;
  ScriptedApp app(home.path(), {}, kTrackingEnv);
  const auto settings = app.data_dir() / "time_settings.json";
  auto off = invoke_time_command(app, "time_status");
  EXPECT_EQ(off["value"]["capturing"], false) << off;
  EXPECT_FALSE(stdfs::exists(settings));  // nothing is written before the first change

  auto on = invoke_time_command(app, "time_set_enabled", {{"enabled", true}});
  ASSERT_EQ(on["ok"], true) << on;
  EXPECT_EQ(on["value"]["settings"]["enabled"], true);
  EXPECT_EQ(pellakin::testing::read_file(settings),
            "{\n  \"enabled\": true,\n  \"paused_until_ms\": null,\n  \"browsers\": {},\n"
            "  \"documents_consent\": false,\n  \"sync_enabled\": false,\n  \"support_presence\": false,\n"
            "  \"project_map\": {},\n  \"last_focus\": {\n    \"planned_min\": 25,\n    \"task_id\": null,\n"
            "    \"project_id\": null\n  }\n}");
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return invoke_time_command(app, "time_status")["value"]["capturing"] == true; }));

  invoke_time_command(app, "time_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return tracking_log_text(app).find("time tracking off") != std::string::npos; }));
  EXPECT_EQ(invoke_time_command(app, "time_status")["value"]["capturing"], false);
  // Switching off closed the run cleanly right away, before any quit.
  EXPECT_EQ(sqlite3_query(app.data_dir() / "time.db", "SELECT clean_exit FROM app_run"), "1");
  EXPECT_EQ(sqlite3_query(app.data_dir() / "time.db", "SELECT group_concat(kind) FROM sys_event"),
            "migration,launch,quit");
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

TEST(TimeTracking, UnreadableSettingsAreMovedAsideAndTrackingStaysOff) {
  for (const std::string bad : {"[", R"({"enabled":true,"enabled":true})", R"({"enabled":true,"last_focus":{"planned_min":1.5}})"}) {
    SCOPED_TRACE(bad);
    TempDir home;
    home.write(std::string(kDataFolder) + "/time_settings.json", bad);
    ScriptedApp app(home.path(), {}, kTrackingEnv);
    auto status = invoke_time_command(app, "time_status");
    EXPECT_EQ(status["value"]["settings"]["enabled"], false) << status;
    EXPECT_EQ(status["value"]["capturing"], false);
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
    EXPECT_FALSE(stdfs::exists(app.data_dir() / "time_settings.json"));
    EXPECT_EQ(pellakin::testing::read_file(app.data_dir() / "time_settings.json.bad"), bad);
    EXPECT_NE(tracking_log_text(app).find("time_settings.json is unreadable ("), std::string::npos) << tracking_log_text(app);
    EXPECT_NE(tracking_log_text(app).find("); moved aside"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(app.data_dir() / "time.db"));
  }
}

TEST(TimeTracking, AKilledRunIsRecoveredAtTheNextStart) {
  TempDir home;
  home.write(std::string(kDataFolder) + "/time_settings.json", R"({"enabled":true})");
  const auto db = home / (std::string(kDataFolder) + "/time.db");
  std::string last_beat;
  {
    // Staged activity is written 50 ms after it waits, so a flush comes before the kill.
    ScriptedApp app(home.path(), {"--tracker-flush-ms", "50"}, kTrackingEnv);
    // A settings message is an event of the tracker's, at whose end the flush is queued.
    invoke_time_command(app, "time_set_enabled", {{"enabled", true}});
    ASSERT_TRUE(pellakin::testing::eventually(
        [&] { return sqlite3_query(db, "SELECT count(*) FROM presence WHERE flags & 1") == "1"; }));
    last_beat = sqlite3_query(db, "SELECT last_beat_ms FROM app_run");
    EXPECT_EQ(sqlite3_query(db, "SELECT flushes FROM app_run"), "1");
    ::kill(app.pid(), SIGKILL);
    app.wait();
  }
  {
    ScriptedApp app(home.path(), {}, kTrackingEnv);
    ASSERT_TRUE(pellakin::testing::eventually(
        [&] { return sqlite3_query(db, "SELECT count(*) FROM app_run") == "2"; }));
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
  }
  EXPECT_EQ(sqlite3_query(db, "SELECT clean_exit || ' ' || (ended_ms = last_beat_ms) FROM app_run ORDER BY id"),
            "0 1\n1 1");
  EXPECT_EQ(sqlite3_query(db, "SELECT ended_ms FROM app_run WHERE id = 1"), last_beat);
  EXPECT_EQ(sqlite3_query(db, "SELECT run_id || ' ' || detail FROM sys_event WHERE kind = 'crash_recovered'"),
            "1 {\"last_beat_ms\":" + last_beat + "}");
  // The killed run's open row was closed; the gap rows belong to no run and say why.
  EXPECT_EQ(sqlite3_query(db, "SELECT count(*) FROM presence WHERE flags & 1"), "0");
  EXPECT_EQ(sqlite3_query(db, "SELECT count(*) FROM presence WHERE run_id = 1"), "1");
  EXPECT_EQ(sqlite3_query(db, "SELECT count(*) FROM presence WHERE run_id IS NULL AND (state <> 'nodata' OR cause <> 'crash')"),
            "0");
}

TEST(TimeTracking, ANewerSchemaIsRefusedAndLeftAlone) {
  TempDir home;
  const auto db = home / (std::string(kDataFolder) + "/time.db");
  home.write(std::string(kDataFolder) + "/time_settings.json", R"({"enabled":true})");
  ASSERT_EQ(sqlite3_query(db, "PRAGMA user_version=2; CREATE TABLE kept(x); PRAGMA user_version"), "2");
  {
    ScriptedApp app(home.path(), {}, kTrackingEnv);
    ASSERT_TRUE(pellakin::testing::eventually([&] {
      return invoke_time_command(app, "time_status")["value"]["error"].is_string();
    }));
    auto status = invoke_time_command(app, "time_status");
    EXPECT_EQ(status["value"]["error"],
              "Time store error: database schema v2 is newer than this build (v1); refusing to misread it");
    EXPECT_EQ(status["value"]["capturing"], false);
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
    EXPECT_NE(tracking_log_text(app).find("time store: database schema v2 is newer than this build (v1); refusing to misread it"),
              std::string::npos);
  }
  EXPECT_EQ(sqlite3_query(db, "SELECT group_concat(name) FROM sqlite_schema"), "kept");
  EXPECT_FALSE(stdfs::exists(home / (std::string(kDataFolder) + "/backups")));
}

}  // namespace
}  // namespace pellakin::desktop

namespace pellakin::desktop {
namespace {

void tracking_git(const stdfs::path& folder, const std::vector<std::string>& args) {
  stdfs::create_directories(folder);
  process::Command cmd("git");
  cmd.args(args).cwd(folder.string()).env("GIT_CONFIG_GLOBAL", "/dev/null").env("GIT_CONFIG_NOSYSTEM", "1");
  auto done = process::run(std::move(cmd));
  ASSERT_TRUE(done && done->status.success()) << args.front();
}

TEST(TimeTracking, DailyUpkeepFindsTheProjectsAndCopiesTheDatabase) {
  TempDir home;
  home.write(std::string(kDataFolder) + "/time_settings.json", R"({"enabled":true})");
  home.write(".ssh/config", "Host gh-alias\n  HostName github.com\n");
  tracking_git(home / "Projects/app", {"init", "-q"});
  tracking_git(home / "Projects/app", {"remote", "add", "origin", "git@gh-alias:Owner/Repo.git"});
  tracking_git(home / "Projects/web", {"init", "-q"});
  tracking_git(home / "Projects/web", {"remote", "add", "deploy", "dokku@host:webapp"});
  const auto data = home / kDataFolder;
  const auto db = data / "time.db";
  ScriptedApp app(home.path(), {"--tracker-upkeep-ms", "50"}, kTrackingEnv);
  // The file is only read once the tracker has made it (sqlite3 would make an empty one).
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return tracking_log_text(app).find("time backup ok") != std::string::npos; }))
      << tracking_log_text(app);
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return sqlite3_query(db, "SELECT count(*) FROM project_alias WHERE origin = 'scan'") == "4"; }))
      << sqlite3_query(db, "SELECT * FROM project_alias");
  EXPECT_EQ(sqlite3_query(db, "SELECT p.key || ' ' || a.kind || ' ' || a.value FROM project_alias a "
                              "JOIN project p ON p.id = a.project_id WHERE a.origin = 'scan' AND p.kind = 'own' ORDER BY a.id"),
            "github:owner/repo path ~/Projects/app\ndokku:webapp path ~/Projects/web\ndokku:webapp dokku webapp");
  std::vector<stdfs::path> copies;
  for (const auto& entry : stdfs::directory_iterator(data / "backups"))
    if (entry.path().filename().string().starts_with("daily-")) copies.push_back(entry.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(time::file_mode_bits(data / "backups"), 0700);
  EXPECT_EQ(time::file_mode_bits(copies[0]), 0600);
  EXPECT_EQ(sqlite3_query(copies[0], "PRAGMA quick_check"), "ok");
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

}  // namespace
}  // namespace pellakin::desktop
