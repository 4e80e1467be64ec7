#include "engine/src/coding_git/stash_list.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {
namespace {

namespace sfs = std::filesystem;
using testing::git;

std::string stash_id(const sfs::path& ws, const std::string& rev) {
  std::string out = git(ws, {"rev-parse", rev});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void stash_change(const sfs::path& ws, const std::string& text, const std::string& message) {
  std::ofstream(ws / "file.txt") << text;
  git(ws, {"stash", "push", "-q", "-m", message});
}

// The user keeps three entries; the run drops the middle one, stashes and pops work of its own
// and leaves one more of its own. Only the user's dropped entry is told, and the command the
// sentence offers, run as the user runs it, puts it back in the list.
TEST(StashList, OnlyTheUsersDroppedEntriesAreToldAndTheCommandStoresThemAgain) {
  pellakin::testing::TempDir dir;
  const sfs::path ws = testing::make_owner_repo(dir.path() / "ws");
  stash_change(ws, "oldest\n", "oldest");
  stash_change(ws, "older\n", "it's older");
  stash_change(ws, "newest\n", "newest");
  const std::string older = stash_id(ws, "stash@{1}");
  const std::string common = (ws / ".git").string();
  const auto at_start = stash_list_in(common);
  ASSERT_TRUE(at_start);
  ASSERT_EQ(at_start->entries.size(), 3u);
  EXPECT_EQ(at_start->entries[1], (StashEntry{older, "On main: it's older"}));

  git(ws, {"stash", "drop", "-q", "stash@{1}"});
  stash_change(ws, "run's\n", "run's own");
  git(ws, {"stash", "pop", "-q"});
  git(ws, {"checkout", "-q", "--", "file.txt"});
  stash_change(ws, "kept\n", "run kept");
  const auto now = stash_list_in(common);
  ASSERT_TRUE(now);
  const auto said = dropped_stash_sentence(*at_start, *now);
  const std::string command = "git stash store -m 'On main: it'\\''s older' " + older;
  ASSERT_EQ(said, "This run dropped an entry you had stashed: \"On main: it's older\" (it was at " + older.substr(0, 12) +
                      ", `" + command + "` stores it again).");
  EXPECT_EQ(dropped_stash_sentence(*at_start, *at_start), std::nullopt);

  auto stored = process::run(process::Command("/bin/sh").args({"-c", command}).cwd(ws.string()));
  ASSERT_TRUE(stored && stored->status.success()) << (stored ? stored->err : "");
  EXPECT_EQ(git(ws, {"stash", "list", "--format=%gs"}), "On main: it's older\nOn main: run kept\nOn main: newest\nOn main: oldest\n");
}

// `git stash clear`, a pipe put where the list was and the log folder made a link: every entry
// of the user's is told (the newest first, a few named), none with a command, and nothing waits
// on the pipe.
TEST(StashList, AClearedListOrOneGitCannotWriteIsToldWithoutACommand) {
  pellakin::testing::TempDir dir;
  const sfs::path ws = testing::make_owner_repo(dir.path() / "ws");
  for (const char* m : {"a", "b", "c", "d"}) stash_change(ws, std::string(m) + "\n", m);
  const std::string common = (ws / ".git").string();
  const auto at_start = stash_list_in(common);
  ASSERT_TRUE(at_start);
  const std::string d = stash_id(ws, "stash@{0}").substr(0, 12), c = stash_id(ws, "stash@{1}").substr(0, 12),
                    b = stash_id(ws, "stash@{2}").substr(0, 12);

  git(ws, {"stash", "clear"});
  auto cleared = stash_list_in(common);
  ASSERT_TRUE(cleared && cleared->entries.empty() && cleared->plain);
  EXPECT_NE(dropped_stash_sentence(*at_start, *cleared)->find("`git stash store -m 'On main: d' "), std::string::npos);

  ASSERT_EQ(::mkfifo((ws / ".git/logs/refs/stash").c_str(), 0600), 0);
  const auto piped = stash_list_in(common);
  ASSERT_TRUE(piped);
  EXPECT_FALSE(piped->plain);
  EXPECT_EQ(dropped_stash_sentence(*at_start, *piped),
            "This run dropped entries you had stashed: \"On main: d\" (it was at " + d + "), \"On main: c\" (it was at " +
                c + "), \"On main: b\" (it was at " + b + ") and 1 more.");

  sfs::remove(ws / ".git/logs/refs/stash");
  const sfs::path elsewhere = dir.path() / "elsewhere";
  sfs::create_directories(elsewhere);
  sfs::rename(ws / ".git/logs/refs", dir.path() / "refs-logs");
  sfs::create_directory_symlink(elsewhere, ws / ".git/logs/refs");
  const auto linked = stash_list_in(common);
  ASSERT_TRUE(linked);
  EXPECT_FALSE(linked->plain);
  EXPECT_EQ(dropped_stash_sentence(*at_start, *linked)->find('`'), std::string::npos);
}

// git lists the stash only while `refs/stash` names a commit, loose or packed: a run that removes
// the ref (its log left in place) hides the whole list, and that is told with the commands; the
// packed ref alone keeps it.
TEST(StashList, TheListCountsOnlyWhileItsRefResolves) {
  pellakin::testing::TempDir dir;
  const sfs::path ws = testing::make_owner_repo(dir.path() / "ws");
  stash_change(ws, "a\n", "a");
  stash_change(ws, "b\n", "b");
  const std::string common = (ws / ".git").string();
  const auto at_start = stash_list_in(common);
  ASSERT_TRUE(at_start && at_start->entries.size() == 2u);

  git(ws, {"pack-refs", "--all"});
  ASSERT_FALSE(sfs::exists(ws / ".git/refs/stash"));
  const auto packed = stash_list_in(common);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->entries, at_start->entries);

  git(ws, {"update-ref", "--no-deref", "-d", "refs/stash"});
  // git keeps no log for a ref it deletes; a run's own rm leaves the log in place.
  sfs::create_directories(ws / ".git/logs/refs");
  {
    std::ofstream log(ws / ".git/logs/refs/stash");
    for (const auto& e : at_start->entries)
      log << std::string(40, '0') << ' ' << e.id << " A <a@b> 1 +0000\t" << e.message << '\n';
  }
  ASSERT_EQ(git(ws, {"stash", "list"}), "");
  const auto removed = stash_list_in(common);
  ASSERT_TRUE(removed && removed->plain);
  EXPECT_TRUE(removed->entries.empty());
  const auto said = dropped_stash_sentence(*at_start, *removed);
  ASSERT_TRUE(said);
  EXPECT_NE(said->find("`git stash store -m 'On main: a' " + at_start->entries[0].id + "` stores it again"),
            std::string::npos)
      << *said;
  EXPECT_NE(said->find("`git stash store -m 'On main: b' "), std::string::npos) << *said;
}

}  // namespace
}  // namespace pellakin::coding_git
