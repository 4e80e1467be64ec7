#include "base/text/split.hpp"

namespace pellakin::text {

std::vector<std::string_view> split_n(std::string_view text, char separator, std::size_t n) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < n) {
    std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  return pieces;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  return split_n(text, separator, text.size() + 1);
}

}  // namespace pellakin::text
