#include "engine/src/pipeline/hold_reason.hpp"

namespace pellakin::pipeline {

std::string usage_hold_reason(std::string_view kind, std::string_view detail) {
  for (std::string_view word : {"five_hour", "weekly", "daily_tokens", "plan_window", "provider_outage"}) {
    if (kind == word) return std::string(word);
  }
  if (kind == "outage" || detail == "outage") return "provider_outage";
  return "plan_window";
}

}  // namespace pellakin::pipeline
