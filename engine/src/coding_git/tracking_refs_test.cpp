#include "engine/src/coding_git/tracking_refs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {
namespace {

namespace tfs = std::filesystem;
using testing::git;
using testing::put_file;

std::string tracked(const tfs::path& folder, std::vector<std::string> args) {
  std::string out = git(folder, std::move(args));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(TrackingRefs, RefspecsMapTheirDestinationBackToTheRemotesRef) {
  struct Case {
    const char* refspec;
    const char* tracking;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {"+refs/heads/*:refs/remotes/origin/*", "refs/remotes/origin/main", "refs/heads/main"},
      {"+refs/heads/*:refs/remotes/origin/*", "refs/remotes/origin/team/topic", "refs/heads/team/topic"},
      {"+refs/heads/*:refs/remotes/origin/*", "refs/remotes/upstream/main", std::nullopt},
      {"refs/heads/main:refs/remotes/origin/main", "refs/remotes/origin/main", "refs/heads/main"},
      {"refs/heads/main:refs/remotes/origin/main", "refs/remotes/origin/dev", std::nullopt},
      {"+refs/heads/release-*-x:refs/remotes/r/v-*-y", "refs/remotes/r/v-2-y", "refs/heads/release-2-x"},
      {"^refs/heads/secret", "refs/remotes/origin/secret", std::nullopt},
      {"refs/heads/main", "refs/remotes/origin/main", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(refspec_source_of(k.refspec, k.tracking), k.source) << k.refspec << " " << k.tracking;
}

// A checkout whose origin holds main; the run's kinds of moves, each after the refs as they were.
TEST(TrackingRefs, MovesTheRemoteDoesNotHoldArePutBackAndFetchedOnesKept) {
  pellakin::testing::TempDir dir;
  const tfs::path ws = testing::make_owner_repo(dir.path() / "ws"), origin = dir.path() / "origin.git";
  git(dir.path(), {"init", "-q", "--bare", origin.string()});
  git(ws, {"remote", "add", "origin", origin.string()});
  git(ws, {"push", "-q", "-u", "origin", "main"});
  const std::string pushed = tracked(ws, {"rev-parse", "HEAD"});
  git(ws, {"commit", "-q", "--allow-empty", "-m", "unpushed"});
  git(ws, {"pack-refs", "--all"});  // origin/main now lives in packed-refs only
  const std::string common = (ws / ".git").string();

  auto at_start = tracking_refs_in(common);
  ASSERT_TRUE(at_start);
  EXPECT_EQ(*at_start, (TrackingRefs{{"refs/remotes/origin/main", pushed}}));

  // Forged: a loose ref over the packed one, a symbolic ref to the
  // user's branch, a remote no configuration names; a lock of git's is none of them.
  git(ws, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  git(ws, {"update-ref", "refs/remotes/evil/main", "HEAD"});
  put_file(ws / ".git/refs/remotes/origin/side.lock", pushed + "\n");
  auto moved = tracking_refs_in(common);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->size(), 2u);
  auto lines = rt::block_on(put_back_unheld_tracking_refs(ws.string(), {}, common, *at_start));
  EXPECT_EQ(tracked(ws, {"rev-parse", "refs/remotes/origin/main"}), pushed);
  EXPECT_EQ(tracked(ws, {"for-each-ref", "--format=%(refname)", "refs/remotes/"}), "refs/remotes/origin/main");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("moved origin/main to what the remote does not hold"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("moved evil/main, which the engine could not check"), std::string::npos) << lines[1];

  git(ws, {"symbolic-ref", "refs/remotes/origin/main", "refs/heads/main"});
  lines = rt::block_on(put_back_unheld_tracking_refs(ws.string(), {}, common, *at_start));
  EXPECT_EQ(tracking_refs_in(common), at_start) << "the symbolic ref stays";
  EXPECT_EQ(lines.size(), 1u);

  // Held: the origin got the commit (a push, or a fetch of another's), and git's own
  // `remote set-head` names a ref of the same remote.
  git(ws, {"push", "-q", "origin", "main"});
  git(ws, {"remote", "set-head", "origin", "main"});
  const auto after_push = tracking_refs_in(common);
  lines = rt::block_on(put_back_unheld_tracking_refs(ws.string(), {}, common, *at_start));
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(tracking_refs_in(common), after_push);
  EXPECT_EQ(tracked(ws, {"rev-parse", "refs/remotes/origin/main"}), tracked(ws, {"rev-parse", "HEAD"}));

  // The remote gone: nothing can be checked, so the moved ref goes back.
  tfs::rename(origin, dir.path() / "gone.git");
  git(ws, {"update-ref", "refs/remotes/origin/main", pushed});
  lines = rt::block_on(put_back_unheld_tracking_refs(ws.string(), {}, common, *after_push));
  EXPECT_EQ(tracked(ws, {"rev-parse", "refs/remotes/origin/main"}), tracked(ws, {"rev-parse", "HEAD"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("could not check"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace pellakin::coding_git
