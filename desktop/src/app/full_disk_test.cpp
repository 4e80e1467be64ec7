// The program on a full disk: a change the disk cannot take is refused in the user's words, and
// what the program shows, then and after a restart, is what the disk holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/log/log_file.hpp"
#include "desktop/testing/another_user.hpp"
#include "desktop/testing/memory_keychain.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/small_file_system.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::ScriptedApp;
using testing::tray_call;

const std::vector<std::pair<std::string, std::string>> kOfflineService = {
    {"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/base/"}, {"TZ", "UTC"}};

constexpr const char* kDiskFull = "Could not save: the disk is full";

Json capture_window_call(ScriptedApp& app, const std::string& command, Json args) {
  return app.request({{"op", "invoke"}, {"window", "capture"}, {"url", "corvessa-app://localhost/capture.html"},
                      {"command", command}, {"args", std::move(args)}});
}

// What the tray reads back: the queue's size, the "other" switch, the voice language, tracking.
struct ReadBack {
  Json queued;
  Json other;
  Json language;
  Json tracking;
};

ReadBack read_back(ScriptedApp& app) {
  return {app.request(tray_call("queue_status"))["value"]["items"].size(),
          app.request(tray_call("get_settings"))["value"]["groups"]["other"],
          app.request(tray_call("voice_status"))["value"]["settings"]["language"],
          app.request(tray_call("time_status"))["value"]["settings"]["enabled"]};
}

// Nothing queued, the settings as they were saved while there was room, tracking off.
void expect_nothing_changed(const ReadBack& now, const ReadBack& before) {
  EXPECT_EQ(now.queued, 0u);
  EXPECT_EQ(now.other, before.other);
  EXPECT_EQ(now.language, before.language);
  EXPECT_EQ(now.tracking, false);
}

TEST(FullDisk, ACaptureAndSettingsThatCannotBeKeptAreRefusedAndTheOldOnesStayAfterARestart) {
  TempDir home;
  const auto data = home / ".local/share/app.corvessa.desktop";
  testing::SmallFileSystem disk(data, 1u << 20);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  ReadBack before;
  {
    ScriptedApp app(home.path(), {"--hidden"}, kOfflineService);
    // Saved while there is room: the values the full disk must not lose.
    ASSERT_EQ(app.request(tray_call("set_settings", {{"settings", {{"groups", {{"other", true}}}}}}))["ok"], true);
    ASSERT_EQ(app.request(tray_call("voice_set_settings", {{"settings", {{"language", "de"}}}}))["ok"], true);
    before = read_back(app);
    ASSERT_EQ(before.other, true);

    disk.fill();
    ASSERT_EQ(std::filesystem::space(data).available, 0u);
    const Json refused[] = {
        capture_window_call(app, "capture", {{"text", "Buy milk"}}),
        app.request(tray_call("set_settings", {{"settings", Json::object()}})),
        app.request(tray_call("voice_set_settings", {{"settings", {{"language", "fr"}}}})),
        app.request(tray_call("time_set_enabled", {{"enabled", true}})),
    };
    for (const auto& answer : refused) EXPECT_EQ(testing::error_of(answer), kDiskFull) << answer;
    SCOPED_TRACE("before the restart");
    expect_nothing_changed(read_back(app), before);
    EXPECT_EQ(app.quit().code, 0);
  }
  // Nothing half made is left for the next start.
  EXPECT_FALSE(std::filesystem::exists(data / "time.db"));

  disk.make_room();
  ScriptedApp again(home.path(), {"--hidden"}, kOfflineService);
  expect_nothing_changed(read_back(again), before);
  EXPECT_EQ(again.quit().code, 0);

  // Tracking on at a start with the disk full: the database cannot be set up, the Tracking tab
  // says so, and no empty time.db is left for the next start.
  home.write(".local/share/app.corvessa.desktop/time_settings.json", R"({"enabled":true})");
  disk.fill();
  ScriptedApp tracking(home.path(), {"--hidden"}, kOfflineService);
  Json status;
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    status = tracking.request(tray_call("time_status"))["value"];
    return status["error"].is_string();
  })) << status;
  EXPECT_EQ(tracking.quit().code, 0);
  EXPECT_FALSE(std::filesystem::exists(data / "time.db"))
      << status << pellakin::testing::read_file(tracking.log_dir() / "desktop.log");
}

