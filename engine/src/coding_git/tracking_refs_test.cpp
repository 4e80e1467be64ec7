#include "engine/src/coding_git/tracking_refs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/counted_walls.hpp"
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

// A checkout at `ws` whose origin at `origin` holds main, one commit behind it, origin/main in
// packed-refs only: the commit the origin holds.
std::string checkout_ahead_of_origin(const tfs::path& ws, const tfs::path& origin) {
  testing::make_owner_repo(ws);
  git(origin.parent_path(), {"init", "-q", "--bare", origin.string()});
  git(ws, {"remote", "add", "origin", origin.string()});
  git(ws, {"push", "-q", "-u", "origin", "main"});
  const std::string pushed = tracked(ws, {"rev-parse", "HEAD"});
  git(ws, {"commit", "-q", "--allow-empty", "-m", "unpushed"});
  git(ws, {"pack-refs", "--all"});
  return pushed;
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

// What a turn keeps of its refs while it runs comes back byte for byte (a loose file's odd text
// too); a record cut short or not one reads as none.
TEST(TrackingRefs, StoredStartingRefsComeBackWholeAndACutRecordIsNone) {
  StoredTrackingRefs stored{"/w/.git", "/w/.git",
                            {{"refs/remotes/origin/main", std::string(40, 'a')},
                             {"refs/remotes/origin/HEAD", "ref: refs/remotes/origin/main"},
                             {"refs/remotes/odd", std::string("bytes:4:x\0\n", 11)},
                             {"refs/remotes/empty", ""}}};
  const std::string bytes = stored_tracking_refs_bytes(stored);
  auto back = stored_tracking_refs_of(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->git_dir, stored.git_dir);
  EXPECT_EQ(back->common_dir, stored.common_dir);
  EXPECT_EQ(back->refs, stored.refs);
  EXPECT_TRUE(back->tracking_read);
  EXPECT_FALSE(back->replacements);
  // An earlier engine's record: pairs only, no replacements to take back.
  auto earlier = stored_tracking_refs_of("7:/w/.git7:/w/.git24:refs/remotes/origin/main40:" + std::string(40, 'a'));
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->refs, (TrackingRefs{{"refs/remotes/origin/main", std::string(40, 'a')}}));
  EXPECT_TRUE(earlier->tracking_read);
  EXPECT_FALSE(earlier->replacements) << "an earlier engine's record names replacements to take back";
  // With the replacements and link marks, with and without tracking refs read.
  for (bool read : {true, false}) {
    StoredTrackingRefs both = stored;
    if (!read) both.refs.clear();
    both.tracking_read = read;
    both.replacements = TrackingRefs{{"refs/replace/" + std::string(40, 'b'), std::string(40, 'c')},
                                     {"packed-refs", "link"},
                                     {"HEAD", "ref: refs/heads/main"}};
    auto again = stored_tracking_refs_of(stored_tracking_refs_bytes(both));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->refs, both.refs);
    EXPECT_EQ(again->tracking_read, read);
    EXPECT_EQ(again->replacements, both.replacements);
  }
  StoredTrackingRefs none_replaced = stored;
  none_replaced.replacements.emplace();
  auto empty = stored_tracking_refs_of(stored_tracking_refs_bytes(none_replaced));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->replacements, TrackingRefs{});
  for (std::string_view bad : {std::string_view(bytes).substr(0, bytes.size() - 1), std::string_view("7:/w/.git"),
                               std::string_view("x:/w/.git"), std::string_view(""),
                               std::string_view("7:/w/.git7:/w/.git0:3:odd")})
    EXPECT_FALSE(stored_tracking_refs_of(bad)) << bad;
}

