#include "engine/src/task_run/run_workspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/task_run/start_checks.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/run_fixture.hpp"

namespace pellakin::task_run {
namespace {

namespace stdfs = std::filesystem;

TEST(RunWorkspace, ARepositoryRunGetsBothCheckpointsAndItsChangeList) {
  pellakin::testing::RunFixture f;
  pellakin::testing::TempDir dir;
  f.add_agent("a");
  stdfs::path ws = pellakin::testing::make_repo(dir / "ws");
  f.exec("UPDATE agents SET workspace = '" + ws.string() + "' WHERE id = 'a'");
  int64_t id = f.add_task("a");
  // A task of now: one older than 30 days loses its checkpoints at once.
  f.exec("UPDATE tasks SET created_at = " + std::to_string(now_unix_ms()));
  auto task = f.core().with_db([&](sqlite::Database& db) {
    auto st = db.prepare(std::string("SELECT ") + std::string(run::TASK_COLUMNS) + " FROM tasks WHERE id = ?1");
    return run::query_row_task(*st, id).value();
  });
  auto agent = load_run_agent(f.core(), task).value();
  RunWorkspace prepared = rt::block_on(prepare_run_workspace(f.ptr(), task, agent));
  ASSERT_TRUE(prepared.before);
  ASSERT_TRUE(prepared.start);
  std::ofstream(ws / "new.txt") << "n\n";
  RunReport report = rt::block_on(record_run_changes(f.ptr(), task, agent, std::move(prepared), run::TurnStats{}));
  ASSERT_TRUE(report.changes);
  EXPECT_EQ(report.changes->files, (std::vector<run::ChangedFile>{{"new.txt", "added"}}));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks WHERE checkpoint_after IS NOT NULL AND ck_files = 1"), 1);
}

}  // namespace
}  // namespace pellakin::task_run
