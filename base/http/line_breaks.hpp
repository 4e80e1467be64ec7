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

// Whether a CR, LF or NUL is in `s`. Words are first tested for any control byte at all, the
// last one overlapping the one before it; only a text with one (a tab, mostly) is looked at byte
// by byte.
[[gnu::always_inline]] inline bool has_break(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    uint64_t controls = 0;
    for (std::size_t i = 0; i + 8 < n; i += 8) controls |= control_bytes(load8(p + i));
    controls |= control_bytes(load8(p + n - 8));
    if (!controls) return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0') return true;
  }
  return false;
}

// memcpy of `n` bytes, without a library call for the short pieces of a head.
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, std::size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    // Two words that overlap when n < 16; both are loaded before either is stored.
    uint64_t a = load8(from), b = load8(from + n - 8);
    store8(to, a);
    store8(to + n - 8, b);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    // One, two or three bytes: the first, the middle and the last cover them all.
    char a = from[0], b = from[n / 2], c = from[n - 1];
    to[0] = a;
    to[n / 2] = b;
    to[n - 1] = c;
  }
}

}  // namespace pellakin::http::detail
