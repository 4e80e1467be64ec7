#pragma once
// The line a command line's usage refusal ends with: what was wrong with the words, so that a
// person sees which of them to change.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::rt {

// A word the command does not take: "Unknown option: {}" for one that begins with "-", else
// "Unexpected word: {}".
std::string unexpected_word(std::string_view word);

// A wrong use's answer: `usage` (the family's usage text, or a mark its caller swaps for it), a
// newline and `why`, the line saying what was wrong.
std::unexpected<std::string> usage_refusal(std::string_view usage, std::string_view why);

// What follows `usage` and a newline when `error` is such an answer; nothing when it is not, or
// nothing follows.
std::optional<std::string_view> usage_reason(std::string_view error, std::string_view usage);

}  // namespace pellakin::rt
