#pragma once
// UTF-8 text helpers. Texts are std::string holding UTF-8; bytes from outside are decoded lossily.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::text {

// Decodes bytes as UTF-8, replacing each maximal invalid sequence with one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos`; U+FFFD (one byte) when invalid.
char32_t next_code_point(std::string_view s, std::size_t& pos);
void append_code_point(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// Removes Unicode white space from both ends (or one end).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_ascii_space(char c);
std::string_view trim_ascii(std::string_view s);
// The text as one line: each run of white space (the Unicode line and paragraph separators and
// NEL too) and NUL becomes one space, none at either end. A prompt line is also a program
// argument, which cannot hold a NUL.
std::string one_line(std::string_view s);

// Unicode full lower-casing (special mappings, final sigma); upper-casing by simple mappings.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);
char32_t upper_code_point(char32_t cp);
char32_t lower_code_point(char32_t cp);

// Cuts at most `max_bytes` bytes, backing off to a character boundary.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes);
// Number of code points.
std::size_t char_count(std::string_view s);
// The first `n` characters (code points, not bytes); the whole text when it is shorter.
std::string_view first_chars(std::string_view s, std::size_t n);
inline std::string copy_n_chars(std::string_view s, std::size_t n) { return std::string(first_chars(s, n)); }

// The text when it is not empty after trimming, else nothing (the text itself is kept untrimmed).
std::optional<std::string> nonempty_string(std::optional<std::string> s);

}  // namespace pellakin::text
