// The pull before a handed-over run and the push after it, against bare repositories that stand
// in for GitHub (reached through a url rewrite of the test's git configuration).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/rt/runtime.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/coding_git/github_pull.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/coding_git/run_publish.hpp"
#include "engine/testing/coding_git_repo_names.hpp"

namespace pellakin::coding_git {
namespace {

const std::string kRepo = "https://github.com/acme/site";

// "GitHub" holds acme/site as a bare repository with one commit of file.txt on main.
struct GithubWorkspace {
  testing::TempDir dir;
  testing::FakeGithub github{dir.path()};
  stdfs::path bare = github.add_repo("acme/site");
  stdfs::path ws = dir / "ws";
  void commit_upstream(const std::string& file, const std::string& text) { github.commit(bare, file, text); }
  GithubPull pull(const std::string& repo = kRepo) {
    return rt::block_on(sync_workspace_from_github(ws.string(), repo, "mac"));
  }
  PublishResult publish(const std::string& message, std::optional<std::string> hold = std::nullopt) {
    return rt::block_on(publish_workspace(ws.string(), kRepo, message, std::move(hold)));
  }
  std::string head(const stdfs::path& repo, const std::string& rev, const std::string& format = "%B") {
    return git(repo, {"log", "-1", "--format=" + format, rev});
  }
  bool in_progress(const char* marker) { return stdfs::exists(ws / ".git" / marker); }
};

TEST(GithubSyncAddress, OnlyGithubAddressesAndOwnerNameAreTaken) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"https://github.com/acme/site", kRepo},
      {"https://github.com/acme/site.git", kRepo},
      {" acme/site ", kRepo},
      {"-x", std::nullopt},
      {"acme/-x", std::nullopt},
      {"file:///tmp/acme/site", std::nullopt},
      {"https://gitlab.com/acme/site", std::nullopt},
      {"git@github.com:acme/site.git", std::nullopt},
      {"acme/site/extra", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(github_sync_address(c.in), c.out) << c.in;
}

TEST(GithubPullBeforeRun, AnEmptyFolderIsClonedAndFilesWithoutGitAreAdopted) {
  {
    GithubWorkspace gh;
    EXPECT_EQ(gh.pull(), GithubPull{});
    EXPECT_TRUE(stdfs::exists(gh.ws / "file.txt"));
    EXPECT_EQ(git(gh.ws, {"remote", "get-url", "origin"}), kRepo + "\n");
    EXPECT_EQ(git(gh.ws, {"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main\n");
    EXPECT_EQ(git(gh.ws, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}), "origin/main\n");
    EXPECT_EQ(git(gh.ws, {"status", "--porcelain"}), "");
  }
  {  // the empty settings folders and the serverless .mcp.json the engine's walls leave are no
     // files of the user's, and stay out of git's view
    GithubWorkspace gh;
    for (const char* made : {".claude", ".vscode", ".idea", ".zed", ".codex", ".cursor", ".gemini"})
      stdfs::create_directories(gh.ws / made);
    put_file(gh.ws / ".mcp.json", std::string(sandbox::kNoMcpServers));
    EXPECT_EQ(gh.pull(), GithubPull{});
    EXPECT_TRUE(stdfs::exists(gh.ws / "file.txt"));
    EXPECT_EQ(git(gh.ws, {"log", "--format=%s", "main"}), gh.head(gh.bare, "main", "%s"));
    EXPECT_EQ(git(gh.ws, {"status", "--porcelain"}), "");
  }
  {  // one holding a file is the user's: adopted, not cloned over
    GithubWorkspace gh;
    put_file(gh.ws / ".claude" / "settings.json", "{}\n");
    EXPECT_EQ(gh.pull(), GithubPull{});
    EXPECT_NE(git(gh.ws, {"log", "--format=%s"}).find("Files from mac"), std::string::npos);
  }
  {  // files of their own: committed and merged with GitHub's, the walls' .mcp.json not among them
    GithubWorkspace gh;
    put_file(gh.ws / "notes.txt", "mine\n");
    put_file(gh.ws / ".mcp.json", std::string(sandbox::kNoMcpServers));
    EXPECT_EQ(gh.pull(), GithubPull{});
    EXPECT_EQ(git(gh.ws, {"log", "--format=", "--name-only", "--grep=Files from", "main"}), "notes.txt\n");
    EXPECT_TRUE(stdfs::exists(gh.ws / "file.txt"));
    EXPECT_EQ(git(gh.ws, {"status", "--porcelain"}), "");
    EXPECT_EQ(git(gh.ws, {"symbolic-ref", "--short", "HEAD"}), "main\n");
    EXPECT_NE(git(gh.ws, {"log", "--format=%s"}).find("Files from mac"), std::string::npos);
  }
  {  // a file GitHub has too, with other content: the workspace's is kept
    GithubWorkspace gh;
    put_file(gh.ws / "file.txt", "theirs\n");
    EXPECT_EQ(gh.pull(), (GithubPull{false, std::string(pull_conflict_text)}));
    EXPECT_EQ(testing::read_file(gh.ws / "file.txt"), "theirs\n");
    EXPECT_FALSE(gh.in_progress("MERGE_HEAD"));
  }
}

TEST(GithubPullBeforeRun, ARepositoryIsRebasedOrLeftAsItWasWithoutARebaseInProgress) {
  GithubWorkspace gh;
  ASSERT_EQ(gh.pull(), GithubPull{});
  gh.commit_upstream("up.txt", "up\n");
  put_file(gh.ws / "edit.txt", "left by a run\n");
  EXPECT_EQ(gh.pull(), GithubPull{});
  EXPECT_TRUE(stdfs::exists(gh.ws / "up.txt"));
  EXPECT_EQ(gh.head(gh.ws, "HEAD", "%s"), "Edits left in the workspace on mac\n");

  // Both sides changed file.txt: the pull is undone, the workspace keeps its commit.
  gh.commit_upstream("file.txt", "upstream\n");
  put_file(gh.ws / "file.txt", "local\n");
  auto pulled = gh.pull();
  EXPECT_FALSE(pulled.failed);
  ASSERT_TRUE(pulled.message);
  EXPECT_TRUE(pulled.message->starts_with("GitHub's latest changes could not be pulled, so the workspace was left as it "
                                          "was. "))
      << *pulled.message;
  EXPECT_FALSE(gh.in_progress("rebase-merge"));
  EXPECT_FALSE(gh.in_progress("rebase-apply"));
  EXPECT_EQ(git(gh.ws, {"symbolic-ref", "--short", "HEAD"}), "main\n");
  EXPECT_EQ(testing::read_file(gh.ws / "file.txt"), "local\n");

  // A rebase a killed sync left behind is undone before the next one.
  git(gh.ws, {"fetch", "-q", gh.bare.string(), "main:refs/remotes/origin/main"});
  git(gh.ws, {"rebase", "origin/main"}, false);
  ASSERT_TRUE(gh.in_progress("rebase-merge") || gh.in_progress("rebase-apply"));
  pulled = gh.pull();
  EXPECT_FALSE(pulled.failed);
  EXPECT_FALSE(gh.in_progress("rebase-merge") || gh.in_progress("rebase-apply"));
  EXPECT_EQ(git(gh.ws, {"symbolic-ref", "--short", "HEAD"}), "main\n");
}

TEST(GithubPullBeforeRun, ARepositoryWithoutOriginThatConflictsEndsOnItsFallbackBranch) {
  GithubWorkspace gh;
  stdfs::create_directories(gh.ws);
  git(gh.ws, {"init", "-q", "-b", "main"});
  put_file(gh.ws / "file.txt", "mine\n");
  git(gh.ws, {"add", "-A"});
  git(gh.ws, {"commit", "-q", "-m", "mine"});
  auto pulled = gh.pull();
  EXPECT_FALSE(pulled.failed);
  EXPECT_EQ(pulled.message, "GitHub's files conflict with the workspace's files, so they were not merged. The "
                            "workspace's files were kept on branch cv/mac; it is pushed after this run.");
  EXPECT_EQ(git(gh.ws, {"symbolic-ref", "--short", "HEAD"}), "cv/mac\n");
  EXPECT_EQ(git(gh.ws, {"remote", "get-url", "origin"}), kRepo + "\n");
}

TEST(GithubPullBeforeRun, AnAddressThatIsNotGithubsIsRefusedBeforeGitRuns) {
  for (const char* repo : {"-x", "file:///tmp/acme/site"}) {
    GithubWorkspace gh;
    auto pulled = gh.pull(repo);
    EXPECT_TRUE(pulled.failed) << repo;
    EXPECT_FALSE(stdfs::exists(gh.ws)) << repo;
  }
}

TEST(RunPublish, DoneWorkIsPushedHeldWorkStaysAndAMovedBranchIsRebasedOnto) {
  GithubWorkspace gh;
  ASSERT_EQ(gh.pull(), GithubPull{});
  put_file(gh.ws / "a.txt", "a\n");
  auto held = gh.publish("Add a\n\nCorvessa run r1", "the end-of-run check failed; the commit stays here");
  ASSERT_TRUE(held.landing) << ::testing::PrintToString(held.notes);
  EXPECT_FALSE(held.landing->pushed);
  EXPECT_EQ(held.landing->note, "the end-of-run check failed; the commit stays here");
  EXPECT_EQ(held.notes, std::vector<std::string>{"the end-of-run check failed; the commit stays here"});
  EXPECT_EQ(gh.head(gh.bare, "main", "%s"), "first\n");

  // The next run pushes both commits; GitHub moved on meanwhile, without a conflict.
  gh.commit_upstream("up.txt", "up\n");
  put_file(gh.ws / "b.txt", "b\n");
  auto done = gh.publish("Add b\n\nCorvessa run r2");
  ASSERT_TRUE(done.landing);
  EXPECT_TRUE(done.landing->pushed) << ::testing::PrintToString(done.notes);
  EXPECT_EQ(done.landing->branch, "main");
  EXPECT_EQ(done.landing->subject, "Add b");
  EXPECT_EQ(done.landing->repo, kRepo);
  EXPECT_EQ(gh.head(gh.bare, "main"), "Add b\n\nCorvessa run r2\n\n");
  EXPECT_NE(git(gh.bare, {"log", "--format=%s", "main"}).find("Add a"), std::string::npos);
  EXPECT_NE(git(gh.bare, {"log", "--format=%s", "main"}).find("upstream up.txt"), std::string::npos);
  EXPECT_TRUE(done.notes.empty()) << ::testing::PrintToString(done.notes);

  // Nothing new: nothing is pushed and nothing is said.
  auto idle = gh.publish("Nothing");
  ASSERT_TRUE(idle.landing);
  EXPECT_FALSE(idle.landing->pushed);
  EXPECT_TRUE(idle.notes.empty());
}

TEST(RunPublish, ConflictingWorkGoesToASideBranchAndANewBranchIsPushed) {
  GithubWorkspace gh;
  ASSERT_EQ(gh.pull(), GithubPull{});
  gh.commit_upstream("file.txt", "upstream\n");
  put_file(gh.ws / "file.txt", "local\n");
  auto side = gh.publish("Change file");
  ASSERT_TRUE(side.landing) << ::testing::PrintToString(side.notes);
  EXPECT_TRUE(side.landing->pushed);
  EXPECT_EQ(side.landing->work_branch, "cv/main");
  EXPECT_EQ(side.landing->note, "main could not take the work, so it is on the GitHub branch cv/main.");
  EXPECT_EQ(gh.head(gh.bare, "cv/main", "%s"), "Change file\n");
  EXPECT_FALSE(gh.in_progress("rebase-merge") || gh.in_progress("rebase-apply"));

  // The side branch is taken now: a second conflict gets the time in its name.
  gh.commit_upstream("file.txt", "upstream again\n");
  put_file(gh.ws / "file.txt", "local again\n");
  auto second = gh.publish("Change file again");
  ASSERT_TRUE(second.landing && second.landing->work_branch);
  EXPECT_TRUE(second.landing->work_branch->starts_with("cv/main-")) << *second.landing->work_branch;

  // A branch GitHub has never seen is pushed.
  git(gh.ws, {"checkout", "-q", "-b", "feature"});
  auto fresh = gh.publish("On a new branch");
  ASSERT_TRUE(fresh.landing);
  EXPECT_TRUE(fresh.landing->pushed) << ::testing::PrintToString(fresh.notes);
  EXPECT_EQ(git(gh.bare, {"rev-parse", "feature"}), git(gh.ws, {"rev-parse", "HEAD"}));
}

TEST(RunPublish, PushRefusalsThatMeanTheBranchMovedOn) {
  EXPECT_TRUE(push_rejected_as_behind(" ! [rejected]        main -> main (fetch first)"));
  EXPECT_TRUE(push_rejected_as_behind("error: failed to push some refs to 'x'"));
  EXPECT_FALSE(push_rejected_as_behind("remote: Permission to acme/site.git denied to bob."));
}

}  // namespace
}  // namespace pellakin::coding_git
