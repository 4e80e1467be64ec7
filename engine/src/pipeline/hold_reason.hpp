#pragma once
// The usage window a hold waits for, in the one word the service and the runner's status use.
#include <string>
#include <string_view>

namespace pellakin::pipeline {

// five_hour, weekly, daily_tokens, plan_window or provider_outage: the hold's kind when it is
// one of them, provider_outage for an outage, else plan_window.
std::string usage_hold_reason(std::string_view kind, std::string_view detail);

}  // namespace pellakin::pipeline
