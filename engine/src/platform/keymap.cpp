#include "engine/src/platform/keymap.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

namespace {
int refuse(const std::string& why) {
  std::fprintf(stderr, "pellakin keymap: %s\n", why.c_str());
  return 1;
}
}  // namespace

int print_keymap() {
  // The layout services are only for the main thread, as on the Mac.
  if (::gettid() != ::getpid()) return refuse("the keyboard layout is read on the main thread only");
  auto layout = platform::current_keyboard_layout();
  if (!layout) return refuse(layout.error());
  std::string lines = keymap_lines(*layout);
  if (lines.empty()) return refuse("no key of the keyboard layout types a character");
  if (std::fwrite(lines.data(), 1, lines.size(), stdout) != lines.size() || std::fflush(stdout) != 0)
    return refuse(std::string("the lines could not be written: ") + std::strerror(errno));
  return 0;
}

}  // namespace pellakin::platform
