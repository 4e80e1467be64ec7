#pragma once
// The relay's byte rules for numbers and header text, shared by the request reading, the push
// commands and GitHub's answer.
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellakin::coding_git {

// Hexadecimal digits of either case after at most one "+", fitting 64 bits.
std::optional<uint64_t> relay_hex(std::string_view text);
// Decimal digits after at most one "+", fitting 64 bits.
std::optional<uint64_t> relay_decimal(std::string_view text);
// Decimal digits only, fitting 64 bits (a Content-Length).
std::optional<uint64_t> relay_plain_decimal(std::string_view text);
// A character below U+0020 or from U+007F to U+009F (the text is valid UTF-8).
bool has_control_character(std::string_view utf8);
// The line without every trailing carriage return and line feed.
std::string_view cut_line_end(std::string_view line);

}  // namespace pellakin::coding_git
