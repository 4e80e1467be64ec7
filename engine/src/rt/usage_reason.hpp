#pragma once
// The line a command line's usage refusal ends with: what was wrong with the words, so that a
// person sees which of them to change.
#include <string>
#include <string_view>

namespace pellakin::rt {

// A word the command does not take: "Unknown option: {}" for one that begins with "-", else
// "Unexpected word: {}".
std::string unexpected_word(std::string_view word);

}  // namespace pellakin::rt
