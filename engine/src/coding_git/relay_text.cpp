#include "engine/src/coding_git/relay_text.hpp"

#include <charconv>

#include "base/text/utf8.hpp"

namespace pellakin::coding_git {
namespace {

std::optional<uint64_t> relay_number(std::string_view text, int base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars takes no sign of its own for unsigned types, so a second "+" or a "-" fails here.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> relay_hex(std::string_view text) { return relay_number(text, 16); }
std::optional<uint64_t> relay_decimal(std::string_view text) { return relay_number(text, 10); }

std::optional<uint64_t> relay_plain_decimal(std::string_view text) {
  if (text.starts_with('+')) return std::nullopt;
  return relay_number(text, 10);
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
