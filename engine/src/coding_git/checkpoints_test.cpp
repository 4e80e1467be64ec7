#include "engine/src/coding_git/checkpoints.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/coding_git_repo_names.hpp"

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

}  // namespace
}  // namespace pellakin::coding_git
