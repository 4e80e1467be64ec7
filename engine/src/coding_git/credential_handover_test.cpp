#include "engine/src/coding_git/credential_handover.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {
namespace {

TEST(CredentialTarget, HttpAddressesNameProtocolAndHostOthersNone) {
  struct Row {
    const char* address;
    std::optional<std::pair<std::string, std::string>> target;
  };
  const Row rows[] = {
      {"https://github.com/octo/project.git", std::pair{"https", "github.com"}},
      {"HTTP://Octo:secret@Git.Example:8443/x?y", std::pair{"http", "git.example:8443"}},
      {"https://token@host/", std::pair{"https", "host"}},
      {"https://", std::nullopt},
      {"ssh://git@github.com/octo/project.git", std::nullopt},
      {"git@github.com:octo/project.git", std::nullopt},
      {"/srv/project.git", std::nullopt},
      {"file:///srv/project.git", std::nullopt},
  };
  for (const auto& row : rows) {
    auto target = credential_target(row.address);
    ASSERT_EQ(target.has_value(), row.target.has_value()) << row.address;
    if (!target) continue;
    EXPECT_EQ(target->protocol, row.target->first) << row.address;
    EXPECT_EQ(target->host, row.target->second) << row.address;
    EXPECT_EQ(target->url, row.address);
  }
}

TEST(CredentialAnswer, OnlyTheResolvedProtocolAndHostGetTheUsersCredential) {
  const CredentialTarget target = *credential_target("https://git.example:8443/octo/project.git");
  struct Row {
    const char* request;
    const char* filled;
    const char* answer;
    bool asks_user;
  };
  const Row rows[] = {
      {"protocol=https\nhost=git.example:8443\npath=octo/project.git\n\n", "username=octo\npassword=pw\nquit=1\n",
       "username=octo\npassword=pw\n", true},
      {"protocol=https\nhost=GIT.example:8443\n\n", "username=octo\npassword=pw\n", "username=octo\npassword=pw\n", true},
      {"protocol=https\nhost=git.example\n\n", "username=octo\npassword=pw\n", "", false},
      {"protocol=http\nhost=git.example:8443\n\n", "username=octo\npassword=pw\n", "", false},
      {"protocol=https\nhost=evil.example\n\n", "username=octo\npassword=pw\n", "", false},
      {"host=git.example:8443\n\n", "username=octo\npassword=pw\n", "", false},
      {"protocol=https\nhost=git.example:8443\n\n", "username=octo\n", "", true},
      {"protocol=https\nhost=git.example:8443\n\n", "", "", true},
  };
  for (const auto& row : rows) {
    bool asked = false;
    std::string answer = credential_answer(row.request, {target}, [&](const CredentialTarget& t) {
      asked = true;
      EXPECT_EQ(t.url, target.url);
      return std::string(row.filled);
    });
    EXPECT_EQ(answer, row.answer) << row.request;
    EXPECT_EQ(asked, row.asks_user) << row.request;
  }
}

// A real git given the hand-over: its fill gets the engine's answer through descriptor 3 and
// none of the user's helpers, another host gets nothing, and its reject reaches nobody.
TEST(HandOverCredential, GitAsksOnlyTheEngineAndOnlyForTheTarget) {
  testing::TempDir home;
  const auto store = home.path() / ".git-credentials";
  testing::put_file(home.path() / ".gitconfig", "[credential]\n\thelper = store\n");
  testing::put_file(store, "https://octo:from-the-store@git.example\n");
  const CredentialTarget target = *credential_target("https://git.example/octo/project.git");
  auto git_with = [&](const std::string& action, const std::string& url, std::atomic<int>& asks) {
    process::Command command("git");
    command.env("HOME", home.path().string()).env("GIT_CONFIG_NOSYSTEM", "1").env("GIT_TERMINAL_PROMPT", "0").cwd("/");
    hand_over_credential(command, {target}, [&](const CredentialTarget&) {
      ++asks;
      return std::string("username=octo\npassword=from-the-engine\n");
    });
    command.args({"credential", action});
    process::RunOptions options;
    options.input = "url=" + url + "\nusername=octo\n" + (action == "fill" ? "" : "password=from-the-engine\n") + "\n";
    options.timeout = std::chrono::seconds(20);
    return process::run(std::move(command), options);
  };
  std::atomic<int> asks = 0;
  auto filled = git_with("fill", "https://git.example/octo/project.git", asks);
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_TRUE(filled->status.success()) << filled->err;
  EXPECT_NE(filled->out.find("password=from-the-engine"), std::string::npos) << filled->out;
  EXPECT_EQ(asks, 1);

  std::atomic<int> other = 0;
  auto elsewhere = git_with("fill", "https://evil.example/x", other);
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->status.success());
  EXPECT_EQ(elsewhere->out.find("password="), std::string::npos) << elsewhere->out;
  EXPECT_EQ(other, 0);

  std::atomic<int> rejects = 0;
  auto rejected = git_with("reject", "https://git.example/octo/project.git", rejects);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejects, 0);
  std::ifstream in(store);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "https://octo:from-the-store@git.example\n");
}

}  // namespace
}  // namespace pellakin::coding_git
