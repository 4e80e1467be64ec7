// Time tracking through the real program: settings file, tracker thread, time.db on disk, read
// back with the sqlite3 program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/core/hex.hpp"
#include "base/crypto/sha256.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/agents/agent_db_fixture_test.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/time/store/time_db_test_reads.hpp"
#include "desktop/src/time/store/time_schema.hpp"
#include "desktop/src/time/timemath.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/fake_tray_host.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/secret_service.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::ScriptedApp;
using testing::sqlite3_query;
namespace stdfs = std::filesystem;

using testing::kDataFolder;
using testing::kTrackingEnv;

std::string tracking_log_text(const ScriptedApp& app) {
  return pellakin::testing::read_file(app.log_dir() / "desktop.log");
}

Json invoke_time_command(ScriptedApp& app, const std::string& command, Json args = Json::object()) {
  return app.request(testing::tray_call(command, std::move(args)));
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

// A damaged time.db no longer ends tracking: moved aside, told once, and a new file takes over.
TEST(TimeTracking, ADamagedTimeDbIsMovedAsideWithOneNoticeAndTrackingGoesOn) {
  const struct {
    const char* how;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"cut to half", [](std::string& bytes) { bytes.resize(bytes.size() / 2); }},
      {"4 KB of zeros", [](std::string& bytes) { std::fill_n(bytes.begin() + 4096, 4096, '\0'); }},
      // No header left: SQLite calls it no database at all, before any check runs.
      {"4 KB of zeros at the start", [](std::string& bytes) { std::fill_n(bytes.begin(), 4096, '\0'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir home;
    home.write(std::string(kDataFolder) + "/time_settings.json", R"({"enabled":true})");
    const auto data = home / kDataFolder;
    auto start = [&] {
      auto app = std::make_unique<ScriptedApp>(home.path(), std::vector<std::string>{"--hidden"}, kTrackingEnv);
      EXPECT_TRUE(pellakin::testing::eventually(
          [&] { return invoke_time_command(*app, "time_status")["value"]["capturing"] == true; }))
          << tracking_log_text(*app);
      return app;
    };
    auto quit = [](ScriptedApp& app) {
      app.request({{"op", "quit"}});
      EXPECT_EQ(app.wait().code, 0);
    };
    quit(*start());
    std::string bytes = pellakin::testing::read_file(data / "time.db");
    ASSERT_GT(bytes.size(), 16'384u);
    c.damage(bytes);
    home.write(std::string(kDataFolder) + "/time.db", bytes);
    // The first case as a short first run leaves it, before any daily copy; the others with one.
    const bool copies_made = &c != &cases[0];
    if (copies_made) std::filesystem::create_directories(data / "backups");
    else std::filesystem::remove_all(data / "backups");

    auto damaged = start();
    Json notices;
    ASSERT_TRUE(pellakin::testing::eventually([&] {
      notices = damaged->request({{"op", "notifications"}})["notifications"];
      return !notices.empty();
    }));
    ASSERT_EQ(notices.size(), 1u) << notices;
    EXPECT_EQ(notices[0]["title"], "Time data could not be read");
    EXPECT_EQ(notices[0]["body"], "The time database was damaged and is kept as " + (data / "time.db.bad").string() +
                                      ". Tracking goes on in a new file; the daily copies " +
                                      (copies_made ? "are in " : "will be made in ") +
                                      (data / "backups").string() + ".");
    EXPECT_EQ(invoke_time_command(*damaged, "time_status")["value"]["error"], nullptr);
    quit(*damaged);
    EXPECT_EQ(pellakin::testing::read_file(data / "time.db.bad"), bytes);
    EXPECT_EQ(sqlite3_query(data / "time.db", "PRAGMA quick_check"), "ok");
    EXPECT_EQ(sqlite3_query(data / "time.db", "SELECT count(*) || ' ' || sum(clean_exit) FROM app_run"), "1 1");

    // Told once: the next start finds the new file sound.
    auto again = start();
    EXPECT_EQ(again->request({{"op", "notifications"}})["notifications"].size(), 0u);
    quit(*again);
  }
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


uint32_t utc_today() { return time::local_day_in_zone(time::ZoneSetting::fixed(0), time::epoch_ms_now()); }

// A time.db made by the tracker's schema step holding today: 10 minutes in a terminal titled
// with the project "web" and 20 seconds on "ledger" in an app without a class of its own.
void seed_work_day(const stdfs::path& file, uint32_t day) {
  auto db = time::open_time_db(file, time::TimeDbMode::writer);
  ASSERT_TRUE(db) << db.error().display();
  ASSERT_TRUE(time::create_time_schema(*db, 0, "/home/ada"));
  const int64_t start = time::day_start_ms(day, time::ZoneSetting::fixed(0)) + 60'000;
  ASSERT_TRUE(db->db.exec(
      "INSERT INTO app_run(id, started_ms, last_beat_ms, version, toolchain) VALUES (1, 0, 0, 't', 'cpp');"
      "INSERT OR IGNORE INTO app(bundle_id, name) VALUES ('com.example.plain', 'Plain'), ('com.apple.Terminal', 'Terminal');"
      "INSERT INTO project(key, name, created_ms) VALUES ('github:acme/web', 'web', 0), ('dokku:ledger', 'ledger', 0);"
      "INSERT INTO str_title(h, text) VALUES (randomblob(16), 'zsh - web'), (randomblob(16), 'ledger');"));
  const std::string insert =
      "INSERT INTO window_event(run_id, start_ms, end_ms, tz_off_min, local_day, app_id, title_id) VALUES "
      "(1, ?1, ?2, 0, 20260101, (SELECT id FROM app WHERE bundle_id = ?3), (SELECT id FROM str_title WHERE text = ?4))";
  for (auto [from, to, bundle, title] : {std::tuple{start, start + 600'000, "com.apple.Terminal", "zsh - web"},
                                        std::tuple{start + 700'000, start + 720'000, "com.example.plain", "ledger"}}) {
    auto r = db->db.execute(insert, from, to, bundle, title);
    ASSERT_TRUE(r) << r.error().message;
  }
}

TEST(TimeToday, WithoutATimeDbTheDayIsEmptyAndNoFileIsMade) {
  TempDir home;
  ScriptedApp app(home.path(), {}, kTrackingEnv);
  auto today = invoke_time_command(app, "time_today");
  ASSERT_EQ(today["ok"], true) << today;
  EXPECT_EQ(json::write(today["value"]),
            R"({"date":"","tracked_min":0,"work_min":0,"focus_min":0,"distraction_min":0,"categories":[],)"
            R"("projects":[],"has_db":false})");
  auto projects = invoke_time_command(app, "time_local_projects");
  ASSERT_EQ(projects["ok"], true) << projects;
  EXPECT_EQ(json::write(projects["value"]), "[]");
  EXPECT_FALSE(stdfs::exists(app.data_dir() / "time.db"));
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

TEST(TimeToday, TodayAndTheProjectListReadTheDayFromTimeDb) {
  TempDir home;
  const std::string uuid = "0b9f3c52-6a3e-4d51-9d7a-2f0c1e6b8a41";
  home.write(std::string(kDataFolder) + "/time_settings.json",
             R"({"enabled":false,"project_map":{"github:acme/web":")" + uuid + R"(","dokku:ledger":null}})");
  const uint32_t day = utc_today();
  seed_work_day(home / (std::string(kDataFolder) + "/time.db"), day);
  ScriptedApp app(home.path(), {}, kTrackingEnv);
  auto today = invoke_time_command(app, "time_today");
  auto projects = invoke_time_command(app, "time_local_projects");
  if (utc_today() != day) GTEST_SKIP() << "the local day changed during the test";
  ASSERT_EQ(today["ok"], true) << today;
  const auto civil = time::civil_from_days(time::days_from_civil(day / 10000, day / 100 % 100, day % 100));
  const std::string date = fmt::format("{:04}-{:02}-{:02}", civil.year, civil.month, civil.day);
  EXPECT_EQ(json::write(today["value"]),
            R"({"date":")" + date + R"(","tracked_min":10,"work_min":10,"focus_min":0,"distraction_min":0,)"
            R"("categories":[{"category":"work","title":"Work","minutes":10}],"projects":[{"name":"web","minutes":10}],)"
            R"("has_db":true})");
  ASSERT_EQ(projects["ok"], true) << projects;
  EXPECT_EQ(json::write(projects["value"]),
            R"([{"key":"github:acme/web","name":"web","minutes":10,"mapped_to":")" + uuid + R"("}])");
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

// The tray page's time tabs on the product's shell: Tracking's first pause button clicked, and
// Today's bars drawn from a fixture day.
TEST(GtkTrayTabs, TrackingPausesFifteenMinutesAndTodayDrawsItsBars) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  // The tray window of a hidden start is opened from a panel's icon: without a panel the main
  // window would come and take the focus the tray window closes without.
  testing::TrayHost panel(session);
  ASSERT_TRUE(panel.started());
  home.write(std::string(kDataFolder) + "/time_settings.json", R"({"enabled":true})");
  const uint32_t day = utc_today();
  seed_work_day(home / (std::string(kDataFolder) + "/time.db"), day);
  auto start = [&](const std::vector<std::string>& extra) {
    process::Command cmd(testing::desktop_bin_dir() + "/corvessa-gtk-test");
    session.apply(cmd);
    cmd.arg("--hidden").args(extra);
    cmd.env("HOME", home.path().string()).env_remove("XDG_DATA_HOME").env_remove("XDG_STATE_HOME");
    cmd.env("CORVESSA_SERVICE_URL", "http://127.0.0.1:9").env("TZ", "UTC");
    cmd.env("WEBKIT_DISABLE_COMPOSITING_MODE", "1").env("ASAN_OPTIONS", "detect_leaks=0");
    cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
    return cmd.spawn();
  };
  auto stop = [](process::Child& app) {
    ::kill(app.pid(), SIGTERM);
    (void)app.wait();
  };

  const int64_t before = time::epoch_ms_now();
  auto tracking = start({"--tray-tab", "tracking", "--tray-click", "Pause 15 min"});
  ASSERT_TRUE(tracking) << tracking.error();
  const auto settings_file = home / (std::string(kDataFolder) + "/time_settings.json");
  Json paused;
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    auto read = json::parse(pellakin::testing::read_file(settings_file));
    if (read) paused = read->value("paused_until_ms", Json(nullptr));
    return paused.is_number_integer();
  }));
  const int64_t after = time::epoch_ms_now();
  EXPECT_GE(paused.get<int64_t>(), before + 900'000);
  EXPECT_LE(paused.get<int64_t>(), after + 900'000);
  stop(*tracking);

  auto today = start({"--tray-tab", "today"});
  ASSERT_TRUE(today) << today.error();
  std::string tray;
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    tray = session.output({"xdotool", "search", "--onlyvisible", "--name", "^Corvessa tray$"});
    while (!tray.empty() && tray.back() == '\n') tray.pop_back();
    return !tray.empty();
  }));
  // The category's emerald bar and the project's sky-blue one, each across most of its box.
  const auto shot = (home / "today.png").string();
  auto bar_width = [&](const char* colour) {
    std::string box = session.output({"convert", shot, "-fill", "black", "+opaque", colour, "-fill", "white", "-opaque",
                                      colour, "-format", "%@", "info:"});
    int w = 0, h = 0, x = 0, y = 0;
    return std::sscanf(box.c_str(), "%dx%d+%d+%d", &w, &h, &x, &y) == 4 && h <= 8 ? w : 0;
  };
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    session.output({"import", "-window", tray, shot});
    return bar_width("srgb(16,185,129)") > 150 && bar_width("srgb(56,189,248)") > 150;
  })) << bar_width("srgb(16,185,129)") << " " << bar_width("srgb(56,189,248)");
  stop(*today);
}

