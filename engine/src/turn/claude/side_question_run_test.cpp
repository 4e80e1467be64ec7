#include "engine/src/turn/claude/side_question_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/testing/launch_fixture.hpp"

namespace pellakin::turn {
namespace {

using pellakin::testing::LaunchFixture;
using ::testing::ElementsAreArray;

const std::vector<std::string> kSideArgs = {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                            "--verbose", "--include-partial-messages", "--no-session-persistence",
                                            "--permission-mode", "plan", "--tools", "Read,Grep,Glob"};

TEST(SideQuestionCommand, ARunIsReadOnlyInTheChatsFolderWithTheAgentsOwnModel) {
  LaunchFixture f;
  auto agent = f.agent("a1");
  agent.model = "opus";
  db::Settings settings;
  auto command = side_question_command(f.core(), agent, f.workspace(), settings, f.sandbox_program());
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program(), f.core().claude_program);
  std::vector<std::string> wanted = kSideArgs;
  wanted.insert(wanted.end(), {"--model", "opus"});
  EXPECT_THAT(command->arguments(), ElementsAreArray(wanted));
  EXPECT_EQ(command->working_folder(), f.workspace());
  EXPECT_EQ(command->env_value("PATH"), "/usr/bin:/bin");

  agent.model = "default";
  command = side_question_command(f.core(), agent, f.workspace(), settings, f.sandbox_program());
  ASSERT_TRUE(command);
  EXPECT_THAT(command->arguments(), ElementsAreArray(kSideArgs));
}

TEST(SideQuestionCommand, AnAgentWhoseTurnsRunSandboxedAsksUnderTheSameLauncher) {
  LaunchFixture f;
  auto agent = f.agent("a1");
  agent.coding.enabled = true;
  agent.coding.sandbox = true;
  auto command = side_question_command(f.core(), agent, f.workspace(), db::Settings{}, f.sandbox_program());
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program(), f.sandbox_program());
  const auto& args = command->arguments();
  auto program = std::find(args.begin(), args.end(), f.core().claude_program);
  ASSERT_NE(program, args.end());
  EXPECT_TRUE(std::find(args.begin(), program, "-p") != program);  // the profile comes first
  EXPECT_TRUE(std::equal(kSideArgs.begin(), kSideArgs.end(), program + 1, args.end()));
}

}  // namespace
}  // namespace pellakin::turn
