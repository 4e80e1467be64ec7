#include "engine/src/goals/goal_text.hpp"

#include "base/text/utf8.hpp"
#include "engine/src/pipeline/text_cut.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::goals {

std::string first_line_excerpt(std::string_view text, std::size_t n) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = text::trim(line);
  if (text::char_count(line) <= n) return std::string(line);
  return std::string(text::first_chars(line, n)) + "…";
}

std::string keep_last_chars(std::string_view text, std::size_t n) { return pipeline::last_chars(text, n); }

std::string tail_bytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  std::size_t start = text.size() - n;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

std::string stored_goal_text(std::string_view text) {
  return std::string(text::truncate_bytes(rt::redact_secrets(text), kGoalTextBytes));
}

}  // namespace pellakin::goals
