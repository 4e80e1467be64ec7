#pragma once
// Tests' engine database file whose checkpoints are asked of a runner that holds each job until
// the test runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "engine/src/db/background_checkpoints.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::db {

class CheckpointedFile : public ::testing::Test {
 protected:
  void create(std::string_view table_sql) {
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec(table_sql));
  }

  // A checkpoint is asked for once the log holds `pages` pages more than the last one copied.
  void start(int pages) {
    checkpoints = start_background_checkpoints(
        *db, pages, [this](std::move_only_function<void()> job) { held.push_back(std::move(job)); });
    ASSERT_TRUE(checkpoints) << checkpoints.error();
  }

  // The one job asked for, taken off the list (one that does nothing when there is not just one).
  std::move_only_function<void()> take_job() {
    if (held.size() != 1) {
      ADD_FAILURE() << held.size() << " checkpoints asked for, not one";
      return [] {};
    }
    auto job = std::move(held.front());
    held.clear();
    return job;
  }

  std::string integrity() { return db->query_value<std::string>("PRAGMA integrity_check")->value_or(""); }

  pellakin::testing::TempDir dir;
  const std::filesystem::path file = dir / "pellakin.sqlite3";
  sqlite::Result<sqlite::Database> db = open_database(file);
  std::vector<std::move_only_function<void()>> held;
  Result<std::shared_ptr<BackgroundCheckpoints>> checkpoints = std::unexpected(std::string("not started"));
};

}  // namespace pellakin::db
