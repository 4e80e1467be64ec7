#include "engine/src/turn/stream/plan_window_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/fs/fd.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::turn {
namespace {

constexpr int64_t now = 1'700'000'000'000;

Json window(const std::string& name, Json seen = now - 10, Json resets = now + 1000, Json util = 40, Json rejected = false) {
  return Json{{"window", name}, {"seen_ms", seen}, {"resets_at_ms", resets}, {"utilization", util}, {"rejected", rejected}};
}

TEST(PlanWindows, KeepsAtMostEightValidWindowsThatHaveNotReset) {
  Json list = Json::array();
  for (int i = 0; i < 9; ++i) list.push_back(window("w" + std::to_string(i)));
  auto nine = parse_plan_windows(&list, now);
  EXPECT_EQ(nine.size(), 8u);
  EXPECT_EQ(nine.count("w8"), 0u);

  Json mixed = Json::array({
      window("five-hour"),                     // hyphen
      window("a", 0),                          // seen 0
      window("b", now + 1),                    // seen in the future
      window("c", now - 1, now),               // has reset
      window("d", now - 1, 1.5e12 + 1),        // not a whole number
      window("e", now - 1, now + 5, 100.5),    // utilization out of range
      window("f", now - 1, now + 5, 50, "true"),  // percent in the setting
      window(std::string(41, 'x')),
      window("weekly", now - 1, now + 5, 100, true),
      5,
  });
  auto got = parse_plan_windows(&mixed, now);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at("e").utilization, std::nullopt);
  EXPECT_EQ(got.at("f").utilization, 0.5);  // the share in the table
  EXPECT_FALSE(got.at("f").rejected);
  EXPECT_TRUE(got.at("weekly").rejected);
  EXPECT_EQ(got.at("weekly").resets_at_ms, now + 5);
  Json object = Json::object();
  EXPECT_TRUE(parse_plan_windows(&object, now).empty());
  EXPECT_TRUE(parse_plan_windows(nullptr, now).empty());
}

TEST(PlanWindows, CodexReportsNameTheirWindowsByLength) {
  auto limits = Json{{"primary", {{"window_minutes", 300}, {"used_percent", 100}, {"resets_at", 1700000100}}},
                     {"secondary", {{"window_minutes", 10080}, {"used_percent", 99.5}}}};
  auto w = codex_plan_windows(limits);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].name, "five_hour");
  EXPECT_EQ(w[0].window.utilization, 1.0);
  EXPECT_TRUE(w[0].window.rejected);
  EXPECT_EQ(w[0].window.resets_at_ms, int64_t{1700000100000});
  EXPECT_EQ(w[1].name, "weekly");
  EXPECT_FALSE(w[1].window.rejected);
  EXPECT_EQ(w[1].window.resets_at_ms, std::nullopt);
  struct Case {
    int64_t minutes;
    std::string name;
  } names[] = {{2880, "2_day"}, {1440, "1_day"}, {120, "2_hour"}, {90, "90_min"}, {0, "0_min"}, {-5, "0_min"}};
  for (const auto& c : names) {
    auto one = codex_plan_windows(Json{{"primary", {{"window_minutes", c.minutes}}}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, c.name);
    EXPECT_EQ(one[0].window.utilization, std::nullopt);
  }
  EXPECT_TRUE(codex_plan_windows(Json{{"primary", {{"window_minutes", 1.5}}}}).empty());
}

