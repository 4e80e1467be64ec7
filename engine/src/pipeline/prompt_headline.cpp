#include "engine/src/pipeline/prompt_headline.hpp"

#include <vector>

#include "base/text/utf8.hpp"

namespace pellakin::pipeline {
namespace {

constexpr std::string_view away_appendix = "What happened in this conversation while you were away";

std::vector<std::string_view> prompt_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string single_spaced(std::string_view line) {
  std::string out;
  std::size_t pos = 0;
  bool gap = false;
  while (pos < line.size()) {
    std::size_t at = pos;
    char32_t cp = text::next_code_point(line, pos);
    if (text::is_unicode_space(cp)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(line.substr(at, pos - at));
  }
  return out;
}

std::string prompt_headline(std::string_view prompt) {
  auto lines = prompt_lines(prompt);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string_view next = text::trim(lines[i + 1]);
    if (text::trim(lines[i]) == "---" && next.size() > 53 && next.starts_with(away_appendix)) {
      lines.resize(i);
      break;
    }
  }
  for (std::string_view line : lines) {
    std::string_view t = text::trim(line);
    if (t.empty() || t.starts_with("[Workspace:")) continue;
    return single_spaced(t);
  }
  return {};
}

uint64_t cache_ttl_ms(const std::optional<std::string>& lifetime) {
  if (lifetime == "5m") return 300000;
  if (lifetime == "1h" || lifetime == "inherit") return 3600000;
  return 0;
}

}  // namespace pellakin::pipeline
