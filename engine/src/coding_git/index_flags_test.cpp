#include "engine/src/coding_git/index_flags.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {
namespace {

namespace ifs = std::filesystem;
using testing::git;
using testing::put_file;

// From git's own listing of an index holding every kind of entry, only the plain entries of
// changed files are put again: never a flagged one (the user's assume-unchanged or skip-worktree),
// an intent-to-add one (it would become a staged empty file), a conflict's stages or a gitlink.
// The listing's entries alone are git's own shorter listing (what finds the nested checkouts).
TEST(IndexFlags, OnlyPlainEntriesOfChangedFilesAreRechecked) {
  testing::TempDir t;
  const ifs::path repo = t.path() / "repo", sub = t.path() / "sub";
  for (const auto& r : {repo, sub}) {
    git(t.path(), {"init", "-q", "-b", "main", r.string()});
    git(r, {"config", "user.name", "U"});
    git(r, {"config", "user.email", "u@example.com"});
  }
  put_file(sub / "s", "s\n");
  git(sub, {"add", "s"});
  git(sub, {"commit", "-qm", "s"});
  for (const char* f : {"plain", "kept", "valid", "skipped", "both"}) put_file(repo / f, std::string(f) + "\n");
  git(repo, {"add", "."});
  git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "gitlink"});
  git(repo, {"commit", "-qm", "one"});
  git(repo, {"checkout", "-qb", "side"});
  put_file(repo / "both", "side\n");
  git(repo, {"commit", "-qam", "side"});
  git(repo, {"checkout", "-q", "main"});
  put_file(repo / "both", "main\n");
  git(repo, {"commit", "-qam", "main"});
  git(repo, {"merge", "-q", "side"}, false);
  git(repo, {"update-index", "--assume-unchanged", "valid"});
  git(repo, {"update-index", "--skip-worktree", "skipped"});
  put_file(repo / "new", "new\n");
  git(repo, {"add", "-N", "new"});

  const std::string listing = git(repo, {"ls-files", "-s", "-z", "--debug"});
  ASSERT_NE(listing.find(" 2\tboth"), std::string::npos) << "no conflict in the index";
  const std::string plain = git(repo, {"ls-files", "-s", "-z", ".gitmodules", "plain"});
  const std::string info = recheck_info(listing, [](const std::string& path, std::string_view) { return path != "kept"; });
  EXPECT_EQ(info, plain);
  EXPECT_EQ(recheck_info(listing, [](const std::string&, std::string_view) { return false; }), "");
  // The same listing read back as git lists the entries alone, gitlink and conflict included.
  EXPECT_EQ(plain_index_listing(listing), git(repo, {"ls-files", "-s", "-z"}));
}

// A repository of four committed files: none flagged, assume-unchanged, skip-worktree, both; and
// an intent-to-add entry, which is no flag of git's status.
ifs::path flagged_repo(const ifs::path& at) {
  const ifs::path repo = at / "repo";
  git(at, {"init", "-q", "-b", "main", repo.string()});
  git(repo, {"config", "user.name", "U"});
  git(repo, {"config", "user.email", "u@example.com"});
  for (const char* f : {"plain", "valid", "skipped", "both"}) put_file(repo / f, std::string(f) + "\n");
  git(repo, {"add", "."});
  git(repo, {"commit", "-qm", "one"});
  git(repo, {"update-index", "--assume-unchanged", "valid", "both"});
  git(repo, {"update-index", "--skip-worktree", "skipped", "both"});
  put_file(repo / "new", "new\n");
  git(repo, {"add", "-N", "new"});
  return repo;
}

std::vector<std::pair<std::string, bool>> flags_of(const std::vector<FlaggedPath>& flagged) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& f : flagged) out.emplace_back(f.path, f.skip_worktree);
  std::sort(out.begin(), out.end());
  return out;
}

// Each flag is read from the listing's own bits as git writes them, an entry holding both gives
// both, and an intent-to-add entry gives none.
TEST(IndexFlags, EachFlagIsReadFromTheListing) {
  testing::TempDir t;
  const ifs::path repo = flagged_repo(t.path());
  const std::string listing = git(repo, {"ls-files", "-s", "-z", "--debug"});
  const std::vector<std::pair<std::string, bool>> expected = {
      {"both", false}, {"both", true}, {"skipped", true}, {"valid", false}};
  EXPECT_EQ(flags_of(flagged_paths_of(listing)), expected);
  EXPECT_TRUE(flagged_paths_of("").empty());
  // What a turn's start keeps of them: each flag, and no entry's stat data (a sparse checkout
  // flags most entries).
  const std::string kept = flagged_entries_of(listing);
  EXPECT_EQ(flags_of(flagged_paths_of(kept)), expected);
  EXPECT_EQ(kept.find("ctime"), std::string::npos) << kept;
}

