#include "desktop/src/platform/accelerator.hpp"

#include "base/text/utf8.hpp"

namespace pellakin::desktop {

std::optional<ShortcutEvent> parse_accelerator(std::string_view text) {
  ShortcutEvent event;
  const std::string lower = text::ascii_lower(text);
  std::string_view rest = lower;
  while (true) {
    auto plus = rest.find('+');
    std::string_view part = rest.substr(0, plus);
    if (plus == std::string_view::npos) {
      if (part.empty()) return std::nullopt;
      event.key = std::string(part);
      return event;
    }
    if (part == "ctrl" || part == "control") event.ctrl = true;
    else if (part == "alt" || part == "option") event.alt = true;
    else if (part == "shift") event.shift = true;
    else if (part == "super" || part == "cmd" || part == "command") event.super = true;
    else return std::nullopt;
    rest.remove_prefix(plus + 1);
  }
}

}  // namespace pellakin::desktop
