#include "engine/src/coding_git/diff_views.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/src/coding_git/change_list.hpp"
#include "engine/src/coding_git/git_diff_runner.hpp"
#include "engine/testing/coding_git_repo_names.hpp"

namespace pellakin::coding_git {
namespace {

std::string head_of(const stdfs::path& repo) {
  std::string id = git(repo, {"rev-parse", "HEAD"});
  return id.substr(0, id.find('\n'));
}

Result<DiffRange> range_of(const stdfs::path& repo, DiffSource source, std::optional<std::string> base = std::nullopt) {
  return rt::block_on(resolve_diff_range(repo.string(), {}, std::move(source), std::move(base)));
}

TEST(DiffSourceArg, KindsAndRefusals) {
  auto run = read_diff_source(Json{{"kind", "run"}, {"taskId", 4}, {"other", 1}});
  ASSERT_TRUE(run);
  EXPECT_EQ(std::get<RunSource>(*run).task_id, 4u);
  auto branch = read_diff_source(Json{{"kind", "branch"}});
  ASSERT_TRUE(branch);
  EXPECT_EQ(std::get<BranchSource>(*branch).base_ref, std::nullopt);
  struct Case {
    Json value;
    std::string error;
  };
  std::vector<Case> refused = {
      {Json{{"kind", "commit"}}, "missing field `sha`"},
      {Json{{"kind", "run"}}, "missing field `taskId`"},
      {Json{{"sha", "abcd"}}, "missing field `kind`"},
      {Json{{"kind", "stash"}}, "unknown variant `stash`, expected one of `working`, `run`, `branch`, `commit`"},
  };
  for (const auto& c : refused) {
    auto r = read_diff_source(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(read_diff_source(Json{{"kind", "run"}, {"taskId", -1}}));
  EXPECT_FALSE(read_diff_source(Json{{"kind", "commit"}, {"sha", 12}}));
}

TEST(DiffRanges, WorkingCommitAndBranchSources) {
  testing::TempDir dir;
  stdfs::path repo = make_repo(dir / "repo");
  std::string root = head_of(repo);
  put_file(repo / "b.txt", "b\n");
  git(repo, {"add", "b.txt"});
  git(repo, {"commit", "-q", "-m", "second"});
  std::string second = head_of(repo);

  auto working = range_of(repo, WorkingSource{});
  ASSERT_TRUE(working);
  EXPECT_EQ(working->revisions, std::vector<std::string>{second});
  EXPECT_TRUE(working->worktree);

  auto first_commit = range_of(repo, CommitSource{root.substr(0, 7)});
  ASSERT_TRUE(first_commit) << first_commit.error();
  EXPECT_EQ(first_commit->revisions, (std::vector<std::string>{std::string(empty_tree_id), root}));
  EXPECT_FALSE(first_commit->worktree);
  auto second_commit = range_of(repo, CommitSource{second});
  ASSERT_TRUE(second_commit);
  EXPECT_EQ(second_commit->revisions, (std::vector<std::string>{root, second}));

  for (std::string sha : {std::string("abc"), std::string("abcg"), std::string(65, 'a')}) EXPECT_EQ(range_of(repo, CommitSource{sha}).error(), "Invalid commit");
  EXPECT_EQ(range_of(repo, CommitSource{std::string(40, 'e')}).error(), "Unknown commit");

  // On main itself the merge base is HEAD; on a side branch it is where the branch left.
  git(repo, {"checkout", "-q", "-b", "side"});
  put_file(repo / "c.txt", "c\n");
  git(repo, {"add", "c.txt"});
  git(repo, {"commit", "-q", "-m", "third"});
  auto branch = range_of(repo, BranchSource{});
  ASSERT_TRUE(branch) << branch.error();
  EXPECT_EQ(branch->revisions, std::vector<std::string>{second});
  EXPECT_TRUE(branch->worktree);
  EXPECT_EQ(range_of(repo, BranchSource{"-main"}).error(), "Invalid branch or ref name");
  EXPECT_EQ(range_of(repo, BranchSource{"main..side"}).error(), "Invalid branch or ref name");
  git(repo, {"branch", "-m", "main", "trunk"});
  EXPECT_EQ(range_of(repo, BranchSource{}).error(), "No base branch found; pick one");
  auto chosen = range_of(repo, BranchSource{}, "trunk");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->revisions, std::vector<std::string>{second});
  git(repo, {"checkout", "-q", "--orphan", "alone"});
  git(repo, {"commit", "-q", "-m", "unrelated"});
  EXPECT_EQ(range_of(repo, BranchSource{"trunk"}).error(), "No common history with the base branch");

  // A clone whose origin's HEAD names a branch outside the usual names uses it.
  stdfs::path bare = dir / "bare.git";
  git(dir.path(), {"clone", "-q", "--bare", repo.string(), bare.string()});
  git(bare, {"symbolic-ref", "HEAD", "refs/heads/trunk"});
  stdfs::path clone = dir / "clone";
  git(dir.path(), {"clone", "-q", bare.string(), clone.string()});
  git(clone, {"checkout", "-q", "-b", "work"});
  auto via_origin = range_of(clone, BranchSource{});
  ASSERT_TRUE(via_origin) << via_origin.error();
  EXPECT_EQ(via_origin->revisions, std::vector<std::string>{second});

  testing::TempDir fresh;
  stdfs::create_directories(fresh / "r");
  git(fresh / "r", {"init", "-q"});
  auto empty = range_of(fresh / "r", WorkingSource{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->revisions, std::vector<std::string>{std::string(empty_tree_id)});
}

Result<DiffMeta> meta_of(const stdfs::path& repo, const DiffRange& range, bool ignore_ws = false) {
  return rt::block_on(list_changed_files(repo.string(), {}, range, ignore_ws));
}

TEST(ChangedFiles, TrackedChangesFirstThenUntrackedFiles) {
  testing::TempDir dir;
  stdfs::path repo = make_repo(dir / "repo");
  put_file(repo / "ws.txt", "a b\n");
  put_file(repo / "old.txt", "x\ny\n");
  put_file(repo / "img.bin", std::string("\0\1\2", 3));
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "more"});
  put_file(repo / "file.txt", "one\ntwo\n");
  put_file(repo / "ws.txt", "a  b\n");
  git(repo, {"mv", "old.txt", "new.txt"});
  put_file(repo / "img.bin", std::string("\0\1\3", 3));
  put_file(repo / "notes.txt", "1\n2\n3");
  DiffRange range{{head_of(repo)}, true};

  auto meta = meta_of(repo, range);
  ASSERT_TRUE(meta) << meta.error();
  std::vector<std::string> order;
  for (const auto& f : meta->files) order.push_back(f.status + " " + f.path);
  EXPECT_EQ(order, (std::vector<std::string>{"M file.txt", "M img.bin", "R new.txt", "M ws.txt", "A notes.txt"}));
  EXPECT_EQ(meta->files[2].old_path, "old.txt");
  EXPECT_TRUE(meta->files[1].binary);
  EXPECT_EQ(meta->files[1].add, 0);
  EXPECT_EQ(meta->files[4].add, 3);
  EXPECT_EQ(meta->total_add, 1 + 1 + 3);
  EXPECT_EQ(meta->total_del, 1);
  EXPECT_FALSE(meta->truncated);

  auto ignoring = meta_of(repo, range, true);
  ASSERT_TRUE(ignoring);
  for (const auto& f : ignoring->files) EXPECT_NE(f.path, "ws.txt");
  EXPECT_EQ(ignoring->files.size(), 4u);

  // Two commits compared: no untracked files.
  auto commits = meta_of(repo, DiffRange{{std::string(empty_tree_id), head_of(repo)}, false});
  ASSERT_TRUE(commits);
  for (const auto& f : commits->files) EXPECT_NE(f.path, "notes.txt");
}

TEST(ChangedFiles, TheListStopsAt2000AndUntrackedPathsAreCutFirst) {
  testing::TempDir dir;
  stdfs::path repo = make_repo(dir / "repo");
  for (int i = 0; i < 10; ++i) put_file(repo / ("t" + std::to_string(i)), "x\n");
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "ten"});
  std::string head = head_of(repo);
  for (int i = 0; i < 2500; ++i) put_file(repo / "u" / std::to_string(i), "1\n");
  auto clean = meta_of(repo, DiffRange{{head}, true});
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->files.size(), 2000u);
  EXPECT_FALSE(clean->truncated);
  for (int i = 0; i < 10; ++i) put_file(repo / ("t" + std::to_string(i)), "y\n");
  auto busy = meta_of(repo, DiffRange{{head}, true});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->files.size(), 2000u);
  EXPECT_TRUE(busy->truncated);
  EXPECT_EQ(busy->files.front().path, "t0");
  EXPECT_EQ(busy->total_add, 2000);
  EXPECT_EQ(busy->total_del, 10);
}

