#include "engine/src/approvals/command_prefix.hpp"

#include <gtest/gtest.h>

#include "engine/src/approvals/truncate.hpp"

namespace pellakin::approvals {
namespace {

TEST(CommandRulePrefix, Table) {
  struct Case {
    const char* command;
    std::optional<std::string> prefix;
  } cases[] = {
      {"git status --short", "git status"},
      {"git push origin main", std::nullopt},
      {"/usr/bin/git log", "/usr/bin/git log"},
      {"npm run test -- --watch", "npm run test"},
      {"npm install left-pad", std::nullopt},
      {"npm run", std::nullopt},
      {"python3 -m pytest -q", "python3 -m pytest"},
      {"python3.12 -m mypy src", "python3.12 -m mypy"},
      {"python3 script.py", std::nullopt},
      {"python3 -m pip install x", std::nullopt},
      {"node20 -m x", "node20 -m x"},
      {"pip3 list", "pip3 list"},
      {"pip install x", std::nullopt},
      {"CI=1 NO_COLOR=1 go test", "go test"},
      {"FOO=1 go test", std::nullopt},
      {"CI=1", std::nullopt},
      {"ls -la", "ls"},
      {"sudo ls", std::nullopt},
      {"rm -rf x", std::nullopt},
      {"./build.sh --fast", "./build.sh"},
      {"echo $HOME", std::nullopt},
      {"a && b", std::nullopt},
      {"cat x | wc", std::nullopt},
      {"ls\nrm x", std::nullopt},
      {"git 'status'", std::nullopt},
      {"'git' status", std::nullopt},
      {"make -j4", std::nullopt},
      {"make build", "make build"},
      {"go test ./...", "go test"},
      {"go run .", std::nullopt},
      {"go +x build", std::nullopt},
      {"git commit -m 'x", std::nullopt},
      {"cargo publish", std::nullopt},
      {"yarn run-script lint", "yarn run-script lint"},
      {"uv run pytest", std::nullopt},
      {"-x ls", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(command_rule_prefix(c.command), c.prefix) << c.command;
}

TEST(CommandRulePrefix, ShellWordsJoinQuotedParts) {
  auto words = shell_words("\"a\"b'c d' '' x");
  ASSERT_TRUE(words);
  ASSERT_EQ(words->size(), 3u);
  EXPECT_EQ((*words)[0].text, "abc d");
  EXPECT_FALSE((*words)[0].plain);
  EXPECT_EQ((*words)[1].text, "");
  EXPECT_TRUE((*words)[2].plain);
  EXPECT_FALSE(shell_words("a 'b"));
  EXPECT_FALSE((*shell_words("a*b"))[0].plain);
}

struct Record {
  std::string kind;
  std::string detail;
  std::optional<std::string> command_prefix;
};

TEST(CommandRulePrefix, ApprovalRecordsOfKindCommandOnly) {
  EXPECT_EQ(approval_with_command_prefix(Record{"command", "git diff x", "stale"}).command_prefix, "git diff");
  EXPECT_EQ(approval_with_command_prefix(Record{"command", "sudo x", "stale"}).command_prefix, std::nullopt);
  EXPECT_EQ(approval_with_command_prefix(Record{"tool", "git diff", "kept"}).command_prefix, "kept");
}

TEST(Truncation, CutsOnCharacterBoundaries) {
  EXPECT_EQ(truncate_with_byte_count(""), "");
  std::string exact(4096, 'a');
  EXPECT_EQ(truncate_with_byte_count(exact), exact);
  EXPECT_EQ(truncate_with_byte_count(exact + "b"), exact + "\n\u2026 [1 more bytes not shown]");
  std::string straddling = std::string(4095, 'a') + "\u20ac" + "tail";  // 3-byte character at 4095
  EXPECT_EQ(truncate_with_byte_count(straddling), std::string(4095, 'a') + "\n\u2026 [7 more bytes not shown]");
  std::string four = std::string(198, 'a') + "\U0001F600";  // byte 200 falls inside it
  EXPECT_EQ(truncate_to_string(four, 200), std::string(198, 'a'));
  EXPECT_EQ(truncate_to_string("abc", 0), "");
  EXPECT_EQ(truncate_to_string("abc", 10), "abc");
}

}  // namespace
}  // namespace pellakin::approvals
