// A turn's relay set-up on real repositories: the folder and check repository, the object folder
// of a linked worktree, the credential, the rewrites and the pushed-commit cells.
#include "engine/src/coding_git/prepare_git_relay.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto/base64.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {
namespace {

class PrepareGitRelay : public ::testing::Test {
 protected:
  GitRelaySetup setup(const std::filesystem::path& workspace) {
    GitRelaySetup s;
    s.data_dir = dir_ / "data";
    s.workspace = workspace;
    s.repo_slug = "acme/tool";
    s.branch = "feature";
    s.token = "ghs_secret";
    s.upstream_base = "https://github.com";
    s.git_program = "/usr/bin/git";
    s.curl_program = "/usr/bin/curl";
    return s;
  }
  testing::TempDir dir_;
};

TEST_F(PrepareGitRelay, ALinkedWorktreeBorrowsTheCommonObjects) {
  auto main_repo = testing::make_repo(dir_ / "main");
  testing::git(main_repo, {"worktree", "add", "-q", "-b", "feature", (dir_ / "wt").string()});
  auto shared = std::make_shared<PushedCommitCell>(std::string(40, 'c'));
  auto s = setup(dir_ / "wt");
  s.shared_pushed_commit = shared;
  auto relay = rt::block_on(prepare_git_relay(s));
  ASSERT_TRUE(relay.has_value()) << relay.error();
  const auto& config = (*relay)->config();
  EXPECT_EQ(std::filesystem::canonical(config.workspace_objects), std::filesystem::canonical(main_repo / ".git/objects"));
  EXPECT_TRUE(std::filesystem::exists(config.check_repo / "HEAD"));
  struct stat st {};
  ASSERT_EQ(::stat(config.relay_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(config.authorization, "Basic " + crypto::base64_encode("x-access-token:ghs_secret"));
  EXPECT_EQ(config.id.size(), 64u);
  EXPECT_EQ(config.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(config.agent_pid->load(), 0u);
  // This turn's cell starts from the run's; the shared one is the run's own.
  EXPECT_EQ(config.run_pushed_commit->get(), std::string(40, 'c'));
  EXPECT_EQ(config.shared_pushed_commit, shared);
  EXPECT_NE(config.run_pushed_commit, shared);

  std::string relay_url = (*relay)->repo_url();
  EXPECT_EQ(relay_url, fmt::format("http://127.0.0.1:{}/{}/repo", (*relay)->port(), config.id));
  auto env = (*relay)->agent_env();
  ASSERT_EQ(env.size(), 7u);  // no deploy address without a deploy callback
  EXPECT_EQ(env[0], (ConfigPair{"GIT_CONFIG_COUNT", "3"}));
  EXPECT_EQ(env[1], (ConfigPair{"GIT_CONFIG_KEY_0", "url." + relay_url + ".insteadOf"}));
  EXPECT_EQ(env[2], (ConfigPair{"GIT_CONFIG_VALUE_0", "https://github.com/acme/tool"}));
  EXPECT_EQ(env[4], (ConfigPair{"GIT_CONFIG_VALUE_1", "git@github.com:acme/tool"}));
  EXPECT_EQ(env[6], (ConfigPair{"GIT_CONFIG_VALUE_2", "ssh://git@github.com/acme/tool"}));

  // A second turn: a new listener and id, the same check repository (no second init).
  auto second = setup(main_repo);
  second.git_program = dir_.write("counting-git", "#!/bin/sh\necho \"$*\" >> \"$0.log\"\nexec /usr/bin/git \"$@\"\n", 0755).string();
  auto again = rt::block_on(prepare_git_relay(second));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_NE((*again)->port(), (*relay)->port());
  EXPECT_NE((*again)->config().id, config.id);
  EXPECT_FALSE(std::filesystem::exists(second.git_program + ".log"));
}

TEST_F(PrepareGitRelay, ARelayFolderThatCannotBeMadeIsTheTurnsNote) {
  auto repo = testing::make_repo(dir_ / "ws");
  auto s = setup(repo);
  testing::TempDir blocked;
  blocked.write("data", "a file where the data folder should be");
  s.data_dir = blocked / "data";
  auto relay = rt::block_on(prepare_git_relay(s));
  ASSERT_FALSE(relay.has_value());
  EXPECT_EQ(relay.error(), "the engine could not prepare its relay folder.");
  s.deploy = []() -> rt::Task<std::string> { co_return "ok"; };
  s.data_dir = dir_ / "data";
  auto deploying = rt::block_on(prepare_git_relay(s));
  ASSERT_TRUE(deploying.has_value());
  EXPECT_EQ((*deploying)->agent_env().back(), (ConfigPair{"PELLAKIN_DEPLOY_URL", (*deploying)->deploy_url()}));
}

}  // namespace
}  // namespace pellakin::coding_git
