#include "engine/src/coding_git/worktrees_outside.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {
namespace {

// Only the records changed since the turn began whose worktree is gone from the disk are told;
// one gets the command that makes it again, several are named with the prune.
TEST(WorktreesOutside, TellsRecentWorktreesThatAreNotOnTheDisk) {
  testing::TempDir t;
  const auto repo = testing::make_owner_repo(t / "repo");
  const std::string common = (repo / ".git").string();
  testing::git(repo, {"worktree", "add", "-q", (t / "here").string(), "-b", "here"});
  EXPECT_EQ(worktrees_outside_note(common, std::time(nullptr) - 5), std::nullopt);

  testing::git(repo, {"worktree", "add", "-q", (t / "gone").string(), "-b", "gone"});
  std::filesystem::remove_all(t / "gone");
  const auto canonical = std::filesystem::canonical(t.path()).string();
  EXPECT_EQ(worktrees_outside_note(common, std::time(nullptr) - 5),
            "The run added a worktree at " + canonical + "/gone (branch gone) outside this agent's folders, which the "
            "sandbox keeps off your disk: git lists it as prunable and its files are not on your disk (`git worktree "
            "prune && git worktree add " + canonical + "/gone gone` makes it here, on the run's commits).");
  EXPECT_EQ(worktrees_outside_note(common, std::time(nullptr) + 60), std::nullopt);

  testing::git(repo, {"worktree", "add", "-q", "--detach", (t / "other").string()});
  std::filesystem::remove_all(t / "other");
  auto both = worktrees_outside_note(common, std::time(nullptr) - 5);
  ASSERT_TRUE(both);
  EXPECT_NE(both->find("worktrees at "), std::string::npos) << *both;
  EXPECT_NE(both->find(canonical + "/other"), std::string::npos) << *both;
  EXPECT_NE(both->find("(`git worktree prune` clears what git lists)"), std::string::npos) << *both;
}

}  // namespace
}  // namespace pellakin::coding_git
