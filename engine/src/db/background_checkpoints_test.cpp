#include "engine/src/db/background_checkpoints.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::db {
namespace {

using pellakin::testing::TempDir;

// One commit per row; a row fills a page of its own.
void add_rows(sqlite::Database& db, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(db.execute("INSERT INTO big (v) VALUES (zeroblob(4000))"));
}

TEST(BackgroundCheckpoints, TheLogGoesBackIntoTheFileOutsideTheCommitsUntilTheStop) {
  TempDir dir;
  const auto file = dir / "pellakin.sqlite3";
  auto db = open_database(file);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("CREATE TABLE big (v BLOB)"));
  std::vector<std::move_only_function<void()>> held;
  auto checkpoints =
      start_background_checkpoints(*db, 20, [&](std::move_only_function<void()> job) { held.push_back(std::move(job)); });
  ASSERT_TRUE(checkpoints) << checkpoints.error();
  const auto before = std::filesystem::file_size(file);

  // No commit copied anything, and however many asked, one checkpoint waits.
  add_rows(*db, 60);
  EXPECT_EQ(std::filesystem::file_size(file), before);
  ASSERT_EQ(held.size(), 1u);
  auto job = std::move(held.front());
  held.clear();
  job();
  EXPECT_GE(std::filesystem::file_size(file), before + 60 * 4000);

  // The log starts over after a whole checkpoint: short commits ask for nothing, long ones again.
  add_rows(*db, 5);
  EXPECT_TRUE(held.empty());
  add_rows(*db, 30);
  ASSERT_EQ(held.size(), 1u);
  job = std::move(held.front());
  held.clear();
  job();

  // After the stop the commits checkpoint themselves again.
  stop_background_checkpoints(*db, *checkpoints);
  const auto stopped = std::filesystem::file_size(file);
  add_rows(*db, 1200);
  EXPECT_TRUE(held.empty());
  EXPECT_GE(std::filesystem::file_size(file), stopped + 900 * 4000);
  EXPECT_EQ(db->query_value<std::string>("PRAGMA integrity_check")->value_or(""), "ok");
}

}  // namespace
}  // namespace pellakin::db
