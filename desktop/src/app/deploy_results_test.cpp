#include <gtest/gtest.h>

#include "desktop/src/app/deploy_results.hpp"

namespace pellakin::desktop {
namespace {

using runner::DeployEnded;
using runner::DeployOutcome;

TEST(DeployResults, OnlyDeploysPastTheMarkInListOrderAndTheMarkMovesToTheNewest) {
  const std::vector<DeployEnded> ended{{DeployOutcome::Green, 5, "a"}, {DeployOutcome::Red, 9, "b"},
                                       {DeployOutcome::Failed, 7, "c"}, {DeployOutcome::TimedOut, 6, ""}};
  uint64_t mark = 5;
  auto fresh = take_ended_deploys(ended, mark);
  ASSERT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh[0].folder, "b");
  EXPECT_EQ(fresh[1].folder, "c");
  EXPECT_EQ(mark, 9u);
  EXPECT_TRUE(take_ended_deploys(ended, mark).empty());
  EXPECT_EQ(mark, 9u);

  const std::pair<DeployEnded, std::string> texts[] = {
      {{DeployOutcome::Green, 1, "site"},
       "The deploy of site went through. The assistant's report could not say so: check the live site."},
      {{DeployOutcome::Red, 1, "site"},
       "The deploy of site did not go through. The assistant's report could not say so: look at it yourself."},
      {{DeployOutcome::TimedOut, 1, ""}, "The deploy of a project folder was stopped after its time limit. Look at it yourself."},
      {{DeployOutcome::Failed, 1, "site"}, "The deploy of site could not be run. Look at it yourself."},
  };
  for (const auto& [end, want] : texts) EXPECT_EQ(ended_deploy_text(end), want);
}

}  // namespace
}  // namespace pellakin::desktop
