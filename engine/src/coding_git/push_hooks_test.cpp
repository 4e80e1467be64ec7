#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_push.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "engine/testing/coding_git_repo_names.hpp"
#include "engine/testing/counted_walls.hpp"

namespace pellakin::coding_git {
namespace {

// The Push sends what its pre-push hook was told, as git's own push does: a commit the hook
// makes on the branch (a formatter's fix-up, or code a run left for the hook to run) stays local,
// where the status shows it, and is never pushed unseen; the Push's answer says so, as it says a
// branch the hook moved another way, and nothing of a branch the hook only left.
TEST(PushHooks, ACommitThePrePushHookMakesIsNotPushed) {
  auto answer = [](const stdfs::path& folder, std::vector<std::string> args) {
    return std::string(text::trim(git(folder, std::move(args))));
  };
  enum class Told { nothing, added, moved, unknown };
  struct Case {
    const char* name;
    const char* hook;  // after it keeps what it was told
    Told told;
    // The remote's pre-receive, run in the transfer: a commit made meanwhile, as by a turn.
    const char* meanwhile = nullptr;
    // A tag named as the branch; with no upstream yet, the Push sets one.
    bool tag_as_branch = false;
    bool upstream = true;
  };
  const Case cases[] = {
      {"a hook that commits",
       "echo sneaked > sneaked.txt && git add sneaked.txt && git -c core.hooksPath=/dev/null commit -qm Sneaked\n",
       Told::added},
      {"a hook that only looks", "git log -1 --oneline > /dev/null\n", Told::nothing},
      {"a hook that takes the branch back", "git reset -q --hard HEAD~1\n", Told::moved},
      {"a hook that commits on another branch",
       "git checkout -q -b aside && echo aside > aside.txt && git add aside.txt && git -c core.hooksPath=/dev/null "
       "commit -qm Aside\n",
       Told::nothing},
      {"a commit made by another during the transfer", "true\n", Told::nothing,
       "cd ../repo && env -i PATH=\"$PATH\" HOME=\"$HOME\" git -c core.hooksPath=/dev/null commit -q --allow-empty "
       "-m Meanwhile\n"},
      {"a hook that leaves the branch where git cannot say what it builds on",
       "tree=$(git rev-parse HEAD^{tree}) && echo $tree > \"$(git rev-parse --git-dir)/$(git symbolic-ref HEAD)\"\n",
       Told::unknown},
      {.name = "a tag named as the branch", .hook = "true\n", .told = Told::nothing, .tag_as_branch = true},
      {.name = "a tag named as the branch, pushed with set upstream",
       .hook = "true\n",
       .told = Told::nothing,
       .tag_as_branch = true,
       .upstream = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const stdfs::path repo = make_owner_repo(dir / "repo");
    const stdfs::path origin = dir / "origin.git";
    git(dir.path(), {"init", "-q", "--bare", origin.string()});
    const std::string branch = answer(repo, {"symbolic-ref", "--short", "HEAD"});
    git(repo, {"remote", "add", "origin", origin.string()});
    if (c.upstream) git(repo, {"push", "-q", "-u", "origin", branch});
    if (c.tag_as_branch) git(repo, {"tag", branch});
    put_file(repo / "mine.txt", "mine\n");
    git(repo, {"add", "mine.txt"});
    git(repo, {"commit", "-q", "-m", "Mine"});
    const std::string reviewed = answer(repo, {"rev-parse", "HEAD"});
    const stdfs::path hook = repo / ".git/hooks/pre-push";
    put_file(hook, std::string("#!/bin/sh\nread line; echo \"$line\" > \"$(git rev-parse --git-dir)/told\"\n") + c.hook);
    stdfs::permissions(hook, stdfs::perms::owner_all);
    if (c.meanwhile) {
      put_file(origin / "hooks/pre-receive", std::string("#!/bin/sh\n") + c.meanwhile);
      stdfs::permissions(origin / "hooks/pre-receive", stdfs::perms::owner_all);
    }
    // No sandboxed run may write the folder: the hook is the engine's own child.
    pellakin::testing::CountedWalls walls(dir / "data", dir / "elsewhere");
    StepShell no_walls = [] { return Result<std::optional<core::GitWalls>>(std::nullopt); };
    auto pushed = rt::block_on(push_thread_branch(repo.string(), !c.upstream, true, no_walls));
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(pushed->branch, branch);
    EXPECT_EQ(answer(origin, {"for-each-ref", "--format=%(refname) %(objectname)"}),
              "refs/heads/" + branch + " " + reviewed);
    EXPECT_EQ(answer(repo, {"config", "--get-regexp", "^branch\\."}),
              "branch." + branch + ".remote origin\nbranch." + branch + ".merge refs/heads/" + branch);
    std::string told;
    std::getline(std::ifstream(repo / ".git/told"), told);
    EXPECT_EQ(told.substr(0, told.rfind(' ')), "refs/heads/" + branch + " " + reviewed + " refs/heads/" + branch);
    const std::string now = answer(repo, {"rev-parse", "refs/heads/" + branch});
    const std::string pushed_words =
        "The pre-push hook moved the branch after it was told what goes up: " + reviewed + " was pushed";
    switch (c.told) {
      case Told::nothing:
        if (c.meanwhile) {
          EXPECT_EQ(answer(repo, {"show", "-s", "--format=%s", now}), "Meanwhile");
        }
        EXPECT_EQ(pushed->notice, std::nullopt);
        break;
      case Told::added:
        EXPECT_EQ(answer(repo, {"show", "-s", "--format=%s", now}), "Sneaked");
        EXPECT_EQ(pushed->notice, pushed_words + "; what the hook added to " + branch + ", up to " + now +
                                      ", stays local (`git log " + reviewed + ".." + now + "` shows it).");
        break;
      case Told::moved:
        EXPECT_EQ(now, answer(repo, {"rev-parse", reviewed + "~1"}));
        EXPECT_EQ(pushed->notice, pushed_words + ", and " + branch + " now names " + now +
                                      ", which does not build on it (`git log --graph --oneline " + reviewed + " " +
                                      now + "` shows both).");
        break;
      case Told::unknown:
        EXPECT_EQ(now, answer(repo, {"rev-parse", reviewed + "^{tree}"}));
        EXPECT_EQ(pushed->notice, pushed_words + ", and " + branch + " now names " + now + ".");
        break;
    }
  }
}

// A walled Push whose hooks folder git cannot name (a newline in `core.hooksPath`) runs no hook
// and still ends its hold on the settings stand-ins as the press's last: they are taken away.
TEST(PushHooks, AWalledPushWithNoHooksFolderStillEndsItsStandInsHold) {
  testing::TempDir dir;
  const stdfs::path repo = make_owner_repo(dir / "repo");
  const stdfs::path origin = dir / "origin.git";
  git(dir.path(), {"init", "-q", "--bare", origin.string()});
  git(repo, {"remote", "add", "origin", origin.string()});
  git(repo, {"config", "core.hooksPath", "hooks\nelsewhere"});
  pellakin::testing::CountedWalls walls(dir / "data", dir.path());
  StepShell no_walls = [] { return Result<std::optional<core::GitWalls>>(std::nullopt); };
  const uint64_t removals = sandbox::stand_ins_removals();
  auto pushed = rt::block_on(push_thread_branch(repo.string(), true, true, no_walls));
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(sandbox::stand_ins_removals(), removals + 1);
}

}  // namespace
}  // namespace pellakin::coding_git
