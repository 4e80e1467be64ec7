#include "engine/src/rt/redact.hpp"

#include <gtest/gtest.h>

namespace pellakin::rt {

TEST(Redact, PatternTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"nothing here", "nothing here"},
      {"key sk-abcdEFGH1234_x end", "key [REDACTED] end"},
      {"sk-short", "sk-short"},
      {"xsk-abcdefgh1234", "xsk-abcdefgh1234"},          // glued to a letter: no word boundary
      {"1ghp_abcdefgh1234", "1ghp_abcdefgh1234"},
      {"t=ghp_abcdefgh1234.", "t=[REDACTED]."},
      {"github_pat_11AB_cdEFgh123", "[REDACTED]"},
      {"xoxb-1234-5678-abcd", "[REDACTED]"},
      {"AKIAABCDEFGHIJKLMNOPQ", "[REDACTED]Q"},           // exactly 16 after the prefix
      {"Authorization: bearer abc.def/ghi=", "Authorization: Bearer [REDACTED]"},
      {"BEARER\nxyz123", "Bearer [REDACTED]"},
      {"api_key=hunter2 next", "api_key=[REDACTED] next"},
      {"GITHUB_TOKEN=abc rest", "GITHUB_TOKEN=[REDACTED] rest"},
      {"key=abc token=def", "key=abc token=def"},
      {"api_keys=abc my_tokenx=1", "api_keys=abc my_tokenx=1"},
      {"pks_abcdefgh", "[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(Redact, RegisteredValuesLongestFirst) {
  register_secrets({"abc"});  // too short to be registered
  register_secrets({"hunter"});
  register_secrets({"hunter2-longer"});
  EXPECT_EQ(redact_secrets("x hunter hunter hunter"), "x [REDACTED] [REDACTED] [REDACTED]");
  EXPECT_EQ(redact_secrets("hunter2-longer!"), "[REDACTED]!");
  EXPECT_EQ(redact_secrets("abc"), "abc");
  push_secret_values({"zq"});
  EXPECT_EQ(redact_secrets("azqb"), "a[REDACTED]b");
}

TEST(Redact, RepeatedAndShortRegistrationsKeepTheListBounded) {
  register_secrets(std::string("bot-token-value"));
  std::size_t after_first = registered_secret_count();
  for (int i = 0; i < 50; ++i) register_secrets(std::string("bot-token-value"));
  register_secrets(std::string("xyz"));
  register_secrets(std::nullopt);
  push_secret_values({"bot-token-value", ""});
  EXPECT_EQ(registered_secret_count(), after_first);
  EXPECT_EQ(redact_secrets("t=bot-token-value"), "t=[REDACTED]");
}

}  // namespace pellakin::rt
