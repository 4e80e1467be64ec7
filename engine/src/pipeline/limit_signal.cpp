#include "engine/src/pipeline/limit_signal.hpp"

#include <string>

#include "base/text/utf8.hpp"

namespace pellakin::pipeline {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

bool is_keychain_refresh_failure(std::string_view text) {
  std::string lower = text::to_lower(text);
  return lower.find("keychain") != std::string::npos &&
         (lower.find("refresh") != std::string::npos || lower.find("oauth") != std::string::npos);
}

}  // namespace pellakin::pipeline
