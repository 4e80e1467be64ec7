#pragma once
// Names a mistyped word was probably meant to be.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace pellakin::text {

// Levenshtein distance in code points.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The names a slip of the keyboard away from `word` (one edit, two for a word of more than four
// code points), nearest first, then in name order, at most `most`, each in backticks and joined as
// a sentence joins them ("`a`, `b` or `c`"); empty where none is that near.
std::string near_names(std::string_view word, std::span<const std::string_view> names, std::size_t most = 3);

}  // namespace pellakin::text
