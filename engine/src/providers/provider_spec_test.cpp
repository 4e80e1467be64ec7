#include "engine/src/providers/provider_spec.hpp"

#include <gtest/gtest.h>

namespace pellakin::providers {

TEST(BuiltinCliKind, ExactNamesOnly) {
  EXPECT_EQ(builtin_cli_kind("claude"), CliKind::claude);
  EXPECT_EQ(builtin_cli_kind("codex"), CliKind::codex);
  for (const char* other : {"Claude", " claude", "claude ", "codex2", "", "gemini"}) {
    EXPECT_FALSE(builtin_cli_kind(other)) << other;
  }
}

}  // namespace pellakin::providers