struct Restore : ::testing::Test {
  testing::TempDir dir;
  core::Core core;
  std::optional<std::string> saved_home;
  Restore() {
    set_test_clock_ms(now);
    auto db = db::open_database(dir / "pellakin.sqlite3");
    EXPECT_TRUE(db);
    core.db = std::move(*db);
    if (const char* h = std::getenv("CODEX_HOME")) saved_home = h;
    ::setenv("CODEX_HOME", (dir / "codex").c_str(), 1);
  }
  ~Restore() override {
    set_test_clock_ms(0);
    if (saved_home) ::setenv("CODEX_HOME", saved_home->c_str(), 1);
    else ::unsetenv("CODEX_HOME");
  }
  // A codex session file holding a rate-limit report, modified at `mtime_ms`.
  void session_file(const std::string& day, int64_t mtime_ms, int64_t resets_s) {
    auto folder = dir / "codex" / "sessions" / "2025" / "01" / day;
    std::filesystem::create_directories(folder);
    auto file = folder / "rollout-1.jsonl";
    std::ofstream(file) << "{\"payload\":{\"rate_limits\":{\"primary\":{\"window_minutes\":300,\"used_percent\":50,"
                           "\"resets_at\":"
                        << resets_s << "}}}}\n{\"other\":1}\n";
    struct timespec times[2] = {{mtime_ms / 1000, (mtime_ms % 1000) * 1000000}, {mtime_ms / 1000, (mtime_ms % 1000) * 1000000}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
};

TEST_F(Restore, TakesTheStoredWindowsAndLeavesTheCodexFilesAloneWhenCodexHasSome) {
  Json stored{{"claude", Json::array({window("five_hour")})}, {"codex", Json::array({window("weekly")})}};
  ASSERT_TRUE(db::put_setting(core.db, "plan_windows", json::write(stored)));
  session_file("02", now - 5000, now / 1000 + 3600);
  restore_plan_windows(core);
  EXPECT_EQ(core.usage_windows.claude.snapshot().count("five_hour"), 1u);
  auto codex = core.usage_windows.codex.snapshot();
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex.count("weekly"), 1u);
}

TEST_F(Restore, FillsAnEmptyCodexMapFromTheNewestSessionReportAndSavesIt) {
  session_file("01", now - 9000, now / 1000 + 100);
  session_file("03", now - 5000, now / 1000 + 3600);
  std::filesystem::create_directories(dir / "codex/sessions/2025/01/04");  // newest day, no file
  restore_plan_windows(core);
  auto codex = core.usage_windows.codex.snapshot();
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex.at("five_hour").seen_ms, now - 5000);
  EXPECT_EQ(codex.at("five_hour").resets_at_ms, (now / 1000 + 3600) * 1000);
  auto saved = db::read_setting(core.db, "plan_windows");
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, "{\"claude\":[],\"codex\":[{\"rejected\":false,\"resets_at_ms\":" +
                         std::to_string((now / 1000 + 3600) * 1000) + ",\"seen_ms\":" + std::to_string(now - 5000) +
                         ",\"utilization\":50.0,\"window\":\"five_hour\"}]}");
}

// Below the sessions folder no link is followed (a sandboxed run's layer holds the files): a
// newer day or file reached through one is not read, and a FIFO named as a session file is not
// opened.
TEST_F(Restore, NoLinkBelowTheSessionsFolderIsFollowed) {
  session_file("01", now - 9000, now / 1000 + 100);
  const auto outside = dir / "outside/01";
  std::filesystem::create_directories(outside / "09");
  std::ofstream(outside / "09/rollout-9.jsonl") << "{\"payload\":{\"rate_limits\":{\"primary\":{\"window_minutes\":"
                                                    "300,\"used_percent\":99,\"resets_at\":"
                                                 << now / 1000 + 7200 << "}}}}\n";
  std::filesystem::create_symlink(outside, dir / "codex/sessions/2026");
  std::filesystem::create_symlink(outside / "09/rollout-9.jsonl", dir / "codex/sessions/2025/01/01/rollout-2.jsonl");
  ASSERT_EQ(::mkfifo((dir / "codex/sessions/2025/01/01/rollout-3.jsonl").c_str(), 0600), 0);
  for (bool beneath : {false, true}) {
    SCOPED_TRACE(beneath ? "beneath the codex home's descriptor" : "by the codex home's path");
    UniqueFd home(::open((dir / "codex").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto limits = beneath ? read_codex_rate_limits_beneath(home.get()) : read_codex_rate_limits(dir / "codex");
    ASSERT_TRUE(limits);
    ASSERT_EQ(limits->windows.size(), 1u);
    EXPECT_EQ(limits->windows[0].window.resets_at_ms, (now / 1000 + 100) * 1000);
  }
}

TEST_F(Restore, AReportWhoseWindowHasResetAddsNothing) {
  session_file("01", now - 5000, now / 1000 - 1);
  ASSERT_TRUE(db::put_setting(core.db, "plan_windows", "not json"));
  restore_plan_windows(core);
  EXPECT_TRUE(core.usage_windows.codex.snapshot().empty());
  EXPECT_TRUE(core.usage_windows.claude.snapshot().empty());
}

}  // namespace
}  // namespace pellakin::turn
