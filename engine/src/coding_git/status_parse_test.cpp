#include "engine/src/coding_git/status_parse.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/testing/coding_git_repo_names.hpp"

namespace pellakin::coding_git {
namespace {

void put(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

const PorcelainEntry* find(const PorcelainStatus& s, const std::string& path) {
  for (const auto& e : s.entries) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

std::string status_z(const stdfs::path& repo) {
  auto out = rt::block_on(git_output(repo.string(), {}, {"status", "--porcelain=v2", "--branch", "-z", "-uall"}));
  EXPECT_TRUE(out && out->success());
  return out ? out->out : "";
}

TEST(PorcelainStatus, RealRepositoryWithUpstreamRenamesConflictsAndRawPaths) {
  testing::TempDir tmp;
  stdfs::path seed = make_repo(tmp / "seed");
  git(tmp.path(), {"init", "-q", "--bare", "hub.git"});
  git(seed, {"push", "-q", tmp.path().string() + "/hub.git", "main"});
  git(tmp.path(), {"clone", "-q", (tmp / "hub.git").string(), "work"});
  stdfs::path repo = tmp / "work";
  // One commit behind (pushed from the seed), one ahead (local).
  put(seed / "file.txt", "one\ntwo\n");
  git(seed, {"commit", "-qam", "seed"});
  git(seed, {"push", "-q", (tmp / "hub.git").string(), "main"});
  git(repo, {"fetch", "-q"});
  put(repo / "local.txt", "l\n");
  git(repo, {"add", "local.txt"});
  git(repo, {"commit", "-qm", "local"});

  put(repo / "a b.txt", "x\n");
  git(repo, {"add", "a b.txt"});
  git(repo, {"commit", "-qm", "spaces"});
  put(repo / "a b.txt", "changed\n");           // work tree only: ".M"
  git(repo, {"mv", "local.txt", "moved name.txt"});  // staged rename
  put(repo / "new\nline.txt", "u\n");            // untracked, raw newline in the name

  PorcelainStatus s = parse_status_porcelain_v2(status_z(repo));
  ASSERT_TRUE(s.oid);
  EXPECT_EQ(s.oid->size(), 40u);
  EXPECT_EQ(s.head, "main");
  EXPECT_FALSE(s.detached);
  EXPECT_EQ(s.upstream, "origin/main");
  EXPECT_EQ(s.ahead, 2);
  EXPECT_EQ(s.behind, 1);
  ASSERT_EQ(s.entries.size(), 3u);
  const auto* modified = find(s, "a b.txt");
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->x, ' ');
  EXPECT_EQ(modified->y, 'M');
  const auto* renamed = find(s, "moved name.txt");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->orig_path, "local.txt");
  EXPECT_EQ(renamed->x, 'R');
  EXPECT_FALSE(find(s, "local.txt"));  // the source path is not an entry of its own
  const auto* untracked = find(s, "new\nline.txt");
  ASSERT_TRUE(untracked);
  EXPECT_EQ(untracked->x, '?');
  EXPECT_EQ(untracked->y, '?');

  // A merge conflict gives an unmerged entry.
  git(repo, {"reset", "-q", "--hard"});
  git(repo, {"clean", "-qfd"});
  put(repo / "file.txt", "mine\n");
  git(repo, {"commit", "-qam", "mine"});
  git(repo, {"merge", "-q", "origin/main"}, false);
  PorcelainStatus conflict = parse_status_porcelain_v2(status_z(repo));
  const auto* both = find(conflict, "file.txt");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->unmerged);
  EXPECT_EQ(both->x, 'U');
  EXPECT_EQ(both->y, 'U');
}

TEST(PorcelainStatus, FreshAndDetachedRepositories) {
  testing::TempDir tmp;
  stdfs::path fresh = tmp / "fresh";
  stdfs::create_directories(fresh);
  git(fresh, {"init", "-q"});
  PorcelainStatus s = parse_status_porcelain_v2(status_z(fresh));
  EXPECT_FALSE(s.oid);
  EXPECT_EQ(s.head, "main");
  EXPECT_FALSE(s.upstream);
  EXPECT_EQ(s.ahead, 0);

  stdfs::path repo = make_repo(tmp / "repo");
  git(repo, {"checkout", "-q", "--detach"});
  PorcelainStatus d = parse_status_porcelain_v2(status_z(repo));
  EXPECT_TRUE(d.detached);
  EXPECT_FALSE(d.head);
  EXPECT_TRUE(d.entries.empty());
}

TEST(PorcelainStatus, OddPiecesTable) {
  using namespace std::string_literals;
  PorcelainStatus s = parse_status_porcelain_v2(
      "# branch.ab + -x\0# other thing\0x\0! ignored.txt\0" "1 .M\0" "1 .M N... 100644 100644 100644 h h p q\0"
      "2 R. N... 100644 100644 100644 h h R100 new\0"s);
  EXPECT_EQ(s.ahead, 0);
  EXPECT_EQ(s.behind, 0);
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[0].path, "p q");
  EXPECT_EQ(s.entries[1].path, "new");
  EXPECT_EQ(s.entries[1].orig_path, "");  // the empty piece after the last NUL
  PorcelainStatus last = parse_status_porcelain_v2("2 R. N... 100644 100644 100644 h h R100 new");
  ASSERT_EQ(last.entries.size(), 1u);
  EXPECT_FALSE(last.entries[0].orig_path);
}

