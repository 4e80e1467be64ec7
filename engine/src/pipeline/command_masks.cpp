#include "engine/src/pipeline/command_masks.hpp"

#include "base/text/utf8.hpp"
#include "engine/src/pipeline/text_cut.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::pipeline {
namespace {

constexpr std::size_t max_commands = 20;
constexpr std::size_t max_command_chars = 200;

std::vector<ArgumentMask> build_masks() {
  // Unicode rules for \s, \b and case, as the patterns are written for.
  const RegexOptions u{.ucp = true};
  std::vector<ArgumentMask> masks;
  masks.push_back({Regex::fixed(R"(://[^/\s]*@)", u), "://***@"});
  masks.push_back(
      {Regex::fixed(R"((?i)(--?(?:password|passwd|pass|pwd|token|secret|api[-_]?key|auth|access[-_]?key)(?:=|\s+))(?:"[^"]*"|'[^']*'|\S+))", u),
       "${1}***"});
  masks.push_back({Regex::fixed(R"((\s-p)[^\s-]\S*)", u), "${1}***"});
  masks.push_back(
      {Regex::fixed(R"((?i)\b([A-Za-z0-9_]*(?:pass|pwd|secret|token|key|auth)[A-Za-z0-9_]*=)(?:"[^"]*"|'[^']*'|\S+))", u),
       "${1}***"});
  // Forms the four above miss: curl's user:password, sshpass with a separate password word, and
  // basic credentials in a header.
  masks.push_back({Regex::fixed(R"(((?:^|\s)(?:-u|--user)(?:=|\s*)["']?)([^\s:"'*]+):[^\s"']+)", u), "${1}${2}:***"});
  masks.push_back({Regex::fixed(R"((\bsshpass\s+(?:-[^p\s]\S*\s+)*-p\s*)(?:"[^"]*"|'[^']*'|\S+))", u), "${1}***"});
  masks.push_back({Regex::fixed(R"((?i)(authorization:\s*basic\s+)[A-Za-z0-9+/=._~-]+)", u), "${1}***"});
  return masks;
}

std::string join_words(std::string_view command) {
  std::string out;
  std::size_t pos = 0;
  while (pos < command.size()) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(command, pos);
    if (text::is_unicode_space(cp)) continue;
    std::size_t end = pos;
    while (pos < command.size()) {
      std::size_t before = pos;
      if (text::is_unicode_space(text::next_code_point(command, pos))) {
        pos = before;
        break;
      }
      end = pos;
    }
    if (!out.empty()) out += ' ';
    out.append(command.substr(start, end - start));
  }
  return out;
}

}  // namespace

const std::vector<ArgumentMask>& argument_redaction_patterns() {
  static const std::vector<ArgumentMask> masks = build_masks();
  return masks;
}

std::string mask_command_arguments(std::string_view text) {
  std::string line = rt::redact_secrets(text);
  for (const auto& mask : argument_redaction_patterns()) line = mask.pattern.replace_all(line, mask.replacement);
  return line;
}

std::string mask_command_line(std::string_view command) {
  return truncate_with_ellipsis(mask_command_arguments(join_words(command)), max_command_chars);
}

std::vector<std::string> summarize_commands(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    if (out.size() == max_commands) break;
    // A line of white space only is no command and does not count.
    std::string masked = mask_command_line(c);
    if (!masked.empty()) out.push_back(std::move(masked));
  }
  return out;
}

}  // namespace pellakin::pipeline
