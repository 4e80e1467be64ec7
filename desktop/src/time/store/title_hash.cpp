#include "desktop/src/time/store/title_hash.hpp"

#include <cstdint>

namespace pellakin::desktop::time {

std::string title_hash(std::string_view title) {
  constexpr uint64_t prime = 0x100000001b3ULL;
  uint64_t lane1 = 0xcbf29ce484222325ULL;
  uint64_t lane2 = 0x84222325cbf29ce4ULL;
  for (unsigned char b : title) {
    lane1 ^= b;
    lane2 ^= b;
    lane2 += lane1;
    lane1 *= prime;
    lane2 *= prime;
  }
  std::string out(16, '\0');
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<char>((lane1 >> (8 * i)) & 0xff);
    out[8 + i] = static_cast<char>((lane2 >> (8 * i)) & 0xff);
  }
  return out;
}

}  // namespace pellakin::desktop::time
