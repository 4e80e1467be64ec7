// The push commands, the policy's reasons and git's report format of a refusal; the ancestry
// walk against real repositories.
#include "engine/src/coding_git/push_policy.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {
namespace {

const std::string zero(40, '0');
const std::string one(40, '1'), two(40, '2');

std::string command(const std::string& old_id, const std::string& new_id, const std::string& ref,
                    const std::string& caps = "") {
  std::string payload = old_id + " " + new_id + " " + ref;
  if (!caps.empty()) payload += std::string(1, '\0') + caps;
  return pkt_line(payload + "\n");
}

TEST(PushPolicy, ReadsCommandsAndCapabilitiesUpToTheFlush) {
  auto push = git_push_policy(command(one, two, "refs/heads/a b", "report-status side-band-64k") +
                              command(zero, two, "refs/heads/c", "ignored") + "0000PACK...");
  ASSERT_TRUE(push.has_value()) << push.error();
  ASSERT_EQ(push->commands.size(), 2u);
  EXPECT_EQ(push->commands[0].ref_name, "refs/heads/a b");
  EXPECT_EQ(push->commands[1].old_id, zero);
  EXPECT_EQ(push->capabilities, (std::vector<std::string>{"report-status", "side-band-64k"}));
  auto probe = git_push_policy("0000");
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(probe->commands.empty());
}

TEST(PushPolicy, UnreadableShallowAndSignedPushes) {
  struct Case {
    std::string bytes;
    std::string reason;
  };
  const std::string unreadable = "the push could not be read";
  for (const auto& c : {
           Case{command(one, two, "refs/heads/x"), unreadable},  // no flush
           Case{"0003", unreadable},
           Case{"zzzz", unreadable},
           Case{"00ff" + std::string(10, 'a'), unreadable},  // past the end
           Case{command(one.substr(1), two, "refs/heads/x") + "0000", unreadable},
           Case{command(one, two, "refs/heads/\x01x") + "0000", unreadable},
           Case{command(one, two, "") + "0000", unreadable},
           Case{pkt_line("shallow " + one + "\n") + command(one, two, "refs/heads/x") + "0000",
                "pushes from a shallow clone are not allowed here"},
           Case{pkt_line("push-cert" + std::string(1, '\0') + "report-status\n") + "0000",
                "signed pushes are not allowed here"},
           Case{std::string(push_commands_window, 'x'), unreadable},
       }) {
    auto push = git_push_policy(c.bytes);
    ASSERT_FALSE(push.has_value()) << c.bytes.substr(0, 60);
    EXPECT_EQ(push.error(), c.reason);
  }
  // A length may carry one "+".
  EXPECT_TRUE(git_push_policy("+" + command(one, two, "refs/heads/x").substr(1) + "0000").has_value());
}

TEST(PushPolicy, ReasonsPerUpdate) {
  auto reasons = [](std::vector<std::string> commands) {
    std::string bytes;
    for (auto& c : commands) bytes += c;
    return push_update_reasons(*git_push_policy(bytes + "0000"), "feature");
  };
  using R = std::vector<std::optional<std::string>>;
  EXPECT_EQ(reasons({command(one, two, "refs/heads/feature")}), (R{std::nullopt}));
  EXPECT_EQ(reasons({command(zero, two, "refs/heads/feature")}), (R{std::nullopt}));
  EXPECT_EQ(reasons({command(one, zero, "refs/heads/feature")}), (R{"deleting the branch is not allowed"}));
  EXPECT_EQ(reasons({command(one, zero, "refs/heads/other")}), (R{"only the project's branch may be pushed"}));
  EXPECT_EQ(reasons({command(one, two, "refs/tags/feature")}), (R{"only the project's branch may be pushed"}));
  EXPECT_EQ(reasons({command(one, two, "refs/heads/feature"), command(one, two, "refs/heads/other")}),
            (R{"one update per push", "only the project's branch may be pushed"}));
}

TEST(PushPolicy, RefusalReportsInGitsFormat) {
  auto push = *git_push_policy(command(one, two, "refs/heads/feature", "report-status") +
                               command(one, two, "refs/heads/x") + "0000");
  std::vector<std::optional<std::string>> reasons{std::nullopt, "only the project's branch may be pushed"};
  EXPECT_EQ(git_push_refusal(reasons, push, "feature"),
            "000eunpack ok\n"
            "003dng refs/heads/feature refused with the rest of this push\n"
            "003cng refs/heads/x only the project's branch may be pushed\n"
            "0000");
  push.capabilities = {"side-band-64k"};
  std::string banded = git_push_refusal(reasons, push, "feature");
  std::string message =
      "Refused on this computer before reaching GitHub. Allowed here: a normal push that moves feature forward (git "
      "pull --rebase origin feature, then git push origin HEAD:feature from the project folder). Not allowed: a "
      "forced push, deleting a branch or tag, any other branch or tag. For anything else, hand the work to Dev in one "
      "task.\n";
  EXPECT_EQ(banded.substr(0, 4 + 1 + message.size()), pkt_line("\x02" + message));
  EXPECT_TRUE(banded.ends_with("0000" "0000"));
  EXPECT_EQ(banded[4 + 1 + message.size() + 4], '\x01');
  EXPECT_EQ(git_push_error("signed pushes are not allowed here", "feature", false),
            pkt_line("ERR signed pushes are not allowed here. " + message));
  EXPECT_EQ(git_push_error("signed pushes are not allowed here", "feature", true),
            pkt_line("\x03" "ERR signed pushes are not allowed here. " + message));
  std::string shallow = pkt_line("shallow " + one + "\n") + command(one, two, "refs/heads/x", "side-band-64k") + "0000";
  EXPECT_TRUE(push_asks_side_band(shallow));
  EXPECT_FALSE(push_asks_side_band(pkt_line("shallow " + one + "\n") + command(one, two, "refs/heads/x") + "0000"));
}

// A workspace with a merge history; the relay's check repository borrows its objects.
class FastForward : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = testing::make_repo(dir_ / "ws");
    config_.git_program = "/usr/bin/git";
    config_.check_repo = dir_ / "check.git";
    testing::git(dir_.path(), {"init", "-q", "--bare", config_.check_repo.string()});
    config_.workspace_objects = repo_ / ".git/objects";
    // The walk's borrowed objects folder is made here, as the relay's folder holds it.
    config_.relay_dir = dir_.path();
    config_.branch = "main";
  }
  std::string rev(const std::string& what) {
    auto out = testing::git(repo_, {"rev-parse", what});
    return out.substr(0, 40);
  }
  std::string commit(const std::string& message) {
    testing::git(repo_, {"commit", "-q", "--allow-empty", "-m", message});
    return rev("HEAD");
  }
  bool check(const std::string& old_id, const std::string& new_id) {
    return rt::block_on(fast_forward_check(old_id, new_id, config_));
  }

  testing::TempDir dir_;
  std::filesystem::path repo_;
  GitRelayConfig config_;
};

