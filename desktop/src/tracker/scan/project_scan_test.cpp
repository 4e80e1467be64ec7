// The daily upkeep through the tracker's own jobs: a fixture home with real git repositories,
// the scan's results written to a real time.db, and the daily copies of that file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/time/store/time_db_test_reads.hpp"
#include "desktop/src/time/timemath.hpp"
#include "desktop/src/tracker/sampler/scripted_platform_test.hpp"
#include "desktop/src/tracker/sampler/tracker_engine.hpp"
#include "desktop/src/tracker/scan/project_scan.hpp"

namespace pellakin::desktop::tracker {
namespace {

namespace stdfs = std::filesystem;

void upkeep_git(const stdfs::path& folder, const std::vector<std::string>& args) {
  stdfs::create_directories(folder);
  process::Command command("git");
  command.args(args).cwd(folder.string()).env("GIT_CONFIG_GLOBAL", "/dev/null").env("GIT_CONFIG_NOSYSTEM", "1");
  auto done = process::run(std::move(command));
  ASSERT_TRUE(done && done->status.success()) << args.front() << ": " << (done ? done->err : done.error());
}

void upkeep_write(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class DailyUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(home);
    shared->data_folder = data;
    shared->home_folder = home.string();
    shared->app_version = "1.0";
    shared->clock = std::make_shared<time::SystemClock>();
    shared->clock->set_zone(time::ZoneSetting::fixed(0));
    shared->clock->set_wall_source([this] { return wall.load(); });
    {
      std::lock_guard lock(shared->settings_mutex);
      shared->settings.enabled = true;
    }
    engine.shared = shared;
    engine.platform = std::make_shared<ScriptedTrackerPlatform>();
    engine.own_sender = TrackerSender(inbox);
    engine.mono_source = [this] { return mono.load(); };
  }
  // Runs the due jobs a day later and handles what comes back until the scan's results are in.
  void run_scan() {
    mono = mono + 86'400'000;
    tracker_handle_event(WaitOutcome(TrackerInbox::Timeout{}), engine);
    for (;;) {
      auto outcome = inbox->receive(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      ASSERT_TRUE(std::holds_alternative<TrackerMsg>(outcome));
      const bool scanned = std::holds_alternative<TrackerMsg::ScanResults>(std::get<TrackerMsg>(outcome).body);
      tracker_handle_event(std::move(outcome), engine);
      if (scanned) break;
    }
    ASSERT_TRUE(pellakin::testing::eventually(
        [&] { return !engine.scan_running->load() && !engine.backup_running->load(); }));
  }
  std::string rows(const std::string& sql) { return time::time_db_rows(data / "time.db", sql); }
  // Runs the day's backup (the first upkeep after start) and names the copies it leaves, sorted.
  std::vector<std::string> backups_after_upkeep() {
    mono = 601'000;
    tracker_handle_event(WaitOutcome(TrackerInbox::Timeout{}), engine);
    EXPECT_TRUE(pellakin::testing::eventually([&] { return !engine.backup_running->load(); }));
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(data / "backups")) left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    return left;
  }

