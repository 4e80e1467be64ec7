#include "engine/src/pipeline/limit_signal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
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

// A pinned time zone, so that "3pm" names one instant.
struct TzPin {
  explicit TzPin(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) saved = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzPin() {
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved;
};

TEST(LimitResetAt, StampsSpansAndClockTimes) {
  TzPin tz("EST5");  // UTC-5 all year
  // 2030-01-10 12:00:00 UTC = 07:00 local.
  const int64_t now = 1894276800000;
  const int64_t local_midnight_utc = now - 7 * 3600000LL;  // 00:00 EST in UTC
  EXPECT_EQ(local_utc_offset_ms(now), -5 * 3600000LL);
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Claude AI usage limit reached|1894280400", 1894280400000},
      {"limit|1894280400000", 1894280400000},
      {"limit|18942804001", std::nullopt},  // 11 digits: no stamp
      {"limit|1000000000", std::nullopt},   // in the past
      {"Try again in 1 hour and 30 minutes.", now + 5'400'000},
      {"retry in 90s", now + 90'000},
      {"resets in 2 days, 3h", now + 2 * 86'400'000LL + 3 * 3'600'000LL},
      {"try again in 41 days", std::nullopt},  // beyond 40 days
      {"You've hit your limit \u00b7 resets 3pm", local_midnight_utc + 15 * 3600000LL},
      {"resets at 6:30 a.m.", local_midnight_utc + 86'400'000LL + 6 * 3600000LL + 30 * 60000LL},  // tomorrow
      {"resets at 12am", local_midnight_utc + 86'400'000LL},
      {"resets 3", std::nullopt},       // no minutes and no am/pm
      {"resets at 25:00", std::nullopt},
      {"try again in 1e999999 hours", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(limit_reset_at(c.text, now), c.want) << c.text;
  // Huge spans saturate instead of overflowing, and then lie too far ahead.
  EXPECT_EQ(limit_reset_at("try again in 99999999999999999999999 days", now), std::nullopt);
}

}  // namespace
}  // namespace pellakin::pipeline
