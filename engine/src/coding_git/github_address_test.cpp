#include "engine/src/coding_git/github_address.hpp"

#include <gtest/gtest.h>

namespace pellakin::coding_git {
namespace {

TEST(GitHubRemote, SlugsOfEveryAddressForm) {
  struct Case {
    const char* remote;
    std::optional<std::string> slug;
  };
  for (const auto& c : {Case{"https://github.com/acme/tool.git", "acme/tool"},
                        Case{" git@github.com:acme/tool.git\n", "acme/tool"},
                        Case{"ssh://git@github.com/acme/tool", "acme/tool"},
                        Case{"https://github.com/acme/tool/", "acme/tool"},
                        Case{"http://github.com/acme/tool", "acme/tool"},
                        Case{"git://github.com/acme/tool.git.git", "acme/tool"},
                        Case{"https://x:tok@github.com/acme/tool", "acme/tool"},
                        Case{"https://gitlab.com/acme/tool.git", std::nullopt},
                        Case{"https://github.com/acme", std::nullopt},
                        Case{"https://github.com/acme/tool/extra", std::nullopt},
                        Case{"https://github.com.evil.example/acme/tool", std::nullopt}}) {
    EXPECT_EQ(github_remote_slug(c.remote), c.slug) << c.remote;
  }
}

TEST(GitHubRemote, WebAddressesOfHttpsSshAndScpFormsOnly) {
  struct Case {
    const char* remote;
    std::optional<std::string> web;
  };
  for (const auto& c : {Case{"https://github.com/acme/tool.git", "https://github.com/acme/tool"},
                        Case{"git@github.com:acme/tool.git", "https://github.com/acme/tool"},
                        Case{"ssh://git@github.com/acme/tool", "https://github.com/acme/tool"},
                        Case{"http://github.com/acme/tool", std::nullopt},
                        Case{"git://github.com/acme/tool", std::nullopt},
                        Case{"https://x@github.com/acme/tool", std::nullopt},
                        Case{"https://github.com/a/b/c", std::nullopt},
                        Case{"https://github.com/acme/..", std::nullopt}}) {
    EXPECT_EQ(github_repo_url(c.remote), c.web) << c.remote;
  }
  for (const char* bad : {"", ".", "..", "a b", "a/b", "é"}) EXPECT_FALSE(valid_repo_part(bad)) << bad;
  EXPECT_TRUE(valid_repo_part("my-repo.v2_x"));
  EXPECT_EQ(github_owner_name("o/r.git.git"), "o/r");
  for (const char* bad : {"o/r/s", "/r", "o/"}) EXPECT_EQ(github_owner_name(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace pellakin::coding_git