TEST(Numstat, RealRenamesBinariesAndRawPaths) {
  testing::TempDir tmp;
  stdfs::path repo = make_repo(tmp / "repo");
  std::string body;
  for (int i = 0; i < 20; ++i) body += "line " + std::to_string(i) + "\n";
  put(repo / "old.txt", body);
  put(repo / "blob.bin", std::string("\0\1\2", 3));
  git(repo, {"add", "."});
  git(repo, {"commit", "-qm", "base"});
  git(repo, {"mv", "old.txt", "new\tname.txt"});
  std::string changed = body;
  changed.replace(0, 7, "first\nsecond\nthird\n");  // removes "line 0\n"
  put(repo / "new\tname.txt", changed + "end\nend\n");
  put(repo / "blob.bin", std::string("\0\3\4\5", 4));
  git(repo, {"add", "-A"});
  auto out = rt::block_on(git_output(repo.string(), {}, {"diff", "--cached", "--numstat", "-z", "-M"}));
  ASSERT_TRUE(out && out->success());
  auto entries = changed_files_from_numstat(out->out);
  ASSERT_EQ(entries.size(), 2u);
  const NumstatEntry& bin = entries[0].path == "blob.bin" ? entries[0] : entries[1];
  const NumstatEntry& ren = entries[0].path == "blob.bin" ? entries[1] : entries[0];
  EXPECT_TRUE(bin.binary);
  EXPECT_EQ(bin.added, 0);
  EXPECT_EQ(bin.removed, 0);
  EXPECT_FALSE(bin.old_path);
  EXPECT_EQ(ren.path, "new\tname.txt");
  EXPECT_EQ(ren.old_path, "old.txt");
  EXPECT_EQ(ren.added, 5);
  EXPECT_EQ(ren.removed, 1);
  EXPECT_FALSE(ren.binary);
}

TEST(Numstat, PiecesTable) {
  using namespace std::string_literals;
  auto e = changed_files_from_numstat("5\t2\t\0old\0new\0x\ty\0-\t-\tbin\0" "7\t-\thalf\0" "1\t1\t\0only-old"s);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].path, "new");
  EXPECT_EQ(e[0].old_path, "old");
  EXPECT_EQ(e[0].added, 5);
  EXPECT_EQ(e[0].removed, 2);
  EXPECT_TRUE(e[1].binary);
  EXPECT_EQ(e[2].added, 7);
  EXPECT_EQ(e[2].removed, 0);
  EXPECT_FALSE(e[2].binary);
  EXPECT_EQ(e[3].old_path, "only-old");
  EXPECT_EQ(e[3].path, "");
}

TEST(CountTextLines, LinesBinaryAndLimits) {
  testing::TempDir tmp;
  tmp.write("two", "a\nb\n");
  tmp.write("two-open", "a\nb");
  tmp.write("empty", "");
  std::string nul(200, 'x');
  nul[100] = '\0';
  tmp.write("nul", nul);
  std::string late(9000, 'x');
  late[8500] = '\0';
  tmp.write("late-nul", late);
  tmp.write("big", std::string(2 * 1024 * 1024, '\n'));
  tmp.write("limit", std::string(1'048'576, '\n'));
  // A link counts as git stores it, whatever it leads to (a FIFO whose open would wait for a writer).
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("two", tmp / "link");
  std::filesystem::create_symlink("fifo", tmp / "link-to-fifo");
  struct Case {
    std::string name;
    std::pair<int64_t, bool> want;
  } cases[] = {
      {"two", {2, false}},  {"two-open", {2, false}}, {"empty", {0, false}},      {"nul", {0, true}},
      {"late-nul", {1, false}}, {"big", {0, false}},  {"limit", {1'048'576, false}}, {"missing", {0, false}},
      {".", {0, false}},    {"fifo", {0, false}},    {"link", {1, false}},       {"link-to-fifo", {1, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(count_text_lines((tmp / c.name).string()), c.want) << c.name;
}

// A run may swap a link in for the file between any two looks of the engine's: the file is
// counted as what was opened, never through the link (what it leads to has five lines).
TEST(CountTextLines, ALinkSwappedInForTheFileIsNeverFollowed) {
  testing::TempDir tmp;
  tmp.write("five", "1\n2\n3\n4\n5\n");
  tmp.write("file", "one\n");
  std::filesystem::create_symlink("five", tmp / "spare");
  const std::string file = (tmp / "file").string(), spare = (tmp / "spare").string();
  std::atomic<bool> done = false;
  std::thread swapper([&] {
    while (!done) ASSERT_EQ(::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE), 0);
  });
  int followed = 0;
  for (int i = 0; i < 20000; ++i)
    if (count_text_lines(file) != std::pair<int64_t, bool>{1, false}) ++followed;
  done = true;
  swapper.join();
  EXPECT_EQ(followed, 0);
}

}  // namespace
}  // namespace pellakin::coding_git
