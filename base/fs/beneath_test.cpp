#include "base/fs/beneath.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace pellakin::fs {
namespace {

namespace beneathfs = std::filesystem;

struct BeneathFolder {
  beneathfs::path path = beneathfs::temp_directory_path() / ("pk-beneath-" + std::to_string(::getpid()));
  BeneathFolder() { beneathfs::create_directories(path / "in/sub"); }
  ~BeneathFolder() { beneathfs::remove_all(path); }
};

TEST(OpenBeneath, OpensPlainPathsAndRefusesLinksOnTheWay) {
  BeneathFolder dir;
  std::ofstream(dir.path / "in/sub/a.txt") << "a";
  std::ofstream(dir.path / "outside.txt") << "o";
  beneathfs::create_directory_symlink(dir.path, dir.path / "in/up");
  beneathfs::create_symlink(dir.path / "outside.txt", dir.path / "in/link.txt");
  UniqueFd root(::open((dir.path / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  auto plain = open_beneath(root.get(), "sub//a.txt", {O_RDONLY});
  ASSERT_TRUE(plain);
  char c = 0;
  EXPECT_EQ(::read(plain->get(), &c, 1), 1);
  EXPECT_EQ(c, 'a');
  // A link where a folder should be: ELOOP, or ENOTDIR when the folder is asked for.
  auto through = open_beneath(root.get(), "up/outside.txt", {O_RDONLY});
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error() == ELOOP || through.error() == ENOTDIR) << through.error();
  EXPECT_EQ(open_beneath(root.get(), "link.txt", {O_RDONLY}).error(), ELOOP);
  EXPECT_EQ(open_beneath(root.get(), "../outside.txt", {O_RDONLY}).error(), EINVAL);

  auto made = open_beneath(root.get(), "new/deeper/b.txt", {O_WRONLY | O_CREAT, 0600, true});
  ASSERT_TRUE(made);
  EXPECT_TRUE(beneathfs::exists(dir.path / "in/new/deeper/b.txt"));
}

TEST(FolderBeneath, MakesFoldersRefusesLinksAndRemovesTreesWithoutFollowing) {
  BeneathFolder dir;
  beneathfs::create_directories(dir.path / "outside/keep");
  std::ofstream(dir.path / "outside/keep/k.txt") << "k";
  UniqueFd root(::open((dir.path / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  EXPECT_EQ(open_folder_beneath(root.get(), "a/b", false).error(), ENOENT);
  ASSERT_TRUE(open_folder_beneath(root.get(), "a/b", true));
  EXPECT_TRUE(beneathfs::is_directory(dir.path / "in/a/b"));
  beneathfs::create_directory_symlink(dir.path / "outside", dir.path / "in/a/link");
  EXPECT_EQ(open_folder_beneath(root.get(), "a/link/keep", true).error(), ELOOP);
  EXPECT_EQ(open_folder_beneath(root.get(), "a/link", false).error(), ELOOP);
  EXPECT_EQ(open_folder_beneath(root.get(), "a/../b", true).error(), EINVAL);

  // The link goes, what it points at stays.
  std::ofstream(dir.path / "in/a/b/f.txt") << "f";
  EXPECT_EQ(remove_tree_beneath(root.get(), "a"), 0);
  EXPECT_FALSE(beneathfs::exists(dir.path / "in/a"));
  EXPECT_TRUE(beneathfs::exists(dir.path / "outside/keep/k.txt"));
  EXPECT_EQ(remove_tree_beneath(root.get(), "a"), ENOENT);
}

// The engine's appends into folders a run may change: a link in place of the file, of a folder
// on the way or of the folder itself is refused and its target keeps its bytes.
TEST(AppendBelowPath, AppendsMakingFoldersAndNeverWritesThroughALink) {
  BeneathFolder dir;
  const std::string in = (dir.path / "in").string();
  ASSERT_EQ(append_below_path(in, "info/exclude", "a\n"), 0);
  ASSERT_EQ(append_below_path(in, "info/exclude", "b\n"), 0);
  std::ifstream made(dir.path / "in/info/exclude");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}), "a\nb\n");

  std::ofstream(dir.path / "victim") << "keep";
  beneathfs::create_directories(dir.path / "in/linked");
  beneathfs::create_symlink(dir.path / "victim", dir.path / "in/linked/exclude");
  beneathfs::create_directory_symlink(dir.path, dir.path / "in/folder");
  beneathfs::create_directory_symlink(dir.path / "in", dir.path / "alias");
  EXPECT_EQ(append_below_path(in, "linked/exclude", "x"), ELOOP);
  // A link on the way stops the walk (ELOOP, or ENOTDIR where the system says so).
  EXPECT_NE(append_below_path(in, "folder/victim", "x"), 0);
  EXPECT_EQ(append_below_path((dir.path / "alias").string(), "linked/victim", "x"), ELOOP);
  std::ifstream victim(dir.path / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
}

mode_t beneath_mode(const beneathfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// For the user's own places: what a call makes gets the modes asked for even under our private
// umask (the tests run under 077), and what existed before keeps its own.
TEST(BeneathModes, WhatACallMakesGetsTheExactModesAndWhatExistedKeepsItsOwn) {
  BeneathFolder dir;
  const std::string in = (dir.path / "in").string();
  ::chmod((dir.path / "in/sub").c_str(), 0700);
  UniqueFd root(::open(in.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  ASSERT_TRUE(open_folder_beneath(root.get(), "sub/a/b", true, 0750, true));
  EXPECT_EQ(beneath_mode(dir.path / "in/sub"), 0700u);
  EXPECT_EQ(beneath_mode(dir.path / "in/sub/a"), 0750u);
  EXPECT_EQ(beneath_mode(dir.path / "in/sub/a/b"), 0750u);
  ASSERT_TRUE(open_folder_beneath(root.get(), "plain", true));
  EXPECT_EQ(beneath_mode(dir.path / "in/plain"), 0700u);

  ASSERT_EQ(append_below_path(in, "info/exclude", "a\n", 0644, 0755, true), 0);
  EXPECT_EQ(beneath_mode(dir.path / "in/info"), 0755u);
  EXPECT_EQ(beneath_mode(dir.path / "in/info/exclude"), 0644u);
  ::chmod((dir.path / "in/info/exclude").c_str(), 0600);
  ASSERT_EQ(append_below_path(in, "info/exclude", "b\n", 0644, 0755, true), 0);
  EXPECT_EQ(beneath_mode(dir.path / "in/info/exclude"), 0600u);
  std::ifstream made(dir.path / "in/info/exclude");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}), "a\nb\n");
  // Without exact modes the umask still narrows, as before.
  ASSERT_EQ(append_below_path(in, "other/file", "c"), 0);
  EXPECT_EQ(beneath_mode(dir.path / "in/other"), 0700u);
  EXPECT_EQ(beneath_mode(dir.path / "in/other/file"), 0600u);

  // A link in place of the file is still refused, not made through.
  beneathfs::create_symlink(dir.path / "victim", dir.path / "in/info/link");
  EXPECT_EQ(append_below_path(in, "info/link", "x", 0644, 0755, true), ELOOP);
  EXPECT_FALSE(beneathfs::exists(dir.path / "victim"));
}

}  // namespace
}  // namespace pellakin::fs
