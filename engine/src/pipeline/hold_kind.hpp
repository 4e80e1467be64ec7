#pragma once
// Which usage limit a held task waits on, as the service is told.
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::pipeline {

// "five_hour" or "weekly" as the text names it; none otherwise.
std::optional<std::string> parse_window_kind(std::string_view text);

// The kind word of a hold from its cause and reason: "daily_tokens", "provider_outage", the
// plan window named after "Plan window ", else the window the reason names.
std::optional<std::string> hold_cause(std::string_view cause, std::string_view reason);

}  // namespace pellakin::pipeline