TEST(TimeToday, ATimeDbThatIsNotADatabaseIsOneErrorAndStaysAsItWas) {
  TempDir home;
  std::string noise(4096, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  home.write(std::string(kDataFolder) + "/time.db", noise);
  ScriptedApp app(home.path(), {}, kTrackingEnv);
  for (const char* command : {"time_today", "time_local_projects"}) {
    SCOPED_TRACE(command);
    auto reply = invoke_time_command(app, command);
    ASSERT_EQ(reply["ok"], false) << reply;
    const std::string error = reply["error"];
    EXPECT_TRUE(error.starts_with("SQLite: ")) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  EXPECT_EQ(pellakin::testing::read_file(app.data_dir() / "time.db"), noise);
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

}  // namespace
}  // namespace pellakin::desktop

namespace pellakin::desktop {
namespace {

// A guard of several rounds of the usual wait for the ingest job's first run.
bool eventually_long(const std::function<bool()>& done) {
  for (int round = 0; round < 8; ++round)
    if (pellakin::testing::eventually(done)) return true;
  return false;
}

TEST(TimeTracking, CodingAssistantLogsInTheHomeFolderBecomeAgentRows) {
  TempDir home;
  home.write(std::string(kDataFolder) + "/time_settings.json", R"({"enabled":true})");
  const std::string ts = R"("timestamp":"2026-01-02T10:00:0)";
  std::string s1 = R"({"type":"user",)" + ts + R"(0Z","cwd":"/w","message":{"content":"fix it"}})" "\n" +
                   R"({"type":"assistant",)" + ts + R"(5Z","cwd":"/w","requestId":"r1","message":{"id":"m1",)"
                   R"("usage":{"input_tokens":10,"output_tokens":5}}})" "\n" +
                   R"({"type":"user",)" + ts + R"(9Z","cwd":"/w","message":{"content":[{"type":"tool_result"}]}})" "\n" +
                   // Hostile lines cost themselves only.
                   R"({"type":"user","x":)" + std::string(1 << 20, '[') + "\n" + "{\"type\":\"user\",\"x\":\"\xff\"}\n" +
                   R"({"type":"user")" "\n";
  s1 += R"({"type":"summary","summary":")" + std::string(5000 > s1.size() + 40 ? 5000 - s1.size() - 30 : 10, 'x') +
        "\"}\n" + R"({"type":"assistant",)" + ts + R"(7Z","cwd":"/w","message":{"id":"m2"}})" "\n";
  home.write(".claude/projects/p/s1.jsonl", s1);
  home.write(".claude/projects/p/s1/subagents/agent-7.jsonl",
             R"({"type":"user",)" + ts + R"(1Z","message":{"content":"sub"}})" "\n");
  home.write(".codex/sessions/2026/01/02/rollout-a.jsonl",
             R"({"type":"session_meta","timestamp":"2026-01-02T11:00:00Z","payload":{"id":"codex-9"}})" "\n");
  // The logs are read a moment after tracking starts (15 s in the product).
  ScriptedApp app(home.path(), {"--tracker-ingest-ms", "300"}, kTrackingEnv);
  const auto db = app.data_dir() / "time.db";
  ASSERT_TRUE(eventually_long([&] { return sqlite3_query(db, "SELECT count(*) FROM ingest_cursor WHERE offset = size") == "3"; }))
      << tracking_log_text(app);
  EXPECT_EQ(sqlite3_query(db, "SELECT source || '|' || folder_session || '|' || agent_id || '|' || is_sidechain || '|' || "
                              "human_prompts FROM agent_session ORDER BY source, agent_id"),
            "claude|s1||0|1\nclaude|s1|agent-7|1|0\ncodex|codex-9||0|0");
  EXPECT_EQ(sqlite3_query(db, "SELECT count(*) FROM ingest_cursor WHERE length(head_hash) = 8 AND path LIKE '%/s1.jsonl'"), "1");
  EXPECT_EQ(sqlite3_query(db, "SELECT count(*) FROM ingest_cursor WHERE head_hash IS NULL AND root = 'live'"), "2");
  EXPECT_EQ(sqlite3_query(db, "SELECT group_concat(n_events) FROM agent_span WHERE length(ev) = 4 * n_events "
                              "AND file_id = (SELECT id FROM ingest_cursor WHERE path LIKE '%/p/s1.jsonl')"),
            "4");
  EXPECT_EQ(sqlite3_query(db, "SELECT msg_key || ' ' || input || ' ' || output FROM agent_usage"), "m1|r1 10 5");
  EXPECT_NE(tracking_log_text(app).find("3 unreadable"), std::string::npos) << tracking_log_text(app);
  EXPECT_EQ(invoke_time_command(app, "time_status")["value"]["capturing"], true);
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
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

