#pragma once
// The engine's one scrubber of secrets in text that is stored, logged, shown or sent.
#include <string>
#include <string_view>
#include <vector>

#include "base/regex/regex.hpp"

namespace pellakin::rt {

// Exact secret values first (longest first), then token forms, bearer credentials and
// `*_key=` / `*_token=` assignments.
std::string redact_secrets(std::string_view text);

// Adds secret values of 4 bytes or more to the process-wide list (it only ever grows).
void register_secrets(const std::vector<std::string>& values);
// Adds the values whatever their length.
void push_secret_values(const std::vector<std::string>& values);

// The token-form and bearer patterns, shared with the check of addresses in tool calls.
const Regex& token_form_pattern();
const Regex& bearer_pattern();

}  // namespace pellakin::rt
