// GitHub inside a run: the relay rewrites and variables, the token sources, the client id.
#include "engine/src/turn/launch/github_access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto/base64.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/memory_secret_store.hpp"

namespace pellakin::turn {
namespace {

TEST(GitHubAccess, RewritesAllThreeAddressFormsToTheRelay) {
  auto pairs = github_url_rewrites("http://127.0.0.1:4000/r/abc/acme/tool", "git@github.com:acme/tool.git");
  ASSERT_TRUE(pairs);
  std::string key = "url.http://127.0.0.1:4000/r/abc/acme/tool.insteadOf";
  EXPECT_EQ(*pairs, (std::vector<ConfigPair>{{key, "https://github.com/acme/tool"},
                                             {key, "git@github.com:acme/tool"},
                                             {key, "ssh://git@github.com/acme/tool"}}));
  EXPECT_FALSE(github_url_rewrites("http://relay", "/srv/git/tool.git"));

  EXPECT_EQ(git_config_env({{"k0", "v0"}, {"k1", "v1"}}),
            (std::vector<ConfigPair>{{"GIT_CONFIG_COUNT", "2"},
                                     {"GIT_CONFIG_KEY_0", "k0"},
                                     {"GIT_CONFIG_VALUE_0", "v0"},
                                     {"GIT_CONFIG_KEY_1", "k1"},
                                     {"GIT_CONFIG_VALUE_1", "v1"}}));
  EXPECT_EQ(crypto::base64_decode(relay_credential("tok")), "x-access-token:tok");

  // The relayed program keeps git's variables and loses the owner's token.
  process::Command cmd("claude");
  cmd.env("GH_TOKEN", "secret").env("GITHUB_TOKEN", "secret");
  apply_git_relay_env(cmd, *pairs);
  EXPECT_FALSE(cmd.env_value("GH_TOKEN"));
  EXPECT_FALSE(cmd.env_value("GITHUB_TOKEN"));
  EXPECT_EQ(cmd.env_value("GIT_CONFIG_COUNT"), "3");
  EXPECT_EQ(cmd.env_value("GIT_CONFIG_VALUE_2"), "ssh://git@github.com/acme/tool");
}

using MapStore = pellakin::testing::MemorySecretStore;

TEST(GitHubAccess, TokenFromTheDeviceSignInElseGh) {
  testing::TempDir dir;
  dir.write("gh", "#!/bin/sh\n[ \"$1 $2\" = 'auth token' ] && printf '  from-gh \\n'\n", 0700);
  MapStore store;
  store.values[".engine.github-device"] = " stored ";
  EXPECT_EQ(github_token(&store, dir.path().string()), " stored ");
  store.values[".engine.github-device"] = "";
  EXPECT_EQ(github_token(&store, dir.path().string()), "from-gh");
  EXPECT_EQ(github_token(nullptr, "/nonexistent"), std::nullopt);
}

}  // namespace
}  // namespace pellakin::turn