namespace pellakin::desktop {
namespace {

TEST(TimeTracking, TrayChangesPauseBrowsersProjectsSyncAndPanes) {
  TempDir home;
  ScriptedApp app(home.path(), {}, kTrackingEnv);
  const auto settings_file = app.data_dir() / "time_settings.json";
  auto value = [&](const std::string& command, Json args = Json::object()) {
    auto reply = invoke_time_command(app, command, std::move(args));
    EXPECT_EQ(reply["ok"], true) << command << ": " << reply;
    return reply["value"];
  };

  // Unknown choices and browsers change nothing, and nothing is written.
  for (const char* choice : {"15 ", "45", "Tomorrow"})
    EXPECT_EQ(value("time_pause", {{"choice", choice}})["settings"]["paused_until_ms"], nullptr) << choice;
  EXPECT_EQ(value("time_set_browser", {{"bundle", "org.mozilla.firefox"}, {"on", true}})["settings"]["browsers"],
            Json::object());
  EXPECT_FALSE(stdfs::exists(settings_file));

  const int64_t before = time::epoch_ms_now();
  const auto paused = value("time_pause", {{"choice", "15"}})["settings"]["paused_until_ms"];
  const int64_t after = time::epoch_ms_now();
  ASSERT_TRUE(paused.is_number_integer()) << paused;
  EXPECT_GE(paused.get<int64_t>(), before + 900'000);
  EXPECT_LE(paused.get<int64_t>(), after + 900'000);
  EXPECT_NE(pellakin::testing::read_file(settings_file).find(std::to_string(paused.get<int64_t>())), std::string::npos);

  // "tomorrow" in UTC: the next 04:00.
  const int64_t t0 = time::epoch_ms_now();
  const auto until = value("time_pause", {{"choice", "tomorrow"}})["settings"]["paused_until_ms"].get<int64_t>();
  const int64_t day_ms = 86'400'000, four = 4 * 3'600'000;
  int64_t expected = (t0 - four) / day_ms * day_ms + four + day_ms;
  EXPECT_EQ(until, expected);
  EXPECT_EQ(value("time_set_enabled", {{"enabled", true}})["settings"]["paused_until_ms"], until);
  EXPECT_EQ(value("time_set_enabled", {{"enabled", false}})["settings"]["paused_until_ms"], nullptr);
  value("time_pause", {{"choice", "60"}});
  EXPECT_EQ(value("time_resume")["settings"]["paused_until_ms"], nullptr);

  EXPECT_EQ(value("time_set_browser", {{"bundle", "com.apple.Safari"}, {"on", false}})["settings"]["browsers"],
            (Json{{"com.apple.Safari", false}}));
  EXPECT_EQ(value("time_set_documents_consent", {{"on", true}})["settings"]["documents_consent"], true);
  EXPECT_EQ(value("time_set_support_presence", {{"enabled", true}})["settings"]["support_presence"], true);

  // A refused pair removes the key, mapped or not; null keeps it without a project.
  const std::string uuid = "0b6e3a52-4a7c-4f4e-9a55-2f0d7f3e8c11";
  EXPECT_EQ(value("time_set_project_map", {{"key", "git:a"}, {"projectId", uuid}})["settings"]["project_map"],
            (Json{{"git:a", uuid}}));
  EXPECT_EQ(value("time_set_project_map", {{"key", "git:b"}, {"projectId", nullptr}})["settings"]["project_map"],
            (Json{{"git:a", uuid}, {"git:b", nullptr}}));
  EXPECT_EQ(value("time_set_project_map", {{"key", "git:a"}, {"projectId", "not-a-uuid"}})["settings"]["project_map"],
            (Json{{"git:b", nullptr}}));
  EXPECT_EQ(value("time_set_project_map", {{"key", ""}, {"projectId", nullptr}})["settings"]["project_map"],
            (Json{{"git:b", nullptr}}));
  EXPECT_NE(tracking_log_text(app).find("time project map: refused the pair for key \"git:a\""), std::string::npos);

  EXPECT_EQ(json::write(value("time_sync_now")), R"({"enabled":false,"signed_in":false,"last_ok_ms":null,"last_error":null})");
  EXPECT_EQ(value("time_set_sync", {{"enabled", true}})["settings"]["sync_enabled"], true);
  EXPECT_EQ(value("time_sync_status")["enabled"], true);

  // The answer is the permission report's, never a fixed yes (the e2e browser tests show both).
  EXPECT_EQ(value("time_grant_accessibility"), value("time_permissions")["accessibility"]);
  EXPECT_EQ(value("time_open_settings", {{"pane", "Accessibility"}}), nullptr);
  EXPECT_EQ(value("time_open_settings", {{"pane", "login_items"}}), nullptr);
  EXPECT_EQ(app.request({{"op", "opened"}})["urls"],
            (Json{"x-apple.systempreferences:com.apple.LoginItems-Settings.extension"}));
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

TEST(TimeAgents, TheTrayReadsTodayAndTheWeekOfTheAgents) {
  TempDir home;
  {
    ScriptedApp app(home.path(), {}, kTrackingEnv);
    auto reply = invoke_time_command(app, "time_agents");
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["value"]["has_db"], false);
    EXPECT_EQ(reply["value"]["today"]["cost_since_ms"], nullptr);
    EXPECT_EQ(reply["value"]["week"]["sessions"], Json::array());
    EXPECT_FALSE(stdfs::exists(app.data_dir() / "time.db"));
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
  }
  const std::string uuid = "0b9f3c52-6a3e-4d51-9d7a-2f0c1e6b8a41";
  home.write(std::string(kDataFolder) + "/time_settings.json",
             R"({"enabled":false,"project_map":{"dir:web":")" + uuid + R"("}})");
  const uint32_t day = utc_today();
  {
    agents::AgentDbFixture f(home / (std::string(kDataFolder) + "/time.db"));
    f.add_project("dir:web", "web", "/w/web");
    const int64_t start = time::day_start_ms(day, time::ZoneSetting::fixed(0)) + 60'000;
    const int64_t file = f.add_file("claude", "abcdef0123", "", "/w/web", agents::every(start, start + 10 * 60'000));
    f.add_usage(file, "claude", {{.msg_key = "m", .model = "o3", .cwd = "/w/web", .ts_ms = start, .input = 1'000'000}});
  }
  ScriptedApp app(home.path(), {}, kTrackingEnv);
  auto reply = invoke_time_command(app, "time_agents");
  if (utc_today() != day) GTEST_SKIP() << "the local day changed during the test";
  ASSERT_EQ(reply["ok"], true) << reply;
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply["value"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"today", "week", "has_db"}));
  const Json& today = reply["value"]["today"];
  EXPECT_EQ(json::write(today["projects"]),
            R"([{"key":"cv:)" + uuid + R"(","name":"web","corvessa_project_id":")" + uuid +
                R"(","agent_ms":600000,"wall_ms":600000,"cost_usd":2.0,"unpriced_tokens":0}])");
  EXPECT_EQ(json::write(today["sessions"]),
            R"([{"source":"claude","session":"abcdef01","project":"web","agent_ms":600000,"cost_usd":2.0,"last_ms":)" +
                std::to_string(time::day_start_ms(day, time::ZoneSetting::fixed(0)) + 660'000) + "}]");
  EXPECT_EQ(today["cost_label"],
            "API-equivalent cost (what these tokens would cost on the API; subscriptions do not pay this)");
  EXPECT_EQ(reply["value"]["week"]["agent_ms"], 600'000);
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

}  // namespace
}  // namespace pellakin::desktop

namespace pellakin::desktop {
namespace {

struct SyncAnswer {
  int status;
  std::string body;
  std::string headers;
};

// A signed-in app with the sync on, a seeded time.db and a service that answers POST
// /api/v1/time/days from a script (its last answer repeats).
struct SyncRun {
  TempDir home;
  testing::SecretServiceSession keyring{home.path() / "keyring"};
  std::vector<SyncAnswer> script;
  std::mutex mutex;
  std::size_t answered = 0;
  testing::FakeService service{[this](const testing::FakeRequest& r) -> std::optional<std::string> {
    if (r.target == "/api/desktop/token")
      return testing::FakeService::answer(201, "application/json",
                                          R"({"token":"tok-other","expires_at":"2999-01-01T00:00:00Z"})");
    if (r.target != "/api/v1/time/days") return testing::FakeService::answer(404, "application/json", "{}");
    std::lock_guard lock(mutex);
    const auto& a = script[std::min(answered++, script.size() - 1)];
    return testing::FakeService::answer(a.status, "application/json", a.body, a.headers);
  }};
  std::unique_ptr<ScriptedApp> app;
  uint32_t day = utc_today();

  explicit SyncRun(std::vector<SyncAnswer> answers) : script(std::move(answers)) {
    if (!keyring.error().empty()) return;
    home.write("home/" + std::string(kDataFolder) + "/time_settings.json", R"({"enabled":false,"sync_enabled":true})");
    seed_work_day(home / ("home/" + std::string(kDataFolder) + "/time.db"), day);
    const auto session = hex_lower(R"({"token":"tok-sync","expires_at":"2999-01-01T00:00:00Z"})");
    // The marker says the token needs no move from an earlier store.
    for (const auto& [account, secret] : std::vector<std::pair<std::string, std::string>>{{"api-token", session},
                                                                                           {"moved-api-token", "31"}})
      // Under the program's own schema, so that a sign-in replaces the item.
      if (!keyring.secret_tool({"store", "--label=x", "xdg:schema", "org.freedesktop.Secret.Generic", "service",
                                "app.corvessa.desktop.tokens", "account", account},
                               secret)
               .status.success())
        return;
    app = std::make_unique<ScriptedApp>(
        home.path() / "home", std::vector<std::string>{},
        std::vector<std::pair<std::string, std::string>>{{"CORVESSA_SERVICE_URL", service.url() + "/"},
                                                         {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
                                                         {"TZ", "UTC"}});
  }
  std::vector<testing::FakeRequest> pushes() {
    std::vector<testing::FakeRequest> out;
    for (auto& r : service.requests())
      if (r.target == "/api/v1/time/days") out.push_back(r);
    return out;
  }
  Json sync_state() {
    auto parsed = json::parse(pellakin::testing::read_file(app->data_dir() / "sync_state.json"));
    return parsed ? *parsed : Json(nullptr);
  }
  std::size_t time_changed_events() {
    std::size_t n = 0;
    const auto answer = app->request({{"op", "events"}});
    for (const auto& e : answer["events"]) n += e["name"] == "time-changed" && e["window"] == "capture";
    return n;
  }
  // A sign-in through the service's page, answered with the session "tok-other".
  void sign_in() {
    EXPECT_EQ(app->request(testing::tray_call("start_sign_in", Json::object()))["ok"], true);
    const std::string page = app->request({{"op", "opened"}})["urls"].back();
    const auto state = query_value(page, "state").value_or("");
    app->request({{"op", "open-urls"}, {"urls", {"corvessa://connect?code=C&state=" + state}}});
  }
  ~SyncRun() {
    if (!app) return;
    app->request({{"op", "quit"}});
    app->wait();
  }
};

std::string header_value(const std::string& head, const std::string& name) {
  const auto at = head.find(name + ": ");
  if (at == std::string::npos) return "";
  const auto from = at + name.size() + 2;
  return head.substr(from, head.find("\r\n", from) - from);
}

TEST(TimeSync, ForcedSyncSendsTheChangedDayOnceAndRecordsIt) {
  SyncRun run({{200, R"({"data":{}})", ""}});
  if (!run.keyring.error().empty()) GTEST_SKIP() << run.keyring.error();
  invoke_time_command(*run.app, "open_capture");  // a window that hears the event
  invoke_time_command(*run.app, "time_sync_now");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.sync_state()["last_ok_ms"].is_number(); }))
      << run.pushes().size() << tracking_log_text(*run.app);
  if (utc_today() != run.day) GTEST_SKIP() << "the local day changed during the test";
  const auto pushes = run.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_THAT(header_value(pushes[0].head, "Idempotency-Key"), ::testing::MatchesRegex("td-[0-9a-f]{48}"))
      << pushes[0].head;
  auto body = json::parse(pushes[0].body);
  ASSERT_TRUE(body) << pushes[0].body;
  const auto& days = (*body)["days"];
  ASSERT_EQ(days.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = days[0].begin(); it != days[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"by_agent", "by_app", "by_category", "by_project", "date",
                                            "distraction_min", "focus_min", "tracked_min", "tz_off_min", "work_min"}));
  EXPECT_EQ(days[0]["tracked_min"], 10);
  EXPECT_EQ(json::write(days[0]["by_app"]), R"([{"app":"Terminal","category":"work","minutes":10}])");
  const auto state = run.sync_state();
  EXPECT_EQ(state["pushed"], (Json{{days[0]["date"].get<std::string>(), crypto::sha256_hex(json::write(days[0]))}}));
  EXPECT_EQ(state["attempts"], 0);
  EXPECT_TRUE(state["last_error"].is_null());
  EXPECT_TRUE(pellakin::testing::eventually([&] { return run.time_changed_events() >= 1; }))
      << run.app->request({{"op", "events"}});

  // Nothing changed: no request, yet the state is written again and the windows told.
  const auto events = run.time_changed_events();
  std::filesystem::remove(run.app->data_dir() / "sync_state.json");
  invoke_time_command(*run.app, "time_sync_now");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.sync_state().is_object(); }));
  EXPECT_EQ(run.sync_state()["pushed"], state["pushed"]);
  EXPECT_EQ(run.pushes().size(), 1u);
  EXPECT_TRUE(pellakin::testing::eventually([&] { return run.time_changed_events() > events; }));
}

