#include "engine/src/approvals/allowed_command.hpp"

#include <gtest/gtest.h>

namespace pellakin::approvals {
namespace {
const std::string printable = "An allowed command must be printable ASCII on one line";
const std::string length = "An allowed command must be 1 to 80 characters";
std::string too_much(const std::string& c) { return "\"" + c + "\" would allow too much: add the subcommand too"; }
std::string contains(char c) { return std::string("An allowed command must not contain ") + c; }
}  // namespace

TEST(AllowedCommand, NormalFormsThatPass) {
  struct {
    std::string entry, command;
  } cases[] = {
      {"Bash(npm run build:*)", "npm run build"},
      {"Bash(  git   status  )", "git status"},
      {"  pnpm    test   --watch ", "pnpm test --watch"},
      {"git status", "git status"},
      {"GIT", "GIT"},  // the comparison keeps case
      {"rm -r build", "rm -r build"},
      {"docker ps", "docker ps"},
      {"find . -name x", "find . -name x"},
      {"cargo\xc2\xa0test", "cargo test"},  // a no-break space is white space too
      {std::string(80, 'a'), std::string(80, 'a')},
  };
  for (auto& c : cases) {
    auto got = validate_allowed_command(c.entry);
    ASSERT_TRUE(got) << c.entry << ": " << got.error();
    EXPECT_EQ(*got, c.command);
  }
}

TEST(AllowedCommand, RefusalsAndTheirTexts) {
  struct {
    std::string entry, message;
  } cases[] = {
      {"git", too_much("git")},
      {"  rm  ", too_much("rm")},
      {"-rf", too_much("-rf")},
      {"Bash(bash:*)", too_much("bash")},
      {".", too_much(".")},
      {"find", too_much("find")},
      {"awk", too_much("awk")},
      {"sed", too_much("sed")},
      {"ssh", too_much("ssh")},
      {"docker", too_much("docker")},
      {"rsync", too_much("rsync")},
      {"git status; rm -rf /", contains(';')},
      {"Bash(npm run build", contains('(')},
      {"echo a|b", contains('|')},
      {"ls ~", contains('~')},
      {"a=b c", contains('=')},
      {"a && b", contains('&')},
      {std::string(81, 'a'), length},
      {"", length},
      {"   ", length},
      {"Bash()", length},
      {"Bash(:*)", length},
      {"git\tstatus", printable},  // refused before white space is joined
      {"git status\n", printable},
      {"caf\xc3\xa9 run", printable},
      {"a\x7f", printable},
      {"a\xc2\x85", printable},  // a C1 control character
  };
  for (auto& c : cases) {
    auto got = validate_allowed_command(c.entry);
    ASSERT_FALSE(got) << c.entry;
    EXPECT_EQ(got.error(), c.message) << c.entry;
  }
}

}  // namespace pellakin::approvals
