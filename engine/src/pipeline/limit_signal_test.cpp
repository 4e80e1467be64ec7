#include "engine/src/pipeline/limit_signal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellakin::pipeline {
namespace {

TEST(ClassifyLimitText, Table) {
  struct Case {
    std::string text;
    LimitSignal want;
  };
  const Case cases[] = {
      {"HTTP 429", LimitSignal::usage_limit},
      {"error 429: slow down", LimitSignal::usage_limit},
      {"status=429", LimitSignal::usage_limit},
      {"request 4290 failed", LimitSignal::other},
      {"job 1429 failed", LimitSignal::other},
      {"You've hit your limit · resets 3pm", LimitSignal::usage_limit},
      {"Rate Limit exceeded", LimitSignal::usage_limit},
      {"Your credit balance is too low", LimitSignal::usage_limit},
      {"529 Overloaded", LimitSignal::overloaded},
      {"API Error: 529 {\"type\":\"error\",\"error\":{\"type\":\"OVERLOADED_error\"}}", LimitSignal::overloaded},
      {"API Error: 500 Internal", LimitSignal::overloaded},
      {"the provider answered HTTP 502", LimitSignal::overloaded},
      // A usage word wins over an outage word; a whole 429 wins over both.
      {"overloaded: too many requests", LimitSignal::usage_limit},
      {"529 overloaded after 429", LimitSignal::usage_limit},
      {"ECONNRESET", LimitSignal::other},
      {"", LimitSignal::other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_limit_text(c.text), c.want) << c.text;
}

TEST(KeychainRefreshFailure, NeedsKeychainAndRefreshOrOauth) {
  EXPECT_TRUE(is_keychain_refresh_failure("Could not read the Keychain during token refresh"));
  EXPECT_TRUE(is_keychain_refresh_failure("KEYCHAIN access denied for OAuth credentials"));
  EXPECT_FALSE(is_keychain_refresh_failure("The keychain is locked"));
  EXPECT_FALSE(is_keychain_refresh_failure("token refresh failed"));
}

}  // namespace
}  // namespace pellakin::pipeline
