// The service's coding folder and its checks against real folders and links, and the snippet.
#include "engine/src/turn/coding_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/testing/chat_engine.hpp"

namespace pellakin::turn {
namespace {

using pellakin::testing::ChatEngine;
namespace stdfs = std::filesystem;

void set_dev_folder(ChatEngine& e, const std::string& path) {
  Json list = Json::array({Json{{"id", "0a1b2c3d"}, {"path", path}}});
  e.exec("DELETE FROM settings WHERE key = 'connector.devFolders'");
  auto r = e.db().execute("INSERT INTO settings (key, value) VALUES ('connector.devFolders', ?1)", json::write(list));
  ASSERT_TRUE(r);
}

TEST(CodingFolder, NoneAFolderOrMovedThroughALink) {
  ChatEngine e;
  auto none = coding_folder(e.core());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  testing::TempDir dir;
  stdfs::create_directories(dir / "proj");
  std::string real = stdfs::canonical(dir / "proj").string();
  set_dev_folder(e, real);
  auto found = coding_folder(e.core());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<std::string>(real));

  stdfs::create_directory_symlink(real, dir / "link");
  set_dev_folder(e, (dir / "link").string());
  auto moved = coding_folder(e.core());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), coding_folder_moved);
}

TEST(CodingFolder, RefusesRootHomeAndItsHiddenFolders) {
  testing::TempDir dir;
  stdfs::create_directories(dir / "home/.secret");
  stdfs::create_directories(dir / "home/work");
  stdfs::create_directories(dir / "data");
  std::string home = (dir / "home").string();
  for (const auto& bad : {std::string("/"), std::string("relative"), home, dir.path().string(),
                          (dir / "home/.secret").string(), (dir / "missing").string(), (dir / "data").string()}) {
    EXPECT_FALSE(validate_coding_folder(home, bad, dir / "data")) << bad;
  }
  EXPECT_TRUE(validate_coding_folder(home, (dir / "home/work").string(), dir / "data"));
}

TEST(TurnUtilities, SnippetIsOneRedactedLineOfAtMost160) {
  EXPECT_EQ(one_line_snippet("  a\n\t b  c "), "a b c");
  std::string exact(160, 'x');
  EXPECT_EQ(one_line_snippet(exact), exact);
  EXPECT_EQ(one_line_snippet(exact + "y"), std::string(159, 'x') + "\u2026");

  ChatEngine e;
  auto missing = run_git(e.core(), "/nonexistent/git", {"status"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), ::testing::StartsWith("git could not start: "));
  auto roots = agent_writable_roots(e.core());
  ASSERT_GE(roots.size(), 4u);
  EXPECT_EQ(roots[0], stdfs::canonical(e.core().data_dir).string());
  EXPECT_EQ(roots[3], "/tmp");
}

TEST(LastRunWasCompaction, TheNewestCacheActivityOutsideThreadsDecides) {
  ChatEngine e;
  e.add_agent("a");
  EXPECT_FALSE(last_run_was_compaction(e.db(), "a"));
  auto cost = [&](int64_t task, int64_t ts, const char* kind) {
    ASSERT_TRUE(e.db().execute(
        "INSERT INTO run_costs (task_id, agent_id, ts, kind, status) VALUES (?1, 'a', ?2, ?3, 'done')", task, ts, kind));
  };
  cost(100, 10, "warm_compact");
  EXPECT_TRUE(last_run_was_compaction(e.db(), "a"));
  cost(101, 20, "learn");  // a learn run touches no conversation cache
  EXPECT_TRUE(last_run_was_compaction(e.db(), "a"));
  cost(102, 30, "run");
  EXPECT_FALSE(last_run_was_compaction(e.db(), "a"));
  cost(103, 40, "compact");
  EXPECT_TRUE(last_run_was_compaction(e.db(), "a"));
}

}  // namespace
}  // namespace pellakin::turn