// After a turn that wrote the index, every flag it set is taken back (both of an entry holding
// both) and said, while those of the turn's start stay; an index the turn left as it was is not
// listed again.
TEST(IndexFlags, ATurnsNewFlagsAreTakenBackWhereItWroteTheIndex) {
  testing::TempDir t;
  const ifs::path repo = flagged_repo(t.path());
  git(repo, {"update-index", "--no-assume-unchanged", "both"});
  git(repo, {"update-index", "--no-skip-worktree", "both"});
  const std::string at_start = git(repo, {"ls-files", "-s", "-z", "--debug"});
  git(repo, {"update-index", "--assume-unchanged", "plain", "both"});
  git(repo, {"update-index", "--skip-worktree", "both"});
  const std::string flagged_now = git(repo, {"ls-files", "-v"});

  const int64_t later = static_cast<int64_t>(std::time(nullptr)) + 60;
  auto untouched = rt::block_on(settle_index_after_turn(repo.string(), {}, later, {at_start}));
  EXPECT_TRUE(untouched.lines.empty());
  EXPECT_EQ(untouched.top, repo.string());
  EXPECT_EQ(git(repo, {"ls-files", "-v"}), flagged_now);

  const int64_t since = static_cast<int64_t>(std::time(nullptr)) - 60;
  auto lines = rt::block_on(settle_index_after_turn(repo.string(), {}, since, {at_start})).lines;
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_NE(line.find("was taken back"), std::string::npos) << line;
  EXPECT_EQ(git(repo, {"ls-files", "-v"}), "H both\nH new\nH plain\nS skipped\nh valid\n");
}

// Where the index file was looked at as the turn began, that look decides whether the turn wrote
// the index, not the clock: the engine's own write right before the turn (the last turn's
// settling) leaves a changed file's entry as it is, and a flag the turn sets is taken back even
// where the clock alone would say the index is older than the turn.
TEST(IndexFlags, TheIndexAsTheTurnBeganTellsWhetherTheTurnWroteIt) {
  struct Case {
    const char* name;
    bool turn_writes_index;
    int64_t since_offset;  // seconds from now
  };
  for (const Case c : {Case{"written just before the turn, not in it", false, -60},
                       Case{"written in the turn, the clock saying before", true, 60}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    const ifs::path repo = flagged_repo(t.path());
    git(repo, {"update-index", "--refresh"}, false);
    const IndexAtStart start = rt::block_on(index_at_start(repo.string(), {}));
    ASSERT_TRUE(start.file.has_value());
    put_file(repo / "plain", "changed in the turn\n");
    if (c.turn_writes_index) git(repo, {"update-index", "--assume-unchanged", "plain"});
    const std::string before = git(repo, {"ls-files", "-s", "-z", "--debug"});
    const int64_t since = static_cast<int64_t>(std::time(nullptr)) + c.since_offset;
    auto settled = rt::block_on(settle_index_after_turn(repo.string(), {}, since, start));
    if (c.turn_writes_index) {
      ASSERT_EQ(settled.lines.size(), 1u);
      EXPECT_NE(settled.lines[0].find("was taken back"), std::string::npos) << settled.lines[0];
      EXPECT_EQ(git(repo, {"ls-files", "-v", "plain"}), "H plain\n");
    } else {
      EXPECT_TRUE(settled.lines.empty());
      EXPECT_EQ(git(repo, {"ls-files", "-s", "-z", "--debug"}), before);
      EXPECT_EQ(index_file_stamp((repo / ".git/index").string()), start.file);
    }
  }
}

// A folder below the top lists the index by paths from itself, while git's index input and the
// work tree name them from the top: the turn's flag on a file there is taken back, and the entry
// whose stat data the turn changed is put again at its own path, with no entry of that name at
// the top.
TEST(IndexFlags, AFolderBelowTheTopIsSettledAtItsOwnPaths) {
  testing::TempDir t;
  const ifs::path repo = t.path() / "repo";
  git(t.path(), {"init", "-q", "-b", "main", repo.string()});
  for (const char* f : {"other", "sub/x", "sub/y"}) put_file(repo / f, std::string(f) + "\n");
  git(repo, {"add", "."});
  git(repo, {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-qm", "one"});
  const IndexAtStart start = rt::block_on(index_at_start((repo / "sub").string(), {}));
  put_file(repo / "sub/x", "changed\n");
  put_file(repo / "sub/y", "sub/y\n");
  git(repo, {"update-index", "-q", "--refresh"}, false);
  git(repo, {"update-index", "--skip-worktree", "sub/x"});
  const int64_t since = static_cast<int64_t>(std::time(nullptr)) - 60;
  auto settled = rt::block_on(settle_index_after_turn((repo / "sub").string(), {}, since, start));
  ASSERT_EQ(settled.lines.size(), 1u);
  EXPECT_NE(settled.lines[0].find("was taken back"), std::string::npos) << settled.lines[0];
  EXPECT_EQ(git(repo, {"ls-files"}), "other\nsub/x\nsub/y\n");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), " M sub/x\n");
}

}  // namespace
}  // namespace pellakin::coding_git
