#include "engine/src/pipeline/router_rules.hpp"

#include <gtest/gtest.h>

namespace pellakin::pipeline {
namespace {

std::string astral(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\U0001F600";
  return s;
}

TEST(RouterRules, SimpleTurnLabels) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"continue", "continue"},
      {"Continue!", "continue"},
      {"ok, continue please", "continue"},
      {"  OK,   Continue please!! ", "continue"},
      {"continue .", std::nullopt},  // the space before the dot stays
      {"continue\u00a0", "continue"},  // trimmed first
      {"please run the tests again", "run the tests"},
      {"run npm test", "run the tests"},
      {"rerun the tests", "run the tests"},
      {"rename foo to bar", "rename"},
      {"where is the config loader", "read-only question"},
      {"where is the crash", std::nullopt},  // crash asks for work
      {"continue and fix the bug", std::nullopt},
      {"continue\nnow", std::nullopt},
      {"see https://x.test", std::nullopt},
      {"```continue```", std::nullopt},
      {std::string(101, 'a'), std::nullopt},
      {astral(51), std::nullopt},  // 102 code units
      {"!!!", std::nullopt},
      {"write a poem", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(simple_turn_label(c.text), c.want) << c.text;
}

TEST(RouterRules, PathsLengthsAndTierModels) {
  EXPECT_EQ(file_mention_count("edit src/a.ts and lib/b.json, again src/a.ts"), 2u);
  EXPECT_EQ(file_mention_count("see https://host.test/x/y.ts"), 0u);  // inside a URL
  EXPECT_EQ(strip_urls("a https://h.test/x b"), "a   b");
  EXPECT_TRUE(mentions_code("look in ~/projects/app"));
  EXPECT_FALSE(mentions_code("look at https://a.test/b/c/d"));
  EXPECT_EQ(utf16_length("a\u00e9\U0001F600"), 4u);
  EXPECT_EQ(utf16_length(astral(51)), 102u);
  struct {
    int tier, agent_tier;
    std::optional<std::string> model, want;
  } tiers[] = {
      {0, 2, "opus", std::string(light_model)}, {1, 2, "opus", std::string(standard_model)},
      {2, 3, "opus", std::string(standard_model)}, {1, 1, "sonnet", "sonnet"},
      {2, 1, std::nullopt, std::nullopt},
  };
  for (const auto& t : tiers) EXPECT_EQ(model_for_tier(t.tier, t.agent_tier, t.model), t.want) << t.tier;
  EXPECT_FALSE(ends_with_whitespace(""));
  EXPECT_TRUE(ends_with_whitespace("a\u00a0"));
  EXPECT_TRUE(ends_with_whitespace("a\n"));
  EXPECT_FALSE(ends_with_whitespace("a."));
}

}  // namespace
}  // namespace pellakin::pipeline
