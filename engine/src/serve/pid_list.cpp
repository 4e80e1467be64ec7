#include "engine/src/serve/pid_list.hpp"

#include <cstdint>

#include "base/text/whole_integer.hpp"

namespace pellakin::serve {
namespace {
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::vector<int> parse_pid_list(std::string_view text) {
  std::vector<int> pids;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    if (i == start) break;
    auto pid = pellakin::text::parse_integer<int32_t>(text.substr(start, i - start));
    if (pid && *pid > 1) pids.push_back(*pid);
  }
  return pids;
}

}  // namespace pellakin::serve
