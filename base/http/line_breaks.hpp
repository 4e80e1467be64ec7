#pragma once
// Searching, comparing and copying many bytes at a time: on every request the head's lines are
// searched for CR, LF and NUL and its names compared, and a reply's header values are searched
// and copied.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Sixteen bytes at a time, as one bit each (bit i for p[i]): SSE2 where the machine has it,
// else two words whose per-byte tests are exact (no borrow runs from one byte into the next).
constexpr uint32_t word_bits(uint64_t highs) { return static_cast<uint32_t>(((highs >> 7) * 0x0102040810204080ull) >> 56); }

// Bytes below 0x20 or from 0x80 on: a line's end, a tab or control, or a byte outside ASCII.
[[gnu::always_inline]] inline uint32_t control_or_high_bits(const char* p) {
#if defined(__SSE2__)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20))));
#else
  auto word = [](uint64_t w) { return word_bits((~((w & ~byte_highs) + byte_ones * 0x60) | w) & byte_highs); };
  return word(load8(p)) | word(load8(p + 8)) << 8;
#endif
}

[[gnu::always_inline]] inline uint32_t equal_bits(const char* p, char c) {
#if defined(__SSE2__)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
#else
  const uint64_t pattern = byte_ones * static_cast<unsigned char>(c);
  auto word = [pattern](uint64_t w) {
    uint64_t x = w ^ pattern;
    return word_bits(~(((x & ~byte_highs) + ~byte_highs) | x) & byte_highs);
  };
  return word(load8(p)) | word(load8(p + 8)) << 8;
#endif
}

// Calls `visit(q)` for each byte q of [p, end) whose bit `bits` sets, in order, until it
// returns false; false then. The last sixteen bytes overlap those before them, and a text
// shorter than that is tested from a padded copy.
template <class Bits, class Visit>
[[gnu::always_inline]] inline bool for_each_marked(const char* p, const char* end, Bits bits, Visit visit) {
  const std::size_t n = static_cast<std::size_t>(end - p);
  if (n == 0) return true;
  if (n < 16) {
    char padded[16];
    std::memset(padded, 'a', sizeof padded);
    std::memcpy(padded, p, n);
    for (uint32_t m = bits(padded) & ((1u << n) - 1); m; m &= m - 1) {
      if (!visit(p + std::countr_zero(m))) return false;
    }
    return true;
  }
  std::size_t at = 0;
  for (; at + 16 <= n; at += 16) {
    for (uint32_t m = bits(p + at); m; m &= m - 1) {
      if (!visit(p + at + std::countr_zero(m))) return false;
    }
  }
  if (at < n) {
    // Bytes before `at` were visited already.
    for (uint32_t m = bits(end - 16) >> (16 - (n - at)); m; m &= m - 1) {
      if (!visit(p + at + std::countr_zero(m))) return false;
    }
  }
  return true;
}

// The first `c` in [p, end), or end.
[[gnu::always_inline]] inline const char* find_byte(const char* p, const char* end, char c) {
  for (; end - p >= 16; p += 16) {
    if (uint32_t m = equal_bits(p, c)) return p + std::countr_zero(m);
  }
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
