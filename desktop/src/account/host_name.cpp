#include "desktop/src/account/host_name.hpp"

#include <unistd.h>

#include "base/text/utf8.hpp"

namespace pellakin::desktop {

std::string clean_host_name(std::string_view name) {
  std::string joined;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += word;
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    bool c1_control = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
                      static_cast<unsigned char>(name[i + 1]) >= 0x80;
    if (c1_control) ++i;
    if (c1_control || c < 0x20 || c == 0x7f || std::isspace(c)) {
      flush();
    } else {
      word += static_cast<char>(c);
    }
  }
  flush();
  // The first 64 characters (code points), then trimmed.
  std::size_t count = 0, cut = joined.size();
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if ((static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) continue;
    if (count++ == 64) {
      cut = i;
      break;
    }
  }
  std::string kept(text::trim(std::string_view(joined).substr(0, cut)));
  return kept.empty() ? "Desktop app" : kept;
}

std::string host_name() {
  char name[256] = {0};
  if (::gethostname(name, sizeof(name) - 1) != 0) return clean_host_name("");
  return clean_host_name(name);
}

}  // namespace pellakin::desktop
