#include "engine/src/agent/model_choice.hpp"

#include <gtest/gtest.h>

namespace pellakin::agent {

TEST(BackupModels, StoredTextInDeclaredOrder) {
  EXPECT_EQ(backup_models_text(std::nullopt), "null");
  EXPECT_EQ(backup_models_text(BackupModels{true, {{"claude", "opus"}, {"codex", "gpt \"6\""}}}),
            R"({"automatic":true,"order":[{"provider":"claude","model":"opus"},{"provider":"codex","model":"gpt \"6\""}]})");
  EXPECT_EQ(backup_models_text(BackupModels{}), R"({"automatic":false,"order":[]})");
}

TEST(BackupModels, ChoicesCompareExactly) {
  std::vector<ModelChoice> list = {{"claude", "opus"}, {"codex", "gpt-6-luna"}};
  EXPECT_TRUE(models_contains_choice({"claude", "opus"}, list));
  EXPECT_FALSE(models_contains_choice({"claude", "Opus"}, list));
  EXPECT_FALSE(models_contains_choice({"codex", "opus"}, list));
  EXPECT_FALSE(models_contains_choice({"claude", "opus"}, {}));
}

}  // namespace pellakin::agent