// A checkout whose origin holds main; the run's kinds of moves, each after the refs as they were.
TEST(TrackingRefs, MovesTheRemoteDoesNotHoldArePutBackAndFetchedOnesKept) {
  pellakin::testing::TempDir dir;
  const tfs::path ws = dir.path() / "ws", origin = dir.path() / "origin.git";
  const std::string pushed = checkout_ahead_of_origin(ws, origin);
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
  EXPECT_EQ(tracking_refs_in(common), at_start) << "the symbolic ref is put back";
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

// What a run can leave in the files that git reads one way and a loose reading another: each must
// still end with the forged origin/main put back, and every later start read the refs again.
TEST(TrackingRefs, FilesGitReadsOtherwiseCannotHideAForgedRef) {
  struct Case {
    const char* what;
    std::function<void(const tfs::path& git_dir, const std::string& pushed, const std::string& forged)> leave;
    std::vector<std::string> said;  // in the chat's lines, in order
  };
  const Case cases[] = {
      {"a reftable folder of the run's",
       [](const tfs::path& g, const std::string&, const std::string& forged) {
         tfs::create_directory(g / "reftable");
         put_file(g / "refs/remotes/origin/main", forged + "\n");
       },
       {"moved origin/main to what the remote does not hold"}},
      {"the forged line, then the one found with a space after its name",
       [](const tfs::path& g, const std::string& pushed, const std::string& forged) {
         put_file(g / "packed-refs", "# pack-refs with: peeled fully-peeled sorted \n" + forged +
                                         " refs/remotes/origin/main\n" + pushed + " refs/remotes/origin/main \n");
       },
       {"moved origin/main to what the remote does not hold", "could not put back"}},
      {"a name packed twice",
       [](const tfs::path& g, const std::string& pushed, const std::string& forged) {
         put_file(g / "packed-refs", forged + " refs/remotes/origin/main\n" + pushed + " refs/remotes/origin/main\n");
       },
       {"moved origin/main to what the remote does not hold"}},
      {"a pipe for a ref and one git refuses beside the forged one",
       [](const tfs::path& g, const std::string&, const std::string& forged) {
         put_file(g / "refs/remotes/origin/main", forged + "\n");
         put_file(g / "refs/remotes/origin/.hidden", forged + "\n");
         ASSERT_EQ(::mkfifo((g / "refs/remotes/origin/pipe").c_str(), 0644), 0);
       },
       {"moved origin/pipe and origin/main to what the remote does not hold",
        "moved a remote-tracking ref, which the engine could not put back"}},
      {"many refs of a remote no configuration names",
       [](const tfs::path& g, const std::string&, const std::string& forged) {
         for (const char* n : {"a", "b", "c", "d", "e"}) put_file(g / "refs/remotes/evil" / n, forged + "\n");
         put_file(g / "refs/remotes/origin/main", forged + "\n");
       },
       {"moved origin/main to what", "moved evil/a, evil/b, evil/c and 2 more, which the engine could not check"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    pellakin::testing::TempDir dir;
    const tfs::path ws = dir.path() / "ws", origin = dir.path() / "origin.git";
    const std::string pushed = checkout_ahead_of_origin(ws, origin);
    const std::string forged = tracked(ws, {"rev-parse", "HEAD"});
    const tfs::path git_dir = ws / ".git";
    auto at_start = rt::block_on(tracking_refs_at_start(ws.string(), {}, git_dir.string()));
    ASSERT_TRUE(at_start);

    k.leave(git_dir, pushed, forged);
    const auto lines = rt::block_on(put_back_unheld_tracking_refs(ws.string(), {}, git_dir.string(), *at_start));
    EXPECT_EQ(tracked(ws, {"rev-parse", "refs/remotes/origin/main"}), pushed);
    EXPECT_FALSE(tfs::exists(tfs::symlink_status(git_dir / "refs/remotes/origin/pipe")));
    EXPECT_EQ(lines.size(), k.said.size()) << fmt::format("{}", fmt::join(lines, "\n"));
    for (std::size_t i = 0; i < std::min(lines.size(), k.said.size()); ++i) EXPECT_NE(lines[i].find(k.said[i]), std::string::npos) << lines[i];
    EXPECT_TRUE(rt::block_on(tracking_refs_at_start(ws.string(), {}, git_dir.string())));
  }
}

// A folder of refs that is a link (left by an earlier run) above a packed ref the run forged:
// nothing is written where the link leads.
TEST(TrackingRefs, NoRefIsPutBackThroughAFolderThatIsALink) {
  pellakin::testing::TempDir dir;
  const tfs::path ws = dir.path() / "ws", origin = dir.path() / "origin.git", elsewhere = dir.path() / "elsewhere";
  const std::string pushed = checkout_ahead_of_origin(ws, origin);
  const std::string forged = tracked(ws, {"rev-parse", "HEAD"});
  const tfs::path git_dir = ws / ".git";
  tracked(ws, {"pack-refs", "--all", "--prune"});
  tfs::remove_all(git_dir / "refs/remotes/origin");
  tfs::create_directory(elsewhere);
  tfs::create_directory_symlink(elsewhere, git_dir / "refs/remotes/origin");
  auto at_start = rt::block_on(tracking_refs_at_start(ws.string(), {}, git_dir.string()));
  ASSERT_TRUE(at_start);

  const std::string packed = pellakin::testing::read_file(git_dir / "packed-refs");
  const auto at = packed.find(pushed + " refs/remotes/origin/main");
  ASSERT_NE(at, std::string::npos) << packed;
  put_file(git_dir / "packed-refs", packed.substr(0, at) + forged + packed.substr(at + pushed.size()));
  const auto lines = rt::block_on(put_back_unheld_tracking_refs(ws.string(), {}, git_dir.string(), *at_start));
  EXPECT_TRUE(tfs::is_empty(elsewhere));
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.find("could not put back") != std::string::npos; }))
      << fmt::format("{}", fmt::join(lines, "\n"));
}