// A pause on a full disk stops the recording all the same, for as long as this run lasts: the
// reply and the tracker show it and the log says the file could not take it; it can be ended too;
// the next start has no pause.
TEST(FullDisk, APauseTheDiskCannotKeepHoldsUntilTheProgramEnds) {
  TempDir home;
  const auto data = home / ".local/share/app.corvessa.desktop";
  testing::SmallFileSystem disk(data, 1u << 20);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  {
    ScriptedApp app(home.path(), {"--hidden"}, kOfflineService);
    ASSERT_EQ(app.request(tray_call("time_set_enabled", {{"enabled", true}}))["ok"], true);
    ASSERT_TRUE(pellakin::testing::eventually(
        [&] { return app.request(tray_call("time_status"))["value"]["capturing"] == true; }));
    disk.fill();
    const Json paused = app.request(tray_call("time_pause", {{"choice", "15"}}));
    ASSERT_EQ(paused["ok"], true) << paused;
    EXPECT_TRUE(paused["value"]["settings"]["paused_until_ms"].is_number_integer()) << paused;
    EXPECT_TRUE(pellakin::testing::eventually(
        [&] { return app.request(tray_call("time_status"))["value"]["paused"] == true; }));
    EXPECT_NE(pellakin::testing::read_file(app.log_dir() / "desktop.log").find("time settings save failed"),
              std::string::npos);
    // A pause kept only in memory can be ended all the same, and then taken again.
    const Json resumed = app.request(tray_call("time_resume"));
    ASSERT_EQ(resumed["ok"], true) << resumed;
    EXPECT_EQ(resumed["value"]["settings"]["paused_until_ms"], nullptr);
    EXPECT_TRUE(pellakin::testing::eventually(
        [&] { return app.request(tray_call("time_status"))["value"]["paused"] == false; }));
    ASSERT_EQ(app.request(tray_call("time_pause", {{"choice", "30"}}))["ok"], true);
    EXPECT_EQ(app.quit().code, 0);
  }
  disk.make_room();
  ScriptedApp again(home.path(), {"--hidden"}, kOfflineService);
  const Json status = again.request(tray_call("time_status"))["value"];
  EXPECT_EQ(status["settings"]["enabled"], true) << status;
  EXPECT_EQ(status["settings"]["paused_until_ms"], nullptr) << status;
  EXPECT_EQ(again.quit().code, 0);
}

// A first start on a full disk says why it cannot start, on the screen and in the log (a user who
// starts it from the launcher never sees standard error), and ends once that was read.
TEST(FullDisk, AFirstStartOnAFullDiskSaysWhyOnTheScreenAndInTheLog) {
  TempDir home;
  const auto data = home / ".local/share/app.corvessa.desktop";
  testing::SmallFileSystem disk(data, 1u << 20);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  disk.fill();
  ScriptedApp app(home.path(), {}, kOfflineService);
  const std::string why = "Corvessa cannot write its files in " + data.string() + ": the disk is full.";
  Json shown;
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    shown = app.request({{"op", "dialogs"}})["shown"];
    return !shown.empty();
  })) << pellakin::testing::read_file(app.log_dir() / "desktop.log");
  EXPECT_EQ(shown[0]["title"], "Corvessa could not start");
  EXPECT_EQ(shown[0]["text"], why);
  EXPECT_EQ(shown[0]["buttons"], Json::array({"Quit"}));
  EXPECT_FALSE(app.ended());  // until the dialog is answered
  app.request({{"op", "dialogs"}, {"answers", {"Quit"}}});
  EXPECT_EQ(app.wait().code, 1);
  EXPECT_NE(pellakin::testing::read_file(app.log_dir() / "desktop.log").find("could not start: " + why),
            std::string::npos);
}

// A file where the data folder's parent should be: the dialog names the folder, not only the
// system's "Not a directory".
TEST(FullDisk, ADataFolderThatCannotBeMadeIsNamedAtStart) {
  TempDir home;
  home.write(".local/share", "a file in the way");
  ScriptedApp app(home.path(), {}, kOfflineService);
  Json shown;
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    shown = app.request({{"op", "dialogs"}})["shown"];
    return !shown.empty();
  })) << pellakin::testing::read_file(app.log_dir() / "desktop.log");
  EXPECT_EQ(shown[0]["title"], "Corvessa could not start");
  EXPECT_EQ(shown[0]["text"], "Corvessa cannot write its files in " + app.data_dir().string() + ": Not a directory.");
  // Started again (or reopened) meanwhile, it opens no window that would answer none of its calls.
  for (const char* op : {"second-launch", "reopen"}) ASSERT_EQ(app.request({{"op", op}})["ok"], true) << op;
  EXPECT_EQ(app.request({{"op", "windows"}})["windows"], Json::array());
  app.request({{"op", "dialogs"}, {"answers", {"Quit"}}});
  EXPECT_EQ(app.wait().code, 1);

  // A home that is not there (a service user's /nonexistent) is named as the cause, not the
  // folder on the way that is there.
  const std::string missing = (home / ".local/share/home").string();
  auto env = kOfflineService;
  env.emplace_back("HOME", missing);
  ScriptedApp homeless(home.path(), {}, env);
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    shown = homeless.request({{"op", "dialogs"}})["shown"];
    return !shown.empty();
  }));
  EXPECT_EQ(shown[0]["text"], "Corvessa cannot write its files in " + missing + "/.local/share/app.corvessa.desktop: "
                              "the home folder " + missing + " (HOME) does not exist.");
  homeless.request({{"op", "dialogs"}, {"answers", {"Quit"}}});
  EXPECT_EQ(homeless.wait().code, 1);

  // A log folder that cannot be made costs the log only: the start goes on and says so.
  TempDir logless;
  logless.write(".local/state", "a file in the way");
  ScriptedApp started(logless.path(), {"--hidden"}, kOfflineService);
  Json told;
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    told = started.request({{"op", "notifications"}})["notifications"];
    return !told.empty();
  }));
  EXPECT_EQ(told[0]["title"], "Corvessa keeps no log");
  EXPECT_EQ(told[0]["body"], "Corvessa cannot write its log in " + started.log_dir().string() + ": Not a directory.");
  EXPECT_EQ(started.request(tray_call("get_settings"))["ok"], true);
  EXPECT_EQ(started.quit().code, 0);
}

