#include "engine/src/pipeline/limit_signal.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "base/text/utf8.hpp"

namespace pellakin::pipeline {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Matched as substrings of the lower-cased text.
constexpr std::array<std::string_view, 12> sign_in_failure_words = {
    "invalid api key",   "authentication_error", "authentication failed", "not logged in",
    "please run /login", "oauth token",          "unauthorized",          "api error: 401",
    "api error: 403",    "permission_error",     "invalid bearer token",  "login required"};

bool has_whole_429(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (text.substr(start, i - start) == "429") return true;
  }
  return false;
}

template <class Words>
bool contains_any(std::string_view text, const Words& words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

LimitSignal classify_limit_text(std::string_view text) {
  std::string lower = text::to_lower(text);
  if (has_whole_429(lower)) return LimitSignal::usage_limit;
  if (contains_any(lower, usage_limit_words)) return LimitSignal::usage_limit;
  if (contains_any(lower, outage_words)) return LimitSignal::overloaded;
  return LimitSignal::other;
}

bool is_sign_in_failure(std::string_view text) {
  const std::string lower = text::to_lower(text);
  return std::any_of(sign_in_failure_words.begin(), sign_in_failure_words.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

bool is_keychain_refresh_failure(std::string_view text) {
  std::string lower = text::to_lower(text);
  return lower.find("keychain") != std::string::npos &&
         (lower.find("refresh") != std::string::npos || lower.find("oauth") != std::string::npos);
}

}  // namespace pellakin::pipeline

namespace pellakin::pipeline {
namespace {

constexpr int64_t reset_day_ms = 86'400'000;
constexpr int64_t reset_within_ms = 3'456'000'000;  // 40 days

constexpr std::array<std::string_view, 4> relative_reset_words = {"try again in ", "resets in ", "reset in ",
                                                                   "retry in "};
constexpr std::array<std::string_view, 3> absolute_reset_words = {"try again at ", "resets at ", "resets "};

bool is_lower_ascii(char c) { return c >= 'a' && c <= 'z'; }

std::optional<int64_t> stamp_after_bar(std::string_view t) {
  for (std::size_t bar = t.find('|'); bar != std::string_view::npos; bar = t.find('|', bar + 1)) {
    std::size_t i = bar + 1;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    std::size_t start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    std::size_t n = i - start;
    if (n != 13 && n != 10) continue;
    int64_t v = std::stoll(std::string(t.substr(start, n)));
    if (negative) v = -v;
    return n == 10 ? v * 1000 : v;
  }
  return std::nullopt;
}

std::optional<double> unit_ms(std::string_view unit) {
  for (std::string_view u : {"ms", "millisecond", "milliseconds"})
    if (unit == u) return 1.0;
  for (std::string_view u : {"s", "sec", "secs", "second", "seconds"})
    if (unit == u) return 1000.0;
  for (std::string_view u : {"m", "min", "mins", "minute", "minutes"})
    if (unit == u) return 60'000.0;
  for (std::string_view u : {"h", "hr", "hrs", "hour", "hours"})
    if (unit == u) return 3'600'000.0;
  for (std::string_view u : {"d", "day", "days"})
    if (unit == u) return 86'400'000.0;
  return std::nullopt;
}

template <class Words>
std::optional<std::size_t> after_first_word(std::string_view t, const Words& words) {
  for (std::string_view w : words) {
    auto at = t.find(w);
    if (at != std::string_view::npos) return at + w.size();
  }
  return std::nullopt;
}

// The sum of "amount unit" pairs read from `i` on, in ms; none when no pair was read.
std::optional<double> span_from(std::string_view t, std::size_t i) {
  double total = 0;
  bool any = false;
  for (;;) {
    for (;;) {
      while (i < t.size() && (t[i] == ' ' || t[i] == ',')) ++i;
      if (t.substr(i, 4) == "and ") {
        i += 4;
        continue;
      }
      break;
    }
    std::size_t start = i;
    while (i < t.size() && (is_digit(t[i]) || t[i] == '.')) ++i;
    if (i == start) break;
    double amount = std::strtod(std::string(t.substr(start, i - start)).c_str(), nullptr);
    while (i < t.size() && t[i] == ' ') ++i;
    std::size_t u = i;
    while (i < t.size() && is_lower_ascii(t[i])) ++i;
    auto per = unit_ms(t.substr(u, i - u));
    if (!per) break;
    total += amount * *per;
    any = true;
  }
  if (!any) return std::nullopt;
  return total;
}

std::optional<int64_t> clock_time_from(std::string_view t, std::size_t i, int64_t now_ms) {
  std::size_t start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  if (i == start || i - start > 2) return std::nullopt;
  int hours = std::stoi(std::string(t.substr(start, i - start)));
  std::optional<int> minutes;
  if (i < t.size() && t[i] == ':') {
    std::size_t m = i + 1;
    std::size_t e = m;
    while (e < t.size() && is_digit(t[e])) ++e;
    if (e - m == 2) {
      minutes = std::stoi(std::string(t.substr(m, 2)));
      i = e;
    }
  }
  std::size_t j = i;
  while (j < t.size() && t[j] == ' ') ++j;
  std::string_view rest = t.substr(j);
  std::optional<bool> pm;
  if (rest.starts_with("a.m") || rest.starts_with("am")) pm = false;
  else if (rest.starts_with("p.m") || rest.starts_with("pm")) pm = true;
  if (!minutes && !pm) return std::nullopt;
  if (pm) {
    if (*pm && hours < 12) hours += 12;
    if (!*pm && hours == 12) hours = 0;
  }
  int mins = minutes.value_or(0);
  if (hours >= 24 || mins >= 60) return std::nullopt;
  const int64_t offset = local_utc_offset_ms(now_ms);
  const int64_t local_now = now_ms + offset;
  const int64_t midnight = local_now - ((local_now % reset_day_ms) + reset_day_ms) % reset_day_ms;
  int64_t at = midnight + hours * 3'600'000LL + mins * 60'000LL - offset;
  if (at <= now_ms) at += reset_day_ms;
  return at;
}

}  // namespace

int64_t local_utc_offset_ms(int64_t at_ms) {
  std::time_t secs = static_cast<std::time_t>(at_ms / 1000);
  std::tm local{};
  if (!localtime_r(&secs, &local)) return 0;
  return static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

std::optional<int64_t> limit_reset_at(std::string_view text, int64_t now_ms) {
  const std::string t = text::to_lower(text);
  std::optional<int64_t> at = stamp_after_bar(t);
  if (!at) {
    if (auto from = after_first_word(t, relative_reset_words)) {
      if (auto span = span_from(t, *from)) {
        // Clamped before the conversion, so a huge amount saturates instead of overflowing.
        const double limit = static_cast<double>(std::numeric_limits<int64_t>::max() - now_ms);
        at = *span >= limit ? std::numeric_limits<int64_t>::max() : now_ms + static_cast<int64_t>(*span);
      }
    }
  }
  if (!at) {
    if (auto from = after_first_word(t, absolute_reset_words)) at = clock_time_from(t, *from, now_ms);
  }
  if (!at || *at <= now_ms || *at - now_ms > reset_within_ms) return std::nullopt;
  return at;
}

}  // namespace pellakin::pipeline
