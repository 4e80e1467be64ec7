#include "engine/src/coding_git/nested_checkouts.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/coding_git_repo_names.hpp"

namespace pellakin::coding_git {
namespace {

std::string gitlink_listing(const std::vector<std::string>& paths) {
  std::string out = std::string("100644 aa 0\tfile.txt") + '\0';
  for (const auto& p : paths) out += "160000 bb 0\t" + p + '\0';
  return out;
}

// A nested repository is read only where the user's layout puts its git folder: a `.git` folder
// in place, or a gitfile naming a folder in the checkout's own `modules`. A gitfile leading
// anywhere else, a `.git` link, or a link on the way to the folder is passed over.
TEST(NestedCheckouts, OnlyAGitFolderInPlaceOrInTheCheckoutsModulesIsTaken) {
  testing::TempDir tmp;
  const stdfs::path top = stdfs::canonical(tmp.path()) / "top";
  const stdfs::path elsewhere = stdfs::canonical(tmp.path()) / "elsewhere";
  stdfs::create_directories(top / ".git/modules/sub");
  stdfs::create_directories(top / ".git/modules/deep/inner");
  stdfs::create_directories(elsewhere / "repo/.git");
  stdfs::create_directories(top / "plain/.git");
  put_file(top / "sub/.git", "gitdir: ../.git/modules/sub\n");
  put_file(top / "vendor/inner/.git", "gitdir: " + (top / ".git/modules/deep/inner").string() + "\n");
  put_file(top / "far/.git", "gitdir: " + (elsewhere / "repo/.git").string() + "\n");
  put_file(top / "escape/.git", "gitdir: ../.git/modules/../../../elsewhere/repo/.git\n");
  put_file(top / "modules/.git", "gitdir: ../.git/modules\n");
  put_file(top / "notgit/.git", "not a gitfile\n");
  stdfs::create_directories(top / "dotlink");
  stdfs::create_directory_symlink(elsewhere / "repo/.git", top / "dotlink/.git");
  stdfs::create_directory_symlink(elsewhere, top / "linked");

  const auto found = nested_checkouts_of(top.string(), {(top / ".git").string()},
                                         gitlink_listing({"plain", "sub", "vendor/inner", "far", "escape", "modules",
                                                          "notgit", "dotlink", "linked/repo", "gone"}));
  const std::vector<NestedCheckout> expected = {
      {"plain", (top / "plain").string(), (top / "plain/.git").string()},
      {"sub", (top / "sub").string(), (top / ".git/modules/sub").string()},
      {"vendor/inner", (top / "vendor/inner").string(), (top / ".git/modules/deep/inner").string()},
  };
  EXPECT_EQ(found, expected);
}

// The git runner's command pointed at a nested repository reads that repository, not the top's.
TEST(NestedCheckouts, AGitAimedAtASubmoduleReadsIt) {
  testing::TempDir tmp;
  const stdfs::path lib = make_repo(tmp / "lib");
  git(lib, {"commit", "-q", "--allow-empty", "-m", "second in lib"});
  const stdfs::path top = make_repo(tmp / "top");
  git(top, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
  auto found = rt::block_on(nested_checkouts(top.string(), {}));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  auto pins = rt::block_on(nested_filter_config(top.string(), found->front()));
  ASSERT_TRUE(pins);
  auto subject = rt::block_on(nested_git_output(top.string(), found->front(), *pins, {"log", "-1", "--format=%s"}));
  ASSERT_TRUE(subject && subject->success());
  EXPECT_EQ(subject->out, "second in lib\n");
}

}  // namespace
}  // namespace pellakin::coding_git