// What the start's store loader says with XDG_DATA_HOME at `data_home`: the error, or "started".
std::string loader_words_as_another_user(const std::filesystem::path& data_home) {
  return testing::words_as_another_user([&] {
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("HOME", "/", 1);
    auto keychain = std::make_shared<testing::InMemoryKeychain>();
    auto stores = load_app_stores("http://127.0.0.1:9", KeychainStores{keychain, nullptr}, {});
    return stores ? std::string("started") : stores.error();
  });
}

// Why the log in `folder` cannot be written, or "logging".
std::string log_words_as_another_user(const std::filesystem::path& folder) {
  return testing::words_as_another_user([&] {
    ::setenv("HOME", "/", 1);
    auto file = LogFile::open(folder, -1);
    return file.file_logging() ? std::string("logging") : file.failure().value_or("no reason");
  });
}

// A data folder of another user (one a start under sudo made) is named with its owner before
// anything is read from it, as is one on the way to a folder that cannot be made.
TEST(FullDisk, AnotherUsersDataFolderIsNamedWithItsOwnerAtStart) {
  if (!testing::sees_another_users_folders()) GTEST_SKIP() << "this process sees no folder of another user";
  struct Case {
    std::filesystem::path data_home;
    std::string words;
  };
  std::vector<Case> cases = {
      {"/pk-no-such-folder", "Corvessa cannot write its files in /pk-no-such-folder/app.corvessa.desktop: / belongs to "
                             "root, not to this user."}};
  TempDir dir;
  if (::geteuid() == 0) {
    // Root's folders, open for the other user to look into but not to write.
    ::chmod(dir.path().c_str(), 0755);
    const auto theirs = dir / "theirs" / "app.corvessa.desktop";
    std::filesystem::create_directories(theirs);
    ::chmod((dir / "theirs").c_str(), 0755);
    ::chmod(theirs.c_str(), 0700);
    cases.push_back({dir / "theirs", "Corvessa cannot write its files in " + theirs.string() +
                                         ": it belongs to root, not to this user."});
    const auto below = theirs / "share/app.corvessa.desktop";
    cases.push_back({theirs / "share", "Corvessa cannot write its files in " + below.string() + ": " + theirs.string() +
                                           " belongs to root, not to this user."});
    // The user's own folder with root's time.db in it (a start under `sudo -E`); root's folder
    // for the engine in it is left to the engine's start.
    const auto mine = dir / "mine" / "app.corvessa.desktop";
    std::filesystem::create_directories(mine / "engine");
    ASSERT_TRUE(fs::write_file_atomic(mine / "time.db", "SQLite format 3", 0600));
    ::chown((dir / "mine").c_str(), 65534, 65534);
    ::chown(mine.c_str(), 65534, 65534);
    cases.push_back({dir / "mine", "Corvessa cannot write its files in " + mine.string() + ": " +
                                       (mine / "time.db").string() + " belongs to root, not to this user."});
  }
  for (const auto& c : cases) EXPECT_EQ(loader_words_as_another_user(c.data_home), c.words) << c.data_home;

  // The log folder the same way, where the start goes on without it.
  std::vector<Case> logs = {{"/pk-no-such-folder/app.corvessa.desktop",
                             "Corvessa cannot write its log in /pk-no-such-folder/app.corvessa.desktop: / belongs to "
                             "root, not to this user."}};
  if (::geteuid() == 0) {
    const auto theirs = dir / "theirs" / "app.corvessa.desktop";
    logs.push_back({theirs, "Corvessa cannot write its log in " + theirs.string() +
                                ": it belongs to root, not to this user."});
    const auto mine = dir / "mine" / "app.corvessa.desktop";
    ASSERT_TRUE(fs::write_file_atomic(mine / "desktop.log", "root's lines\n", 0600));
    logs.push_back({mine, "Corvessa cannot write its log in " + mine.string() + ": " + (mine / "desktop.log").string() +
                              " belongs to root, not to this user."});
  }
  for (const auto& c : logs) EXPECT_EQ(log_words_as_another_user(c.data_home), c.words) << c.data_home;
}

}  // namespace
}  // namespace pellakin::desktop
