#pragma once
// Finding CR, LF and NUL eight bytes at a time: the head's lines and a reply's header values are
// searched for them on every request.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pellakin::http::detail {

inline constexpr uint64_t byte_ones = 0x0101010101010101ull;
inline constexpr uint64_t byte_highs = 0x8080808080808080ull;

// Eight bytes, the first of them in the lowest byte.
inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

// The high bit of the first byte below 0x20 is set, and none below it (those above may be).
constexpr uint64_t control_bytes(uint64_t w) { return (w - byte_ones * 0x20) & ~w & byte_highs; }

// The first CR, LF or NUL in [p, end), or end. Words without any control byte, nearly all of
// them, cost one test; a tab only sends the search on past it. Every byte looked at is or-ed
// into `seen`, so that a caller who walks a text to its end learns whether any byte was
// outside ASCII.
inline const char* find_break(const char* p, const char* end, uint64_t& seen) {
  while (end - p >= 8) {
    uint64_t w = load8(p);
    seen |= w;
    uint64_t m = control_bytes(w);
    if (!m) {
      p += 8;
      continue;
    }
    const char* q = p + std::countr_zero(m) / 8;
    if (*q == '\r' || *q == '\n' || *q == '\0') return q;
    p = q + 1;
  }
  for (; p < end; ++p) {
    seen |= static_cast<unsigned char>(*p);
    if (*p == '\r' || *p == '\n' || *p == '\0') return p;
  }
  return end;
}

inline bool has_break(std::string_view s) {
  uint64_t seen = 0;
  return find_break(s.data(), s.data() + s.size(), seen) != s.data() + s.size();
}

}  // namespace pellakin::http::detail
