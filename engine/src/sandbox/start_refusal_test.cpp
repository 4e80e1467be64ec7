#include "engine/src/sandbox/start_refusal.hpp"

#include <gtest/gtest.h>

namespace pellakin::sandbox {
namespace {

// Only the sandbox program's own refusal (its status with its line) is told in our words: a
// step whose own program ends with 71, or prints such a line and fails otherwise, is its own.
TEST(SandboxStartRefusal, OnlyTheSandboxProgramsRefusalIsToldInOurWords) {
  const std::string bound =
      "pk-sandbox-exec: this run cannot start beside the agent's run that is going: the writes of 101 of its runs\n";
  const std::string other = "pk-sandbox-exec: cannot mount the layer of /home/u: Invalid argument\n";
  struct {
    std::optional<int> code;
    std::string output;
    std::optional<std::string> told;
  } cases[] = {
      {71, bound,
       "This agent's run that is going must end first: more of its runs ended meanwhile than its walls can show at "
       "once until it ends, so nothing was done"},
      {71, other, "The sandbox of this agent's runs could not be set up for the check, so nothing was done: try again"},
      {71, "make: *** [all] Error 71\n", std::nullopt},
      {1, bound, std::nullopt},
      {std::nullopt, bound, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(sandbox_start_refusal(c.code, c.output, "the check"), c.told);
  }
}

// An agent program's run: only the bound is told in our words; any other refusal keeps the sandbox
// program's own account of what could not be set up.
TEST(SandboxStartRefusal, ARunsStartIsToldInOurWordsOnlyAtTheBound) {
  const std::string bound = "pk-sandbox-exec: this run cannot start beside the agent's run that is going: 101\n";
  EXPECT_EQ(run_start_refusal(71, bound), beside_the_going_run_sentence());
  EXPECT_EQ(run_start_refusal(71, "pk-sandbox-exec: cannot mount the layer of /home/u\n"), std::nullopt);
  EXPECT_EQ(run_start_refusal(1, bound), std::nullopt);
  EXPECT_EQ(run_start_refusal(71, "claude: cannot start beside the agent's run that is going\n"), std::nullopt);
}

}  // namespace
}  // namespace pellakin::sandbox
