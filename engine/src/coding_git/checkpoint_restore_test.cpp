#include "engine/src/coding_git/checkpoint_restore.hpp"
#include "engine/src/coding_git/diff_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/coding_git_repo_names.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::coding_git {
namespace {

std::string tree_of(const stdfs::path& repo) {
  git(repo, {"add", "-A"});
  std::string tree = git(repo, {"write-tree"});
  git(repo, {"reset", "-q"});
  return tree.substr(0, tree.find('\n'));
}

// An agent working in a repository, and a finished task whose two checkpoints are the trees
// before and after `run` changed the folder.
struct RestoreFixture {
  testing::TestEngine engine;
  stdfs::path repo = make_repo(engine.dir() / "ws");
  RestoreFixture() {
    engine.add_agent("a1");
    engine.exec_args("UPDATE agents SET workspace = ?1 WHERE id = 'a1'", repo.string());
  }
  int64_t task(const std::function<void()>& run, const std::string& status = "done") {
    std::string before = tree_of(repo);
    run();
    std::string after = tree_of(repo);
    engine.exec_args("INSERT INTO tasks (agent_id, prompt, status, created_at, checkpoint_before, checkpoint_after) "
                     "VALUES ('a1', 'p', ?1, 1, ?2, ?3)",
                     status, before, after);
    return std::stoll(engine.scalar("SELECT MAX(id) FROM tasks"));
  }
  Result<Json> restore(int64_t id, bool force = false) {
    auto reply = engine.call("checkpoint_restore", json::write(Json{{"taskId", id}, {"force", force}}));
    if (!reply) return std::unexpected(reply.error());
    return json::parse(*reply).value();
  }
};

TEST(CheckpointRestore, ConflictsBlockUnlessForcedAndCreatedFilesGo) {
  RestoreFixture f;
  put_file(f.repo / "gone.txt", "keep me\n");
  put_file(f.repo / "-odd name*", "odd\n");
  put_file(f.repo / "-odd nameX", "x\n");
  git(f.repo, {"add", "."});
  git(f.repo, {"commit", "-q", "-m", "more"});
  int64_t id = f.task([&] {
    put_file(f.repo / "file.txt", "run\n");
    put_file(f.repo / "deep/er/new.txt", "new\n");
    put_file(f.repo / "-odd name*", "run odd\n");
    stdfs::remove(f.repo / "gone.txt");
  });
  put_file(f.repo / "file.txt", "owner\n");
  put_file(f.repo / "-odd nameX", "owner x\n");  // not the run's: a literal pathspec leaves it alone

  auto blocked = f.restore(id);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ(*blocked, (Json{{"restored", Json::array()}, {"conflicts", {"file.txt"}}}));
  EXPECT_EQ(testing::read_file(f.repo / "file.txt"), "owner\n");
  EXPECT_TRUE(stdfs::exists(f.repo / "deep/er/new.txt"));

  auto forced = f.restore(id, true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(*forced, (Json{{"restored", {"-odd name*", "deep/er/new.txt", "file.txt", "gone.txt"}},
                           {"conflicts", Json::array()}}));
  EXPECT_EQ(testing::read_file(f.repo / "file.txt"), "one\n");
  EXPECT_EQ(testing::read_file(f.repo / "gone.txt"), "keep me\n");
  EXPECT_FALSE(stdfs::exists(f.repo / "deep"));
  EXPECT_EQ(testing::read_file(f.repo / "-odd name*"), "odd\n");
  EXPECT_EQ(testing::read_file(f.repo / "-odd nameX"), "owner x\n");
  EXPECT_TRUE(stdfs::exists(f.repo / ".git"));
}

TEST(CheckpointRestore, AFolderStandingWhereTheRunsFileWasIsKept) {
  RestoreFixture f;
  int64_t id = f.task([&] { put_file(f.repo / "made", "x\n"); });
  stdfs::remove(f.repo / "made");
  put_file(f.repo / "made/owner.txt", "mine\n");
  auto forced = f.restore(id, true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(*forced, (Json{{"restored", Json::array()}, {"conflicts", {"made"}}}));
  EXPECT_EQ(testing::read_file(f.repo / "made/owner.txt"), "mine\n");

  // A file created below what is now a link is not followed, only listed.
  int64_t linked = f.task([&] { put_file(f.repo / "sub/in.txt", "x\n"); });
  stdfs::remove_all(f.repo / "sub");
  stdfs::path elsewhere = f.engine.dir() / "elsewhere";
  put_file(elsewhere / "in.txt", "outside\n");
  stdfs::create_directory_symlink(elsewhere, f.repo / "sub");
  auto through = f.restore(linked, true);
  ASSERT_TRUE(through) << through.error();
  EXPECT_EQ((*through)["restored"], Json({"sub/in.txt"}));
  EXPECT_EQ(testing::read_file(elsewhere / "in.txt"), "outside\n");
}

TEST(CheckpointRestore, Refusals) {
  RestoreFixture f;
  int64_t nothing = f.task([] {});
  auto empty = f.restore(nothing);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (Json{{"restored", Json::array()}, {"conflicts", Json::array()}}));
  EXPECT_EQ(f.restore(999).error(), "Unknown task");
  f.engine.exec("INSERT INTO tasks (agent_id, prompt, status, created_at) VALUES ('a1', 'p', 'done', 1)");
  EXPECT_EQ(f.restore(std::stoll(f.engine.scalar("SELECT MAX(id) FROM tasks"))).error(), "This run has no checkpoint");
  int64_t changed = f.task([&] { put_file(f.repo / "file.txt", "run\n"); });
  f.task([] {}, "running");
  EXPECT_EQ(f.restore(changed).error(), "The bot is running; wait for it to finish");
  EXPECT_EQ(testing::read_file(f.repo / "file.txt"), "run\n");
  EXPECT_FALSE(f.engine.call("checkpoint_restore", R"({"taskId":"1"})"));

  // The run diff of the same lookup: only the agent's own tasks, and only with checkpoints.
  auto range = run_diff_range(*f.engine.core(), "a1", static_cast<uint64_t>(changed));
  ASSERT_TRUE(range);
  EXPECT_EQ(range->revisions.size(), 2u);
  EXPECT_FALSE(range->worktree);
  EXPECT_EQ(run_diff_range(*f.engine.core(), "a2", static_cast<uint64_t>(changed)).error(), "Unknown task");
  EXPECT_EQ(run_diff_range(*f.engine.core(), "a1", 999).error(), "Unknown task");
  EXPECT_EQ(run_diff_range(*f.engine.core(), "a1", 2).error(), "This run has no checkpoint");
}

TEST(ThreadInteraction, OnlyTheTwoModesAreStoredAndAnnounced) {
  testing::TestEngine engine;
  engine.add_agent("a1");
  engine.exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES (5, 'a1', 't', 'user', 1, 1)");
  engine.exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at, hidden) VALUES (6, 'a1', 't', 'user', 1, 1, 1)");
  EXPECT_EQ(engine.call("set_thread_interaction", R"({"threadId":5,"mode":"Plan"})").error(), "Invalid interaction mode");
  EXPECT_EQ(engine.call("set_thread_interaction", R"({"threadId":6,"mode":"plan"})").error(), "Unknown thread");
  EXPECT_EQ(engine.call("set_thread_interaction", R"({"threadId":7,"mode":"plan"})").error(), "Unknown thread");
  engine.clear_events();
  auto set = engine.call("set_thread_interaction", R"({"threadId":5,"mode":"plan"})");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(json::parse(*set).value()["workspace"]["interaction"], "plan");
  EXPECT_EQ(engine.scalar("SELECT interaction FROM threads WHERE id = 5"), "plan");
  auto names = engine.event_names();
  EXPECT_EQ(names, (std::vector<std::string>{"thread://workspace", "agent://thread"}));
}

}  // namespace
}  // namespace pellakin::coding_git
