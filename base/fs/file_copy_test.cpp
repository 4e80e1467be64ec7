#include "base/fs/file_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::fs {

TEST(FileCopy, CopiesIntoANewPrivateFileOnly) {
  testing::TempDir dir;
  const std::string big(20000, 'b');  // more than one read
  auto source = dir.write("src.bin", big);
  auto copied = fs_copy_owned(source, dir / "copy.bin");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, big.size());
  EXPECT_EQ(*read_file(dir / "copy.bin"), big);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "copy.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file, or a link to one, is left as it was.
  auto taken = dir.write("taken.txt", "mine");
  EXPECT_EQ(fs_copy_owned(source, taken).error(), "File exists");
  EXPECT_EQ(*read_file(taken), "mine");
  ASSERT_EQ(::symlink(taken.c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(fs_copy_owned(source, dir / "link"));
  EXPECT_EQ(*read_file(taken), "mine");

  // No source: no target either.
  EXPECT_EQ(fs_copy_owned(dir / "missing", dir / "never").error(), "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "never"));
  // A read that fails midway removes the file the copy made.
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(fs_copy_owned(dir / "folder", dir / "half").error(), "Is a directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "half"));
}

}  // namespace pellakin::fs
