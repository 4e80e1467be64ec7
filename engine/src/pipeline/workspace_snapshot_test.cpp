#include "engine/src/pipeline/workspace_snapshot.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"

namespace pellakin::pipeline {
namespace {

namespace stdfs = std::filesystem;

void put(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Moves the file's time forward without touching its content.
void retime(const stdfs::path& p) {
  stdfs::last_write_time(p, stdfs::last_write_time(p) + std::chrono::seconds(5));
}

TEST(WorkspaceSnapshot, SkipsToolFoldersAndUnreadableNames) {
  testing::TempDir dir;
  put(dir / "a.txt", "a");
  put(dir / "src" / "b.txt", "b");
  put(dir / "node_modules" / "x.js", "x");
  put(dir / ".git" / "HEAD", "x");
  put(dir / "src" / ".DS_Store", "x");
  put(dir / std::string("bad\xff.txt"), "x");
  stdfs::create_symlink("a.txt", dir / "link");
  auto snap = workspace_snapshot(dir.path(), true);
  std::vector<std::string> paths;
  for (const auto& [path, entry] : snap.entries) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "link", "src/b.txt"}));
  EXPECT_FALSE(snap.truncated);
  EXPECT_TRUE(snap.entries["a.txt"].digest);
  EXPECT_EQ(snap.entries["link"].link, "a.txt");
}

TEST(WorkspaceSnapshot, ChangesByContentLinksAndLimits) {
  testing::TempDir dir;
  put(dir / "same.txt", "same");
  put(dir / "big.bin", std::string(2 * 1024 * 1024 + 1, 'x'));
  put(dir / "gone.txt", "g");
  put(dir / "becomes_link", "f");
  stdfs::create_symlink("same.txt", dir / "retarget");
  stdfs::create_symlink("same.txt", dir / "retimed_link");
  auto before = workspace_snapshot(dir.path(), true);
  EXPECT_FALSE(before.entries["big.bin"].digest);

  retime(dir / "same.txt");
  retime(dir / "big.bin");
  stdfs::remove(dir / "gone.txt");
  stdfs::remove(dir / "becomes_link");
  stdfs::create_symlink("same.txt", dir / "becomes_link");
  stdfs::remove(dir / "retarget");
  stdfs::create_symlink("big.bin", dir / "retarget");
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ::utimensat(AT_FDCWD, (dir / "retimed_link").c_str(), times, AT_SYMLINK_NOFOLLOW);
  put(dir / "new.txt", "n");

  auto found = workspace_changes(dir.path(), before);
  EXPECT_EQ(found.changes, (ChangeMap{{"becomes_link", "modified"},
                                      {"big.bin", "modified"},
                                      {"gone.txt", "deleted"},
                                      {"new.txt", "added"},
                                      {"retarget", "modified"}}));
  EXPECT_FALSE(found.truncated);
}

TEST(WorkspaceSnapshot, AWalkCutShortReportsOnlyModifiedFiles) {
  testing::TempDir dir;
  for (int i = 0; i < 10; ++i) put(dir / ("f" + std::to_string(i)), "x");
  WalkLimits limits;
  limits.entries = 5;
  auto before = workspace_snapshot(dir.path(), true, limits);
  EXPECT_TRUE(before.truncated);
  EXPECT_EQ(before.entries.size(), 5u);
  const std::string kept = before.entries.begin()->first;
  put(dir / kept, "changed");
  auto found = workspace_changes(dir.path(), before, limits);
  EXPECT_TRUE(found.truncated);
  for (const auto& [path, status] : found.changes) EXPECT_EQ(status, "modified") << path;
  EXPECT_EQ(found.changes.count(kept), 1u);

}

}  // namespace
}  // namespace pellakin::pipeline
