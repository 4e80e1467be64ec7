#pragma once
// Short texts for messages: a cut with an ellipsis and the first lines of error texts.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::pipeline {

// The first line that is not blank, trimmed; empty when there is none.
std::string_view first_nonblank_line(std::string_view text);

// Trimmed; when longer than `n` characters, its first `n` characters and "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);

// The last `n` characters; a character is never split.
std::string last_chars(std::string_view text, std::size_t n);

// For each of the first `count` texts, its first non-blank line cut to 80 characters with an
// ellipsis; names the last errors of a run in a message.
std::vector<std::string> first_lines_80(const std::vector<std::string>& texts, std::size_t count);

}  // namespace pellakin::pipeline
