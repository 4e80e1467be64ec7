#pragma once
// The engine's one scrubber of secrets in text that is stored, logged, shown or sent.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex/regex.hpp"

namespace pellakin::rt {

// Exact secret values first (longest first), then token forms, bearer credentials and
// `*_key=` / `*_token=` assignments.
std::string redact_secrets(std::string_view text);

// Adds one secret value of 4 bytes or more to the process-wide list; absent and shorter values
// are ignored. A value already listed is not added again, so components that register the same
// secret on every use (a bot token on every poll) keep the list bounded.
void register_secrets(const std::optional<std::string>& value);
// Adds several values whatever their length (empty ones excepted), again once each.
void push_secret_values(const std::vector<std::string>& values);
// How many values the list holds.
std::size_t registered_secret_count();
// Shared copies of the listed values, longest first, taken under the list's read lock (the
// streaming redactor looks for secrets split across pieces).
std::vector<std::shared_ptr<const std::string>> registered_secrets();

// The token-form and bearer patterns, shared with the check of addresses in tool calls.
const Regex& token_form_pattern();
const Regex& bearer_pattern();

}  // namespace pellakin::rt
