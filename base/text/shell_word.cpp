#include "base/text/shell_word.hpp"

#include "base/text/utf8.hpp"

namespace pellakin::text {
namespace {

bool plain_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-' || c == '+';
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

std::string shell_word(std::string_view text) {
  for (char c : text) {
    if (!plain_word_char(c)) return shell_quote(text);
  }
  return std::string(text);
}

std::vector<std::vector<std::string>> split_shell_commands(std::string_view text, ShellReading reading) {
  const bool posix = reading == ShellReading::programs;
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> command;
  std::string word;
  bool quoted = false;  // a pair of quotes alone still makes an (empty) word
  auto end_word = [&] {
    if (!word.empty() || quoted) command.push_back(std::move(word));
    word.clear();
    quoted = false;
  };
  auto end_command = [&] {
    end_word();
    if (!command.empty()) commands.push_back(std::move(command));
    command.clear();
  };
  // The code point that ends at `pos`, begun at `start`: its bytes, or its UTF-8 form.
  auto append = [&](std::size_t start, std::size_t pos, char32_t c) {
    if (posix) word.append(text.substr(start, pos - start));
    else append_code_point(word, c);
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    if (c == '\n' || c == '&' || c == ';' || c == '|') {
      end_command();
    } else if (is_unicode_space(c)) {
      end_word();
    } else if (c == '\'') {
      quoted = true;
      while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t q = next_code_point(text, pos);
        if (q == '\'') break;
        append(at, pos, q);
      }
    } else if (c == '"') {
      quoted = true;
      while (pos < text.size()) {
        std::size_t at = pos;
        char32_t q = next_code_point(text, pos);
        if (q == '"') break;
        if (q == '\\' && pos < text.size()) {
          const std::size_t next_at = pos;
          const char32_t next = next_code_point(text, pos);
          if (!posix || next == '"' || next == '\\' || next == '$' || next == '`') {
            at = next_at;
            q = next;
          } else if (next == '\n') {
            continue;
          } else {
            pos = next_at;  // the backslash stands for itself
          }
        } else if (q == '\\' && !posix) {
          break;
        }
        append(at, pos, q);
      }
    } else if (c == '\\') {
      if (pos >= text.size()) break;
      const std::size_t next_at = pos;
      const char32_t next = next_code_point(text, pos);
      if (next != '\n') append(next_at, pos, next);
    } else if (c == '(' || c == '{' || c == ')' || c == '}') {
      if (posix) end_word();
      else if (!word.empty() || quoted) append(start, pos, c);
    } else {
      append(start, pos, c);
    }
  }
  end_command();
  return commands;
}

}  // namespace pellakin::text