TEST_F(FastForward, AncestorsThroughAllParentsAndNothingElse) {
  std::string base = rev("HEAD");
  testing::git(repo_, {"checkout", "-q", "-b", "side"});
  std::string side = commit("side");
  testing::git(repo_, {"checkout", "-q", "main"});
  commit("main one");
  testing::git(repo_, {"merge", "-q", "--no-ff", "-m", "merge", "side"});
  std::string merged = commit("after merge");
  EXPECT_TRUE(check(base, merged));
  EXPECT_TRUE(check(side, merged));  // reached only through the merge's second parent
  EXPECT_FALSE(check(merged, base));
  EXPECT_FALSE(check(merged, merged));
  testing::git(repo_, {"checkout", "-q", "--orphan", "lone"});
  std::string lone = commit("lone");
  EXPECT_FALSE(check(base, lone));
  EXPECT_FALSE(check(base, std::string(40, 'f')));  // missing objects count as absent
  EXPECT_FALSE(check(std::string(64, 'a'), std::string(64, 'b')));
}

TEST_F(FastForward, JudgingAPushWalksOnlyForAMove) {
  std::string base = rev("HEAD");
  std::string next = commit("next");
  auto verdict = [&](const std::string& bytes) { return rt::block_on(judge_push(bytes, false, config_)); };
  auto moved = verdict(command(base, next, "refs/heads/main", "report-status side-band-64k") + "0000");
  ASSERT_TRUE(std::holds_alternative<PushLetThrough>(moved));
  auto accepted = std::get<PushLetThrough>(moved).accepted;
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->new_id, next);
  EXPECT_TRUE(accepted->side_band);
  auto forced = verdict(command(next, base, "refs/heads/main") + "0000");
  ASSERT_TRUE(std::holds_alternative<std::string>(forced));
  EXPECT_NE(std::get<std::string>(forced).find("ng refs/heads/main not a fast-forward\n"), std::string::npos);
  auto probe = verdict("0000");
  ASSERT_TRUE(std::holds_alternative<PushLetThrough>(probe));
  EXPECT_FALSE(std::get<PushLetThrough>(probe).accepted.has_value());
  auto encoded = rt::block_on(judge_push(command(base, next, "refs/heads/main") + "0000", true, config_));
  ASSERT_TRUE(std::holds_alternative<std::string>(encoded));
  EXPECT_TRUE(std::get<std::string>(encoded).find("ERR the push could not be read. ") == 4);
}

}  // namespace
}  // namespace pellakin::coding_git
