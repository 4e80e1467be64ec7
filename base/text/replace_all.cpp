#include "base/text/replace_all.hpp"

namespace pellakin::text {

// Built anew rather than replaced in place: GCC 12 takes the in-place form's inlined copy for
// one of an impossible size (-Wstringop-overflow), and the new text is one pass either way.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (; at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

}  // namespace pellakin::text
