#include "desktop/src/time/redactor.hpp"

#include "base/text/unicode/unicode.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::desktop::time {

std::string redact_text(std::string_view text, std::size_t max_scalars) {
  if (text.empty() || max_scalars == 0) return {};
  std::size_t taken = 0;
  std::size_t count = 0;
  for (std::size_t end : text::grapheme_cluster_ends(text)) {
    std::size_t scalars = text::char_count(text.substr(taken, end - taken));
    if (count + scalars > max_scalars) break;
    count += scalars;
    taken = end;
  }
  return std::string(text.substr(0, taken));
}

}  // namespace pellakin::desktop::time
