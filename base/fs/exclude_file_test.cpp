#include "base/fs/exclude_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/testing/temp_dir.hpp"

namespace pellakin::fs {
namespace {


std::string exclude_with_mine(std::string_view current) { return std::string(current) + "/mine\n"; }

// Every line of a file of any size is kept, whether the change appends or rewrites in the middle.
TEST(ExcludeFile, KeepsEveryLineOfALargeFile) {
  testing::TempDir dir;
  std::string big;
  for (int i = 0; big.size() < 1'228'814; ++i) big += "/users-line-" + std::to_string(i) + "\n";
  big += "/the-last-line";  // no line end
  dir.write("git/info/exclude", big);
  ASSERT_EQ(rewrite_exclude_file((dir / "git").string(), exclude_with_mine, 0644, 0755), 0);
  EXPECT_EQ(testing::read_file(dir / "git/info/exclude"), big + "/mine\n");

  auto shorter = [](std::string_view current) {
    std::string out(current);
    out.erase(0, out.find('\n') + 1);
    return out;
  };
  ASSERT_EQ(rewrite_exclude_file((dir / "git").string(), shorter, 0644, 0755), 0);
  EXPECT_EQ(testing::read_file(dir / "git/info/exclude"), big.substr(big.find('\n') + 1) + "/mine\n");
}

TEST(ExcludeFile, MakesAFileOnlyForLinesAndNeverWritesThroughALink) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "git");
  ASSERT_EQ(rewrite_exclude_file((dir / "git").string(), [](std::string_view) { return std::string(); }, 0644, 0755), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "git/info"));
  ASSERT_EQ(rewrite_exclude_file((dir / "git").string(), exclude_with_mine, 0640, 0750), 0);
  EXPECT_EQ(testing::read_file(dir / "git/info/exclude"), "/mine\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "git/info/exclude").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  dir.write("elsewhere/exclude", "kept\n");
  std::filesystem::create_directories(dir / "linked");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "linked/info");
  const int through = rewrite_exclude_file((dir / "linked").string(), exclude_with_mine, 0644, 0755);
  EXPECT_TRUE(through == ELOOP || through == ENOTDIR) << through;
  EXPECT_EQ(testing::read_file(dir / "elsewhere/exclude"), "kept\n");
}

// A file beyond what is read whole is left exactly as it is, and the answer says why.
TEST(ExcludeFile, LeavesAFileTooLargeToReadWhole) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "git/info");
  std::filesystem::resize_file(dir.write("git/info/exclude", "/x\n"), kMostExcludeFileBytes + 1);
  const int err = rewrite_exclude_file((dir / "git").string(), exclude_with_mine, 0644, 0755);
  EXPECT_EQ(err, EFBIG);
  EXPECT_EQ(std::filesystem::file_size(dir / "git/info/exclude"), kMostExcludeFileBytes + 1);
  EXPECT_NE(exclude_file_error((dir / "git").string(), err).find("left as it is"), std::string::npos);
}

}  // namespace
}  // namespace pellakin::fs
