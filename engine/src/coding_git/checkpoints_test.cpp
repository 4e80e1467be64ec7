#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/coding_git/checkpoint_prune.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <future>

#include "base/testing/temp_dir.hpp"
#include "engine/src/coding_git/change_list.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/coding_git/repo_lock.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/testing/coding_git_repo_names.hpp"
#include "engine/testing/counted_gits.hpp"
#include "engine/testing/counted_walls.hpp"

namespace pellakin::coding_git {
namespace {

std::string no_line_end(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(Checkpoints, RefNamesKeepOnlyPlainCharacters) {
  EXPECT_EQ(sanitize_ref_piece("my agent/x"), "my_agent_x");
  EXPECT_EQ(sanitize_ref_piece(" /é"), "___");
  EXPECT_EQ(sanitize_ref_piece(""), "_");
  EXPECT_EQ(checkpoint_ref_name("a-1", 42, "after"), "refs/pellakin/ck/a-1/42/after");
  EXPECT_EQ(make_absolute("/base", "/abs"), stdfs::path("/abs"));
  EXPECT_EQ(make_absolute("/base", ".git/index"), stdfs::path("/base/.git/index"));
}

TEST(Checkpoints, ARepositoryWithoutCommitsGetsAParentlessCheckpointAndAPrivateIndex) {
  testing::TempDir dir;
  stdfs::path repo = dir / "repo";
  stdfs::create_directories(repo);
  git(repo, {"init", "-q"});
  put_file(repo / "src" / "a.txt", "a\n");
  stdfs::path private_dir = checkpoint_index_dir(dir / "data");
  auto made = rt::block_on(create_task_checkpoint((repo / "src").string(), std::nullopt, "ag", 1, "before", private_dir));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->head, std::nullopt);
  EXPECT_EQ(no_line_end(git(repo, {"rev-list", "--parents", "-n", "1", made->commit})), made->commit);
  EXPECT_EQ(no_line_end(git(repo, {"ls-tree", "-r", "--name-only", made->commit})), "src/a.txt");
  EXPECT_EQ(no_line_end(git(repo, {"rev-parse", "refs/pellakin/ck/ag/1/before"})), made->commit);
  EXPECT_FALSE(stdfs::exists(repo / ".git" / "index"));
  EXPECT_TRUE(stdfs::is_empty(private_dir));
  struct stat st {};
  ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto outside = rt::block_on(create_task_checkpoint(dir.path().string(), std::nullopt, "ag", 2, "before", private_dir));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(),
            "This chat's folder is not a git repository. Changes made in other folders show under Changes.");
}

// A FIFO with no writer where git reads an ignore file (a run's `mkfifo .gitignore`): git's open
// waits for good, and the checkpoint ends at its own limit with an error instead of holding the
// turn's end, and the repository's lock, forever.
TEST(Checkpoints, AFifoWhereGitReadsAnIgnoreFileEndsTheCheckpointAtItsLimit) {
  testing::TempDir dir;
  stdfs::path repo = dir / "repo";
  stdfs::create_directories(repo);
  git(repo, {"init", "-q"});
  put_file(repo / "a.txt", "a\n");
  ASSERT_EQ(::mkfifo((repo / ".gitignore").c_str(), 0600), 0);
  stdfs::path private_dir = checkpoint_index_dir(dir / "data");
  auto made = rt::block_on(create_task_checkpoint(repo.string(), std::nullopt, "ag", 1, "after", private_dir));
  EXPECT_FALSE(made);
  auto again = rt::block_on(create_task_checkpoint(repo.string(), std::nullopt, "ag", 2, "after", private_dir));
  EXPECT_FALSE(again) << "the first checkpoint's lock was never let go";
}

// A run's FIFO in the index's place: the engine's copy of the index would wait for good in its
// open; the checkpoint fails in a sentence instead, and lets the repository's lock go.
TEST(Checkpoints, AFifoInPlaceOfTheIndexFailsTheCheckpoint) {
  testing::TempDir dir;
  stdfs::path repo = dir / "repo";
  stdfs::create_directories(repo);
  git(repo, {"init", "-q"});
  put_file(repo / "a.txt", "a\n");
  git(repo, {"add", "a.txt"});
  git(repo, {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-qm", "A"});
  stdfs::remove(repo / ".git/index");
  ASSERT_EQ(::mkfifo((repo / ".git/index").c_str(), 0600), 0);
  stdfs::path private_dir = checkpoint_index_dir(dir / "data");
  for (int64_t task : {1, 2}) {
    auto made = rt::block_on(create_task_checkpoint(repo.string(), std::nullopt, "ag", task, "after", private_dir));
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("the repository's index is not a plain file"), std::string::npos) << made.error();
  }
}

// A file rewritten at its own size within the second the index was written (git's racy entry)
// is read again by a snapshot, whose private copy of the index keeps the index's time.
TEST(Checkpoints, ASameSizeRewriteWithinTheIndexsSecondIsSnapshotted) {
  testing::TempDir dir;
  stdfs::path repo = make_repo(dir / "repo");
  // Size and whole seconds only, as a rewrite in the same second looks to git on any file system.
  git(repo, {"config", "core.checkStat", "minimal"});
  git(repo, {"config", "core.trustctime", "false"});
  const std::string at = "@1700000000";
  put_file(repo / "file.txt", "abc\n");
  ASSERT_EQ(std::system(("touch -d " + at + " " + (repo / "file.txt").string()).c_str()), 0);
  git(repo, {"add", "file.txt"});
  ASSERT_EQ(std::system(("touch -d " + at + " " + (repo / ".git/index").string()).c_str()), 0);
  put_file(repo / "file.txt", "xyz\n");
  ASSERT_EQ(std::system(("touch -d " + at + " " + (repo / "file.txt").string()).c_str()), 0);

  auto tree = rt::block_on(snapshot_tree(repo.string(), {}, (repo / ".git/index").string(), checkpoint_index_dir(dir / "data")));
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(git(repo, {"rev-parse", *tree + ":file.txt"}), git(repo, {"hash-object", "file.txt"}));
}

TEST(Checkpoints, RefsGoAHundredTasksToOneUpdateRef) {
  testing::TempDir dir;
  stdfs::path repo = make_repo(dir / "repo");
  std::string head = no_line_end(git(repo, {"rev-parse", "HEAD"}));
  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= 250; ++id) {
    ids.push_back(id);
    git(repo, {"update-ref", checkpoint_ref_name("ag", id, id % 2 ? "before" : "after"), head});
  }
  git(repo, {"update-ref", "refs/pellakin/ck/other/1/before", head});

  stdfs::path trace = dir / "trace.txt";
  ::setenv("GIT_TRACE", trace.c_str(), 1);
  rt::block_on(delete_checkpoint_refs(repo.string(), "ag", ids));
  ::unsetenv("GIT_TRACE");
  std::ifstream in(trace);
  int batches = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("built-in: git") != std::string::npos && line.find("update-ref --stdin") != std::string::npos) ++batches;
  }
  EXPECT_EQ(batches, 3);
  EXPECT_EQ(no_line_end(git(repo, {"for-each-ref", "--format=%(refname)", "refs/pellakin"})),
            "refs/pellakin/ck/other/1/before");
}

