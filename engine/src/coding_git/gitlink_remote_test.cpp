#include "engine/src/coding_git/gitlink_remote.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/coding_git_repo_names.hpp"

namespace pellakin::coding_git {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The remote itself is asked: a commit it has (a tip, or an ancestor of one) passes; one it lacks,
// a remote nothing answers at, and no remote at all refuse, each in its own sentence.
TEST(GitlinkRemote, TheNestedRepositorysRemoteIsAskedForTheCommit) {
  testing::TempDir tmp;
  const stdfs::path top = make_repo(tmp / "top");
  const stdfs::path tool = make_repo(top / "tool");
  const NestedCheckout nested{"tool", tool.string(), stdfs::canonical(tool / ".git").string()};
  const std::string first = trimmed(git(tool, {"rev-parse", "HEAD"}));
  auto refusal = [&](const std::string& commit) {
    return rt::block_on(gitlink_refusal(top.string(), nested, commit)).value_or("");
  };

  EXPECT_EQ(refusal(first), "tool is a nested repository with no remote, so the commit it would record could be fetched "
                            "from nowhere: nothing was committed");
  git(tool, {"remote", "add", "origin", "https://127.0.0.1:1/tool.git"});
  EXPECT_EQ(refusal(first), "The remote origin (https://127.0.0.1:1/tool.git) of the nested repository tool did not "
                            "answer, so nobody could be shown to have the commit " +
                                first.substr(0, 12) + " its gitlink would record: nothing was committed");

  git(tmp.path(), {"init", "-q", "--bare", "-b", "main", (tmp / "tool.git").string()});
  git(tool, {"remote", "set-url", "origin", (tmp / "tool.git").string()});
  EXPECT_EQ(refusal(first), "The commit " + first.substr(0, 12) +
                                " of the nested repository tool is not on its remote origin, so nobody else could fetch "
                                "it: push it there first; nothing was committed");
  git(tool, {"push", "-q", "origin", "HEAD:main"});
  EXPECT_EQ(refusal(first), "");
  // An older commit than the remote's tip is fetchable too; a newer one is not yet.
  git(tool, {"commit", "-q", "--allow-empty", "-m", "second"});
  const std::string second = trimmed(git(tool, {"rev-parse", "HEAD"}));
  EXPECT_NE(refusal(second), "");
  git(tool, {"push", "-q", "origin", "HEAD:main"});
  EXPECT_EQ(refusal(first), "");
  EXPECT_EQ(refusal(second), "");
}

}  // namespace
}  // namespace pellakin::coding_git
