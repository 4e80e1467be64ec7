#include <gtest/gtest.h>

#include "desktop/src/deploy_results.hpp"

namespace pellakin::desktop {
namespace {

TEST(DeployResults, OnlyThosePastTheMarkInListOrder) {
  std::vector<DeployResult> results{{"five", 5, 0}, {"eight", 8, 1}, {"seven", 7, 0}, {"nine", 9, 2}};
  auto pending = pending_deploy_results(results, 7);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].text, "eight");
  EXPECT_EQ(pending[0].outcome, 1);
  EXPECT_EQ(pending[1].seq, 9u);
  EXPECT_TRUE(pending_deploy_results(results, 9).empty());
}

}  // namespace
}  // namespace pellakin::desktop