  pellakin::testing::TempDir dir;
  stdfs::path home = dir.path() / "home";
  stdfs::path data = dir.path() / "data";
  std::atomic<uint64_t> mono{1'000};
  std::atomic<int64_t> wall{time::days_from_civil(2026, 3, 10) * 86'400'000 + 10 * 3'600'000};
  std::shared_ptr<TrackerShared> shared = std::make_shared<TrackerShared>();
  std::shared_ptr<TrackerInbox> inbox = std::make_shared<TrackerInbox>();
  TrackerEngine engine;
};

TEST_F(DailyUpkeepTest, ScanKeysRepositoriesByRemoteAndStaysInsideTheRoots) {
  const auto projects = home / "Projects";
  upkeep_write(home / ".ssh/config", "Host *\n  User nobody\nHost gh-alias other\n  HostName github.com\n");
  upkeep_git(projects / "app", {"init", "-q"});
  upkeep_git(projects / "app", {"remote", "add", "upstream", "https://github.com/Up/Other.git"});
  upkeep_git(projects / "app", {"remote", "add", "origin", "git@gh-alias:Owner/Repo.git"});
  upkeep_git(projects / "app", {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "one"});
  upkeep_git(projects / "app", {"worktree", "add", "-q", (projects / "app-feature").string()});
  upkeep_git(projects / "web", {"init", "-q"});
  upkeep_git(projects / "web", {"remote", "add", "deploy", "dokku@host:webapp"});
  upkeep_git(projects / "a/b/c/d", {"init", "-q"});
  upkeep_git(projects / "Plain", {"init", "-q"});
  // A .git file whose gitdir line lies beyond the read limit points nowhere.
  upkeep_write(projects / "padded/.git", std::string(4'096, '\n') + "gitdir: " + (projects / "app/.git/worktrees/app-feature").string() + "\n");
  // Links out of the roots, and into Documents without consent, are not followed.
  upkeep_git(dir.path() / "outside", {"init", "-q"});
  upkeep_git(dir.path() / "outside", {"remote", "add", "origin", "https://github.com/evil/outside"});
  stdfs::create_directory_symlink(dir.path() / "outside", projects / "out");
  upkeep_git(home / "Documents/secret", {"init", "-q"});
  upkeep_git(home / "Documents/secret", {"remote", "add", "origin", "https://github.com/me/secret"});
  stdfs::create_directory_symlink(home / "Documents/secret", projects / "docs");
  // A worktree file pointing out of the roots reads no remotes.
  upkeep_write(projects / "stray/.git", "gitdir: " + (dir.path() / "outside/.git/worktrees/x").string() + "\n");
  stdfs::create_directories(dir.path() / "outside/.git/worktrees/x");

  tracker_engine_start(engine);
  ASSERT_TRUE(engine.store);
  run_scan();

  EXPECT_EQ(rows("SELECT key, name, ifnull(merged_into, '') FROM project WHERE kind = 'own' ORDER BY key"),
            "dir:padded|padded|\ndir:plain|plain|\ndir:stray|stray|\ndokku:webapp|webapp|\ngithub:owner/repo|repo|");
  EXPECT_EQ(rows("SELECT p.key, a.kind, a.value FROM project_alias a JOIN project p ON p.id = a.project_id "
                 "WHERE a.origin = 'scan' AND p.kind = 'own' ORDER BY a.id"),
            "dir:plain|path|~/Projects/Plain\n"
            "github:owner/repo|path|~/Projects/app\n"
            "github:owner/repo|path|~/Projects/app-feature\n"
            "dir:padded|path|~/Projects/padded\n"
            "dir:stray|path|~/Projects/stray\n"
            "dokku:webapp|path|~/Projects/web\n"
            "dokku:webapp|dokku|webapp");

  // A repository that gains a GitHub remote moves its folder to the new project.
  upkeep_git(projects / "Plain", {"remote", "add", "origin", "https://github.com/Me/Plain.git"});
  run_scan();
  EXPECT_EQ(rows("SELECT p.key, a.retired_ms IS NOT NULL FROM project_alias a JOIN project p ON p.id = a.project_id "
                 "WHERE a.value = '~/Projects/Plain' ORDER BY a.id"),
            "dir:plain|1\ngithub:me/plain|0");
}

std::string upkeep_found(const std::vector<ScannedRepo>& repos, const stdfs::path& home) {
  std::string out;
  for (const auto& r : repos) {
    out += (out.empty() ? "" : " ") + r.key + "@" + r.path.substr(std::min(r.path.size(), home.string().size() + 1));
    for (const auto& app : r.dokku_apps) out += "+" + app;
  }
  return out;
}

TEST(ProjectScanWalk, RootsDepthSkippedFoldersAndConfigs) {
  pellakin::testing::TempDir dir;
  const auto home = dir.path() / "h";
  const auto p = home / "Projects";
  for (const char* repo : {"x/y/z", "x/y/z2/deep", "node_modules/m", "vendor/v", ".hidden/h", "Build/b", "build/b"})
    upkeep_write(p / repo / ".git/config", "");
  upkeep_write(p / "outer/.git/config", "[remote \"deploy\"]\n url = dokku@host:Shop\n url = dokku@host:shop.git\n"
                                       "[remote \"\"]\n url = https://github.com/no/name\n"
                                       "[remote \"origin\"]\n url\n url = https://example.com/none\n");
  upkeep_write(p / "outer/inner/.git/config", "");
  // A configuration cut by the read limit inside a two-byte character reads as no remotes.
  const std::string cut_head = "[remote \"origin\"]\n url = https://github.com/cut/cut\n";
  upkeep_write(p / "cut/.git/config", cut_head + std::string(262'143 - cut_head.size(), '#') + "\xc3\xa9");
  upkeep_write(home / "Documents/AI apps/tool/.git/config", "");
  upkeep_write(dir.path() / "elsewhere/r/.git/config", "");
  const std::vector<std::string> roots = {p.string(), (home / "Documents/AI apps").string(),
                                          (dir.path() / "elsewhere").string(), "relative/x", (p / "x").string()};
  const struct {
    bool consent;
    const char* found;
  } cases[] = {
      // The nested root lists x/y/z again and reaches x/y/z2/deep, one level too deep from Projects.
      {false, "dir:b@Projects/Build/b dir:cut@Projects/cut dokku:shop@Projects/outer+shop dir:z@Projects/x/y/z "
              "dir:z@Projects/x/y/z dir:deep@Projects/x/y/z2/deep"},
      {true, "dir:b@Projects/Build/b dir:cut@Projects/cut dokku:shop@Projects/outer+shop dir:z@Projects/x/y/z "
             "dir:tool@Documents/AI apps/tool dir:z@Projects/x/y/z dir:deep@Projects/x/y/z2/deep"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upkeep_found(scan_project_folders(home.string() + "/", c.consent, roots), home), c.found) << c.consent;
  EXPECT_EQ(upkeep_found(scan_project_folders(home.string(), true, {}), home), "");
}

TEST(SshConfig, PlainAliasesOnlyAndTheLaterBlockWins) {
  const auto table = parse_ssh_config(
      "User before-any-host\r\nHost *\n  HostName star.example\nHost one two\tthree\n  HostName = first.example\n"
      "  User alice\n  Port 22\nHost two\n  hostname second.example\n");
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("two").host_name, "second.example");
  EXPECT_EQ(table.at("one").host_name, "first.example");
  EXPECT_EQ(table.at("one").user, "alice");
  EXPECT_EQ(table.at("two\tthree").host_name, "first.example");  // a tab does not split aliases
  EXPECT_EQ(parse_ssh_config("Host  x\nHostName\n").at("x").host_name, std::nullopt);
}

TEST_F(DailyUpkeepTest, BackupKeepsSevenDaysAndFourMondaysAndLeavesOtherNames) {
  tracker_engine_start(engine);
  ASSERT_TRUE(engine.store);
  const auto backups = data / "backups";
  stdfs::create_directories(backups);
  std::vector<std::string> planted;
  for (int back = 40; back >= 1; --back) {
    planted.push_back("daily-" + std::to_string(time::add_days_ymd(20260310, -back)) + ".db");
    upkeep_write(backups / planted.back(), "old");
  }
  for (const char* odd : {"daily-+20260105.db", "daily-020260105.db", "pre-v1-1700000000000.db", "daily-x.db"})
    upkeep_write(backups / odd, "keep");
  upkeep_write(backups / ".daily-20260310.tmp.db", "half");

  const auto left = backups_after_upkeep();
  // The 7 newest (03-04 .. 03-10) and the Mondays 02-16, 02-23, 03-02, 03-09.
  EXPECT_EQ(left, (std::vector<std::string>{"daily-+20260105.db", "daily-020260105.db", "daily-20260216.db",
                                            "daily-20260223.db", "daily-20260302.db", "daily-20260304.db",
                                            "daily-20260305.db", "daily-20260306.db", "daily-20260307.db",
                                            "daily-20260308.db", "daily-20260309.db", "daily-20260310.db",
                                            "daily-x.db", "pre-v1-1700000000000.db"}));
  const auto copy = backups / "daily-20260310.db";
  EXPECT_EQ(time::file_mode_bits(backups), 0700);
  EXPECT_EQ(time::file_mode_bits(copy), 0600);
  auto db = sqlite::Database::open(copy, sqlite::OpenMode::read_only);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->query_value<std::string>("PRAGMA quick_check").value_or(std::nullopt), "ok");
  EXPECT_EQ(rows("SELECT count(*) FROM app_run"), "1");

  // The day's copy exists: a second run leaves the folder alone.
  upkeep_write(backups / "daily-20260101.db", "older");
  mono = 601'000 + 21'600'000;
  tracker_handle_event(WaitOutcome(TrackerInbox::Timeout{}), engine);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !engine.backup_running->load(); }));
  EXPECT_TRUE(stdfs::exists(backups / "daily-20260101.db"));
}

TEST_F(DailyUpkeepTest, BackupCopiesDatedAheadOfTodayAreThinnedFirstAndTodaysCopyStays) {
  tracker_engine_start(engine);
  ASSERT_TRUE(engine.store);
  const auto backups = data / "backups";
  stdfs::create_directories(backups);
  // Made while the clock stood a year ahead: ten days, two of them Mondays (2027-03-08, -15).
  for (uint32_t day = 20270306; day <= 20270315; ++day) upkeep_write(backups / ("daily-" + std::to_string(day) + ".db"), "ahead");
  for (int back = 3; back >= 1; --back)
    upkeep_write(backups / ("daily-" + std::to_string(time::add_days_ymd(20260310, -back)) + ".db"), "real");

  const auto left = backups_after_upkeep();
  // Today's copy and the real ones first; three of the days ahead fill the seven; the real
  // Monday 03-09 and then the Mondays ahead fill the four.
  EXPECT_EQ(left, (std::vector<std::string>{"daily-20260307.db", "daily-20260308.db", "daily-20260309.db",
                                            "daily-20260310.db", "daily-20270308.db", "daily-20270313.db",
                                            "daily-20270314.db", "daily-20270315.db"}));
}

TEST_F(DailyUpkeepTest, BackupCopiesOfFiveWeeksAheadAllGoOnceRealCopiesFillTheDaysAndMondays) {
  tracker_engine_start(engine);
  ASSERT_TRUE(engine.store);
  const auto backups = data / "backups";
  stdfs::create_directories(backups);
  // A year ahead for five weeks: six Mondays among them (2027-03-01 .. 04-05), then 40 real days.
  for (int ahead = 0; ahead < 36; ++ahead)
    upkeep_write(backups / ("daily-" + std::to_string(time::add_days_ymd(20270301, ahead)) + ".db"), "ahead");
  for (int back = 40; back >= 1; --back)
    upkeep_write(backups / ("daily-" + std::to_string(time::add_days_ymd(20260310, -back)) + ".db"), "real");

  const auto left = backups_after_upkeep();
  // The real Mondays outrank the later ones ahead: the same copies as with no clock trouble.
  EXPECT_EQ(left, (std::vector<std::string>{"daily-20260216.db", "daily-20260223.db", "daily-20260302.db",
                                            "daily-20260304.db", "daily-20260305.db", "daily-20260306.db",
                                            "daily-20260307.db", "daily-20260308.db", "daily-20260309.db",
                                            "daily-20260310.db"}));
}

}  // namespace
}  // namespace pellakin::desktop::tracker