Result<FileDiff> file_of(const stdfs::path& repo, const DiffRange& range, const std::string& path,
                         FileDiffOptions options = {}) {
  return rt::block_on(single_file_diff(repo.string(), {}, range, path, options));
}

TEST(SingleFileDiff, UntrackedBinaryLargeLiteralAndRedacted) {
  testing::TempDir dir;
  stdfs::path repo = make_repo(dir / "repo");
  put_file(repo / "package-lock.json", "{}\n");
  put_file(repo / "big.txt", "\n");
  put_file(repo / "a*", "star\n");
  put_file(repo / "ab", "plain\n");
  put_file(repo / "pic.png", std::string("\x89PNG\0\0", 6));
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "files"});
  std::string head = head_of(repo);
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += "line number " + std::to_string(i) + "\n";  // ~ 100 KB of diff
  put_file(repo / "package-lock.json", lines);
  put_file(repo / "big.txt", lines);
  put_file(repo / "a*", "star changed\n");
  put_file(repo / "ab", "plain changed\n");
  put_file(repo / "pic.png", std::string("\x89PNG\0\1", 6));
  put_file(repo / "new.txt", "n1\nn2\nAuthorization: Bearer abcdefghijklmnopqrstuvwxyz123456\n");
  DiffRange working{{head}, true};

  auto added = file_of(repo, working, "new.txt");
  ASSERT_TRUE(added) << added.error();
  EXPECT_NE(added->patch.find("--- /dev/null"), std::string::npos);
  EXPECT_NE(added->patch.find("+n1\n+n2\n"), std::string::npos);
  EXPECT_EQ(added->patch.find("abcdefghijklmnopqrstuvwxyz123456"), std::string::npos) << added->patch;
  EXPECT_NE(added->patch.find("[REDACTED]"), std::string::npos);

  auto lock = file_of(repo, working, "package-lock.json");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->large);
  EXPECT_TRUE(lock->patch.empty());
  auto insisted = file_of(repo, working, "package-lock.json", {false, true, 262144});
  ASSERT_TRUE(insisted);
  EXPECT_FALSE(insisted->large);
  EXPECT_GT(insisted->patch.size(), 65536u);
  auto source = file_of(repo, working, "big.txt", {false, false, 4096});
  ASSERT_TRUE(source);
  EXPECT_FALSE(source->large);
  EXPECT_TRUE(source->truncated);
  EXPECT_EQ(source->patch.size(), 4096u);

  auto picture = file_of(repo, working, "pic.png");
  ASSERT_TRUE(picture);
  EXPECT_TRUE(picture->binary);
  EXPECT_TRUE(picture->patch.empty());

  auto star = file_of(repo, working, "a*");
  ASSERT_TRUE(star);
  EXPECT_NE(star->patch.find("+star changed"), std::string::npos);
  EXPECT_EQ(star->patch.find("plain"), std::string::npos);

  // Under a commit source an untracked file is compared between the commits: nothing.
  auto between = file_of(repo, DiffRange{{std::string(empty_tree_id), head}, false}, "new.txt");
  ASSERT_TRUE(between);
  EXPECT_TRUE(between->patch.empty());
  for (std::string bad : {"../x", "/etc/passwd", "", "./file.txt"})
    EXPECT_EQ(file_of(repo, working, bad).error(), "path must be relative and stay inside the workspace") << bad;

  EXPECT_TRUE(is_generated_file("web/app.min.js"));
  EXPECT_TRUE(is_generated_file("api/types.generated.ts"));
  EXPECT_TRUE(is_generated_file("x/Cargo.lock"));
  EXPECT_FALSE(is_generated_file("lockfile.json"));
  EXPECT_FALSE(is_generated_file("src/main.cpp"));
}