using pellakin::testing::CountedWalls;

// Where a run may write the folder, a checkpoint's staging and recording share one start of the
// walls, and so do a restore's staging and tree; a staging that needs a second look (a gitlink, a path the walls hide) still takes what
// it needs, and every checkpoint holds the work tree as it stands.
TEST(Checkpoints, ACheckpointWhereARunMayWriteIsOneStartOfTheWalls) {
  struct Case {
    const char* name;
    bool gitlink;
    bool hidden;
  };
  for (const Case& c : {Case{"plain", false, false}, Case{"gitlink", true, false}, Case{"hidden", false, true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    stdfs::path repo = make_repo(dir / "repo");
    if (c.gitlink) {
      stdfs::path sub = make_repo(repo / "sub");
      git(repo, {"add", "sub"});
      git(repo, {"commit", "-q", "-m", "sub"});
      put_file(sub / "inner.txt", "inner\n");
      git(sub, {"add", "inner.txt"});
      git(sub, {"commit", "-q", "-m", "moved"});
    }
    put_file(repo / "secret.env", "TOKEN=x\n");
    std::vector<std::string> hidden;
    if (c.hidden) hidden.push_back((repo / "secret.env").string());
    CountedWalls walls(dir / "data", repo, hidden);
    const std::string head = no_line_end(git(repo, {"rev-parse", "HEAD"}));
    put_file(repo / "new.txt", "new\n");
    put_file(repo / "file.txt", "changed\n");

    pellakin::testing::CountedGits gits(dir / "trace.txt");
    auto made = rt::block_on(create_task_checkpoint(repo.string(), std::nullopt, "ag", 7, "after",
                                                    checkpoint_index_dir(dir / "data")));
    ASSERT_TRUE(made) << made.error();
    if (!c.gitlink && !c.hidden) {
      EXPECT_EQ(*walls.engine_steps, 1);
    }
    // The top's index is listed once, for its staging and for finding the nested repositories
    // (the nested one's own index once more).
    EXPECT_EQ(gits.count("ls-files -s -z"), c.gitlink ? 2u : 1u) << ::testing::PrintToString(gits.questions());
    EXPECT_EQ(made->head, head);
    EXPECT_EQ(no_line_end(git(repo, {"rev-parse", "refs/pellakin/ck/ag/7/after"})), made->commit);
    EXPECT_EQ(no_line_end(git(repo, {"rev-parse", made->commit + "^"})), head);
    EXPECT_EQ(no_line_end(git(repo, {"show", made->commit + ":new.txt"})), "new");
    EXPECT_EQ(no_line_end(git(repo, {"show", made->commit + ":file.txt"})), "changed");
    const std::string names = git(repo, {"ls-tree", "-r", "--name-only", made->commit});
    EXPECT_EQ(names.find("secret.env") != std::string::npos, !c.hidden) << names;
    if (c.gitlink) {
      EXPECT_EQ(no_line_end(git(repo, {"rev-parse", made->commit + ":sub"})),
                no_line_end(git(repo / "sub", {"rev-parse", "HEAD"})));
      // The nested repository's own checkpoint, of the same name.
      EXPECT_EQ(no_line_end(git(repo / "sub", {"show", "refs/pellakin/ck/ag/7/after:inner.txt"})), "inner");
    }
    // The user's own index is left as it was.
    EXPECT_EQ(no_line_end(git(repo, {"diff", "--cached", "--name-only"})), "");

    // A restore's look at the work tree as it stands is one start too.
    *walls.engine_steps = 0;
    auto tree = rt::block_on(snapshot_tree(repo.string(), {}, (repo / ".git" / "index").string(),
                                           checkpoint_index_dir(dir / "data")));
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(*tree, no_line_end(git(repo, {"rev-parse", made->commit + "^{tree}"})));
    if (!c.gitlink && !c.hidden) {
      EXPECT_EQ(*walls.engine_steps, 1);
    }
  }
}

rt::Task<void> checkpoint_into(std::string folder, stdfs::path private_dir, Result<Checkpoint>* made,
                               std::promise<void>* done) {
  *made = co_await create_task_checkpoint(std::move(folder), std::nullopt, "ag", 9, "before", std::move(private_dir));
  done->set_value();
}

// A checkpoint waits for the repository's lock while another step of the engine's holds it (its
// walls then start only once it holds the lock), from its top and from a folder inside; a top
// with no commit yet gets its checkpoint from no index at all.
TEST(Checkpoints, ACheckpointWaitsForTheRepositorysLockWhereverItStarts) {
  for (const char* inside : {"", "sub"}) {
    SCOPED_TRACE(inside);
    testing::TempDir dir;
    stdfs::path repo = make_repo(dir / "repo");
    put_file(repo / "sub" / "new.txt", "new\n");
    CountedWalls walls(dir / "data", repo, {});
    auto lock = repository_lock(stdfs::canonical(repo / ".git").string());
    ASSERT_TRUE(lock->try_lock());
    Result<Checkpoint> made = fail("not made");
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    rt::spawn(checkpoint_into((repo / inside).string(), checkpoint_index_dir(dir / "data"), &made, &done));
    // It waits for the lock, or (wrongly) goes on without it.
    while (lock->waiting() == 0 && finished.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    EXPECT_EQ(lock->waiting(), 1u);
    EXPECT_EQ(git(repo, {"for-each-ref", "refs/pellakin"}), "");
    lock->unlock();
    finished.wait();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(no_line_end(git(repo, {"rev-parse", "refs/pellakin/ck/ag/9/before"})), made->commit);
    EXPECT_EQ(no_line_end(git(repo, {"show", made->commit + ":sub/new.txt"})), "new");
    EXPECT_TRUE(lock->try_lock());  // given back
    lock->unlock();
  }
  testing::TempDir dir;
  stdfs::path repo = dir / "fresh";
  stdfs::create_directories(repo);
  git(repo, {"init", "-q"});
  put_file(repo / "a.txt", "a\n");
  CountedWalls walls(dir / "data", repo, {});
  auto made = rt::block_on(create_task_checkpoint(repo.string(), std::nullopt, "ag", 3, "before",
                                                  checkpoint_index_dir(dir / "data")));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->head, std::nullopt);
  EXPECT_EQ(no_line_end(git(repo, {"ls-tree", "-r", "--name-only", made->commit})), "a.txt");
  EXPECT_EQ(*walls.engine_steps, 1);
  EXPECT_FALSE(stdfs::exists(repo / ".git" / "index"));
  EXPECT_TRUE(stdfs::is_empty(checkpoint_index_dir(dir / "data")));
}

using GateSender = core::OneShotSender<std::optional<std::vector<std::string>>>;

// Once the step's walls are made (at most 5 seconds on), the tree gets the files the checkpoint
// must see and the gate its options; nothing when `options` is none (the sender goes unsent).
rt::Task<void> open_gate_once_started(std::shared_ptr<int> steps, stdfs::path repo, GateSender sender,
                                      std::optional<std::vector<std::string>> options, bool* started_first) {
  GateSender gate = std::move(sender);
  for (int waited = 0; *steps == 0 && waited < 5000; ++waited) co_await rt::sleep_for(std::chrono::milliseconds(1));
  *started_first = *steps == 1 && git(repo, {"for-each-ref", "refs/pellakin"}).empty();
  put_file(repo / "late.txt", "late\n");
  put_file(repo / "skipped.txt", "skipped\n");
  if (options) gate.send(std::move(options));
}

// A checkpoint behind a gate starts its step (its walls come up) before the gate opens and looks
// at the tree only after: what the tree got meanwhile is in it, and the options that came through
// the gate reach its git exactly, a quote and a line feed in them too. A gate whose sender goes
// without sending makes no checkpoint.
TEST(Checkpoints, AGatedCheckpointStartsItsStepFirstAndTakesTheTreeAndOptionsTheGateLetsThrough) {
  for (bool sent : {true, false}) {
    SCOPED_TRACE(sent ? "sent" : "unsent");
    testing::TempDir dir;
    stdfs::path repo = make_repo(dir / "repo");
    CountedWalls walls(dir / "data", repo, {});
    const stdfs::path excludes = dir / "it's\nexcluded";
    put_file(excludes, "skipped.txt\n");
    std::optional<std::vector<std::string>> options;
    if (sent) options = std::vector<std::string>{"-c", "core.excludesFile=" + excludes.string()};
    auto [sender, receiver] = core::one_shot<std::optional<std::vector<std::string>>>();
    bool started_first = false;
    auto opening = open_gate_once_started(walls.engine_steps, repo, std::move(sender), options, &started_first);
    auto making = create_task_checkpoint(repo.string(), std::nullopt, "ag", 4, "after",
                                         checkpoint_index_dir(dir / "data"), {}, std::move(receiver));
    auto made = rt::block_on(rt::all(std::move(opening), std::move(making)));
    EXPECT_TRUE(started_first) << "the step was not started before the gate opened";
    EXPECT_EQ(*walls.engine_steps, 1);
    if (!sent) {
      ASSERT_FALSE(made);
      EXPECT_NE(made.error(), "") << "a failure with no words";
      EXPECT_EQ(git(repo, {"for-each-ref", "refs/pellakin"}), "");
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(no_line_end(git(repo, {"rev-parse", "refs/pellakin/ck/ag/4/after"})), made->commit);
    const std::string names = git(repo, {"ls-tree", "-r", "--name-only", made->commit});
    EXPECT_NE(names.find("late.txt"), std::string::npos) << names;
    EXPECT_EQ(names.find("skipped.txt"), std::string::npos) << names;
  }
}

// A turn's change snapshot hashes the changed files outside the walls: hashing stores nothing.
TEST(Checkpoints, AChangeSnapshotWhereARunMayWriteStartsNoWalls) {
  testing::TempDir dir;
  stdfs::path repo = make_repo(dir / "repo");
  CountedWalls walls(dir / "data", repo);
  put_file(repo / "file.txt", "changed\n");
  auto snapshot = rt::block_on(git_change_snapshot(repo.string(), std::vector<std::string>{}));
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot->entries.contains("file.txt"));
  EXPECT_EQ(snapshot->entries.at("file.txt").signature, no_line_end(git(repo, {"hash-object", "file.txt"})));
  EXPECT_EQ(*walls.engine_steps, 0);
}

TEST(Checkpoints, OnlyAPlainHashOfTheFilesReadsWithoutTheWalls) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"hash-object", "--no-filters", "--stdin-paths"}, true},
      {{"hash-object", "--no-filters", "file.txt"}, true},
      {{"hash-object", "-w", "--no-filters", "--stdin-paths"}, false},
      {{"hash-object", "-tw", "--no-filters", "file.txt"}, false},
      {{"hash-object", "--stdin-paths"}, false},  // the repository's clean filter would run
      {{"rev-parse", "--is-inside-work-tree"}, true},
  };
  for (const auto& [args, reads] : cases) EXPECT_EQ(git_reads_only(args), reads) << args.front() << " " << args[1];
}

}  // namespace
}  // namespace pellakin::coding_git
