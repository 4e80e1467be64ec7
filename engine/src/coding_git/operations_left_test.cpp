#include "engine/src/coding_git/operations_left.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {
namespace {

namespace ofs = std::filesystem;
using testing::git;
using testing::put_file;

std::string answer(const ofs::path& folder, std::vector<std::string> args) {
  std::string out = git(folder, std::move(args));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A repository of one commit, and a second commit of another author that no branch holds.
struct Repo {
  testing::TempDir t;
  ofs::path repo = t.path() / "repo", dot = repo / ".git";
  std::string other;
  Repo() {
    git(t.path(), {"init", "-q", "-b", "main", repo.string()});
    put_file(repo / "file.txt", "one\n");
    git(repo, {"add", "file.txt"});
    git(repo, {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-qm", "one"});
    other = answer(repo, {"-c", "user.name=M", "-c", "user.email=m@example.com", "commit-tree",
                                       "HEAD^{tree}", "-p", "HEAD", "-m", "theirs"});
  }
  std::vector<std::string> take_out(const OperationState& at_start) {
    return rt::block_on(take_out_operations_left(repo.string(), {}, at_start));
  }
  OperationState none() const { return {dot.string(), dot.string(), {}}; }
};

// Each operation's state the turn left is taken out, one line for each operation naming what was
// taken; what was there as the turn began stays, unsaid; a link is taken out itself, never what
// it names.
TEST(OperationsLeft, WhatTheTurnLeftIsTakenOutWhatWasThereStays) {
  Repo r;
  put_file(r.dot / "MERGE_HEAD", r.other + "\n");  // the user's, from before
  const auto at_start = operation_state_in(r.dot.string());
  EXPECT_EQ(at_start.names, std::vector<std::string>{"MERGE_HEAD"});
  put_file(r.dot / "MERGE_MSG", "theirs\n");
  put_file(r.dot / "CHERRY_PICK_HEAD", r.other + "\n");
  put_file(r.dot / "rebase-merge/head-name", "refs/heads/main\n");
  put_file(r.dot / "rebase-merge/orig-head", r.other + "\n");
  put_file(r.dot / "BISECT_START", "main\n");
  const ofs::path kept = r.t.path() / "kept";
  put_file(kept / "todo", "pick\n");
  ofs::create_directory_symlink(kept, r.dot / "sequencer");

  const auto lines = r.take_out(at_start);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("a merge (MERGE_MSG)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("a cherry-pick (CHERRY_PICK_HEAD)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("(sequencer)"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("a rebase (rebase-merge)"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("a bisect (BISECT_START)"), std::string::npos) << lines[4];
  EXPECT_EQ(operation_state_in(r.dot.string()).names, std::vector<std::string>{"MERGE_HEAD"});
  EXPECT_EQ(testing::read_file(kept / "todo"), "pick\n");
  EXPECT_TRUE(r.take_out(at_start).empty());
}

// A merge's autostash the turn left is kept in the stash list, where the user's own git finds
// it, and no longer put into the files by the next commit.
TEST(OperationsLeft, AnAutostashIsKeptInTheStashList) {
  Repo r;
  put_file(r.repo / "file.txt", "set aside\n");
  const std::string stash = answer(r.repo, {"stash", "create"});
  git(r.repo, {"checkout", "-q", "--", "file.txt"});
  put_file(r.dot / "MERGE_AUTOSTASH", stash + "\n");
  const auto lines = r.take_out(r.none());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stash list"), std::string::npos) << lines[0];
  EXPECT_FALSE(ofs::exists(r.dot / "MERGE_AUTOSTASH"));
  EXPECT_EQ(answer(r.repo, {"rev-parse", "stash@{0}"}), stash);
  EXPECT_EQ(testing::read_file(r.repo / "file.txt"), "one\n");
}

// git's record of conflict resolutions: one the run made (its presence turns git's reuse of them
// on) goes whole; where the user's was there, the resolutions the run recorded go and the user's
// stay; a merge's list of the conflicts rerere tracks goes with the merge.
TEST(OperationsLeft, ResolutionsTheRunRecordedAreTakenOut) {
  Repo r;
  // A conflict of the user's branch with another, resolved the run's way and recorded by git.
  auto conflict = [&](const std::string& name, const std::string& theirs, const std::string& resolved) {
    git(r.repo, {"checkout", "-q", "-b", name, "main"});
    put_file(r.repo / "file.txt", theirs);
    git(r.repo, {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-qam", name});
    git(r.repo, {"checkout", "-q", "main"});
    put_file(r.repo / "file.txt", "ours " + name + "\n");
    git(r.repo, {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-qam", "ours " + name});
    (void)git(r.repo, {"-c", "rerere.enabled=true", "merge", "-q", name}, false);
    put_file(r.repo / "file.txt", resolved);
    git(r.repo, {"-c", "rerere.enabled=true", "rerere"});
    git(r.repo, {"reset", "-q", "--hard"});
  };
  const auto fresh = operation_state_in(r.dot.string());
  conflict("one", "theirs one\n", "the run's way\n");
  ASSERT_TRUE(ofs::exists(r.dot / "rr-cache"));
  auto lines = r.take_out(fresh);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(rr-cache)"), std::string::npos) << lines[0];
  EXPECT_FALSE(ofs::exists(r.dot / "rr-cache"));

  conflict("two", "theirs two\n", "the user's way\n");
  const auto users = operation_state_in(r.dot.string());
  ASSERT_EQ(users.names.size(), 2u);  // the folder and the user's resolution
  conflict("three", "theirs three\n", "the run's way\n");
  put_file(r.dot / "MERGE_RR", "");
  lines = r.take_out(users);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("1 resolution of conflicts"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("a merge (MERGE_RR)"), std::string::npos) << lines[1];
  EXPECT_EQ(operation_state_in(r.dot.string()).names, users.names);
}

// A commit the turn listed as shallow whose parents the repository holds is taken off the list,
// said in one line, the file going once nothing is left; what was listed as the turn began
// stays, and so does a commit a depth-limited fetch cut off, whose parent is not here.
TEST(OperationsLeft, ShallowCommitsWithTheirParentsHereAreTakenOffTheList) {
  Repo r;
  put_file(r.repo / "file.txt", "two\n");
  git(r.repo, {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-qam", "two"});
  const std::string two = answer(r.repo, {"rev-parse", "HEAD"});
  const ofs::path shallow = r.dot / "shallow";

  put_file(shallow, two + "\n");
  ASSERT_EQ(answer(r.repo, {"rev-list", "--count", "HEAD"}), "1") << "git cuts the history at the listed commit";
  auto lines = r.take_out(r.none());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(shallow)"), std::string::npos) << lines[0];
  EXPECT_FALSE(ofs::exists(shallow));
  EXPECT_EQ(answer(r.repo, {"rev-list", "--count", "HEAD"}), "2");

  // Listed before the turn: the user's.
  put_file(shallow, two + "\n");
  EXPECT_TRUE(r.take_out(operation_state_in(r.dot.string())).empty());
  EXPECT_EQ(testing::read_file(shallow), two + "\n");
  ofs::remove(shallow);

  // A clone one commit deep, whose list names its commit with the parent missing; the turn adds
  // a commit whose parent is here.
  const ofs::path deep = r.t.path() / "deep";
  git(r.t.path(), {"clone", "-q", "--depth", "1", "file://" + r.repo.string(), deep.string()});
  const auto at_start = operation_state_in((deep / ".git").string());
  put_file(deep / "file.txt", "three\n");
  git(deep, {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-qam", "three"});
  const std::string three = answer(deep, {"rev-parse", "HEAD"});
  std::ofstream(deep / ".git/shallow", std::ios::app) << three << "\n";
  lines = rt::block_on(take_out_operations_left(deep.string(), {}, at_start));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(testing::read_file(deep / ".git/shallow"), two + "\n");
  EXPECT_EQ(answer(deep, {"rev-list", "--count", "HEAD"}), "2");

  // Listed by a fetch of the turn's, one commit deep: the commit's parent is not here.
  ofs::remove(deep / ".git/shallow");
  const auto unlisted = operation_state_in((deep / ".git").string());
  put_file(deep / ".git/shallow", two + "\n");
  EXPECT_TRUE(rt::block_on(take_out_operations_left(deep.string(), {}, unlisted)).empty());
  EXPECT_EQ(testing::read_file(deep / ".git/shallow"), two + "\n");

  // A list that is another name of a file elsewhere is not written through.
  const auto listed_two = operation_state_in((deep / ".git").string());
  const ofs::path elsewhere = r.t.path() / "elsewhere";
  put_file(elsewhere, two + "\n" + three + "\n");
  ofs::remove(deep / ".git/shallow");
  ofs::create_hard_link(elsewhere, deep / ".git/shallow");
  EXPECT_TRUE(rt::block_on(take_out_operations_left(deep.string(), {}, listed_two)).empty());
  EXPECT_EQ(testing::read_file(elsewhere), two + "\n" + three + "\n");
}

// git's locks the turn left on the index and on HEAD's branch are told, each with its path, and
// stay (the user's own git may hold one); one there as the turn began is not told.
TEST(OperationsLeft, LocksTheTurnLeftAreToldAndStay) {
  Repo r;
  put_file(r.dot / "HEAD.lock", "");  // the user's, from before
  const auto at_start = operation_state_in(r.dot.string());
  put_file(r.dot / "index.lock", "");
  put_file(r.dot / "refs/heads/main.lock", "");
  const auto lines = r.take_out(at_start);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find((r.dot / "index.lock").string()), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find((r.dot / "refs/heads/main.lock").string()), std::string::npos) << lines[1];
  for (const char* name : {"HEAD.lock", "index.lock", "refs/heads/main.lock"}) EXPECT_TRUE(ofs::exists(r.dot / name)) << name;
}

}  // namespace
}  // namespace pellakin::coding_git
