#include "engine/src/coding_git/checkpoint_restore.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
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

// A task whose checkpoints the engine made itself around `run`: the top's and each submodule's.
int64_t checkpointed_task(RestoreFixture& f, const std::function<void()>& run) {
  f.engine.exec("INSERT INTO tasks (agent_id, prompt, status, created_at) VALUES ('a1', 'p', 'done', 1)");
  const int64_t id = std::stoll(f.engine.scalar("SELECT MAX(id) FROM tasks"));
  const stdfs::path private_dir = checkpoint_index_dir(f.engine.core()->data_dir);
  auto checkpoint = [&](const char* label) {
    auto made = rt::block_on(create_task_checkpoint(f.repo.string(), std::nullopt, "a1", id, label, private_dir));
    EXPECT_TRUE(made) << made.error();
    return made ? made->commit : std::string();
  };
  const std::string before = checkpoint("before");
  run();
  const std::string after = checkpoint("after");
  f.engine.exec_args("UPDATE tasks SET checkpoint_before = ?1, checkpoint_after = ?2 WHERE id = ?3", before, after, id);
  return id;
}

// A run's changes inside a submodule come back from the submodule's own checkpoints; where the
// run moved the submodule's commit, or the submodule has no checkpoints of its own, the reply
// says so in one sentence.
TEST(CheckpointRestore, ASubmodulesFilesComeBackOrTheReplySaysTheyDidNot) {
  RestoreFixture f;
  const stdfs::path lib = make_repo(f.engine.dir() / "lib");
  git(f.repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
  git(f.repo, {"commit", "-qm", "lib"});
  const stdfs::path in_lib = f.repo / "lib";

  const int64_t changed = checkpointed_task(f, [&] {
    put_file(f.repo / "file.txt", "top\n");
    put_file(in_lib / "file.txt", "run\n");
    put_file(in_lib / "made/new.txt", "new\n");
  });
  auto back = f.restore(changed);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (Json{{"restored", {"file.txt", "lib/file.txt", "lib/made/new.txt"}}, {"conflicts", Json::array()}}));
  EXPECT_EQ(testing::read_file(in_lib / "file.txt"), "one\n");
  EXPECT_FALSE(stdfs::exists(in_lib / "made"));
  EXPECT_EQ(testing::read_file(f.repo / "file.txt"), "one\n");

  // Changed again since the run: a conflict through the submodule's path.
  const int64_t again = checkpointed_task(f, [&] { put_file(in_lib / "file.txt", "run\n"); });
  put_file(in_lib / "file.txt", "owner\n");
  auto blocked = f.restore(again);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ(*blocked, (Json{{"restored", Json::array()}, {"conflicts", {"lib/file.txt"}}}));
  EXPECT_EQ(testing::read_file(in_lib / "file.txt"), "owner\n");
  git(in_lib, {"checkout", "-q", "--", "file.txt"});

  const int64_t committed = checkpointed_task(f, [&] {
    put_file(in_lib / "file.txt", "run\n");
    git(in_lib, {"commit", "-qam", "the run's"});
  });
  auto files_only = f.restore(committed);
  ASSERT_TRUE(files_only) << files_only.error();
  EXPECT_EQ((*files_only)["restored"], Json({"lib/file.txt"}));
  EXPECT_EQ((*files_only).value("notice", ""),
            "The submodule lib stays at the commit it was moved to during the run, with only its files as they were "
            "before it.");
  EXPECT_EQ(testing::read_file(in_lib / "file.txt"), "one\n");

  const int64_t unrecorded = checkpointed_task(f, [&] { put_file(in_lib / "file.txt", "later\n"); });
  git(in_lib, {"update-ref", "-d", checkpoint_ref_name("a1", unrecorded, "before")});
  auto told = f.restore(unrecorded);
  ASSERT_TRUE(told) << told.error();
  EXPECT_EQ(*told, (Json{{"restored", Json::array()},
                         {"conflicts", Json::array()},
                         {"notice", "The files inside the submodule lib were not restored, as the run's checkpoints "
                                    "did not record it."}}));
  EXPECT_EQ(testing::read_file(in_lib / "file.txt"), "later\n");
}

TEST(CheckpointRestore, TheNestedNoticeNamesEachSubmoduleInOneSentence) {
  EXPECT_EQ(nested_restore_notice({}, {}), "");
  EXPECT_EQ(nested_restore_notice({"a", "b", "c"}, {"d"}),
            "The files inside the submodules a, b and c were not restored, as the run's checkpoints did not record "
            "them; and the submodule d stays at the commit it was moved to during the run, with only its files as "
            "they were before it.");
  EXPECT_EQ(nested_restore_notice({}, {"d", "e"}),
            "The submodules d and e stay at the commits they were moved to during the run, with only their files as "
            "they were before it.");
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