// The record of the days sent is the session's: the next sign-in, of whatever account, gets
// every day again at once, and the refused session's message goes with it.
TEST(TimeSync, ASignInSendsTheDaysAgainUnderTheNewSession) {
  const struct {
    const char* name;
    int first_answer;
  } cases[] = {{"the days the earlier session sent", 200}, {"after the earlier session was refused", 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncRun run({{c.first_answer, c.first_answer == 200 ? "{}" : R"({"error":{"code":"auth","message":"no"}})", ""},
                 {200, "{}", ""}});
    if (!run.keyring.error().empty()) GTEST_SKIP() << run.keyring.error();
    invoke_time_command(*run.app, "time_sync_now");
    ASSERT_TRUE(pellakin::testing::eventually([&] { return run.sync_state().is_object(); }));
    ASSERT_EQ(run.pushes().size(), 1u);
    EXPECT_NE(run.pushes()[0].head.find("Bearer tok-sync"), std::string::npos);
    if (c.first_answer == 401) {
      EXPECT_EQ(run.sync_state()["last_error"], "Sign in again to send totals");
    }

    run.sign_in();
    ASSERT_TRUE(pellakin::testing::eventually([&] { return run.pushes().size() == 2; }))
        << run.sync_state() << invoke_time_command(*run.app, "auth_status");
    if (utc_today() != run.day) GTEST_SKIP() << "the local day changed during the test";
    const auto pushes = run.pushes();
    EXPECT_NE(pushes[1].head.find("Bearer tok-other"), std::string::npos) << pushes[1].head;
    EXPECT_EQ(pushes[1].body, pushes[0].body);
    ASSERT_TRUE(pellakin::testing::eventually([&] { return run.sync_state()["last_ok_ms"].is_number(); }));
    const auto state = run.sync_state();
    EXPECT_TRUE(state["last_error"].is_null()) << state;
    EXPECT_EQ(state["pushed"].size(), 1u) << state;
    EXPECT_EQ(invoke_time_command(*run.app, "time_sync_status")["value"]["last_error"], nullptr);
  }
}

TEST(TimeSync, RetryableAnswersBackOffAndKeepTheKey) {
  SyncRun run({{503, R"({"error":{"code":"busy","message":"Try later"}})", ""},
               {503, R"({"error":{"code":"busy","message":"Try later"}})", ""},
               {200, "{}", ""}});
  if (!run.keyring.error().empty()) GTEST_SKIP() << run.keyring.error();
  invoke_time_command(*run.app, "time_sync_now");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.sync_state()["attempts"] == 1; }));
  EXPECT_EQ(run.sync_state()["last_error"], "Try later");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.pushes().size() >= 3; }));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return run.sync_state()["last_ok_ms"].is_number(); }));
  EXPECT_EQ(run.sync_state()["attempts"], 0);
  const auto pushes = run.pushes();
  ASSERT_EQ(pushes.size(), 3u);
  for (const auto& p : pushes) {
    EXPECT_EQ(header_value(p.head, "Idempotency-Key"), header_value(pushes[0].head, "Idempotency-Key"));
    EXPECT_EQ(p.body, pushes[0].body);
  }
}

