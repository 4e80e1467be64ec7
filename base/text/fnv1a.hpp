#pragma once
// The 64-bit FNV-1a hash: a cheap fingerprint of file heads, stable across builds and machines.
#include <cstdint>
#include <string_view>

namespace pellakin::text {

constexpr uint64_t fnv1a_64(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace pellakin::text
