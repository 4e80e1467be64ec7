// The claude sign-in check with a scripted keychain tool and a scripted claude that renews the
// stored expiry.
#include "engine/src/turn/claude/claude_credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::turn {
namespace {


TEST(ClaudeExpiry, OnlyAnIntegerExpiryCounts) {
  struct Case {
    std::string text;
    std::optional<int64_t> margin;
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  for (const auto& c : {Case{R"( {"claudeAiOauth":{"expiresAt":5000,"accessToken":"x"}} )", 4000},
                        Case{R"({"claudeAiOauth":{"expiresAt":500}})", -500},
                        Case{R"({"claudeAiOauth":{"expiresAt":5000.5}})", std::nullopt},
                        Case{R"({"claudeAiOauth":{"expiresAt":"5000"}})", std::nullopt},
                        Case{R"({"claudeAiOauth":{"expiresAt":18446744073709551615}})", std::nullopt},
                        Case{R"({"claudeAiOauth":{}})", std::nullopt}, Case{"not json", std::nullopt},
                        Case{R"({"claudeAiOauth":{"expiresAt":9223372036854775807}})", max - 1000}}) {
    EXPECT_EQ(read_claude_expiry_margin(c.text, 1000), c.margin) << c.text;
  }
  EXPECT_EQ(read_claude_expiry_margin(R"({"claudeAiOauth":{"expiresAt":9223372036854775807}})", -10), max);
}

class ClaudeRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keychain tool prints the stored item; the claude stand-in renews it by an hour and
    // logs its start and whether a GitHub token reached it.
    dir_.write("security", "#!/bin/sh\n[ \"$1 $3 $4\" = 'find-generic-password Claude Code-credentials -w' ] || exit 9\n"
                           "exec cat \"$(dirname \"$0\")/creds.json\"\n",
               0700);
    dir_.write("claude",
               "#!/bin/sh\nd=$(dirname \"$0\")\necho \"start ${GH_TOKEN:-none} $DISABLE_AUTOUPDATER\" >> \"$d/log\"\n"
               "sleep 0.2\nprintf '{\"claudeAiOauth\":{\"expiresAt\":%s}}' $(( $(date +%s) * 1000 + 3600000 )) "
               "> \"$d/creds.json\"\n",
               0700);
    how_.claude_program = "claude";
    how_.search_path = dir_.path().string() + ":/usr/bin:/bin";
    how_.keychain_program = (dir_ / "security").string();
  }
  void expires_in(int64_t ms) {
    dir_.write("creds.json", "{\"claudeAiOauth\":{\"expiresAt\":" + std::to_string(now_unix_ms() + ms) + "}}");
  }
  std::string log() { return std::filesystem::exists(dir_ / "log") ? testing::read_file(dir_ / "log") : ""; }

  testing::TempDir dir_;
  ClaudeSignIn how_;
};

TEST_F(ClaudeRefreshTest, RefreshesOnlyBelowTheThreshold) {
  expires_in(3'600'000);
  EXPECT_FALSE(rt::block_on(refresh_claude_credentials(how_, claude_check_threshold_ms)));
  EXPECT_EQ(log(), "");

  ::setenv("GH_TOKEN", "owner-token", 1);
  expires_in(-1000);  // already expired
  EXPECT_TRUE(rt::block_on(refresh_claude_credentials(how_, claude_check_threshold_ms)));
  ::unsetenv("GH_TOKEN");
  EXPECT_EQ(log(), "start none 1\n");

  // No stored item: nothing is tried.
  std::filesystem::remove(dir_ / "creds.json");
  EXPECT_FALSE(rt::block_on(refresh_claude_credentials(how_, claude_check_threshold_ms)));
  EXPECT_EQ(log(), "start none 1\n");
}

TEST_F(ClaudeRefreshTest, TwoTurnsTogetherRefreshOnce) {
  expires_in(60'000);
  auto both = [&]() -> rt::Task<std::tuple<bool, bool>> {
    auto a = refresh_claude_credentials(how_, claude_check_threshold_ms);
    auto b = refresh_claude_credentials(how_, claude_check_threshold_ms);
    co_return co_await rt::all(std::move(a), std::move(b));
  };
  auto [first, second] = rt::block_on(both());
  EXPECT_NE(first, second);  // one renewed it, the other found it renewed
  EXPECT_EQ(log(), "start none 1\n");
}

TEST_F(ClaudeRefreshTest, AProgramThatCannotStartLeavesTheExpiry) {
  expires_in(1000);
  how_.claude_program = (dir_ / "missing-claude").string();
  EXPECT_FALSE(rt::block_on(refresh_claude_credentials(how_, claude_check_threshold_ms)));
}

// The sign-in file of the program's own folder is read only while nobody else can open it.
TEST(ClaudeCredentialsFile, OnlyTheOwnersClosedRegularFileIsRead) {
  testing::TempDir dir;
  const std::string text = R"({"claudeAiOauth":{"expiresAt":5000}})";
  dir.write("creds.json", text, 0600);
  std::filesystem::create_symlink(dir / "creds.json", dir / "link.json");
  ClaudeSignIn how;
  how.keychain_program = (dir / "no-keychain").string();
  auto read = [&](const std::string& name) {
    how.credentials_file = dir / name;
    return rt::block_on(read_claude_credentials(how));
  };
  EXPECT_EQ(read("creds.json"), text);
  EXPECT_EQ(read("link.json"), std::nullopt);
  EXPECT_EQ(read("missing.json"), std::nullopt);
  for (auto mode : {std::filesystem::perms::group_read, std::filesystem::perms::others_write}) {
    std::filesystem::permissions(dir / "creds.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | mode);
    EXPECT_EQ(read("creds.json"), std::nullopt) << static_cast<int>(mode);
  }
}

}  // namespace
}  // namespace pellakin::turn
