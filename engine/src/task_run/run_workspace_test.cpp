#include "engine/src/task_run/run_workspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/task_run/start_checks.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/testing/counted_walls.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/run_fixture.hpp"
#include "engine/testing/task_row.hpp"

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
  auto task = pellakin::testing::task_row(f.core(), id);
  auto agent = load_run_agent(f.core(), task).value();
  RunWorkspace prepared = rt::block_on(prepare_run_workspace(f.ptr(), task, agent));
  ASSERT_TRUE(prepared.before);
  ASSERT_TRUE(prepared.start);
  std::ofstream(ws / "new.txt") << "n\n";
  RunReport report = rt::block_on(record_run_changes(f.ptr(), task, agent, std::move(prepared), run::TurnStats{}, "done"));
  ASSERT_TRUE(report.changes);
  EXPECT_EQ(report.changes->files, (std::vector<run::ChangedFile>{{"new.txt", "added"}}));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks WHERE checkpoint_after IS NOT NULL AND ck_files = 1"), 1);
}

TEST(RunWorkspace, ACodingRunThatCommittedEverythingReportsItsCommitsFiles) {
  pellakin::testing::RunFixture f;
  pellakin::testing::TempDir dir;
  f.add_agent("a");
  stdfs::path ws = pellakin::testing::make_repo(dir / "repo") / "sub";
  stdfs::create_directories(ws);
  f.exec("UPDATE agents SET workspace = '" + ws.string() + "', coding_json = '{\"enabled\":true}' WHERE id = 'a'");
  int64_t id = f.add_task("a");
  f.exec("UPDATE tasks SET created_at = " + std::to_string(now_unix_ms()));
  auto task = pellakin::testing::task_row(f.core(), id);
  auto agent = load_run_agent(f.core(), task).value();
  ASSERT_TRUE(agent.coding.enabled);
  auto committed_run = [&](const std::string& name, const std::string& status) {
    RunWorkspace prepared = rt::block_on(prepare_run_workspace(f.ptr(), task, agent));
    std::ofstream(ws / name) << "x\n";
    std::ofstream(ws.parent_path() / ("top-" + name)) << "x\n";
    pellakin::testing::git(ws, {"add", "-A", ":/"});
    pellakin::testing::git(ws, {"commit", "-q", "-m", name});
    return rt::block_on(record_run_changes(f.ptr(), task, agent, std::move(prepared), run::TurnStats{}, status));
  };
  // Only what lies in the workspace folder counts.
  RunReport done = committed_run("c.txt", "done");
  ASSERT_TRUE(done.changes);
  EXPECT_EQ(done.changes->files, (std::vector<run::ChangedFile>{{"c.txt", "added"}}));
  EXPECT_FALSE(committed_run("d.txt", "failed").changes);
}

// The filter drivers a repository defines are switched off for the run's git steps (one in a
// temporary folder is a run's), read once the work tree probe placed the folder inside a
// repository; a plain folder has none to read. The machine's own configuration is left out.
TEST(RunWorkspace, TheRunReadsTheRepositorysFilterDrivers) {
  ::setenv("GIT_CONFIG_SYSTEM", "/dev/null", 1);
  pellakin::testing::RunFixture f;
  pellakin::testing::TempDir dir;
  f.add_agent("a");
  stdfs::path with_driver = pellakin::testing::make_repo(dir / "driver");
  pellakin::testing::git(with_driver, {"config", "filter.crypt.clean", "false"});
  stdfs::path without = pellakin::testing::make_repo(dir / "plain-repo");
  stdfs::path plain = dir / "plain";
  stdfs::create_directories(plain);
  // A link from outside into the work tree: the repository is found from the real path.
  stdfs::create_directories(with_driver / "sub");
  stdfs::path link = dir / "outside" / "link";
  stdfs::create_directories(link.parent_path());
  stdfs::create_directory_symlink(with_driver / "sub", link);
  const std::vector<std::string> crypt_off = {"-c", "filter.crypt.clean=", "-c", "filter.crypt.smudge=",
                                              "-c", "filter.crypt.process=", "-c", "filter.crypt.required=false"};
  struct Case {
    stdfs::path folder;
    std::optional<std::vector<std::string>> filters;
  };
  for (const auto& c : std::vector<Case>{{with_driver, crypt_off},
                                         {with_driver / "sub", crypt_off},
                                         {link, crypt_off},
                                         {without, std::vector<std::string>{}},
                                         {plain, std::nullopt}}) {
    SCOPED_TRACE(c.folder.string());
    stdfs::create_directories(c.folder);
    f.exec("UPDATE agents SET workspace = '" + c.folder.string() + "' WHERE id = 'a'");
    int64_t id = f.add_task("a");
    auto task = pellakin::testing::task_row(f.core(), id);
    auto agent = load_run_agent(f.core(), task).value();
    RunWorkspace prepared = rt::block_on(prepare_run_workspace(f.ptr(), task, agent));
    EXPECT_EQ(prepared.filters, c.filters);
    EXPECT_EQ(prepared.start.has_value(), c.filters.has_value());
  }
  ::unsetenv("GIT_CONFIG_SYSTEM");
}

