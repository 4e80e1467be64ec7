#include "engine/src/coding_git/worktrees_outside.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process/process.hpp"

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

// The worktree's path and branch are read from files the run may write: a command is offered only
// where both are words a shell reads as themselves once quoted (and the offered one then makes the
// worktree), never one that would run the run's text or break out of the code span.
TEST(WorktreesOutside, OffersACommandOnlyOfWordsTheShellReadsAsThemselves) {
  testing::TempDir t;
  const auto repo = testing::make_owner_repo(t / "repo");
  const std::string common = (repo / ".git").string();
  testing::git(repo, {"worktree", "add", "-q", (t / "gone").string(), "-b", "gone"});
  std::filesystem::remove_all(t / "gone");
  const std::string record = common + "/worktrees/gone";
  const auto canonical = std::filesystem::canonical(t.path()).string();
  struct Case {
    std::string worktree, branch, command;  // no command where none is offered
  };
  const std::string odd = canonical + "/it's ;here|$(touch x)";
  for (const auto& c : std::vector<Case>{
           {canonical + "/gone", "a$(touch${IFS}pwned)b;c|d", "git worktree prune && git worktree add " + canonical +
                                                            "/gone 'a$(touch${IFS}pwned)b;c|d'"},
           {odd, "gone", "git worktree prune && git worktree add '" + canonical + "/it'\\''s ;here|$(touch x)' gone"},
           {canonical + "/gone", "x`touch pwned`", ""},
           {canonical + "/g`touch pwned`", "gone", ""},
           {canonical + "/gone", "x y", ""},
           {canonical + "/gone", "-f", ""},
           {canonical + "/gone", "a..b", ""},
           {canonical + "/go\tne", "gone", ""},
           {canonical + "/gone", "go\x1b[2Jne", ""},
       }) {
    std::ofstream(record + "/gitdir") << c.worktree << "/.git\n";
    std::ofstream(record + "/HEAD") << "ref: refs/heads/" << c.branch << "\n";
    auto note = worktrees_outside_note(common, std::time(nullptr) - 5);
    ASSERT_TRUE(note) << c.branch;
    EXPECT_EQ(note->find('\n'), std::string::npos) << *note;
    if (c.command.empty()) {
      EXPECT_NE(note->find("(`git worktree prune` clears what git lists)"), std::string::npos) << *note;
      EXPECT_EQ(note->find("worktree add"), std::string::npos) << *note;
    } else {
      EXPECT_NE(note->find("(`" + c.command + "` makes it here"), std::string::npos) << *note;
    }
  }

  // The quoted command, run by a shell, makes just that worktree and runs nothing of the names.
  testing::git(repo, {"branch", "a$(touch${IFS}pwned)b;c|d"});
  std::ofstream(record + "/gitdir") << odd << "/.git\n";
  std::ofstream(record + "/HEAD") << "ref: refs/heads/a$(touch${IFS}pwned)b;c|d\n";
  auto note = worktrees_outside_note(common, std::time(nullptr) - 5);
  ASSERT_TRUE(note);
  const auto start = note->find("(`") + 2, end = note->find("` makes it here");
  ASSERT_LT(start, end) << *note;
  auto ran = process::run(process::Command("sh").args({"-c", note->substr(start, end - start)}).cwd(repo.string())
                              .env("GIT_CONFIG_NOSYSTEM", "1")
                              .env("GIT_CONFIG_GLOBAL", "/dev/null"));
  ASSERT_TRUE(ran && ran->status.success()) << *note;
  EXPECT_EQ(testing::git(odd, {"symbolic-ref", "--short", "HEAD"}), "a$(touch${IFS}pwned)b;c|d\n");
  EXPECT_FALSE(std::filesystem::exists(repo / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(repo / "x"));
}

}  // namespace
}  // namespace pellakin::coding_git
