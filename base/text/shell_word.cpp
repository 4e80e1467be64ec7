#include "base/text/shell_word.hpp"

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

}  // namespace pellakin::text
