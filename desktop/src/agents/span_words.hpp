#pragma once
// The event words of one stored agent span: 4 bytes each, little-endian; the offset from the
// span's start in milliseconds is the word shifted right by two, the low two bits the kind.
#include <cstdint>
#include <string_view>
#include <vector>

namespace pellakin::desktop::agents {

// A trailing piece shorter than a word is ignored.
inline std::vector<uint32_t> decode_span_events(std::string_view bytes) {
  std::vector<uint32_t> words;
  words.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t w = 0;
    for (int k = 0; k < 4; ++k) w |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    words.push_back(w);
  }
  return words;
}

inline int64_t span_word_offset_ms(uint32_t word) { return static_cast<int64_t>(word >> 2); }
inline uint8_t span_word_kind(uint32_t word) { return static_cast<uint8_t>(word & 3); }

}  // namespace pellakin::desktop::agents
