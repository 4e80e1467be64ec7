#include "base/text/quoted_value.hpp"

#include <fmt/core.h>

#include "base/text/utf8.hpp"

namespace pellakin::text {
namespace {

bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

void append_escaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!control(c)) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
}

}  // namespace

std::string quoted_value(std::string_view value) {
  bool plain = true;
  for (char c : value)
    if (control(static_cast<unsigned char>(c))) plain = false;
  if (plain && value.size() <= quoted_value_max) return std::string(value);
  std::string out;
  std::string_view head = truncate_bytes(value, quoted_value_max);
  append_escaped(out, head);
  if (head.size() < value.size()) out += fmt::format("… ({} bytes)", value.size());
  return out;
}

}  // namespace pellakin::text
