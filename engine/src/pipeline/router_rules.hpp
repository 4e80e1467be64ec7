#pragma once
// The small text rules of the model router over its shared patterns: how long a request is in
// UTF-16 code units, which source files and paths it names, whether it is a clearly simple turn,
// and the model of a cheaper tier.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::pipeline {

std::size_t utf16_length(std::string_view text);

// Every URL replaced by one space.
std::string strip_urls(std::string_view text);
// Distinct source-file paths named outside URLs.
std::size_t file_mention_count(std::string_view text);
// A source file or a path-like text outside URLs.
bool mentions_code(std::string_view text);

// The label of a clearly simple turn ("continue", "run the tests", "rename", "read-only
// question"), or none: a text over 100 code units, with a line feed, a code fence or a URL,
// or one with a word that signals more work, is never simple.
std::optional<std::string> simple_turn_label(std::string_view text);

// The last character has the Unicode White_Space property (false for an empty text).
bool ends_with_whitespace(std::string_view text);

// Tiers: 0 light, 1 standard, 2 hard, 3 unknown.
inline constexpr std::string_view light_model = "claude-haiku-5-5";
inline constexpr std::string_view standard_model = "claude-sonnet-5-5";
// Below the agent's tier: the light model for tier 0, the standard one for any other; else the
// agent's own model.
std::optional<std::string> model_for_tier(int tier, int agent_tier, const std::optional<std::string>& agent_model);

}  // namespace pellakin::pipeline
