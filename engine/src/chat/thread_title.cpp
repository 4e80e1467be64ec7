#include "engine/src/chat/thread_title.hpp"

#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::chat {

Result<std::string> check_thread_title(std::string_view title) {
  std::string_view t = text::trim(title);
  if (t.empty()) return fail("Thread title is required");
  if (text::char_count(t) > 200) return fail("Thread title is too long");
  if (text::holds_control_or_line_break(t)) return fail("Thread title must not contain control characters or line breaks");
  return rt::redact_secrets(t);
}

std::optional<std::string> title_from_text(std::string_view input) {
  std::size_t pos = 0;
  while (pos <= input.size()) {
    std::size_t nl = input.find('\n', pos);
    std::string_view line = input.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A prompt's ESC or U+2028 would reach every list and notification showing the title.
    const std::string flat = text::controls_as_spaces(line);
    line = text::trim(flat);
    if (!line.empty()) {
      if (text::char_count(line) <= 60) return std::string(line);
      std::size_t cut = 0;
      for (int i = 0; i < 59; ++i) text::next_code_point(line, cut);
      return std::string(text::trim_end(line.substr(0, cut))) + "\xe2\x80\xa6";
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

}  // namespace pellakin::chat