// Outside any work tree the run walks the folder instead: a plain folder and the git folder of a
// repository both get the walk and no git snapshot, and the report lists what the turn added.
TEST(RunWorkspace, AFolderOutsideAnyWorkTreeIsWalked) {
  pellakin::testing::RunFixture f;
  pellakin::testing::TempDir dir;
  f.add_agent("a");
  stdfs::path plain = dir / "plain";
  stdfs::create_directories(plain);
  stdfs::path git_folder = pellakin::testing::make_repo(dir / "repo") / ".git";
  for (const stdfs::path& ws : {plain, git_folder}) {
    SCOPED_TRACE(ws.string());
    f.exec("UPDATE agents SET workspace = '" + ws.string() + "' WHERE id = 'a'");
    int64_t id = f.add_task("a");
    auto task = pellakin::testing::task_row(f.core(), id);
    auto agent = load_run_agent(f.core(), task).value();
    RunWorkspace prepared = rt::block_on(prepare_run_workspace(f.ptr(), task, agent));
    EXPECT_FALSE(prepared.start);
    EXPECT_FALSE(prepared.before);
    ASSERT_TRUE(prepared.scan);
    EXPECT_FALSE(prepared.scan->truncated);
    std::ofstream(ws / "made.txt") << "m\n";
    RunReport report = rt::block_on(record_run_changes(f.ptr(), task, agent, std::move(prepared), run::TurnStats{}, "done"));
    ASSERT_TRUE(report.changes);
    EXPECT_EQ(report.changes->kind, "files");
    EXPECT_EQ(report.changes->files, (std::vector<run::ChangedFile>{{"made.txt", "added"}}));
  }
}

// Past the 50th checkpointed task of a chat, the prune of the oldest goes in the turn's own
// checkpoint step where a run may write the folder: the turn starts the walls no more often than
// the 50th, and the oldest task's refs go from the repository and its nested one alike.
TEST(RunWorkspace, ATurnThatPrunesACheckpointStartsTheWallsNoMoreOften) {
  pellakin::testing::RunFixture f;
  pellakin::testing::TempDir dir;
  f.add_agent("a");
  stdfs::path ws = pellakin::testing::make_repo(dir / "ws");
  stdfs::path nested = pellakin::testing::make_repo(ws / "nested");
  pellakin::testing::git(ws, {"add", "nested"});
  pellakin::testing::git(ws, {"commit", "-q", "-m", "nested"});
  f.exec("UPDATE agents SET workspace = '" + ws.string() + "' WHERE id = 'a'");
  pellakin::testing::CountedWalls walls(f.ptr(), ws);
  // 49 checkpointed tasks of the chat, the two oldest with their refs in both repositories.
  for (int i = 0; i < 49; ++i) f.add_task("a");
  const std::string now = std::to_string(now_unix_ms());
  f.exec("UPDATE tasks SET created_at = " + now + ", checkpoint_before = 'x', checkpoint_after = 'x'");
  for (const stdfs::path& repo : {ws, nested})
    for (int64_t id : {1, 2})
      for (const char* label : {"before", "after"})
        pellakin::testing::git(repo, {"update-ref", coding_git::checkpoint_ref_name("a", id, label), "HEAD"});
  const auto refs_of = [&](const stdfs::path& repo, int64_t id) {
    return pellakin::testing::git(repo, {"for-each-ref", "--format=%(refname)",
                                         "refs/pellakin/ck/a/" + std::to_string(id) + "/"});
  };
  const auto turn = [&] {
    int64_t id = f.add_task("a");
    f.exec("UPDATE tasks SET created_at = " + now + " WHERE id = " + std::to_string(id));
    auto task = pellakin::testing::task_row(f.core(), id);
    auto agent = load_run_agent(f.core(), task).value();
    *walls.engine_steps = 0;
    RunWorkspace prepared = rt::block_on(prepare_run_workspace(f.ptr(), task, agent));
    std::ofstream(ws / ("turn-" + std::to_string(id) + ".txt")) << "t\n";
    RunReport report = rt::block_on(record_run_changes(f.ptr(), task, agent, std::move(prepared), run::TurnStats{}, "done"));
    EXPECT_TRUE(report.changes);
    return *walls.engine_steps;
  };
  const int fiftieth = turn();
  EXPECT_NE(refs_of(ws, 1), "");
  const int fifty_first = turn();
  EXPECT_EQ(fifty_first, fiftieth);
  for (const stdfs::path& repo : {ws, nested}) {
    SCOPED_TRACE(repo.string());
    EXPECT_EQ(refs_of(repo, 1), "");
    EXPECT_NE(refs_of(repo, 2), "");
  }
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks WHERE id = 1 AND checkpoint_before IS NULL AND checkpoint_after IS NULL"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM tasks WHERE checkpoint_after IS NOT NULL"), 50);
}

}  // namespace
}  // namespace pellakin::task_run
