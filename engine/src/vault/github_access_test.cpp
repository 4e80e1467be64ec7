#include "engine/src/vault/github_access.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/vault_engine.hpp"

namespace pellakin::vault {
namespace {

using pellakin::testing::VaultEngine;

TEST(GitHubCliStatus, FromWhatGhAnswers) {
  struct Case {
    std::string what;
    std::optional<std::string> gh;  // the script, none for no gh at all
    std::string json;
  };
  const std::string signed_in = "#!/bin/sh\n[ \"$1\" = auth ] && exit 0\n";
  const std::vector<Case> cases = {
      {"no gh", std::nullopt,
       R"({"installed":false,"signedIn":false,"user":null,"hint":"Install the GitHub CLI (gh) to use this connector."})"},
      {"signed out", "#!/bin/sh\nexit 1\n",
       R"({"installed":true,"signedIn":false,"user":null,"hint":"Sign in with `gh auth login` in a terminal."})"},
      {"login query fails", signed_in + "exit 1\n", R"({"installed":true,"signedIn":true,"user":null,"hint":null})"},
      {"login blank", signed_in + "echo '   '\n", R"({"installed":true,"signedIn":true,"user":null,"hint":null})"},
      {"login", signed_in + "[ \"$*\" = 'api user -q .login' ] && printf 'octocat\\n'\n",
       R"({"installed":true,"signedIn":true,"user":"octocat","hint":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VaultEngine e;
    if (c.gh) e.tool("gh", *c.gh);
    EXPECT_EQ(json::write(github_cli_status_json(read_github_cli_status(*e.core()))), c.json);
  }
}

TEST(SetAgentGitHub, OnNeedsEditOrFullAccessOffIsAlwaysAllowed) {
  VaultEngine e;
  e.add_agent("ro", "readonly");
  e.add_agent("ask", "ask");
  e.add_agent("full", "full");
  auto set = [&](const std::string& id, bool on) {
    return e.core()->with_db([&](sqlite::Database& db) { return set_agent_github_flag(db, id, on); });
  };
  auto flag = [&](const std::string& id) {
    return e.core()->with_db([&](sqlite::Database& db) {
      return db.query_value<int64_t>("SELECT github FROM agents WHERE id = ?1", id).value().value();
    });
  };
  EXPECT_EQ(set("ghost", true).error(), "agent not found");
  EXPECT_EQ(set("ro", true).error(), "GitHub needs edit or full access");
  EXPECT_EQ(set("ask", true).error(), "GitHub needs edit or full access");
  EXPECT_EQ(flag("ro"), 0);
  EXPECT_TRUE(set("ro", false));
  EXPECT_TRUE(set("full", true));
  auto again = set("full", true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->github);
  EXPECT_EQ(flag("full"), 1);
  EXPECT_TRUE(set("full", false));
  EXPECT_EQ(flag("full"), 0);
}

}  // namespace
}  // namespace pellakin::vault
