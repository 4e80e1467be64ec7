#include "engine/src/pipeline/command_masks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/src/rt/redact.hpp"

namespace pellakin::pipeline {
namespace {

TEST(CommandMasks, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"git clone https://me:s3cr3tvalue@github.com/o/r.git", "git clone https://***@github.com/o/r.git"},
      {"git clone https://github.com/o/r.git", "git clone https://github.com/o/r.git"},
      {"mysql --password=\"two words\" db", "mysql --password=*** db"},
      {"tool --password hunter2 --verbose", "tool --password *** --verbose"},
      {"tool --TOKEN=abc123", "tool --TOKEN=***"},
      {"cli -api-key 'k e y' next", "cli -api-key *** next"},
      {"mysql -uroot -phunter2 db", "mysql -uroot -p*** db"},
      {"mysql -p hunter2", "mysql -p hunter2"},  // a separate word after -p is not covered
      {"-phunter2 at start", "-phunter2 at start"},
      {"GITHUB_TOKEN=abcdef make", "GITHUB_TOKEN=*** make"},
      {"env api_key=xyz run", "env api_key=*** run"},
      {"PATH=/usr/bin:/bin ls", "PATH=/usr/bin:/bin ls"},
      {"export DB_PASS='a b c' && go", "export DB_PASS=*** && go"},
      // The URL loses its credentials first, then the whole assignment value goes.
      {"REPO_TOKEN=https://u:p@host/x", "REPO_TOKEN=***"},
      // Beyond the four: user:password, sshpass, basic credentials.
      {"curl -u alice:wonderland https://x", "curl -u alice:*** https://x"},
      {"curl --user=alice:wonderland https://x", "curl --user=alice:*** https://x"},
      {"curl -u alice https://x", "curl -u alice https://x"},
      {"sshpass -p hunter2 ssh host", "sshpass -p *** ssh host"},
      {"sshpass -e -p 'pa ss' ssh host", "sshpass -e -p *** ssh host"},
      {"curl -H 'Authorization: Basic YWxpY2U6d29uZGVy' x", "curl -H 'Authorization: Basic ***' x"},
      // Words are joined with single spaces first.
      {"  ls   -la\t\tsrc  ", "ls -la src"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_command_line(c.in), c.want) << c.in;
}

TEST(CommandMasks, RegisteredSecretsGoFirstAndLongLinesAreCut) {
  rt::register_secrets(std::string("plain-registered-value-42"));
  EXPECT_EQ(mask_command_line("echo plain-registered-value-42"), "echo [REDACTED]");
  std::string line = mask_command_line("echo " + std::string(300, 'a'));
  EXPECT_EQ(line, "echo " + std::string(195, 'a') + "\u2026");
}

TEST(CommandMasks, AtMostTwentyCommands) {
  std::vector<std::string> many(25, "ls");
  EXPECT_EQ(summarize_commands(many).size(), 20u);
  EXPECT_EQ(summarize_commands({"a  b"}), std::vector<std::string>{"a b"});
}

}  // namespace
}  // namespace pellakin::pipeline
