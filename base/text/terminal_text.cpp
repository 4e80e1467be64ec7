#include "base/text/terminal_text.hpp"

#include "base/text/utf8.hpp"

namespace pellakin::text {

std::string strip_terminal_codes(std::string_view text) {
  constexpr char32_t esc = 27, bel = 7;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  auto next = [&] { return next_code_point(text, pos); };
  auto peek = [&]() -> char32_t {
    std::size_t at = pos;
    return at < text.size() ? next_code_point(text, at) : 0;
  };
  while (pos < text.size()) {
    char32_t c = next();
    if (c == esc) {
      if (pos >= text.size()) break;
      std::size_t at_kind = pos;
      char32_t kind = next();
      if (kind == '[') {
        while (pos < text.size()) {
          char32_t f = next();
          if (f >= 64 && f <= 126) break;
        }
      } else if (kind == ']') {
        while (pos < text.size()) {
          char32_t f = next();
          if (f == bel) break;
          if (f == esc && peek() == '\\') {
            next();
            break;
          }
        }
      } else {
        // ESC ( B and its kind: intermediates, then one final character. Anything else after
        // them is read again as ordinary text.
        std::size_t at = at_kind;  // where `f` starts
        char32_t f = kind;
        while (f >= 0x20 && f <= 0x2F) {
          if (pos >= text.size()) {  // still open at the end: dropped
            f = 0x30;
            break;
          }
          at = pos;
          f = next();
        }
        if (!(f >= 0x30 && f <= 0x7E)) pos = at;
      }
      continue;
    }
    if (c == '\t' || c == '\n') {
      out += static_cast<char>(c);
    } else if (is_control_char(c)) {
      out += ' ';
    } else {
      append_code_point(out, c);
    }
  }
  return out;
}

std::string replace_controls(std::string_view text, std::string_view replacement, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    if (is_control_char(c) && !(keep_lines && (c == U'\t' || c == U'\n')))
      out += replacement;
    else
      out.append(text, start, pos - start);
  }
  return out;
}

bool holds_control_or_line_break(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (is_control_or_line_break(next_code_point(text, pos))) return true;
  return false;
}

std::string controls_as_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (is_control_or_line_break(next_code_point(text, pos)))
      out += ' ';
    else
      out.append(text, start, pos - start);
  }
  return out;
}

}  // namespace pellakin::text
