#include "engine/src/pipeline/router_rules.hpp"

#include <set>

#include "base/text/utf8.hpp"
#include "engine/src/pipeline/router_patterns.hpp"

namespace pellakin::pipeline {
namespace {

// Lower-cased and trimmed, trailing ".", "!" and "?" removed, the words joined by single spaces;
// a text that then ends in white space keeps one space at its end ("continue ." is not
// "continue").
std::string prepared_for_rules(std::string_view text) {
  std::string lower = text::to_lower(text::trim(text));
  while (!lower.empty() && (lower.back() == '.' || lower.back() == '!' || lower.back() == '?')) lower.pop_back();
  std::string out;
  std::size_t pos = 0;
  bool in_space = true;
  while (pos < lower.size()) {
    std::size_t at = pos;
    char32_t cp = text::next_code_point(lower, pos);
    if (text::is_unicode_space(cp)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out.append(lower, at, pos - at);
  }
  if (ends_with_whitespace(lower)) out += ' ';
  return out;
}

}  // namespace

std::string strip_urls(std::string_view text) { return router_patterns().url_re.replace_all(text, " "); }

bool ends_with_whitespace(std::string_view text) {
  char32_t last = 0;
  std::size_t pos = 0;
  while (pos < text.size()) last = text::next_code_point(text, pos);
  return !text.empty() && text::is_unicode_space(last);
}

std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) n += text::next_code_point(text, pos) > 0xFFFF ? 2 : 1;
  return n;
}

std::size_t file_mention_count(std::string_view text) {
  std::string plain = strip_urls(text);
  std::set<std::string> paths;
  for (const auto& m : router_patterns().file_mention_re.find_all(plain)) paths.emplace(m.group(plain, 1));
  return paths.size();
}

bool mentions_code(std::string_view text) {
  if (file_mention_count(text) > 0) return true;
  return router_patterns().path_mention_re.is_match(strip_urls(text));
}

std::optional<std::string> simple_turn_label(std::string_view text) {
  if (utf16_length(text) > 100) return std::nullopt;
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  if (text.find("```") != std::string_view::npos) return std::nullopt;
  const auto& p = router_patterns();
  if (p.scheme_re.is_match(text)) return std::nullopt;
  std::string prepared = prepared_for_rules(text);
  if (text::trim(prepared).empty() || p.signal_words_re.is_match(prepared)) return std::nullopt;
  std::string label = trivial_label(prepared);
  if (label.empty()) return std::nullopt;
  return label;
}

std::optional<std::string> model_for_tier(int tier, int agent_tier, const std::optional<std::string>& agent_model) {
  if (tier < agent_tier) {
    return std::string(tier == 0 ? light_model : standard_model);
  }
  return agent_model;
}

}  // namespace pellakin::pipeline
