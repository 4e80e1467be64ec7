#include "engine/src/channels/notification.hpp"

#include "engine/src/core/desktop_notification.hpp"
#include "base/rt/search_path.hpp"

namespace pellakin::channels {

// The same cleaning as the engine's own desktop notifications.
std::string notification_text(std::string_view input) { return core::event_text_clean(input); }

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
