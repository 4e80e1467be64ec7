#include "engine/src/coding_git/index_snapshot.hpp"

#include <gtest/gtest.h>

#include "base/rt/runtime.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {
namespace {

// What a press staged (a changed file, a new one, a removal, a gitlink) goes, and what the user
// had staged before it stays staged, entry for entry.
TEST(IndexSnapshot, ARestoreLeavesTheIndexAsItWasBeforeThePress) {
  testing::TempDir dir;
  const auto repo = dir.path() / "repo";
  testing::make_repo(repo);
  testing::put_file(repo / "kept.txt", "kept\n");
  testing::put_file(repo / "gone.txt", "gone\n");
  testing::git(repo, {"add", "-A"});
  testing::git(repo, {"commit", "-q", "-m", "base"});
  testing::put_file(repo / "kept.txt", "the user's staged change\n");
  testing::git(repo, {"add", "kept.txt"});
  const std::string before = testing::git(repo, {"ls-files", "-s"});

  auto snapshot = rt::block_on(snapshot_index(repo.string(), {}));
  ASSERT_TRUE(snapshot) << snapshot.error();
  testing::put_file(repo / "kept.txt", "the press's change\n");
  testing::put_file(repo / "new.txt", "new\n");
  testing::git(repo, {"add", "-A"});
  testing::git(repo, {"rm", "-q", "--cached", "gone.txt"});
  testing::git(repo, {"update-index", "--add", "--cacheinfo",
                 "160000," + std::string(40, 'a') + ",tool"});
  ASSERT_NE(testing::git(repo, {"ls-files", "-s"}), before);

  auto restored = rt::block_on(restore_index(*snapshot));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(testing::git(repo, {"ls-files", "-s"}), before);
  // Nothing changed since: nothing to put back.
  EXPECT_EQ(index_info_between(snapshot->entries, snapshot->entries), "");
}

}  // namespace
}  // namespace pellakin::coding_git
