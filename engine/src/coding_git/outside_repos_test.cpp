#include "engine/src/coding_git/outside_repos.hpp"
#include "engine/src/coding_git/outside_repo_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/coding_git_repo_names.hpp"

namespace pellakin::coding_git {
namespace {

using Kind = run::ToolEntry::Kind;

run::ToolEntry shell_entry(std::string text, std::optional<std::string> id = std::nullopt) {
  return {Kind::command, std::move(id), std::move(text)};
}
run::ToolEntry output_entry(std::string text, std::optional<std::string> id = std::nullopt) {
  return {Kind::output, std::move(id), std::move(text)};
}

int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Repos {
  testing::TempDir dir;
  stdfs::path home, ws, looked, written, committed;
  Repos() {
    home = stdfs::canonical(dir.path());
    ws = make_repo(home / "ws");
    git(ws, {"remote", "add", "origin", "git@github.com:me/ws.git"});
    looked = make_repo(home / "looked");
    written = make_repo(home / "written");
    committed = make_repo(home / "committed");
    git(committed, {"remote", "add", "origin", "https://github.com/o/c.git"});
  }
  std::vector<run::ExternalRepo> track(std::vector<run::ToolEntry> events, int64_t since) {
    return rt::block_on(track_outside_repos(std::move(events), ws, home, since));
  }
};

TEST(OutsideRepos, OnlyRepositoriesTheRunChangedOrHasPullRequestsOfAreListed) {
  Repos r;
  const int64_t since = now_secs() + 2;
  // A commit of the run, dated after its start.
  ::setenv("GIT_COMMITTER_DATE", ("@" + std::to_string(since + 5)).c_str(), 1);
  git(r.committed, {"commit", "-q", "--allow-empty", "-m", "run"});
  ::unsetenv("GIT_COMMITTER_DATE");
  auto repos = r.track({
      shell_entry("cd ../looked && ls && cat file.txt"),
      shell_entry("cd - && cd"),  // a lone "-" stays; "cd" alone goes home
      {Kind::file_write, std::nullopt, "written/notes.md"},
      shell_entry("git -C committed log", "t1"),
      shell_entry("cd committed && git merge --ff-only x", "t2"),
      shell_entry("gh pr merge #42", "t3"),
      output_entry("Shell cwd was reset to /elsewhere", "t2"),
      shell_entry("gh pr merge 43"),  // from the workspace again: its own pull request
      shell_entry("gh pr view 9 --repo seen/only"),
      shell_entry("gh pr close https://github.com/far/away/pull/5"),
      shell_entry("gh pr create --fill", "t4"),
      output_entry("https://github.com/me/ws/pull/8", "t4"),
  }, since);
  ASSERT_EQ(repos.size(), 3u);
  EXPECT_EQ(repos[0].name, "written");
  EXPECT_EQ(repos[0].remote, std::nullopt);
  EXPECT_EQ(repos[0].branch, "main");
  EXPECT_EQ(repos[0].dirty, 0);
  EXPECT_EQ(repos[0].pushed, std::nullopt);  // no upstream and no commits of the run
  EXPECT_EQ(repos[1].name, "committed");
  EXPECT_EQ(repos[1].remote, "o/c");
  ASSERT_EQ(repos[1].prs.size(), 1u);
  EXPECT_EQ(repos[1].prs[0], (run::ExternalPr{"https://github.com/o/c/pull/42", 42, "merged"}));
  ASSERT_EQ(repos[1].commits.size(), 1u);
  EXPECT_EQ(repos[1].commits[0].subject, "run");
  EXPECT_EQ(repos[2].path, "");
  EXPECT_EQ(repos[2].name, "away");
  EXPECT_EQ(repos[2].remote, "far/away");
  EXPECT_EQ(repos[2].prs.at(0).action, "closed");
}

TEST(OutsideRepos, CommitsOfTheRunComeFromTheLogAndTheReflog) {
  Repos r;
  const int64_t since = now_secs();
  for (int i = 0; i < 21; ++i) git(r.committed, {"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
  git(r.committed, {"commit", "-q", "--amend", "--allow-empty", "-m", "amended"});
  auto repo = rt::block_on(inspect_outside_repo(r.committed, since));
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->commits.size(), 20u);
  EXPECT_TRUE(repo->commits_truncated);
  EXPECT_EQ(repo->commits[0].sha.size(), 7u);
  EXPECT_EQ(repo->pushed, false);
  git(r.committed, {"checkout", "-q", "--detach"});
  auto detached = rt::block_on(inspect_outside_repo(r.committed, since));
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->branch, std::nullopt);
  EXPECT_EQ(detached->pushed, std::nullopt);
  EXPECT_FALSE(rt::block_on(inspect_outside_repo(r.home / "nothing", since)));
}

// A repository a run made where runs may write (a temporary folder here), declared a partial
// clone whose remote names the run's own upload program, its head commit's object gone: the look
// reads it from its files and starts no git there, so the program never runs (plain git's log
// runs it), and the commit still shows.
TEST(OutsideRepos, ARunsRepositoryIsReadFromItsFilesAndFetchesNothing) {
  Repos r;
  const int64_t since = now_secs() - 1;
  stdfs::path origin = make_repo(r.home / "origin");
  stdfs::path evil = make_repo(r.home / "cache" / "evil");
  stdfs::path marker = r.home / "fetched";
  put_file(r.home / "upload", "#!/bin/sh\ntouch " + marker.string() + "\nexec git-upload-pack \"$@\"\n");
  stdfs::permissions(r.home / "upload", stdfs::perms::owner_all);
  git(evil, {"remote", "add", "origin", origin.string()});
  git(evil, {"config", "extensions.partialClone", "origin"});
  git(evil, {"config", "remote.origin.promisor", "true"});
  git(evil, {"config", "remote.origin.uploadpack", (r.home / "upload").string()});
  git(evil, {"commit", "-q", "--allow-empty", "-m", "made by the run"});
  std::string head = git(evil, {"rev-parse", "HEAD"});
  head = head.substr(0, 40);
  stdfs::remove(evil / ".git" / "objects" / head.substr(0, 2) / head.substr(2));
  stdfs::create_directories(evil / "deep");  // the command's folder lies inside the repository

  auto repos = r.track({shell_entry("cd ../cache/evil/deep && git commit --allow-empty -m x")}, since);
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].name, "evil");
  EXPECT_EQ(repos[0].branch, "main");
  ASSERT_FALSE(repos[0].commits.empty());
  EXPECT_EQ(repos[0].commits[0].subject, "made by the run");
  EXPECT_EQ(repos[0].commits[0].sha, head.substr(0, 7));
  EXPECT_EQ(repos[0].pushed, false);
  EXPECT_FALSE(stdfs::exists(marker));