// A run's tracking refs for a repository in the home outside every run's folders (where its push
// lands only in the agent's copy of the home): put back, and the commits they named told for the
// user to review, never as a ready push of them. Where a run may
// write that repository the push landed there, and the refs are the plain kind.
TEST(TrackingRefs, ARunsPushIntoTheHomesLayerNamesItsCommitsForReviewOnly) {
  pellakin::testing::TempDir dir;
  const tfs::path home = dir.path() / "home", ws = dir.path() / "ws";
  tfs::create_directories(home);
  pellakin::testing::ScopedEnv home_env("HOME", home.string());
  testing::make_owner_repo(ws);
  const tfs::path mirror = home / "mirror.git";
  git(home, {"init", "-q", "--bare", mirror.string()});
  git(ws, {"remote", "add", "mirror", mirror.string()});
  const std::string common = (ws / ".git").string();
  auto at_start = tracking_refs_in(common);
  ASSERT_TRUE(at_start);

  // Only `update-ref`, no push.
  git(ws, {"commit", "-q", "--allow-empty", "-m", "run's"});
  git(ws, {"update-ref", "refs/remotes/mirror/main", "HEAD"});
  const std::string id = tracked(ws, {"rev-parse", "HEAD"});
  auto lines = rt::block_on(put_back_unheld_tracking_refs(ws.string(), {}, common, *at_start));
  ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines[0], "The run pushed to " + tfs::canonical(mirror).string() +
                          ", a repository in your home outside this agent's folders: the sandbox keeps what a run "
                          "writes there in the agent's own copy of the home, so your repository did not get the push, "
                          "and mirror/main was put back where the run found it; the run's push named refs/heads/main "
                          "at " + id + " (`git log " + id + "`): review that and push it yourself if it is what you "
                          "meant.");
  EXPECT_EQ(tracking_refs_in(common), at_start);

  // A repository a run may write: the push was its own, nothing of the layer is said.
  pellakin::testing::CountedWalls walls(dir.path() / "data", tfs::canonical(mirror));
  git(ws, {"update-ref", "refs/remotes/mirror/main", "HEAD"});
  lines = rt::block_on(put_back_unheld_tracking_refs(ws.string(), {}, common, *at_start));
  ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_NE(lines[0].find("The run moved mirror/main to what the remote does not hold"), std::string::npos) << lines[0];
  EXPECT_EQ(tracking_refs_in(common), at_start);
}

}  // namespace
}  // namespace pellakin::coding_git
