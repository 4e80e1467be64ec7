#include "engine/src/coding_git/workspace_sync.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/coding_git_repo_names.hpp"

namespace pellakin::coding_git {
namespace {

std::string line_of(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The user's own git configuration stays out of what the engine's git sees.
struct NoGlobalGitConfig {
  NoGlobalGitConfig() {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_SYSTEM", "/dev/null", 1);
  }
  ~NoGlobalGitConfig() {
    ::unsetenv("GIT_CONFIG_GLOBAL");
    ::unsetenv("GIT_CONFIG_SYSTEM");
  }
};

// A bare origin with one pushed commit on main, a clone of it as the workspace, and a linked
// worktree of the clone on branch "feature".
struct Origin {
  testing::TempDir dir;
  stdfs::path bare = dir / "origin.git";
  stdfs::path ws = dir / "ws";
  stdfs::path linked = dir / "linked";
  Origin() {
    stdfs::path seed = make_repo(dir / "seed");
    git(dir.path(), {"clone", "-q", "--bare", seed.string(), bare.string()});
    git(dir.path(), {"clone", "-q", bare.string(), ws.string()});
    git(ws, {"worktree", "add", "-q", "-b", "feature", linked.string()});
  }
};

TEST(WorkspaceSync, IdentityOverridesOnlyWhereTheRepositoryHasNone) {
  NoGlobalGitConfig isolated;
  testing::TempDir dir;
  stdfs::path repo = make_repo(dir / "repo");
  auto none = rt::block_on(ensure_git_identity(repo.string()));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (GitOverrides{"-c", "user.name=Pellakin", "-c", "user.email=engine@pellakin.invalid"}));

  git(repo, {"config", "user.name", "Ann"});
  git(repo, {"config", "user.email", "ann@example.com"});
  // A filter program in a temporary folder (where any run may write) is switched off.
  git(repo, {"config", "filter.lfs.clean", "sh /tmp/clean"});
  auto both = rt::block_on(ensure_git_identity(repo.string()));
  ASSERT_TRUE(both);
  EXPECT_TRUE(std::find(both->begin(), both->end(), "user.name=Pellakin") == both->end());
  EXPECT_TRUE(std::find(both->begin(), both->end(), "filter.lfs.clean=") != both->end());
  EXPECT_EQ(rt::block_on(ensure_git_identity(dir.path().string())), std::nullopt);
}

TEST(WorkspaceSync, TheOriginMustBeTheExpectedRepository) {
  testing::TempDir dir;
  stdfs::path repo = make_repo(dir / "repo");
  EXPECT_EQ(rt::block_on(check_sync_origin(repo.string(), "https://github.com/o/r")).error(), sync_no_origin_text);
  git(repo, {"remote", "add", "origin", "git@github.com:o/r.git"});
  EXPECT_TRUE(rt::block_on(check_sync_origin(repo.string(), " https://github.com/o/r ")));
  EXPECT_EQ(rt::block_on(check_sync_origin(repo.string(), "https://github.com/o/other")).error(), sync_other_repo_text);
  git(repo, {"remote", "set-url", "origin", "https://git.example.com/o/r"});
  EXPECT_TRUE(rt::block_on(check_sync_origin(repo.string(), "https://git.example.com/o/r\n")));
}

TEST(WorkspaceSync, DefaultBranchOnlyForALinkedWorktreeOnAnotherBranch) {
  Origin o;
  EXPECT_EQ(rt::block_on(origin_default_branch(o.ws.string(), {}, "main")), std::nullopt);
  EXPECT_EQ(rt::block_on(origin_default_branch(o.linked.string(), {}, "feature")), "main");
  EXPECT_EQ(rt::block_on(origin_default_branch(o.linked.string(), {}, "main")), std::nullopt);
  // Without refs/remotes/origin/HEAD the origin is asked; a bare origin whose HEAD names no
  // branch that exists answers no symref, which reads as "main".
  git(o.ws, {"remote", "set-head", "origin", "-d"});
  EXPECT_EQ(rt::block_on(remote_default_branch(o.linked.string(), {})), "main");
  git(o.bare, {"symbolic-ref", "HEAD", "refs/heads/trunk"});
  EXPECT_EQ(rt::block_on(remote_default_branch(o.linked.string(), {})), "main");
  git(o.bare, {"branch", "trunk", "main"});
  EXPECT_EQ(rt::block_on(origin_default_branch(o.linked.string(), {}, "feature")), "trunk");
}

TEST(WorkspaceSync, CommitsWhatTheRunLeftUnsignedAndCountsWhatTheOriginLacks) {
  Origin o;
  const std::string ws = o.ws.string();
  git(o.ws, {"config", "commit.gpgsign", "true"});
  git(o.ws, {"config", "gpg.program", "/bin/false"});
  GitOverrides id = {"-c", "user.name=Pellakin", "-c", "user.email=engine@pellakin.invalid"};
  EXPECT_EQ(rt::block_on(workspace_commit(ws, id, "nothing")), CommitOutcome::nothing_to_commit);
  EXPECT_EQ(rt::block_on(commits_ahead_of_origin(ws, id, "main")), 0);

  std::ofstream(o.ws / "new.txt") << "n\n";
  EXPECT_EQ(rt::block_on(workspace_commit(ws, id, "Add new")), CommitOutcome::committed);
  EXPECT_EQ(line_of(git(o.ws, {"log", "-1", "--format=%s|%an"})), "Add new|Pellakin");
  EXPECT_EQ(rt::block_on(commits_ahead_of_origin(ws, id, "main")), 1);

  // A branch never pushed: counted against every origin branch.
  git(o.ws, {"checkout", "-q", "-b", "topic"});
  std::ofstream(o.ws / "t.txt") << "t\n";
  ASSERT_EQ(rt::block_on(workspace_commit(ws, id, "Topic")), CommitOutcome::committed);
  EXPECT_EQ(rt::block_on(commits_ahead_of_origin(ws, id, "topic")), 2);

  // Mended: a count git cannot give is an error, not 0.
  testing::TempDir empty;
  git(empty.path(), {"init", "-q"});
  auto uncounted = rt::block_on(commits_ahead_of_origin(empty.path().string(), id, "main"));
  ASSERT_FALSE(uncounted);
  EXPECT_EQ(uncounted.error(), "The branch main could not be compared with its origin, so it was not synced.");
}

TEST(WorkspaceSync, TheWholeSyncStopsAtTheFirstStepThatCannotGoOn) {
  NoGlobalGitConfig isolated;
  Origin o;
  const std::string expected = "https://github.com/o/r";
  auto other = rt::block_on(sync_workspace_with_origin(o.ws.string(), expected, "x"));
  EXPECT_EQ(other.error(), sync_other_repo_text);

  // The origin's address as GitHub's; the count needs only the local remote refs.
  git(o.linked, {"remote", "set-url", "origin", expected + ".git"});
  std::ofstream(o.linked / "f.txt") << "f\n";
  auto synced = rt::block_on(sync_workspace_with_origin(o.linked.string(), expected, run_commit_subject("Fix it\nplease")));
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_TRUE(synced->committed);
  EXPECT_EQ(synced->branch, "feature");
  EXPECT_EQ(synced->default_branch, "main");
  EXPECT_EQ(synced->ahead, 1);
  EXPECT_TRUE(synced->has_work());
  EXPECT_EQ(line_of(git(o.linked, {"log", "-1", "--format=%s|%ae"})), "Fix it|engine@pellakin.invalid");

  git(o.linked, {"checkout", "-q", "--detach"});
  EXPECT_EQ(rt::block_on(sync_workspace_with_origin(o.linked.string(), expected, "x")).error(), sync_detached_text);
  testing::TempDir plain;
  EXPECT_EQ(rt::block_on(sync_workspace_with_origin(plain.path().string(), expected, "x")).error(), sync_settings_text);
}

TEST(WorkspaceSync, SubjectsAndSmallTexts) {
  EXPECT_EQ(trim_to_string(std::string(70, 'a') + "  bcd", 72), std::string(70, 'a'));
  EXPECT_EQ(trim_to_string("ééé", 2), "éé");
  EXPECT_EQ(run_commit_subject(""), "Work from Corvessa");
  EXPECT_EQ(run_commit_subject(std::string(100, 'w')), std::string(72, 'w'));
  EXPECT_EQ(git_dir_line_path(" /abs/x \n", "/ws"), "/abs/x");
  EXPECT_GT(unix_now_secs(), 1'700'000'000);
}

}  // namespace
}  // namespace pellakin::coding_git
