#include "engine/src/platform/keymap.hpp"

#include <unistd.h>

#include <cstdio>
#include <fmt/core.h>

#include "base/text/utf8.hpp"

namespace pellakin::platform {

std::string keymap_lines(const platform::KeyboardLayout& layout) {
  std::string out;
  for (int code = 0; code < 128; ++code) {
    auto typed = layout.translate(code);
    if (!typed || typed->dead || typed->units.size() != 1) continue;
    char32_t c = typed->units[0];
    if ((c >= 0xD800 && c <= 0xDFFF) || c < 32 || (c >= 127 && c <= 159) || text::is_unicode_space(c)) continue;
    out += fmt::format("{}\t", code);
    text::append_code_point(out, c);
    out.push_back('\n');
  }
  return out;
}

int print_keymap() {
  // The layout services are only for the main thread, as on the Mac.
  if (::gettid() != ::getpid()) return 1;
  auto layout = platform::current_keyboard_layout();
  if (!layout) return 1;
  std::string lines = keymap_lines(*layout);
  if (lines.empty()) return 1;
  if (std::fwrite(lines.data(), 1, lines.size(), stdout) != lines.size() || std::fflush(stdout) != 0) return 1;
  return 0;
}

}  // namespace pellakin::platform