TEST(TimeSync, FinalAnswersStopAndNameTheCause) {
  struct Case {
    const char* name;
    std::vector<SyncAnswer> script;
    std::size_t requests;
    std::string last_error;
    bool rejected;
  };
  const std::vector<Case> cases = {
      {"a 400 naming by_app is resent once without the lists",
       {{400, R"({"error":{"code":"invalid","message":"unknown field by_app"}})", ""}}, 2, "unknown field by_app", true},
      {"401", {{401, R"({"error":{"code":"auth","message":"no"}})", ""}}, 1, "Sign in again to send totals", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncRun run(c.script);
    if (!run.keyring.error().empty()) GTEST_SKIP() << run.keyring.error();
    invoke_time_command(*run.app, "time_sync_now");
    ASSERT_TRUE(pellakin::testing::eventually([&] { return run.sync_state()["attempts"] == 1; }));
    const auto state = run.sync_state();
    EXPECT_EQ(state["last_error"], c.last_error);
    const auto pushes = run.pushes();
    ASSERT_EQ(pushes.size(), c.requests);
    EXPECT_EQ(state["rejected"].is_string(), c.rejected);
    if (c.requests == 2) {
      EXPECT_NE(header_value(pushes[1].head, "Idempotency-Key"), header_value(pushes[0].head, "Idempotency-Key"));
      EXPECT_NE(pushes[0].body.find("\"by_app\""), std::string::npos);
      EXPECT_EQ(pushes[1].body.find("\"by_app\""), std::string::npos);
      EXPECT_EQ(pushes[1].body.find("\"by_agent\""), std::string::npos);
      // The refused batch is the full one, lists included.
      auto first = json::parse(pushes[0].body);
      ASSERT_TRUE(first);
      EXPECT_EQ(state["rejected"], crypto::sha256_hex(json::write((*first)["days"])));
    }
  }
}

}  // namespace
}  // namespace pellakin::desktop
