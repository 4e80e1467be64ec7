#include "engine/src/coding_git/git_names.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/coding_git_repo_names.hpp"

namespace pellakin::coding_git {
namespace {

TEST(ValidGitRef, AcceptsAndRefuses) {
  for (const std::string& ok : std::vector<std::string>{"feature/login", "@home", "v1.2", std::string(200, 'a'), "caf\xc3\xa9"}) {
    EXPECT_TRUE(valid_git_ref(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "-x", "/x", "x/", "x.", "x.lock", "a..b", "a//b", "a@{1}", "@", "a b", "a\tb",
                          "a~1", "a^", "a:b", "a?", "a*", "a[", "a\\b", "a\x01", "a\x7f", "a\xc2\x85z",
                          "a\xc2\xa0z", "a\xe3\x80\x80z", std::string(201, 'a')}) {
    auto r = valid_git_ref(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Invalid branch or ref name");
  }
}

TEST(BranchSlug, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Fix the Login-Page!!", "fix-the-login-page"},
      {"    ", "work"},
      {"", "work"},
      {"\xc3\x9cn\xc3\xaf" "code Test", "n-code-test"},
      {std::string(40, 'a'), std::string(30, 'a')},
      {std::string(29, 'b') + " cdef", std::string(29, 'b')},
      {"--Hello__World--", "hello-world"},
      {"\xe2\x84\xaa" "elvin", "kelvin"},  // the Kelvin sign lower-cases to ASCII k
  };
  for (const auto& c : cases) EXPECT_EQ(branch_slug(c.in), c.out) << c.in;
}

TEST(WorktreeNames, SlugsFolderNamesAndFreePaths) {
  EXPECT_EQ(worktree_slug("My Repo"), "My-Repo");
  EXPECT_EQ(worktree_slug(".dotfiles"), "dotfiles");
  EXPECT_EQ(worktree_slug("..."), "repo");
  EXPECT_EQ(worktree_slug("caf\xc3\xa9_x.y"), "caf-_x.y");

  EXPECT_EQ(worktree_folder_name("feature/login"), "feature-login");
  EXPECT_EQ(worktree_folder_name(std::string(40, 'x')), std::string(40, 'x'));
  std::string long_branch = "pk/" + std::string(38, 'y');  // 41 characters
  std::string folder = worktree_folder_name(long_branch);
  EXPECT_EQ(folder.size(), 39u);
  EXPECT_EQ(folder, "pk-" + std::string(20, 'y') + crypto::sha256_hex(long_branch).substr(0, 16));

  testing::TempDir tmp;
  std::string base = tmp.path().string();
  EXPECT_EQ(free_worktree_path(base, "feature-login"), base + "/feature-login");
  stdfs::create_directories(tmp / "feature-login");
  tmp.write("feature-login-2", "");
  EXPECT_EQ(free_worktree_path(base, "feature-login"), base + "/feature-login-3");
  stdfs::create_symlink(tmp / "nowhere", tmp / "feature-login-3");  // dangling links count as taken
  EXPECT_EQ(free_worktree_path(base, "feature-login"), base + "/feature-login-4");
  for (int n = 4; n <= 49; ++n) stdfs::create_directories(tmp / ("feature-login-" + std::to_string(n)));
  auto none = free_worktree_path(base, "feature-login");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No free folder for the worktree");
}

TEST(GitNames, QueriesAgainstARealRepository) {
  testing::TempDir tmp;
  stdfs::path repo = make_repo(tmp / "repo");
  stdfs::create_directories(repo / "sub" / "deeper");
  stdfs::create_directory_symlink(repo, tmp / "link");
  auto top = rt::block_on(git_rev_parse((tmp / "link" / "sub" / "deeper").string(), {}));
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(*top, stdfs::canonical(repo).string());
  EXPECT_FALSE(rt::block_on(git_rev_parse(tmp.path().string(), {})));

  EXPECT_TRUE(rt::block_on(branch_exists(repo.string(), {}, "main")));
  EXPECT_FALSE(rt::block_on(branch_exists(repo.string(), {}, "nope")));
  git(repo, {"branch", "pk/taken"});
  EXPECT_TRUE(rt::block_on(branch_exists(repo.string(), {}, "pk/taken")));

  auto chosen = rt::block_on(choose_branch_name(repo.string(), {}, "pk/", "Fix the login page"));
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->size(), std::string("pk/fix-the-login-page-").size() + 4);
  EXPECT_TRUE(chosen->starts_with("pk/fix-the-login-page-"));
  EXPECT_EQ(chosen->find_first_not_of("0123456789abcdef", 22), std::string::npos);
  auto refused = rt::block_on(choose_branch_name(repo.string(), {}, "-x/", "anything"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No free branch name");

  EXPECT_EQ(rt::block_on(checked_branch_name(repo.string(), "feature/x")), "feature/x");
  // A full ref name is its branch.
  EXPECT_EQ(rt::block_on(checked_branch_name(repo.string(), "refs/heads/feature/x")), "feature/x");
  EXPECT_FALSE(rt::block_on(checked_branch_name(repo.string(), "refs/heads/")));
  EXPECT_FALSE(rt::block_on(checked_branch_name(repo.string(), "--force")));
  // git refuses a final ".." component that the pure rules let through: "a/." ends in ".".
  EXPECT_FALSE(rt::block_on(checked_branch_name(repo.string(), "a/.hidden")));
}

}  // namespace
}  // namespace pellakin::coding_git
