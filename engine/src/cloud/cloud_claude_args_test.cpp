#include "engine/src/cloud/cloud_claude_args.hpp"

#include <gtest/gtest.h>

namespace pellakin::cloud {
namespace {

TEST(CloudClaudeArgs, AModelIsAddedOnlyWhenItCannotReadAsAFlag) {
  auto fixed = cloud_claude_args(std::nullopt);
  ASSERT_EQ(fixed.size(), 8u);
  EXPECT_EQ(fixed[0], "-p");
  EXPECT_EQ(fixed[5], "bypassPermissions");
  EXPECT_EQ(fixed[6], "--append-system-prompt");
  EXPECT_TRUE(fixed[7].starts_with("You run headless in a throwaway cloud Linux box"));
  EXPECT_TRUE(fixed[7].ends_with("(uncommitted changes are committed for you)."));
  EXPECT_EQ(cloud_claude_args("-x"), fixed);
  EXPECT_EQ(cloud_claude_args(""), fixed);
  auto with_model = cloud_claude_args("sonnet");
  ASSERT_EQ(with_model.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(with_model.begin(), with_model.begin() + 8), fixed);
  EXPECT_EQ(with_model[8], "--model");
  EXPECT_EQ(with_model[9], "sonnet");
}

}  // namespace
}  // namespace pellakin::cloud
