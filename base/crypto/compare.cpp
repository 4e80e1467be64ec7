#include "base/crypto/compare.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/text/utf8.hpp"

namespace pellakin::crypto {

bool constant_time_eq(std::string_view a, std::string_view b) {
  // The time depends on the lengths only: eight bytes a step while both have them, then byte by
  // byte to the longer one's end. The empty asm keeps the compiler from leaving a loop early
  // once a difference is found.
  std::size_t n = std::max(a.size(), b.size());
  std::size_t common = std::min(a.size(), b.size());
  uint64_t acc = a.size() == b.size() ? 0u : 1u;
  std::size_t i = 0;
  for (; i + 8 <= common; i += 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    acc |= x ^ y;
    __asm__ volatile("" : "+r"(acc));
  }
  for (; i < n; ++i) {
    unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    acc |= x ^ y;
    __asm__ volatile("" : "+r"(acc));
  }
  return acc == 0;
}

bool timestamp_is_fresh(std::string_view input, int64_t now_seconds, int64_t window_seconds) {
  std::string_view t = text::trim(input);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Read the magnitude unsigned so that the most negative value still parses.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  if (ec != std::errc() || ptr != t.data() + t.size()) return false;
  constexpr uint64_t max_pos = static_cast<uint64_t>(INT64_MAX);
  if (magnitude > max_pos + (negative ? 1 : 0)) return false;
  __int128 value = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  __int128 diff = value - static_cast<__int128>(now_seconds);
  if (diff < 0) diff = -diff;
  return diff <= window_seconds;
}

}  // namespace pellakin::crypto
