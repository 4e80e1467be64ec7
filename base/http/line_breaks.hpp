#pragma once
// Searching and comparing eight bytes at a time: the head's lines and a reply's header values are
// searched for CR, LF and NUL on every request, and its header names compared.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pellakin::http::detail {

inline constexpr uint64_t byte_ones = 0x0101010101010101ull;
inline constexpr uint64_t byte_highs = 0x8080808080808080ull;

// The helpers below run on every request, in units large enough that GCC stops inlining them
// by itself.

// Eight bytes, the first of them in the lowest byte.
[[gnu::always_inline]] inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

[[gnu::always_inline]] inline void store8(char* p, uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  std::memcpy(p, &w, 8);
}

// The high bit of the first zero byte is set, and none below it.
constexpr uint64_t zero_bytes(uint64_t w) { return (w - byte_ones) & ~w & byte_highs; }

// The high bit of the first byte below 0x20 is set, and none below it (those above may be).
constexpr uint64_t control_bytes(uint64_t w) { return (w - byte_ones * 0x20) & ~w & byte_highs; }

// The first CR, LF or NUL in [p, end), or end. Words without any control byte, nearly all of
// them, cost one test; a tab only sends the search on past it. Every byte looked at is or-ed
// into `seen`, so that a caller who walks a text to its end learns whether any byte was
// outside ASCII.
[[gnu::always_inline]] inline const char* find_break(const char* p, const char* end, uint64_t& seen) {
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

// The first `c` in [p, end), or end.
[[gnu::always_inline]] inline const char* find_byte(const char* p, const char* end, char c) {
  const uint64_t pattern = byte_ones * static_cast<unsigned char>(c);
  for (; end - p >= 8; p += 8) {
    if (uint64_t m = zero_bytes(load8(p) ^ pattern)) return p + std::countr_zero(m) / 8;
  }
  for (; p < end; ++p) {
    if (*p == c) return p;
  }
  return end;
}

// Equal bytes, compared in place: the short names a head is searched for cost a library call
// each through memcmp.
[[gnu::always_inline]] inline bool same_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) return false;
    }
    return true;
  }
  // The last word overlaps the one before it.
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (load8(x + i) != load8(y + i)) return false;
  }
  return load8(x + n - 8) == load8(y + n - 8);
}

inline bool has_break(std::string_view s) {
  uint64_t seen = 0;
  return find_break(s.data(), s.data() + s.size(), seen) != s.data() + s.size();
}

}  // namespace pellakin::http::detail
