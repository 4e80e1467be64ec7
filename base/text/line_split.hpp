#pragma once
// A program's output or a file's text as lines: each without its "\n" or "\r\n", the pieces
// viewing the text. A final line end starts no empty line, so "" has no lines and "a\n" one.
#include <string_view>
#include <vector>

namespace pellakin::text {

std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace pellakin::text
