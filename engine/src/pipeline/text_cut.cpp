#include "engine/src/pipeline/text_cut.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"

namespace pellakin::pipeline {

std::string_view first_nonblank_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view trimmed = text::trim(text.substr(start, end - start));
    if (!trimmed.empty()) return trimmed;
    start = end + 1;
  }
  return {};
}

std::string last_chars(std::string_view text, std::size_t n) {
  const std::size_t count = text::char_count(text);
  if (count <= n) return std::string(text);
  return std::string(text.substr(text::first_chars(text, count - n).size()));
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t n) {
  std::string_view trimmed = text::trim(text);
  if (text::char_count(trimmed) <= n) return std::string(trimmed);
  return std::string(text::first_chars(trimmed, n)) + "\u2026";
}

std::vector<std::string> first_lines_80(const std::vector<std::string>& texts, std::size_t count) {
  std::vector<std::string> out;
  std::size_t n = std::min(count, texts.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(truncate_with_ellipsis(first_nonblank_line(texts[i]), 80));
  return out;
}

}  // namespace pellakin::pipeline
