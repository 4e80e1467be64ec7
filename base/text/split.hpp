#pragma once
// A text cut at every occurrence of one character. The pieces view the text; empty ones are
// kept, so "a,,b" is three pieces and "" is one.
#include <cstddef>
#include <string_view>
#include <vector>

namespace pellakin::text {

std::vector<std::string_view> split(std::string_view text, char separator);
// At most `n` pieces (n >= 1): the last keeps the rest, separators included.
std::vector<std::string_view> split_n(std::string_view text, char separator, std::size_t n);

}  // namespace pellakin::text
