#include "engine/src/approvals/command_segments.hpp"

#include "base/text/utf8.hpp"

namespace pellakin::approvals {

std::vector<std::vector<std::string>> split_command_segments(std::string_view s) {
  std::vector<std::vector<std::string>> segments;
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a pair of quotes alone still makes an (empty) word
  auto end_word = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  auto end_segment = [&] {
    end_word();
    if (!words.empty()) segments.push_back(std::move(words));
    words.clear();
  };
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = text::next_code_point(s, pos);
    if (c == '\'') {
      in_word = true;
      std::size_t close = s.find('\'', pos);
      std::size_t stop = close == std::string_view::npos ? s.size() : close;
      word.append(s.substr(pos, stop - pos));
      pos = close == std::string_view::npos ? s.size() : close + 1;
    } else if (c == '"') {
      in_word = true;
      while (pos < s.size() && s[pos] != '"') {
        if (s[pos] == '\\' && pos + 1 < s.size()) {
          char n = s[pos + 1];
          if (n == '\n') {
            pos += 2;
            continue;
          }
          if (n == '"' || n == '\\' || n == '$' || n == '`') {
            word += n;
            pos += 2;
            continue;
          }
        }
        word += s[pos++];
      }
      if (pos < s.size()) ++pos;
    } else if (c == '\\') {
      if (pos >= s.size()) continue;
      std::size_t next_start = pos;
      char32_t n = text::next_code_point(s, pos);
      if (n != '\n') {
        word.append(s.substr(next_start, pos - next_start));
        in_word = true;
      }
    } else if (c == ';' || c == '&' || c == '|' || c == '\n') {
      end_segment();
    } else if (c == '(' || c == ')' || c == '{' || c == '}') {
      end_word();
    } else if (text::is_unicode_space(c)) {
      end_word();
    } else {
      word.append(s.substr(start, pos - start));
      in_word = true;
    }
  }
  end_segment();
  return segments;
}

}  // namespace pellakin::approvals
