#include "base/fs/files.hpp"
#include "base/fs/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/fd.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::fs {

// Flushed or not, a write replaces the whole file with its mode and leaves no partial file.
TEST(Files, AtomicWriteReplacesWithMode) {
  for (auto write : {&write_file_atomic, &write_file_replacing}) {
    testing::TempDir dir;
    auto p = dir / "a.json";
    ASSERT_TRUE(write(p, "one longer", 0644));
    ASSERT_TRUE(write(p, "two", 0600));
    EXPECT_EQ(*read_file(p), "two");
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "a.json.partial"));
  }
}

TEST(Files, OnlyRegularFilesAreReadAndNothingElseBlocks) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "file", "bytes"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang here
  std::filesystem::create_directories(dir / "folder");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  EXPECT_EQ(read_regular_file(dir / "file").value(), "bytes");
  EXPECT_EQ(read_regular_file(dir / "link").value(), "bytes");
  EXPECT_EQ(read_regular_file(dir / "missing").value(), std::nullopt);
  EXPECT_EQ(read_regular_file(dir / "fifo").error(), "not a regular file");
  EXPECT_EQ(read_regular_file(dir / "folder").error(), "a folder, not a file");
  EXPECT_EQ(read_regular_file("/dev/zero").error(), "not a regular file");
  // A bound refuses a larger file unread; one at the bound is read whole.
  EXPECT_EQ(read_regular_file_within(dir / "file", 5).value(), "bytes");
  EXPECT_EQ(read_regular_file_within(dir / "file", 4).error(), "5 bytes, more than the 4 it may hold");
  // A start read from a descriptor: never more than one byte past the bound, nothing but a file.
  auto start = [&](const char* name, std::size_t most) {
    UniqueFd fd(::open((dir / name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return fd ? plain_file_start(fd.get(), most) : std::nullopt;
  };
  EXPECT_EQ(start("file", 5), "bytes");
  EXPECT_EQ(start("file", 2), "byt");
  EXPECT_EQ(start("file", 0), "b");
  EXPECT_EQ(start("fifo", 5), std::nullopt);
  EXPECT_EQ(start("folder", 5), std::nullopt);
}

TEST(Files, StateFileWriteMakesFoldersAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto p = dir / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_state_file(p, "one"));
  ASSERT_TRUE(write_state_file(p, "two"));
  EXPECT_EQ(*read_file(p), "two");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.parent_path()), {}), 1);
  EXPECT_EQ(state_temp_path(dir / "settings.json", 0).filename().string(),
            "settings.tmp" + std::to_string(::getpid()) + "-0");
  EXPECT_EQ(state_temp_path(dir / "plain", 3).filename().string(), "plain.tmp" + std::to_string(::getpid()) + "-3");

  // A folder in the target's place: the rename fails, the folder stays, no temporary is left.
  auto folder = dir / "taken.json";
  std::filesystem::create_directories(folder / "inner");
  EXPECT_FALSE(write_state_file(folder, "x"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "inner"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(Files, MissingFileIsNothingOrAnError) {
  testing::TempDir dir;
  auto r = read_file_if_exists(dir / "nope");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto e = read_file(dir / "nope");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "No such file or directory");
}

TEST(Files, CreateDirsAndAppend) {
  testing::TempDir dir;
  auto d = dir / "x" / "y";
  ASSERT_TRUE(create_dirs(d, 0700));
  ASSERT_TRUE(append_file(d / "log", "a"));
  ASSERT_TRUE(append_file(d / "log", "b"));
  EXPECT_EQ(*read_file(d / "log"), "ab");
}

}  // namespace pellakin::fs
