#include "engine/src/computer/clip_one_line.hpp"

#include "base/text/utf8.hpp"

namespace pellakin::computer {

std::string clip_one_line(std::string_view text, std::size_t max_chars) {
  const std::string valid = text::is_valid_utf8(text) ? std::string(text) : text::lossy_utf8(text);
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < valid.size();) {
    char32_t cp = text::next_code_point(valid, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || text::is_unicode_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      if (chars == max_chars) return out + "\xE2\x80\xA6";
      out += ' ';
      ++chars;
      pending_space = false;
    }
    if (chars == max_chars) return out + "\xE2\x80\xA6";
    text::append_code_point(out, cp);
    ++chars;
  }
  return out;
}

}  // namespace pellakin::computer
