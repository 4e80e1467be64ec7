#pragma once
// The one classifier of failure texts: usage limit, provider outage, or neither. Every place that
// tells a limit from an outage (the run's failed-turn handling, the outage retry, the cool-down
// choice) asks this one, so the word tables live only here.
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellakin::pipeline {

enum class LimitSignal { usage_limit = 0, overloaded = 1, other = 2 };

// Matched as substrings of the lower-cased text, in this order.
inline constexpr std::array<std::string_view, 7> usage_limit_words = {
    "usage limit", "rate limit", "rate_limit", "quota", "credit balance", "too many requests", "hit your limit"};
inline constexpr std::array<std::string_view, 11> outage_words = {
    "overloaded",      "at capacity",        "flex capacity unavailable", "internal server error",
    "service unavailable", "bad gateway",    "gateway timeout",           "stream disconnected",
    "api error: 5",    "connection error",   "answered http 5"};

// A whole number 429 anywhere (not 4290 or 1429) is a usage limit; then the usage-limit words;
// then the outage words; else other.
LimitSignal classify_limit_text(std::string_view text);

// When a usage limit resets, read from the failure text (ms since 1970): a 13-digit (ms) or
// 10-digit (s) stamp after a "|"; else a span after "try again in", "resets in", ...; else a
// local clock time after "try again at", "resets at" or "resets". Counted only when it lies after
// `now_ms` and at most 40 days ahead.
std::optional<int64_t> limit_reset_at(std::string_view text, int64_t now_ms);

// The local offset from UTC at that moment, in ms (east positive).
int64_t local_utc_offset_ms(int64_t at_ms);

// The agent program's service refused its sign-in, or it has none.
bool is_sign_in_failure(std::string_view text);

// The provider sign-in ran out inside the sandbox: "keychain" together with "refresh" or "oauth".
bool is_keychain_refresh_failure(std::string_view text);

}  // namespace pellakin::pipeline
