#include "engine/src/channels/notification.hpp"

#include "base/text/utf8.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/rt/search_path.hpp"

namespace pellakin::channels {

std::string notification_text(std::string_view input) {
  std::string masked = rt::redact_secrets(input);
  std::string out;
  std::size_t pos = 0;
  for (int n = 0; n < 200 && pos < masked.size(); ++n) {
    char32_t cp = text::next_code_point(masked, pos);
    text::append_code_point(out, cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) ? U' ' : cp);
  }
  return out;
}

std::string applescript_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void run_quietly(process::Command command) {
  command.env("PATH", rt::discover_login_path())
      .std_in(process::Stdio::null)
      .std_out(process::Stdio::null)
      .std_err(process::Stdio::null);
  auto child = command.spawn();
  if (child) (void)child->wait();
}

}  // namespace pellakin::channels
