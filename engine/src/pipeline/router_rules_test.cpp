#include "engine/src/pipeline/router_rules.hpp"

#include <gtest/gtest.h>

namespace pellakin::pipeline {
namespace {

TEST(RouterRules, SimpleTurnLabels) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"continue", "continue"},
      {"  OK, Continue please!! ", "continue"},
      {"rerun the tests", "run the tests"},
      {"run cargo test", "run the tests"},
      {"rename foo to bar", "rename"},
      {"where is the config loader", "read-only question"},
      {"continue and fix the bug", std::nullopt},  // a word that signals more work
      {"continue\nnow", std::nullopt},
      {"see https://x.test", std::nullopt},
      {"```continue```", std::nullopt},
      {std::string(101, 'a'), std::nullopt},
      {"!!!", std::nullopt},
      {"write a poem", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(light_turn_label(c.text), c.want) << c.text;
}

TEST(RouterRules, PathsLengthsAndTierModels) {
  EXPECT_EQ(count_file_paths("edit src/a.ts and ./b.py, again src/a.ts"), 2u);
  EXPECT_EQ(count_file_paths("see https://host.test/x/y.ts"), 0u);  // inside a URL
  EXPECT_TRUE(mentions_paths("look in ~/projects/app"));
  EXPECT_FALSE(mentions_paths("look at https://a.test/b/c/d"));
  EXPECT_EQ(utf16_length("a\u00e9\U0001F600"), 4u);
  EXPECT_EQ(model_for_tier(0, 2, std::string("opus")), std::string(light_model));
  EXPECT_EQ(model_for_tier(1, 2, std::string("opus")), std::string(standard_model));
  EXPECT_EQ(model_for_tier(1, 1, std::string("sonnet")), "sonnet");
  EXPECT_EQ(model_for_tier(2, 1, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace pellakin::pipeline
