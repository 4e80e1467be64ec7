#include "engine/src/pipeline/shell_scan.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "base/text/shell_word.hpp"

namespace pellakin::pipeline {
namespace {

namespace stdfs = std::filesystem;
using Commands = std::vector<ShellCommand>;

TEST(ShellScan, SplitsCommandsAndWordsAsAShellReadsThem) {
  struct Case {
    std::string text;
    Commands commands;
  };
  const Case cases[] = {
      {"cd ../other && git push", {{"cd", "../other"}, {"git", "push"}}},
      {"echo \"\" x", {{"echo", "", "x"}}},
      {"git commit -m 'a \\ \"b\"'", {{"git", "commit", "-m", "a \\ \"b\""}}},
      {"ls \\\n-la; pwd | wc", {{"ls", "-la"}, {"pwd"}, {"wc"}}},
      {"echo \"a\\\"b\" c\\ d", {{"echo", "a\"b", "c d"}}},
      {"(cd x) {y}", {{"cd", "x)", "y}"}}},
      {"( cd x ) && { y; }", {{"cd", "x"}, {"y"}}},
      {"a\u00a0b ;; \n", {{"a", "b"}}},
      {"echo 'open", {{"echo", "open"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::split_shell_commands(c.text), c.commands) << c.text;
  EXPECT_EQ(skip_command_prefix({"A=1", "B=2", "sudo", "git", "push"}), (std::vector<std::string>{"git", "push"}));
  EXPECT_EQ(skip_command_prefix({"--x=1", "git"}), (std::vector<std::string>{"--x=1", "git"}));
  EXPECT_EQ(skip_command_prefix({"nohup", "", "x"}), (std::vector<std::string>{"", "x"}));
}

TEST(ShellScan, PathWordsBecomeFolders) {
  testing::TempDir dir;
  const stdfs::path home = dir / "home";
  stdfs::create_directories(home / "proj" / "src");
  std::ofstream(home / "proj" / "src" / "main.c") << "x";
  const stdfs::path root = stdfs::canonical(home);

  EXPECT_EQ(expand_home_word("~", home), home);
  EXPECT_EQ(expand_home_word("$HOME/proj", home), home / "proj");
  EXPECT_EQ(expand_home_word("${HOME}/proj", home), home / "proj");
  for (const char* refused : {"~bob/x", "$OTHER/x", "*.c", "`pwd`"}) {
    EXPECT_EQ(expand_home_word(refused, home), std::nullopt) << refused;
  }
  EXPECT_EQ(resolve_folder_word("src/main.c", home / "proj", home), root / "proj" / "src");
  EXPECT_EQ(resolve_folder_word("src/missing/deeper", home / "proj", home), root / "proj" / "src");
  EXPECT_EQ(resolve_folder_word("../proj/missing/..", home / "proj", home), std::nullopt);
  EXPECT_EQ(resolve_existing_folder("~/proj", dir.path(), home), root / "proj");
  EXPECT_EQ(resolve_existing_folder("proj/src/main.c", home, home), std::nullopt);

  FolderFlags list;
  add_folder_flag(list, "/a", 1);
  add_folder_flag(list, "/b", 0);
  add_folder_flag(list, "/a", 2);
  EXPECT_EQ(list, (FolderFlags{{"/a", 3}, {"/b", 0}}));
}

TEST(ShellScan, PullRequestAddressesAndActionRanks) {
  EXPECT_EQ(find_pr_addresses("see https://github.com/o/r.x/pull/7 and https://github.com/a_b/c-d/pull/12."),
            (std::vector<PrAddress>{{"o/r.x", 7}, {"a_b/c-d", 12}}));
  EXPECT_EQ(find_pr_addresses("https://github.com/o/r/pull/123456789012345678901 https://gitlab.com/o/r/pull/1"),
            std::vector<PrAddress>{});
  EXPECT_EQ(pr_action_rank("opened"), 1);
  EXPECT_EQ(pr_action_rank("closed"), 2);
  EXPECT_EQ(pr_action_rank("merged"), 3);
  EXPECT_EQ(pr_action_rank("seen"), std::nullopt);
  EXPECT_EQ(pr_action_rank("Merged"), std::nullopt);
}

}  // namespace
}  // namespace pellakin::pipeline
