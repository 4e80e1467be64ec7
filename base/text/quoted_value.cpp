#include "base/text/quoted_value.hpp"

#include <fmt/core.h>

#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::text {
namespace {

// C0, DEL and C1 (a terminal takes some C1 characters, U+009B say, as the start of a command);
// bytes that are not UTF-8 stay as they are.
bool holds_control(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (is_control_char(next_code_point(s, pos))) return true;
  return false;
}

void append_escaped(std::string& out, std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(s, pos);
    if (!is_control_char(c)) {
      out.append(s, start, pos - start);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
    }
  }
}

}  // namespace

std::string quoted_value(std::string_view value) {
  if (value.size() <= quoted_value_max && !holds_control(value)) return std::string(value);
  std::string out;
  std::string_view head = truncate_bytes(value, quoted_value_max);
  append_escaped(out, head);
  if (head.size() < value.size()) out += fmt::format("… ({} bytes)", value.size());
  return out;
}

}  // namespace pellakin::text
