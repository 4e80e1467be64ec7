#include "engine/src/ipc/page_window.hpp"

#include <fmt/core.h>

#include "base/text/utf8.hpp"

namespace pellakin::ipc {
namespace {
// The byte position after `chars` characters from `from` (or the end).
std::size_t skip_chars(std::string_view text, std::size_t from, std::size_t chars) {
  std::size_t pos = from;
  for (std::size_t i = 0; i < chars && pos < text.size(); ++i) text::next_code_point(text, pos);
  return pos;
}
}  // namespace

std::string page_window(std::string_view text, std::size_t offset, std::size_t max_chars) {
  std::size_t n = text::char_count(text);
  if (offset != 0 && offset >= n) return fmt::format("[nothing at offset {}: the page has {} characters]", offset, n);
  std::size_t start = skip_chars(text, 0, offset);
  if (n - offset <= max_chars) return std::string(text.substr(start));
  std::size_t end = skip_chars(text, start, max_chars);
  std::size_t next = offset + max_chars;
  return fmt::format("{}\n\n[cut: characters {} to {} of {}. To read on, call read_page again with the same url and "
                     "offset: {}]",
                     text.substr(start, end - start), offset, next, n, next);
}

}  // namespace pellakin::ipc
