#pragma once
// The short text cuts the goal ledger, reports and prompts use.
#include <cstddef>
#include <string>
#include <string_view>

namespace pellakin::goals {

// Ledger texts and item inputs: secrets masked, then at most this many bytes.
inline constexpr std::size_t kGoalTextBytes = 2048;

// The first line (without a "\r" before its "\n"), trimmed; past `n` characters its first `n`
// and "…".
std::string first_line_excerpt(std::string_view text, std::size_t n);
// The last `n` characters.
std::string keep_last_chars(std::string_view text, std::size_t n);
// The last `n` bytes, moved forward to the next character start.
std::string tail_bytes(std::string_view text, std::size_t n);
// Secrets masked, then cut to kGoalTextBytes at a character boundary.
std::string stored_goal_text(std::string_view text);

}  // namespace pellakin::goals
