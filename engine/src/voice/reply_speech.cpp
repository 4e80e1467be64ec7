#include "engine/src/voice/reply_speech.hpp"

#include <vector>

#include "base/text/utf8.hpp"
#include "engine/src/agent_record/assistant_progress.hpp"
#include "engine/src/voice/spoken_words.hpp"

namespace pellakin::voice {

namespace {

bool is_rule_line(std::string_view line) {
  if (line.empty() || line.front() != '|') return false;
  for (char c : line) {
    if (c != '|' && c != '-' && c != ':' && c != ' ' && c != '\t') return false;
  }
  return true;
}

std::string lines_without_markup(std::string_view reply) {
  std::string out;
  bool code = false;
  size_t pos = 0;
  while (pos <= reply.size()) {
    size_t end = reply.find('\n', pos);
    std::string_view line = reply.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.starts_with("```") || line.starts_with("~~~")) {
      code = !code;
    } else if (!code && !is_rule_line(line)) {
      while (!line.empty() && line.front() == '#') line.remove_prefix(1);
      while (!line.empty() && line.front() == '>') line.remove_prefix(1);
      line = text::trim(line);
      if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ")) line.remove_prefix(2);
      out += line;
      out += ' ';
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

bool starts_link(std::string_view s, size_t at) {
  std::string_view rest = s.substr(at, 8);
  return rest.starts_with("http://") || rest.starts_with("https://");
}

std::string without_inline_markup(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == 'h' && starts_link(s, i)) {
      size_t j = i;
      while (j < s.size()) {
        size_t next = j;
        if (text::is_unicode_space(text::next_code_point(s, next))) break;
        j = next;
      }
      out += " a link ";
      i = j;
      continue;
    }
    if (c == '[') {
      size_t close = s.find(']', i + 1);
      if (close != std::string::npos && close + 1 < s.size() && s[close + 1] == '(') {
        size_t paren = s.find(')', close + 2);
        if (paren != std::string::npos) {
          out.append(s, i + 1, close - i - 1);
          i = paren + 1;
          continue;
        }
      }
      ++i;
      continue;
    }
    switch (c) {
      case '#': case '*': case '<': case '>': case '_': case '`': case '|': case '~':
        out += ' ';
        break;
      default:
        out += c;
    }
    ++i;
  }
  return out;
}

}  // namespace

std::string fold_white_space(std::string_view s) {
  std::string out;
  bool gap = false;
  for (size_t pos = 0; pos < s.size();) {
    size_t at = pos;
    char32_t cp = text::next_code_point(s, pos);
    if (text::is_unicode_space(cp)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(s, at, pos - at);
  }
  return out;
}

std::string speakable_text(std::string_view reply) {
  std::string joined = fold_white_space(without_inline_markup(lines_without_markup(reply)));
  const std::string suffix = " " + std::string(kMoreInChat);
  if (joined.ends_with(suffix) && text::char_count(std::string_view(joined).substr(0, joined.size() - suffix.size())) <= 600)
    return joined;
  if (text::char_count(joined) <= 600) return joined;
  std::string cut(text::first_chars(joined, 600));
  if (auto space = cut.rfind(' '); space != std::string::npos) cut.resize(space);
  while (!cut.empty() && (cut.back() == ',' || cut.back() == ';' || cut.back() == ':' || cut.back() == '-'))
    cut.pop_back();
  return cut + suffix;
}

std::optional<std::string> narrate_computer_action(const std::optional<std::string>& action, std::string_view detail) {
  if (!action) return std::nullopt;
  const std::string d = fold_white_space(controls_to_spaces(detail));
  std::string line;
  auto labelled = [&](std::string_view label) { line = d.empty() ? std::string(label) : std::string(label) + ": " + d; };
  if (*action == "key") labelled("Key");
  else if (*action == "type") labelled("Type");
  else if (*action == "click") labelled("Click");
  else if (*action == "scroll") labelled("Scroll");
  else if (*action == "open") line = d.empty() ? "Opening" : "Opening " + d;
  else return std::nullopt;
  return agent::clean_spoken_text(line);
}

}  // namespace pellakin::voice
