#include "engine/src/serve/pid_list.hpp"

#include <charconv>
#include <cstdint>

namespace pellakin::serve {
namespace {
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool read_i32(std::string_view item, int32_t& out) {
  bool negative = false;
  if (!item.empty() && (item[0] == '+' || item[0] == '-')) {
    negative = item[0] == '-';
    item.remove_prefix(1);
  }
  if (item.empty()) return false;
  int64_t value = 0;
  for (char c : item) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > int64_t{1} << 31) return false;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}
}  // namespace

std::vector<int> parse_pid_list(std::string_view text) {
  std::vector<int> pids;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    if (i == start) break;
    int32_t pid;
    if (read_i32(text.substr(start, i - start), pid) && pid > 1) pids.push_back(pid);
  }
  return pids;
}

}  // namespace pellakin::serve
