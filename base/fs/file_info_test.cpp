#include "base/fs/file_info.hpp"

#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::fs {

TEST(FileInfo, FollowsLinksAndReadsErrorsAsNo) {
  testing::TempDir dir;
  auto tool = dir.write("bin/tool", "#!/bin/sh\n", 0755);
  auto plain = dir.write("bin/plain", "x", 0644);
  std::filesystem::create_symlink(tool, dir / "link");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(tool_file_executable(tool));
  EXPECT_TRUE(tool_file_executable(dir / "link"));
  EXPECT_FALSE(tool_file_executable(dir / "bin"));
  EXPECT_FALSE(tool_file_executable(plain));
  EXPECT_FALSE(tool_file_executable(dir / "dangling"));

  EXPECT_EQ(first_existing_path({dir / "dangling", dir / "missing", dir / "bin", tool}), dir / "bin");
  EXPECT_EQ(first_existing_path({dir / "missing"}), std::nullopt);

  EXPECT_EQ(regular_file_size(dir / "link"), 10u);
  EXPECT_EQ(regular_file_size(dir / "bin"), std::nullopt);
  EXPECT_EQ(regular_file_size(dir / "dangling"), std::nullopt);

  // A folder's names, by a link too; a file or a missing folder has none.
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"bin", "dangling", "link"}));
  std::filesystem::create_symlink(dir / "bin", dir / "bin-link");
  EXPECT_EQ(folder_names(dir / "bin-link"), (std::vector<std::string>{"plain", "tool"}));
  EXPECT_TRUE(folder_names(plain).empty());
  EXPECT_TRUE(folder_names(dir / "missing").empty());
}

// Only a folder under HOME, with HOME itself missing or no folder, is told so.
TEST(FileInfo, AMissingHomeIsNamedOnlyForAFolderUnderIt) {
  testing::TempDir dir;
  dir.write("plain", "x");
  const std::string missing = (dir / "gone").string(), plain = (dir / "plain").string();
  struct {
    std::optional<std::string> home;
    std::filesystem::path folder;
    std::optional<std::string> said;
  } cases[] = {
      {missing, dir / "gone/.local/share/app", "the home folder " + missing + " (HOME) does not exist"},
      {missing + "/", dir / "gone/.local/share/app", "the home folder " + missing + "/ (HOME) does not exist"},
      {plain, dir / "plain/.local/share/app", "the home folder " + plain + " (HOME) is not a folder"},
      {(dir / "plain/home").string(), dir / "plain/home/app", "the home folder " + plain + "/home (HOME) does not exist"},
      {missing, dir / "gone-too/app", std::nullopt},  // not under HOME, though its name begins so
      {missing, dir / "elsewhere/app", std::nullopt},
      {dir.path().string(), dir / "gone/app", std::nullopt},  // HOME is there
      {"gone", std::filesystem::path("gone/app"), std::nullopt},  // a relative HOME is not read
      {std::nullopt, dir / "gone/app", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(missing_home_above(c.folder), c.said) << c.home.value_or("(unset)") << " " << c.folder;
  }
}

}  // namespace pellakin::fs
