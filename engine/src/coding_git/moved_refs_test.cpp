#include "engine/src/coding_git/moved_refs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <ranges>
#include <string_view>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {
namespace {

namespace tfs = std::filesystem;
using testing::git;

const std::string kA(40, 'a'), kB(40, 'b'), kC(40, 'c');

TEST(MovedRefs, TheSentenceNamesWhatTheRunMovedOrRemovedOfTheUsersWithTheOldValue) {
  struct Case {
    const char* what;
    TrackingRefs at_start, now;
    std::vector<std::string> own;
    std::optional<std::string> said;
  };
  const Case cases[] = {
      {"nothing moved; new refs are the run's",
       {{"refs/heads/main", kA}, {"refs/tags/v1", kB}},
       {{"refs/heads/main", kA}, {"refs/tags/v1", kB}, {"refs/heads/new", kC}, {"refs/tags/new", kC}},
       {},
       std::nullopt},
      {"the run's own branches moved",
       {{"refs/heads/main", kA}, {"refs/heads/topic", kB}},
       {{"refs/heads/main", kC}, {"refs/heads/topic", kC}},
       {"refs/heads/main", "refs/heads/topic"},
       std::nullopt},
      {"the run's own branch removed is told",
       {{"refs/heads/main", kA}, {"refs/heads/topic", kB}},
       {{"refs/heads/topic", kC}},
       {"refs/heads/main", "refs/heads/topic"},
       "This run moved or removed a ref you had: the branch main (removed; it was at aaaaaaaaaaaa, `git update-ref "
       "refs/heads/main " + kA + " \"\"` brings it back)."},
      {"a branch removed and a tag moved",
       {{"refs/heads/feature", kA}, {"refs/heads/main", kA}, {"refs/tags/v1.0", kB}},
       {{"refs/heads/main", kC}, {"refs/tags/v1.0", kC}},
       {"refs/heads/main"},
       "This run moved or removed refs you had: the branch feature (removed; it was at aaaaaaaaaaaa, `git update-ref "
       "refs/heads/feature " + kA + " \"\"` brings it back), the tag v1.0 (moved from bbbbbbbbbbbb)."},
      {"a removed tag; a name the shell would read otherwise is quoted in the command",
       {{"refs/tags/it's$(x)", kA}},
       {},
       {},
       "This run moved or removed a ref you had: the tag it's$(x) (removed; it was at aaaaaaaaaaaa, `git update-ref "
       "'refs/tags/it'\\''s$(x)' " + kA + " \"\"` brings it back)."},
      {"no command for a ref below a link or other entry the run left, which git would write through",
       {{"refs/heads/sub/x", kA}, {"refs/tags/t/u", kB}},
       {{"refs/heads/sub", "link"}, {"refs/tags/t", "other"}},
       {},
       "This run moved or removed refs you had: the branch sub/x (removed; it was at aaaaaaaaaaaa), the tag t/u "
       "(removed; it was at bbbbbbbbbbbb)."},
      {"a symbolic ref has no id to give; a ref made a link was moved",
       {{"refs/heads/alias", "ref: refs/heads/main"}, {"refs/heads/main", kA}},
       {{"refs/heads/main", "link"}},
       {},
       "This run moved or removed refs you had: the branch alias (removed), the branch main (moved from "
       "aaaaaaaaaaaa)."},
      {"more than three, and names unfit to show counted",
       {{"refs/heads/a", kA}, {"refs/heads/b", kA}, {"refs/heads/c", kA}, {"refs/heads/d", kA},
        {"refs/heads/-x", kA}, {"refs/heads/bad\nname", kA}},
       {},
       {},
       "This run moved or removed refs you had: the branch a (removed; it was at aaaaaaaaaaaa, `git update-ref "
       "refs/heads/a " + kA + " \"\"` brings it back), the branch b (removed; it was at aaaaaaaaaaaa, `git update-ref "
       "refs/heads/b " + kA + " \"\"` brings it back), the branch c (removed; it was at aaaaaaaaaaaa, `git "
       "update-ref refs/heads/c " + kA + " \"\"` brings it back) and 3 more."},
      {"only names unfit to show",
       {{"refs/heads/-x", kA}, {"refs/tags/.hidden/t", kA}},
       {},
       {},
       "This run moved or removed 2 branches or tags you had, under names the chat does not show."},
  };
  for (const auto& k : cases) EXPECT_EQ(moved_refs_sentence(k.at_start, k.now, k.own), k.said) << k.what;
}

// A real checkout, refs packed and loose: its branch HEAD names at the start and at the end are
// the run's own, a packed tag the run deletes is told, as is a loose branch it moves.
TEST(MovedRefs, TheRunsBranchesAtBothEndsAreItsOwnAndPackedRefsAreRead) {
  pellakin::testing::TempDir dir;
  const tfs::path ws = dir.path() / "ws";
  testing::make_owner_repo(ws);
  auto id = [&](const std::string& rev) {
    std::string out = git(ws, {"rev-parse", rev});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string first = id("HEAD");
  git(ws, {"tag", "v1", "HEAD"});
  git(ws, {"branch", "side"});
  git(ws, {"branch", "dev"});
  git(ws, {"pack-refs", "--all"});
  git(ws, {"branch", "-f", "dev", "HEAD"});  // loose over packed, the same value
  const std::string git_dir = (ws / ".git").string();
  auto at_start = rt::block_on(branches_and_tags_at_start(ws.string(), {}, git_dir, git_dir));
  ASSERT_TRUE(at_start);
  EXPECT_EQ(at_start->head, "refs/heads/main");
  EXPECT_EQ(at_start->refs.size(), 4u);

  git(ws, {"commit", "-q", "--allow-empty", "-m", "on main"});
  git(ws, {"switch", "-q", "side"});
  git(ws, {"commit", "-q", "--allow-empty", "-m", "on side"});
  git(ws, {"tag", "-d", "v1"});
  git(ws, {"branch", "-f", "dev", "main"});
  git(ws, {"tag", "v2"});
  const auto said = rt::block_on(moved_refs_note(git_dir, git_dir, *at_start));
  const std::string short_first = first.substr(0, 12);
  EXPECT_EQ(said, "This run moved or removed refs you had: the branch dev (moved from " + short_first +
                      "), the tag v1 (removed; it was at " + short_first + ", `git update-ref refs/tags/v1 " + first +
                      " \"\"` brings it back).");
}

// Another checkout's branch is that checkout's work (a sibling job's worktree, the user's main
// checkout): moved or removed during the turn, it is not the run's to tell; and where a run left
// a link for a folder of refs no command is offered, since git would write through it.
TEST(MovedRefs, AnotherCheckoutsBranchIsItsOwnWorkAndALinkedRefsFolderGetsNoCommand) {
  pellakin::testing::TempDir dir;
  const tfs::path ws = dir.path() / "ws", job = dir.path() / "job";
  testing::make_owner_repo(ws);
  git(ws, {"branch", "feature"});
  git(ws, {"worktree", "add", "-q", "-b", "pk/beta", job.string()});
  const std::string git_dir = (ws / ".git").string();
  auto at_start = rt::block_on(branches_and_tags_at_start(ws.string(), {}, git_dir, git_dir));
  ASSERT_TRUE(at_start);
  EXPECT_EQ(at_start->elsewhere, std::vector<std::string>{"refs/heads/pk/beta"});
  git(job, {"commit", "-q", "--allow-empty", "-m", "the job's"});
  EXPECT_EQ(rt::block_on(moved_refs_note(git_dir, git_dir, *at_start)), std::nullopt);

  git(ws, {"tag", "v1"});
  at_start = rt::block_on(branches_and_tags_at_start(ws.string(), {}, git_dir, git_dir));
  ASSERT_TRUE(at_start);
  const std::string v1 = git(ws, {"rev-parse", "v1"}).substr(0, 12);
  tfs::create_directories(dir.path() / "elsewhere");
  tfs::rename(ws / ".git/refs/tags", dir.path() / "tags-away");
  tfs::create_directory_symlink(dir.path() / "elsewhere", ws / ".git/refs/tags");
  EXPECT_EQ(rt::block_on(moved_refs_note(git_dir, git_dir, *at_start)),
            "This run moved or removed a ref you had: the tag v1 (removed; it was at " + v1 + ").");

  EXPECT_EQ(moved_refs_sentence({{"refs/heads/feature", kA}, {"refs/heads/pk/gone", kB}}, {}, {},
                                {"refs/heads/pk/gone"}, false),
            "This run moved or removed a ref you had: the branch feature (removed; it was at aaaaaaaaaaaa).");
}

// A run names branches of its own by a removed branch's short and full id, deletes the branch
// checked out at the start and the one HEAD names at the end, and makes a folder of branches a
// link outside: each removal is told, the commands offered bring back the user's commits (not the
// run's) and overwrite no branch the user made again, and none is offered through the link.
TEST(MovedRefs, RemovalsAreToldWhereverHeadPointsAndTheCommandsBringBackTheUsersCommits) {
  pellakin::testing::TempDir dir;
  const tfs::path ws = dir.path() / "ws", outside = dir.path() / "outside";
  testing::make_owner_repo(ws);
  tfs::create_directories(outside);
  auto id = [&](const std::string& rev) {
    std::string out = git(ws, {"rev-parse", rev});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string first = id("HEAD"), short_first = first.substr(0, 12);
  git(ws, {"branch", "feature"});
  git(ws, {"branch", "sub/x"});
  const std::string git_dir = (ws / ".git").string();
  auto at_start = rt::block_on(branches_and_tags_at_start(ws.string(), {}, git_dir, git_dir));
  ASSERT_TRUE(at_start);

  git(ws, {"commit", "-q", "--allow-empty", "-m", "run"});
  const std::string run = id("HEAD");
  git(ws, {"branch", short_first});
  git(ws, {"update-ref", "refs/heads/" + first, "HEAD"});
  git(ws, {"switch", "-q", "--detach"});
  git(ws, {"branch", "-q", "-D", "main", "feature", "sub/x"});
  tfs::remove(ws / ".git/refs/heads/sub");
  tfs::create_directory_symlink(outside, ws / ".git/refs/heads/sub");
  git(ws, {"symbolic-ref", "HEAD", "refs/heads/feature"});
  const auto said = rt::block_on(moved_refs_note(git_dir, git_dir, *at_start));
  auto brings_back = [&](const std::string& ref) {
    return "removed; it was at " + short_first + ", `git update-ref " + ref + " " + first + " \"\"` brings it back";
  };
  ASSERT_EQ(said, "This run moved or removed refs you had: the branch feature (" + brings_back("refs/heads/feature") +
                      "), the branch main (" + brings_back("refs/heads/main") +
                      "), the branch sub/x (removed; it was at " + short_first + ").");

  // The user makes feature again before taking the chat's word.
  git(ws, {"update-ref", "refs/heads/feature", run});
  std::string_view rest = *said;
  int offered = 0;
  for (auto open = rest.find('`'); open != std::string_view::npos; open = rest.find('`')) {
    const auto close = rest.find('`', open + 1);
    ASSERT_NE(close, std::string_view::npos);
    std::vector<std::string> words;
    for (auto word : std::views::split(rest.substr(open + 1, close - open - 1), ' '))
      words.emplace_back(std::string_view(word));
    rest = rest.substr(close + 1);
    ASSERT_EQ(words.size(), 5u);
    ASSERT_EQ(words[4], "\"\"");
    git(ws, {"update-ref", words[2], words[3], ""}, false);
    ++offered;
  }
  EXPECT_EQ(offered, 2);
  EXPECT_EQ(id("refs/heads/main"), first) << "the command brought back the run's commit";
  EXPECT_EQ(id("refs/heads/feature"), run) << "the command overwrote a branch the user made again";
}

}  // namespace
}  // namespace pellakin::coding_git
