#include "engine/src/turn/claude/side_question_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/rt/runtime.hpp"
#include "engine/src/turn/claude/claude_json_call.hpp"
#include "engine/src/turn/claude/one_shot_call.hpp"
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

// A claude found nowhere on the engine's search path is never started by its bare name (a lookup
// at the start, or inside the walls, could find another there): each call says it is not found.
TEST(UserProgramCalls, AClaudeFoundNowhereStartsNothing) {
  LaunchFixture f;
  const std::string nowhere = "pk-claude-nowhere", missing = nowhere + ": program not found";
  f.core().claude_program = nowhere;
  auto agent = f.agent("a1");
  for (bool sandboxed : {false, true}) {
    agent.coding.enabled = agent.coding.sandbox = sandboxed;
    auto command = side_question_command(f.core(), agent, f.workspace(), db::Settings{}, f.sandbox_program());
    EXPECT_EQ(command ? "a command" : command.error(), missing) << (sandboxed ? "sandboxed" : "unsandboxed");
  }
  auto asked = rt::block_on(run_cli_with_timeout(f.core_ptr(), CliCall{}));
  EXPECT_EQ(asked ? "an answer" : asked.error(), missing);
  OneShotCall call;
  call.program = nowhere;
  auto answered = one_shot_cli_call(call);
  EXPECT_EQ(answered ? "an answer" : answered.error(), "The claude CLI could not start");
}

}  // namespace
}  // namespace pellakin::turn
