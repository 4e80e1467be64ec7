#include "engine/src/pipeline/hold_kind.hpp"

#include "base/text/utf8.hpp"

namespace pellakin::pipeline {

std::optional<std::string> parse_window_kind(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (std::string_view word : {"5-hour", "5 hour", "five-hour", "five hour", "five_hour"}) {
    if (lower.find(word) != std::string::npos) return "five_hour";
  }
  if (lower.find("week") != std::string::npos) return "weekly";  // "weekly" holds "week"
  return std::nullopt;
}

std::optional<std::string> hold_cause(std::string_view cause, std::string_view reason) {
  if (cause == "daily_tokens" || cause == "provider_outage") return std::string(cause);
  if (cause != "plan_window") return parse_window_kind(reason);
  constexpr std::string_view prefix = "Plan window ";
  if (reason.size() <= 12 || !reason.starts_with(prefix)) return "plan_window";
  auto rest = text::trim_start(reason.substr(prefix.size()));
  std::size_t end = 0;
  while (end < rest.size()) {
    auto tail = rest.substr(end);
    if (text::trim_start(tail).size() != tail.size()) break;
    end += text::first_chars(tail, 1).size();
  }
  auto word = rest.substr(0, end);
  if (word == "five_hour") return "five_hour";
  if (word == "weekly") return "weekly";
  if (text::char_count(word) >= 9 && word.starts_with("seven_day")) return "weekly";
  return "plan_window";
}

}  // namespace pellakin::pipeline
