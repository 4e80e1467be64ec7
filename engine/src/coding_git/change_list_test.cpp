#include "engine/src/coding_git/change_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include <fmt/format.h>

#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/exec/settings_stand_ins.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "engine/testing/coding_git_repo_names.hpp"

namespace pellakin::coding_git {
namespace {

using Files = std::vector<run::ChangedFile>;

TEST(ChangeList, SnapshotsOfASubfolderCompareByContent) {
  testing::TempDir dir;
  stdfs::path repo = make_repo(dir / "repo");
  stdfs::path ws = repo / "sub";
  put_file(ws / "m.txt", "1\n");
  put_file(ws / "left.txt", "1\n");
  put_file(repo / "outside.txt", "1\n");
  stdfs::create_symlink("m.txt", ws / "link");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "files"});
  put_file(ws / "m.txt", "2\n");
  put_file(ws / "left.txt", "2\n");
  put_file(repo / "outside.txt", "2\n");

  auto start = rt::block_on(git_change_snapshot(ws.string(), std::nullopt));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->prefix, "sub/");
  EXPECT_TRUE(start->head);
  EXPECT_EQ(start->entries.size(), 2u);  // m.txt and left.txt; the repository's other files are not listed
  EXPECT_EQ(start->entries["m.txt"].signature.size(), 40u);

  put_file(ws / "m.txt", "3\n");
  put_file(ws / "new.txt", "n\n");
  put_file(ws / "staged.txt", "s\n");
  git(repo, {"add", "sub/staged.txt"});
  stdfs::remove(ws / "staged.txt");
  stdfs::remove(ws / "link");
  stdfs::create_symlink("left.txt", ws / "link");
  // A settings stand-in walls hold here is theirs, not a change, with no exclude line hiding it.
  sandbox::StandInsHold hold(ws.string());
  put_file(ws / ".mcp.json", std::string(sandbox::kNoMcpServers));
  auto end = rt::block_on(git_change_snapshot(ws.string(), std::nullopt));
  ASSERT_TRUE(end);
  auto changes = changes_between_snapshots(ws.string(), *start, *end);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->files, (Files{{"link", "modified"}, {"m.txt", "modified"}, {"new.txt", "added"},
                                   {"staged.txt", "deleted"}}));
  EXPECT_FALSE(changes->truncated);
  EXPECT_EQ(changes_between_snapshots(ws.string(), *end, *end), std::nullopt);
}

TEST(ChangeList, TooManyStatusEntriesGiveNoSnapshot) {
  testing::TempDir dir;
  stdfs::path repo = make_repo(dir / "repo");
  for (int i = 0; i < 2000; ++i) std::ofstream(repo / ("u" + std::to_string(i)));
  EXPECT_TRUE(rt::block_on(git_change_snapshot(repo.string(), std::nullopt)));
  std::ofstream(repo / "one-more");
  EXPECT_FALSE(rt::block_on(git_change_snapshot(repo.string(), std::nullopt)));
  EXPECT_FALSE(rt::block_on(git_change_snapshot(dir.path().string(), std::nullopt)));
}

// Where git stands, from one `rev-parse` in each kind of folder: a subfolder of a repository with
// commits, one before its first commit (HEAD none), its git folder, and no repository at all.
TEST(ChangeList, TheWorkTreePlaceIsReadInEveryKindOfFolder) {
  testing::TempDir dir;
  const stdfs::path repo = make_repo(dir / "repo");
  const stdfs::path fresh = dir / "fresh";
  git(dir.path(), {"init", "-q", fresh.string()});
  stdfs::create_directories(repo / "sub");
  stdfs::create_directories(dir / "plain");
  const std::string head = git(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  auto place = [](const stdfs::path& at) {
    process::Command command("git");
    command.args(std::vector<std::string>(std::begin(work_tree_place_args), std::end(work_tree_place_args))).cwd(at.string());
    command.std_out(process::Stdio::pipe).std_err(process::Stdio::null);
    auto out = rt::block_on(process::command_output(std::move(command), std::chrono::seconds(20)));
    EXPECT_TRUE(out) << at;
    return out ? work_tree_place_of(*out) : std::nullopt;
  };
  struct Case {
    stdfs::path at;
    std::optional<std::tuple<bool, std::string, std::optional<std::string>>> expected;
  };
  const Case cases[] = {
      {repo, std::tuple(true, "", head)},
      {repo / "sub", std::tuple(true, "sub/", head)},
      {fresh, std::tuple(true, "", std::nullopt)},
      {repo / ".git", std::tuple(false, "", head)},
      {dir / "plain", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = place(c.at);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.at;
    if (!got) continue;
    EXPECT_EQ(std::tuple(got->work_tree, got->prefix, got->head), *c.expected) << c.at;
  }
}

TEST(ChangeList, TheCheckpointDiffAppliesOnlyOnTheSameHead) {
  GitSnapshot start;
  start.prefix = "sub/";
  start.head = "abc";
  CheckpointDiff diff;
  diff.head = " abc\n";
  diff.files = {"sub/a.txt", "sub/new.txt", "sub/gone.txt", "other.txt"};
  using namespace std::string_literals;
  diff.name_status = "M\0a.txt\0A\0new.txt\0D\0gone.txt\0\0skipped\0M\0../other.txt\0"s;
  auto answer = changes_from_checkpoint_diff(start, diff);
  auto* list = std::get_if<std::optional<run::TaskChanges>>(&answer);
  ASSERT_TRUE(list && *list);
  EXPECT_EQ((*list)->files, (Files{{"a.txt", "modified"}, {"gone.txt", "deleted"}, {"new.txt", "added"}}));

  diff.head = std::nullopt;
  EXPECT_TRUE(std::holds_alternative<NotApplicable>(changes_from_checkpoint_diff(start, diff)));
  start.head = std::nullopt;
  EXPECT_FALSE(std::holds_alternative<NotApplicable>(changes_from_checkpoint_diff(start, diff)));

  diff.name_status.clear();
  for (int i = 0; i < 2001; ++i) diff.name_status += "A\0f"s + std::to_string(i) + "\0"s;
  answer = changes_from_checkpoint_diff(start, diff);
  ASSERT_TRUE(std::holds_alternative<std::optional<run::TaskChanges>>(answer));
  EXPECT_EQ(std::get<std::optional<run::TaskChanges>>(answer), std::nullopt);

  EXPECT_EQ(checkpoint_diff_paths("1\t2\ta.txt\0-\t-\tbin.png\0broken\0"s), (std::vector<std::string>{"a.txt", "bin.png"}));
}

TEST(ChangeList, TheListHoldsTheFirstTwoHundredByPath) {
  std::map<std::string, std::string> changes;
  for (int i = 0; i < 200; ++i) changes[fmt::format("f{:03}", i)] = "added";
  auto exact = build_change_list(changes);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->files.size(), 200u);
  EXPECT_FALSE(exact->truncated);
  changes["a-first"] = "deleted";
  auto cut = build_change_list(changes);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->files.size(), 200u);
  EXPECT_EQ(cut->files.front(), (run::ChangedFile{"a-first", "deleted"}));
  EXPECT_EQ(cut->files.back().path, "f198");
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(build_change_list({}), std::nullopt);
}

}  // namespace
}  // namespace pellakin::coding_git
