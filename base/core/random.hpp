#pragma once
// Randomness from the system's random source.
#include <cstddef>
#include <string>

namespace pellakin {

// Fills the buffer from getrandom(2); aborts when the kernel refuses, which never happens in practice.
void random_bytes(void* out, std::size_t n);
// n random bytes written as 2n lower-case hexadecimal digits.
std::string random_hex(std::size_t n_bytes);
// A version-4 UUID, hyphenated, lower case.
std::string uuid_v4();
// A version-4 UUID as 32 lower-case hexadecimal digits without hyphens.
std::string uuid_v4_simple();

}  // namespace pellakin