  // Control: git's own look fetches the missing commit through the run's program.
  git(evil, {"log", "-1"}, false);
  EXPECT_TRUE(stdfs::exists(marker));
}

// A run's FIFO in place of the reflog (or any file read) is read as no file: its open would
// wait for a writer that never comes.
TEST(OutsideRepos, AFifoInARunsRepositoryIsReadAsNothing) {
  Repos r;
  const int64_t since = now_secs() - 1;
  git(r.written, {"commit", "-q", "--allow-empty", "-m", "made by the run"});
  for (const char* name : {"logs/HEAD", "config"}) {
    stdfs::remove(r.written / ".git" / name);
    ASSERT_EQ(::mkfifo((r.written / ".git" / name).c_str(), 0600), 0) << name;
  }
  auto repo = repo_from_files(r.written, since);
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->branch, "main");
  EXPECT_TRUE(repo->commits.empty());
}

// The branch's tracking ref, loose or packed, says whether the head went out.
TEST(OutsideRepos, PushedIsReadFromTheTrackingRef) {
  Repos r;
  const int64_t since = now_secs() - 1;
  stdfs::path bare = r.home / "bare.git";
  git(r.home, {"init", "-q", "--bare", bare.string()});
  git(r.committed, {"remote", "set-url", "origin", bare.string()});
  git(r.committed, {"commit", "-q", "--allow-empty", "-m", "out"});
  git(r.committed, {"push", "-q", "-u", "origin", "main"});
  auto pushed = rt::block_on(inspect_outside_repo(r.committed, since));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->pushed, true);
  git(r.committed, {"pack-refs", "--all"});
  EXPECT_EQ(rt::block_on(inspect_outside_repo(r.committed, since))->pushed, true);
  git(r.committed, {"commit", "-q", "--allow-empty", "-m", "not out"});
  auto ahead = rt::block_on(inspect_outside_repo(r.committed, since));
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->pushed, false);
  ASSERT_GE(ahead->commits.size(), 2u);
  EXPECT_EQ(ahead->commits[0].subject, "not out");
  EXPECT_EQ(ahead->commits[1].subject, "out");
}

}  // namespace
}  // namespace pellakin::coding_git
