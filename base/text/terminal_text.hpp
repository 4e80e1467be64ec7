#pragma once
// What a program printed on a terminal, as plain text.
#include <string>
#include <string_view>

namespace pellakin::text {

// Drops control sequences (ESC [ ... final), operating-system commands (ESC ] ... BEL or ESC \)
// and two-character escapes (ESC, intermediates 0x20-0x2F, one final 0x30-0x7E); keeps tabs and
// line feeds; every other control character (C0, DEL, C1) becomes one space. A sequence still
// open at the end is dropped. The input is UTF-8; invalid bytes become U+FFFD.
std::string strip_terminal_codes(std::string_view text);

// C0 controls, DEL and the C1 controls (below 32, and 127 to 159).
constexpr bool is_control_char(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }
// A control character or the Unicode line or paragraph separator: what no one-line name holds
// (a terminal takes some as commands, a prompt or log line ends at the others).
constexpr bool is_control_or_line_break(char32_t c) { return is_control_char(c) || c == 0x2028 || c == 0x2029; }
bool holds_control_or_line_break(std::string_view text);
// The text with each control character and line break as one space (invalid bytes kept).
std::string controls_as_spaces(std::string_view text);

// The text with each control character replaced by `replacement` (empty: left out), tabs and line
// feeds too unless `keep_lines`; everything else, invalid bytes included, stays as it was.
std::string replace_controls(std::string_view text, std::string_view replacement, bool keep_lines = false);

}  // namespace pellakin::text
