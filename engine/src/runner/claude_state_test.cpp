#include "engine/src/runner/claude_state.hpp"

#include <gtest/gtest.h>

namespace pellakin::runner {
namespace {

TEST(ClaudeState, Versions) {
  struct Case {
    std::string line;
    std::optional<std::string> version;
    bool ok;
  };
  const Case cases[] = {
      {"2.1.314 (Claude Code)", "2.1.314", true},
      {"2.1.313 (Claude Code)", "2.1.313", false},
      {"3.0.0", "3.0.0", true},
      {"2.2.0", "2.2.0", true},
      {"1.9.999", "1.9.999", false},
      {"claude 2.1 then 2.1.400", "2.1.400", true},
      {"10.0.0.7", "10.0.0", true},
      {"02.1.5", "2.1.5", false},
      {"v2..1.5 and 99999999999999999999.1.1 and 2.1.314", "2.1.314", true},
      {"no version", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto state = claude_state(true, true, c.line);
    EXPECT_EQ(state.version, c.version) << c.line;
    EXPECT_EQ(state.version_ok, c.ok) << c.line;
  }
}

TEST(ClaudeState, NotInstalledIsNeverGoodOrSignedIn) {
  EXPECT_EQ(claude_state(false, true, "2.1.400"), (ClaudeState{false, false, "2.1.400", false}));
  EXPECT_EQ(claude_state(true, false, std::nullopt), (ClaudeState{true, false, std::nullopt, false}));
  EXPECT_EQ(json::write(claude_state_json(claude_state(true, false, "2.1.314 (fake)"))),
            R"({"installed":true,"signed_in":false,"version":"2.1.314","version_ok":true})");
}

}  // namespace
}  // namespace pellakin::runner
