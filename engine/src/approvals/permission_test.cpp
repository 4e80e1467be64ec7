#include "engine/src/approvals/permission.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/test_engine.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::approvals {
namespace {

using pellakin::testing::TestEngine;

struct Commands : ::testing::Test {
  TestEngine engine;
  Commands() { engine.add_agent(pellakin::testing::AgentSpec{.id = "a", .name = "A", .access = "ask"}); }
  PermissionVerdict run(std::string command, ThreadSelector thread = ThreadSelector::no_thread(),
                        std::string agent = "a") {
    return handle_permission_request(*engine.core(), agent, thread,
                                     {.title = "Bash", .detail = std::move(command), .options = {}, .rule_kind = "",
                                      .kind = "command"});
  }
  static std::string reply(const PermissionVerdict& v) {
    if (auto* j = std::get_if<Json>(&v)) return json::write(*j);
    if (auto* f = std::get_if<Failed>(&v)) return "failed: " + f->text;
    return "pending";
  }
};

TEST_F(Commands, LengthIsMeasuredAfterRedaction) {
  EXPECT_EQ(reply(run(std::string(4095, 'x'))), "pending");
  EXPECT_EQ(reply(run(std::string(4096, 'x'))),
            R"({"result":{"behavior":"deny","message":"Command is too long to approve"}})");
  // 30 bytes of token become "[REDACTED]": a line just over the limit passes after redaction.
  std::string token = "ghp_" + std::string(36, 'q');
  EXPECT_EQ(reply(run("echo " + token + " " + std::string(4096 - 6 - token.size(), 'x'))), "pending");
}

TEST_F(Commands, RulesAndGrants) {
  engine.exec("INSERT INTO approval_rules (agent_id, tool, created_at, kind) VALUES ('a', '$ git status', 1, 'command-prefix')");
  EXPECT_EQ(reply(run("git status")), R"({"result":{"behavior":"allow"}})");
  EXPECT_EQ(reply(run("git status; rm -rf x")), "pending");
  // An exact grant never matches a command that holds a secret.
  std::string secret = "curl -H 'Authorization: Bearer abcdefghijklmnop' x";
  add_session_grant({std::nullopt, "a", rt::redact_secrets(secret), "command-exact"});
  EXPECT_EQ(reply(run(secret)), "pending");
  add_session_grant({std::nullopt, "a", "ls | wc", "command-exact"});
  EXPECT_EQ(reply(run("ls | wc")), R"({"result":{"behavior":"allow"}})");
  // With several running tasks and no task given, no grant is looked at.
  EXPECT_EQ(reply(run("ls | wc", ThreadSelector::undecided())), "pending");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM approvals WHERE thread_id IS NULL"), "3");
  // A missing agent goes to the rules, then to the owner: a stored approval needs the agent.
  EXPECT_EQ(reply(run("ls", ThreadSelector::no_thread(), "gone")).substr(0, 8), "failed: ");
}

TEST(AllowedCommands, NormalisedDeduplicatedAndCapped) {
  std::vector<std::string> entries{"npm test", "Bash(npm test)", "rm;", "bash"};
  for (int i = 0; i < 60; ++i) entries.push_back("make t" + std::to_string(i));
  auto kept = normalize_allowed_commands(entries);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept[0], "npm test");
  EXPECT_EQ(kept[1], "make t0");
}

TEST(SimpleCommand, ShellSyntaxIsRefused) {
  EXPECT_EQ(split_simple_command("  git  log -n 3 "), (std::vector<std::string>{"git", "log", "-n", "3"}));
  for (std::string bad : {"a;b", "a&b", "a|b", "a<b", "a>b", "`a`", "$A", "(a)", "{a}", "a\\b", "a\nb", "a\rb"})
    EXPECT_FALSE(split_simple_command(bad)) << bad;
}

}  // namespace
}  // namespace pellakin::approvals
