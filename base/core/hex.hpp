#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellakin {

// Bytes as lower-case hexadecimal digits.
std::string hex_lower(std::string_view bytes);
// One step of hexadecimal decoding at `at` (advanced by 2 after a byte): the byte the two digits
// there spell (either case), the end when fewer than two characters are left, or a bad pair.
struct HexPair {
  enum class Kind { byte, end, bad } kind = Kind::end;
  unsigned char byte = 0;
};
HexPair hex_pair_byte(std::string_view digits, std::size_t& at);
// Hexadecimal digits (either case) back to bytes; nothing for odd length or a non-digit.
std::optional<std::string> hex_decode(std::string_view digits);
// Every byte outside A-Z, a-z, 0-9 and "-._~" as "%" and two upper-case hexadecimal digits (the
// extended file name of a download, a URL component).
std::string percent_encode_component(std::string_view text);

}  // namespace pellakin
