#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin {

// Bytes as lower-case hexadecimal digits.
std::string hex_lower(std::string_view bytes);
// One step over a text of hexadecimal pairs: the next byte (advancing `pos` by two), an error for
// a pair that does not parse (also a lone digit left at the end), or none when the pairs are
// used up. A sign with one digit ("+a") parses, as the standard integer reader allows.
std::optional<Result<uint8_t>> hex_byte_pairs(std::string_view text, std::size_t& pos);
// Hexadecimal pairs (either case) back to bytes; nothing for odd length or a pair that does not
// parse.
std::optional<std::string> hex_decode(std::string_view digits);
// Every byte outside A-Z, a-z, 0-9 and "-._~" as "%" and two upper-case hexadecimal digits (the
// extended file name of a download, a URL component).
std::string percent_encode_component(std::string_view text);

}  // namespace pellakin