// A diff of at most 1000 bytes, given 5 s.
Result<GitDiffOutput> run_capped_for_test(process::Command command) {
  return rt::block_on(run_git_diff(GitDiffCommand{std::move(command), 1000},
                                   std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST(CappedDiff, CutAtTheLimitAndFailuresNamed) {
  process::Command many("/bin/sh");
  many.args({"-c", "yes abcdefgh | head -c 100000"});
  auto cut = run_capped_for_test(std::move(many));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->text.size(), 1000u);
  process::Command differs("/bin/sh");
  differs.args({"-c", "printf 'diff'; exit 1"});
  auto one = run_capped_for_test(std::move(differs));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->text, "diff");
  EXPECT_FALSE(one->truncated);
  process::Command broken("/bin/sh");
  broken.args({"-c", "exit 2"});
  EXPECT_EQ(run_capped_for_test(std::move(broken)).error(), "git diff failed");
}

// The replies' bytes: members in their declared order, an absent old path null.
TEST(DiffViewsJson, MetaAndFileDiffWriteEveryMemberInItsPlace) {
  DiffMeta meta;
  meta.files.push_back(DiffMetaFile{"b.cpp", "a.cpp", "R", 1, 2, false});
  meta.files.push_back(DiffMetaFile{"c.png", std::nullopt, "A", 0, 0, true});
  meta.total_add = 1;
  meta.total_del = 2;
  meta.truncated = true;
  EXPECT_EQ(json::write(diff_meta_json(meta)),
            R"({"files":[{"path":"b.cpp","oldPath":"a.cpp","status":"R","add":1,"del":2,"binary":false},)"
            R"({"path":"c.png","oldPath":null,"status":"A","add":0,"del":0,"binary":true}],"totalAdd":1,"totalDel":2,)"
            R"("truncated":true})");
  EXPECT_EQ(json::write(file_diff_json(FileDiff{"b.cpp", "@@ -1 +1 @@\n", false, false, true})),
            R"({"path":"b.cpp","patch":"@@ -1 +1 @@\n","truncated":false,"binary":false,"large":true})");
}

}  // namespace
}  // namespace pellakin::coding_git
