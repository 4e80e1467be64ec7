#include "engine/src/coding_git/moved_refs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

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
      {"the run's own branch moved and removed",
       {{"refs/heads/main", kA}, {"refs/heads/topic", kB}},
       {{"refs/heads/topic", kC}},
       {"refs/heads/main", "refs/heads/topic"},
       std::nullopt},
      {"a branch removed and a tag moved",
       {{"refs/heads/feature", kA}, {"refs/heads/main", kA}, {"refs/tags/v1.0", kB}},
       {{"refs/heads/main", kC}, {"refs/tags/v1.0", kC}},
       {"refs/heads/main"},
       "This run moved or removed refs you had: the branch feature (removed; it was at aaaaaaaaaaaa, `git branch "
       "feature aaaaaaaaaaaa` brings it back), the tag v1.0 (moved from bbbbbbbbbbbb)."},
      {"a removed tag; a name the shell would read otherwise is quoted in the command",
       {{"refs/tags/it's$(x)", kA}},
       {},
       {},
       "This run moved or removed a ref you had: the tag it's$(x) (removed; it was at aaaaaaaaaaaa, `git tag "
       "'it'\\''s$(x)' aaaaaaaaaaaa` brings it back)."},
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
       "This run moved or removed refs you had: the branch a (removed; it was at aaaaaaaaaaaa, `git branch a "
       "aaaaaaaaaaaa` brings it back), the branch b (removed; it was at aaaaaaaaaaaa, `git branch b aaaaaaaaaaaa` "
       "brings it back), the branch c (removed; it was at aaaaaaaaaaaa, `git branch c aaaaaaaaaaaa` brings it back) "
       "and 3 more."},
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
                      "), the tag v1 (removed; it was at " + short_first + ", `git tag v1 " + short_first +
                      "` brings it back).");
}

}  // namespace
}  // namespace pellakin::coding_git
