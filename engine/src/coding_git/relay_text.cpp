#include "engine/src/coding_git/relay_text.hpp"

#include "base/text/whole_integer.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::coding_git {

// Unsigned: a second "+" or a "-" fails.
std::optional<uint64_t> relay_hex(std::string_view text) { return text::parse_integer<uint64_t>(text, 16); }
std::optional<uint64_t> relay_decimal(std::string_view text) { return text::parse_integer<uint64_t>(text); }

std::optional<uint64_t> relay_plain_decimal(std::string_view text) {
  if (text.starts_with('+')) return std::nullopt;
  return text::parse_integer<uint64_t>(text);
}

bool has_control_character(std::string_view utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = text::next_code_point(utf8, pos);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  }
  return false;
}

std::string_view cut_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

}  // namespace pellakin::coding_git
